#include "core/atomic_file.h"

#include <cerrno>
#include <system_error>

#include "core/platform.h"

namespace pelvu {

namespace fs = std::filesystem;

namespace {

Error fileError(std::string_view what, const fs::path& path, int err) {
  return Error{ErrorCode::Failed, std::string(what) + " " + path.string() + ": " +
                                      std::error_code(err, std::generic_category()).message()};
}

// Writes data into a new file tmp and flushes it to the disk.
Result<void> writeAllAndSync(const fs::path& tmp, std::string_view data) {
  errno = 0;
  const int fd = platform::createNew(tmp);
  if (fd < 0) return fileError("oluşturulamadı", tmp, errno != 0 ? errno : EIO);
  Result<void> st;
  if (!platform::writeAll(fd, data)) {
    st = fileError("yazılamadı", tmp, errno != 0 ? errno : EIO);
  } else if (!platform::syncFile(fd)) {
    st = fileError("diske yazılamadı", tmp, errno != 0 ? errno : EIO);
  }
  if (!platform::closeFile(fd) && st) st = fileError("kapatılamadı", tmp, errno != 0 ? errno : EIO);
  return st;
}

}  // namespace

Result<void> replaceFileAtomically(const fs::path& target, std::string_view data) {
  fs::path tmp = target;
  tmp += ".tmp";
  std::error_code ec;
  // A leftover of an interrupted write goes; anything else in its place (a
  // folder) makes the write fail below.
  if (!fs::is_directory(fs::symlink_status(tmp, ec))) fs::remove(tmp, ec);
  if (Result<void> st = writeAllAndSync(tmp, data); !st) {
    if (!fs::is_directory(fs::symlink_status(tmp, ec))) fs::remove(tmp, ec);
    return st;
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    Error err{ErrorCode::Failed, "yerine konamadı " + target.string() + ": " + ec.message()};
    fs::remove(tmp, ec);
    return err;
  }
  platform::syncFolder(target.parent_path());
  return {};
}

}  // namespace pelvu
