#include <windows.h>

#include <string>

#include "instance/instance_lock.h"

namespace pelvu {

struct InstanceLock::Handle {
  HANDLE file = INVALID_HANDLE_VALUE;
};

namespace {

std::string lastErrorText(DWORD code) {
  return "Windows hata kodu " + std::to_string(static_cast<unsigned long>(code));
}

}  // namespace

Result<std::unique_ptr<InstanceLock>> InstanceLock::take(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / kFileName;
  // Others may open the file (a second start does, to find it locked); the
  // handle is not inherited by programs this one starts.
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = ::GetLastError();
    // A file held open without sharing counts as held by another start.
    return Error{err == ERROR_SHARING_VIOLATION ? ErrorCode::InUse : ErrorCode::Failed,
                 lastErrorText(err)};
  }
  OVERLAPPED ov{};
  if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &ov)) {
    const DWORD err = ::GetLastError();
    ::CloseHandle(h);
    return Error{err == ERROR_LOCK_VIOLATION ? ErrorCode::InUse : ErrorCode::Failed,
                 lastErrorText(err)};
  }
  std::unique_ptr<InstanceLock> lock(new InstanceLock);
  lock->h_ = std::make_unique<Handle>();
  lock->h_->file = h;
  return lock;
}

InstanceLock::~InstanceLock() {
  if (h_ && h_->file != INVALID_HANDLE_VALUE) {
    OVERLAPPED ov{};
    ::UnlockFileEx(h_->file, 0, 1, 0, &ov);
    ::CloseHandle(h_->file);
  }
}

}  // namespace pelvu
