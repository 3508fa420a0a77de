/*
 * Platform-independent half of the test helpers: folder cleanup, scoped variables, file access and
 * polling. ScopedEnv goes through the platform's setEnv both ways.
 */
#include "support/test_support.h"

#include <fstream>
#include <thread>

#include "core/files.h"

namespace pelvu::test {

TempDir::~TempDir() {
  // Failures land in ec, since throwing from a destructor would end the test program.
  std::error_code ec;
  // Folders made read-only by a test would block removal.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Must run before setEnv overwrites the value. A variable that was unset leaves old_ empty, so
  // the destructor unsets it again.
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  setEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { setEnv(name_, old_); }

std::string readFile(const std::filesystem::path& p) { return readWholeFile(p).value_or(""); }

void writeFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // Sleeping 5 ms each round, the cap ends the wait after roughly 500 s even under a longer limit.
  for (int i = 0; i < 100000; ++i) {
    if (pred()) return true;
    // Asks once more, as pred may have turned true since the check above.
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace pelvu::test
