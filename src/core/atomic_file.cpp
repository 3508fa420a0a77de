/*
 * Replaces a file's contents in a fixed order: clear a leftover temporary, write and flush a fresh
 * one, rename it over the target, flush the folder. Each platform branch supplies the same two
 * helpers, so the replacing function needs no conditionals. The temporary's name depends on the
 * target alone, so calls for one target must not overlap.
 */
#include "core/atomic_file.h"

#include <algorithm>
#include <system_error>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#endif

namespace pelvu {

namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
bool writeAllAndSync(const fs::path& tmp, std::string_view data) {
  int fd = -1;
  if (_wsopen_s(&fd, tmp.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                _SH_DENYRW, _S_IREAD | _S_IWRITE) != 0) {
    return false;
  }
  bool ok = true;
  std::size_t off = 0;
  while (ok && off < data.size()) {
    // _write returns an int, so a chunk is capped at 1 GiB; 2.5 GiB of data takes at least three
    // writes.
    unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(data.size() - off, 1u << 30));
    int n = _write(fd, data.data() + off, chunk);
    if (n <= 0) {
      ok = false;
    } else {
      off += static_cast<std::size_t>(n);
    }
  }
  if (ok && _commit(fd) != 0) ok = false;
  if (_close(fd) != 0) ok = false;
  return ok;
}

void syncFolder(const fs::path&) {}
#else
bool writeAllAndSync(const fs::path& tmp, std::string_view data) {
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = ::fchmod(fd, 0600) == 0;  // exactly 0600 whatever the umask left
  std::size_t off = 0;
  while (ok && off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    // Interrupted before any byte was written: off is unchanged and the same range is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
    } else {
      off += static_cast<std::size_t>(n);
    }
  }
  if (ok && ::fsync(fd) != 0) ok = false;
  if (::close(fd) != 0) ok = false;
  return ok;
}

void syncFolder(const fs::path& dir) {
  // A bare file name has an empty parent path, which stands for the current folder.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}
#endif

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
  // The data must be on disk before this step, or the new name could survive a crash without its
  // contents.
  fs::rename(tmp, target, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return false;
  }
  syncFolder(target.parent_path());
  return true;
}

}  // namespace pelvu
