/*
 * Reads files whole, keeping an absent file apart from one that failed to read, and stores damaged
 * originals under a spare name. readFile makes that distinction and readWholeFile turns it into a
 * Result.
 */
#include "core/files.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "core/atomic_file.h"
#include "core/platform.h"

namespace pelvu {

namespace fs = std::filesystem;

namespace {

FileRead unreadable(int err) {
  FileRead r;
  r.status = FileRead::Status::Unreadable;
  r.error = std::error_code(err, std::generic_category()).message();
  return r;
}

}  // namespace

FileRead readFile(const fs::path& path) {
  // Cleared so that an older error is not reported as this one; EIO stands in when the failed call
  // sets none.
  errno = 0;
  std::FILE* f = platform::openForReading(path);
  if (f == nullptr) {
    const int err = errno;
    // Only "no such file" is absence; a missing parent folder is as well.
    if (err == ENOENT) return FileRead{};
    return unreadable(err != 0 ? err : EIO);
  }
  FileRead r;
  r.status = FileRead::Status::Read;
  char buf[64 * 1024];
  std::size_t n;
  errno = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) r.text.append(buf, n);
  // Taken before fclose, which may change errno.
  const int err = errno;
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return unreadable(err != 0 ? err : EIO);
  return r;
}

Result<std::string> readWholeFile(const fs::path& path) {
  FileRead r = readFile(path);
  if (r.absent()) return Error{ErrorCode::NotFound, path.string() + " yok"};
  if (!r.read()) return Error{ErrorCode::Failed, std::move(r.error)};
  return std::move(r.text);
}

Result<void> keepDamagedCopy(const fs::path& path, std::string_view original) {
  constexpr int kCopies = 10;
  fs::path copy;
  for (int i = 0; i < kCopies; ++i) {
    copy = path;
    copy += i == 0 ? std::string(".damaged") : ".damaged." + std::to_string(i);
    std::error_code ec;
    // symlink_status does not follow links, so even a dangling link counts as a taken name. The
    // names run from ".damaged" to ".damaged.9".
    if (!fs::exists(fs::symlink_status(copy, ec))) break;
  }
  // All taken: the newest copy replaces the last one.
  return replaceFileAtomically(copy, original);
}

}  // namespace pelvu
