// Small helpers shared by the tests: private temporary folders, scoped
// environment variables, whole-file reads and bounded waits.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace pelvu::test {

// A fresh folder under the system's temporary folder, removed with its content.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with nullopt, unsets) an environment variable for the scope; TZ
// also resets the C library's time zone, on entry and on exit.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

std::string readFile(const std::filesystem::path& p);  // "" when unreadable
void writeFile(const std::filesystem::path& p, const std::string& content);
// The permission bits, e.g. 0600. On Windows only the owner's bits are told
// (read always, write unless the file is read-only, and search for folders):
// who else may read a file is the business of the folder's access list, which
// the program leaves to the user's profile. So 0600 and 0700 there mean "the
// owner reads and writes it".
unsigned filePerms(const std::filesystem::path& p);

// A zone three hours east of UTC all year, as the TZ variable of the
// platform's C library writes it.
extern const char* const kTzPlus3;

// A file that is there and cannot be read, for as long as this lives. On
// POSIX systems a link to this process's memory, read from offset 0 (an I/O
// error even for root); on Windows a file this holds open without sharing it
// (every other open fails, as with a file an antivirus scanner holds).
// intact() tells, after the code under test ran, that the file is still the
// one made here: never replaced, removed or written. On Windows it lets the
// file go to read it, so it is the last thing to ask.
class UnreadableFile {
 public:
  explicit UnreadableFile(std::filesystem::path p);
  ~UnreadableFile();
  UnreadableFile(const UnreadableFile&) = delete;
  UnreadableFile& operator=(const UnreadableFile&) = delete;
  bool intact();
  // Makes the file an ordinary, absent one again.
  void remove();

 private:
  std::filesystem::path path_;
  void* handle_ = nullptr;  // Windows: the open file
};

// Sets (or, with nullopt, removes) an environment variable; TZ also resets
// the C library's time zone. What ScopedEnv does on entry and on exit.
void setEnv(const std::string& name, const std::optional<std::string>& value);

// Polls pred every few milliseconds until it holds or the time is up.
bool waitUntil(const std::function<bool()>& pred,
               std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace pelvu::test
