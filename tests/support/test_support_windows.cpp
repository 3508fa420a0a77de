#include <sys/stat.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>

#include "support/test_support.h"

namespace pelvu::test {

const char* const kTzPlus3 = "TRT-3";

TempDir::TempDir() {
  // A new folder under %TEMP% with a random name; creating it fails when the
  // name is taken, so a folder of another run is never reused.
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "pelvu-test-%08x", static_cast<unsigned>(rd()));
    auto p = std::filesystem::temp_directory_path() / name;
    if (CreateDirectoryW(p.c_str(), nullptr)) {
      path_ = p;
      return;
    }
  }
  std::abort();
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  // An empty value removes the variable here; both the narrow and the wide
  // environment of the C runtime follow.
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
  if (name == "TZ") ::_tzset();
}

unsigned filePerms(const std::filesystem::path& p) {
  struct _stat64 st {};
  if (::_wstat64(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0700;
}

namespace {
// What a Windows stand-in for an unreadable file holds.
constexpr const char* kUnreadableContent = "{\"unreadable\": true}\n";
}  // namespace

UnreadableFile::UnreadableFile(std::filesystem::path p) : path_(std::move(p)) {
  writeFile(path_, kUnreadableContent);
  HANDLE h = ::CreateFileW(path_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) handle_ = h;
}

UnreadableFile::~UnreadableFile() {
  if (handle_) ::CloseHandle(static_cast<HANDLE>(handle_));
}

bool UnreadableFile::intact() {
  if (!handle_) return false;
  ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  return readFile(path_) == kUnreadableContent;
}

void UnreadableFile::remove() {
  if (handle_) ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace pelvu::test
