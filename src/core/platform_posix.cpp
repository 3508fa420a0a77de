/*
 * Implements the platform calls for POSIX systems, mostly as thin wrappers that pass on the
 * system's result and leave errno for the caller. Reads, writes and truncations that a signal
 * interrupts are repeated here, so callers don't see EINTR from them. The functions that open a
 * file for writing make the descriptor close-on-exec in the same call, which leaves no moment for
 * a child process to inherit it.
 */
#include "core/platform.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

namespace pelvu::platform {

namespace fs = std::filesystem;

namespace {

// An unset variable and an empty one look the same to callers.
std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

int openAppend(const fs::path& path) {
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
}

int openAppendPrivate(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW, 0600);
  // The mode passed to open is cut by the umask and ignored for a file that exists, so it is set
  // again here.
  if (fd >= 0) (void)::fchmod(fd, 0600);
  return fd;
}

int createNew(const fs::path& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return -1;
  if (::fchmod(fd, 0600) != 0) {  // exactly 0600 whatever the umask left
    ::close(fd);
    return -1;
  }
  return fd;
}

long long writeSome(int fd, const char* data, std::size_t n) {
  ssize_t r;
  do {
    r = ::write(fd, data, n);
  } while (r < 0 && errno == EINTR);
  return r;
}

long long readSome(int fd, char* buf, std::size_t n) {
  ssize_t r;
  do {
    // POSIX doesn't define a count above SSIZE_MAX; the caller gets a shorter read instead.
    r = ::read(fd, buf, n < SSIZE_MAX ? n : SSIZE_MAX);
  } while (r < 0 && errno == EINTR);
  return r;
}

bool syncFile(int fd) { return ::fsync(fd) == 0; }

bool syncData(int fd) { return ::fdatasync(fd) == 0; }

bool closeFile(int fd) { return ::close(fd) == 0; }

std::int64_t fileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

bool truncateFile(int fd, std::int64_t size) {
  int r;
  do {
    r = ::ftruncate(fd, static_cast<off_t>(size));
  } while (r != 0 && errno == EINTR);
  return r == 0;
}

void syncFolder(const fs::path& dir) {
  // An empty path, such as the parent of a bare file name, stands for the current folder.
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

std::FILE* openForReading(const fs::path& path) { return std::fopen(path.c_str(), "rb"); }

void writeToStderr(const std::string& text) { (void)writeAll(2, text); }

std::tm localTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

long localOffsetSeconds(std::time_t t) { return localTime(t).tm_gmtoff; }

void makePrivateFolders(const fs::path& dir) {
  if (dir.empty()) return;
  std::string p = dir.string();
  // Makes each prefix in turn: "/a/b" gives "/a" at i = 2, then "/a/b" at i = 4. Starting at 1
  // passes over the root slash, and the test of the character before skips doubled and trailing
  // slashes.
  for (std::size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      if (p[i - 1] == '/') continue;
      std::string part = p.substr(0, i);
      // mkdir can report something other than EEXIST for a folder that exists, for instance on a
      // read-only file system, so stat decides whether to go on.
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
        // A missing parent we cannot create: the rest will fail as well.
        struct stat st {};
        if (::stat(part.c_str(), &st) != 0) return;
      }
    }
  }
}

fs::path userDataBase() {
  std::string xdg = envOrEmpty("XDG_DATA_HOME");
  if (!xdg.empty()) return fs::path(xdg);
  std::string home = envOrEmpty("HOME");
  if (!home.empty()) return fs::path(home) / ".local" / "share";
  return {};
}

}  // namespace pelvu::platform
