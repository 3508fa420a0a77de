/*
 * Turns memory, stream and descriptor reads into one result form, with failures returned as error
 * values.
 */
#include "jobfile/byte_reader.h"

#include <cerrno>
#include <cstring>
#include <istream>
#include <string>

#include "core/platform.h"

namespace pelvu {

Result<std::size_t> MemoryReader::read(char* buf, std::size_t n) {
  const std::size_t k = n < rest_.size() ? n : rest_.size();
  if (k > 0) std::memcpy(buf, rest_.data(), k);
  // The shrinking view is itself the read position; once empty, further calls return 0.
  rest_.remove_prefix(k);
  return k;
}

Result<std::size_t> IstreamReader::read(char* buf, std::size_t n) {
  try {
    if (in_.bad()) return makeError("okuma hatası");
    if (in_.eof()) return std::size_t{0};
    in_.read(buf, static_cast<std::streamsize>(n));
    const auto got = static_cast<std::size_t>(in_.gcount());
    // Bytes that arrived before a failure are still delivered; the bad() check at the top reports
    // it on the next call.
    if (got == 0 && in_.bad()) return makeError("okuma hatası");
    return got;
  } catch (...) {
    return makeError("okuma hatası");
  }
}

Result<std::size_t> FdReader::read(char* buf, std::size_t n) {
  const long long got = platform::readSome(fd_, buf, n);
  if (got >= 0) return static_cast<std::size_t>(got);
  return makeError(std::string("okuma hatası: ") + std::strerror(errno));
}

}  // namespace pelvu
