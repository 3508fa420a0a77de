#include "jobfile/byte_reader.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <istream>
#include <string>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace pelvu {

Result<std::size_t> MemoryReader::read(char* buf, std::size_t n) {
  const std::size_t k = n < rest_.size() ? n : rest_.size();
  if (k > 0) std::memcpy(buf, rest_.data(), k);
  rest_.remove_prefix(k);
  return k;
}

Result<std::size_t> IstreamReader::read(char* buf, std::size_t n) {
  try {
    if (in_.bad()) return Error{ErrorCode::Failed, "okuma hatası"};
    if (in_.eof()) return std::size_t{0};
    in_.read(buf, static_cast<std::streamsize>(n));
    const auto got = static_cast<std::size_t>(in_.gcount());
    if (got == 0 && in_.bad()) return Error{ErrorCode::Failed, "okuma hatası"};
    return got;
  } catch (...) {
    return Error{ErrorCode::Failed, "okuma hatası"};
  }
}

Result<std::size_t> FdReader::read(char* buf, std::size_t n) {
  for (;;) {
#ifdef _WIN32
    const int got = ::_read(fd_, buf, static_cast<unsigned>(n < INT_MAX ? n : INT_MAX));
#else
    const ssize_t got = ::read(fd_, buf, n < SSIZE_MAX ? n : SSIZE_MAX);
#endif
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno == EINTR) continue;
    return Error{ErrorCode::Failed, std::string("okuma hatası: ") + std::strerror(errno)};
  }
}

}  // namespace pelvu
