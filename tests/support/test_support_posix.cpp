/*
 * POSIX side of the test helpers: temporary folders, environment variables, permission bits and
 * the unreadable file, which is a symlink and so needs no open handle.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "support/test_support.h"

namespace pelvu::test {

// POSIX counts offsets westward, so -3 means three hours ahead of UTC.
const char* const kTzPlus3 = "<+03>-3";

TempDir::TempDir() {
  auto base = std::filesystem::temp_directory_path() / "pelvu-test-XXXXXX";
  std::string tmpl = base.string();
  // mkdtemp writes the chosen name over the X's, so it needs a writable, null-terminated copy.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) std::abort();
  path_ = buf.data();
}

void setEnv(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
  if (name == "TZ") ::tzset();
}

unsigned filePerms(const std::filesystem::path& p) {
  struct stat st {};
  // A failed stat gives 0, the same as a file with mode 000.
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

UnreadableFile::UnreadableFile(std::filesystem::path p) : path_(std::move(p)) {
  std::filesystem::create_symlink("/proc/self/mem", path_);
}

UnreadableFile::~UnreadableFile() = default;

bool UnreadableFile::intact() {
  std::error_code ec;
  // Looks at the link itself and never opens its target; an ordinary file put in its place makes
  // this false.
  return std::filesystem::is_symlink(path_, ec) &&
         std::filesystem::read_symlink(path_, ec) == "/proc/self/mem";
}

void UnreadableFile::remove() {
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

}  // namespace pelvu::test
