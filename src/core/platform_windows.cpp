/*
 * Implements the same platform calls on the Microsoft C runtime's descriptors, with wide-character
 * paths. Descriptors are opened in binary mode, so that line ends are written as given and offsets
 * match the bytes, and are not inherited by child processes. A single read or write is capped to
 * what the runtime's int result can hold, so a large request may be done in part and the caller
 * has to go on from the count returned.
 */
#include "core/platform.h"

#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <system_error>

namespace pelvu::platform {

namespace fs = std::filesystem;

int openAppend(const fs::path& path) {
  return ::_wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_BINARY | _O_NOINHERIT,
                  _S_IREAD | _S_IWRITE);
}

// Windows has no links in a file's place to follow here, nor modes.
int openAppendPrivate(const fs::path& path) { return openAppend(path); }

int createNew(const fs::path& path) {
  int fd = -1;
  // _SH_DENYRW keeps others from opening the file while this descriptor is open.
  if (_wsopen_s(&fd, path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT,
                _SH_DENYRW, _S_IREAD | _S_IWRITE) != 0) {
    return -1;
  }
  return fd;
}

long long writeSome(int fd, const char* data, std::size_t n) {
  // At most 1 GiB a call: writeAll needs at least three calls for 3 GiB.
  unsigned chunk = static_cast<unsigned>(std::min<std::size_t>(n, 1u << 30));
  return ::_write(fd, data, chunk);
}

long long readSome(int fd, char* buf, std::size_t n) {
  return ::_read(fd, buf, static_cast<unsigned>(std::min<std::size_t>(n, INT_MAX)));
}

bool syncFile(int fd) { return _commit(fd) == 0; }

bool syncData(int fd) { return _commit(fd) == 0; }

bool closeFile(int fd) { return _close(fd) == 0; }

std::int64_t fileSize(int fd) {
  struct _stati64 st {};
  return ::_fstati64(fd, &st) == 0 ? static_cast<std::int64_t>(st.st_size) : -1;
}

bool truncateFile(int fd, std::int64_t size) {
  const errno_t e = ::_chsize_s(fd, size);
  if (e != 0) errno = e;  // _chsize_s reports its error in its result
  return e == 0;
}

// Folders are not flushed on Windows.
void syncFolder(const fs::path&) {}

std::FILE* openForReading(const fs::path& path) { return ::_wfopen(path.c_str(), L"rb"); }

void writeToStderr(const std::string& text) {
  // A windowed program has no console; the write then simply fails.
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

std::tm localTime(std::time_t t) {
  std::tm tm{};
  // Microsoft's localtime_s takes the result first, the reverse of the C standard's order.
  localtime_s(&tm, &t);
  return tm;
}

long localOffsetSeconds(std::time_t t) {
  std::tm tm = localTime(t);
  // _mkgmtime reads the local fields as if they were UTC, so the difference is the offset: three
  // hours east, t = 0 shows 03:00 and gives 10800.
  return static_cast<long>(_mkgmtime(&tm) - t);
}

void makePrivateFolders(const fs::path& dir) {
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
}

fs::path userDataBase() {
  const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA");
  return fs::path(local ? local : L"");
}

}  // namespace pelvu::platform
