// A minimal pull interface for byte streams, so that the same parsers read a
// file, standard input, a memory buffer or a download.
#pragma once

#include <cstddef>
#include <iosfwd>
#include <string_view>

#include "core/result.h"

namespace pelvu {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to n (> 0) bytes into buf: the count read, 0 at the end of the
  // stream, or an error. May return fewer bytes than asked before the end.
  virtual Result<std::size_t> read(char* buf, std::size_t n) = 0;
};

// Reads from bytes held in memory (not copied; they must outlive the reader).
class MemoryReader final : public ByteReader {
 public:
  explicit MemoryReader(std::string_view bytes) : rest_(bytes) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  std::string_view rest_;
};

// Reads from a std::istream (opened in binary mode for files).
class IstreamReader final : public ByteReader {
 public:
  explicit IstreamReader(std::istream& in) : in_(in) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  std::istream& in_;
};

// Reads from an open file descriptor, which it does not close.
class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  Result<std::size_t> read(char* buf, std::size_t n) override;

 private:
  int fd_;
};

}  // namespace pelvu
