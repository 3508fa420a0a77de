#include "core/atomic_file.h"

#include <system_error>

#include "core/platform.h"

namespace pelvu {

namespace fs = std::filesystem;

namespace {

// Writes data into a new file tmp and flushes it to the disk.
bool writeAllAndSync(const fs::path& tmp, std::string_view data) {
  const int fd = platform::createNew(tmp);
  if (fd < 0) return false;
  bool ok = platform::writeAll(fd, data);
  if (ok && !platform::syncFile(fd)) ok = false;
  if (!platform::closeFile(fd)) ok = false;
  return ok;
}

}  // namespace

bool replaceFileAtomically(const fs::path& target, std::string_view data) {
  fs::path tmp = target;
  tmp += ".tmp";
  std::error_code ec;
  // A leftover of an interrupted write goes; anything else in its place (a
  // folder) makes the write fail below.
  if (!fs::is_directory(fs::symlink_status(tmp, ec))) fs::remove(tmp, ec);
  if (!writeAllAndSync(tmp, data)) {
    if (!fs::is_directory(fs::symlink_status(tmp, ec))) fs::remove(tmp, ec);
    return false;
  }
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  platform::syncFolder(target.parent_path());
  return true;
}

}  // namespace pelvu
