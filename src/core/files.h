// Reading whole files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace pelvu {

// What reading a whole file found. Only an absent file may be taken for an
// empty one: a file that is there and cannot be read (no permission, an I/O
// error, a folder or a link loop in its place, too many open files) must
// never be replaced by one written from nothing.
struct FileRead {
  enum class Status { Read, Absent, Unreadable };
  Status status = Status::Absent;
  std::string text;   // the bytes, when Read
  std::string error;  // why it could not be read, when Unreadable

  bool read() const { return status == Status::Read; }
  bool absent() const { return status == Status::Absent; }
  bool unreadable() const { return status == Status::Unreadable; }
};

FileRead readFile(const std::filesystem::path& path);

// The whole content of a file as bytes; NotFound when it is absent, Failed
// when it cannot be opened or a read fails part-way (a half-read file is
// never taken for the whole one).
Result<std::string> readWholeFile(const std::filesystem::path& path);

// Keeps a copy of a file's original bytes beside it ("<name>.damaged", or
// "<name>.damaged.1" … when that is taken) before the file is rewritten
// without the parts that did not read.
Result<void> keepDamagedCopy(const std::filesystem::path& path, std::string_view original);

}  // namespace pelvu
