#include "support/test_support.h"

#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

#include "core/files.h"

namespace pelvu::test {

TempDir::TempDir() {
#ifdef _WIN32
  // A new folder under %TEMP% with a random name; creating it fails when the
  // name is taken, so a folder of another run is never reused.
  std::random_device rd;
  for (int i = 0; i < 100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "pelvu-test-%08x", static_cast<unsigned>(rd()));
    auto p = std::filesystem::temp_directory_path() / name;
    if (CreateDirectoryW(p.c_str(), nullptr)) {
      path_ = p;
      return;
    }
  }
  std::abort();
#else
  auto base = std::filesystem::temp_directory_path() / "pelvu-test-XXXXXX";
  std::string tmpl = base.string();
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) std::abort();
  path_ = buf.data();
#endif
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders made read-only by a test would block removal.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

namespace {

void setEnv(const std::string& name, const std::optional<std::string>& value) {
#ifdef _WIN32
  // An empty value removes the variable here; both the narrow and the wide
  // environment of the C runtime follow.
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
  if (name == "TZ") ::_tzset();
#else
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
  if (name == "TZ") ::tzset();
#endif
}

}  // namespace

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  setEnv(name_, value);
}

ScopedEnv::~ScopedEnv() { setEnv(name_, old_); }

std::string readFile(const std::filesystem::path& p) {
  Result<std::string> text = readWholeFile(p);
  return text ? std::move(text).value() : std::string();
}

void writeFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

unsigned filePerms(const std::filesystem::path& p) {
#ifdef _WIN32
  struct _stat64 st {};
  if (::_wstat64(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0700;
#else
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
#endif
}

namespace {
// What a Windows stand-in for an unreadable file holds.
constexpr const char* kUnreadableContent = "{\"unreadable\": true}\n";
}  // namespace

UnreadableFile::UnreadableFile(std::filesystem::path p) : path_(std::move(p)) {
#ifdef _WIN32
  writeFile(path_, kUnreadableContent);
  HANDLE h = ::CreateFileW(path_.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE) handle_ = h;
#else
  std::filesystem::create_symlink("/proc/self/mem", path_);
#endif
}

UnreadableFile::~UnreadableFile() {
#ifdef _WIN32
  if (handle_) ::CloseHandle(static_cast<HANDLE>(handle_));
#endif
}

bool UnreadableFile::intact() {
#ifdef _WIN32
  if (!handle_) return false;
  ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
  return readFile(path_) == kUnreadableContent;
#else
  std::error_code ec;
  return std::filesystem::is_symlink(path_, ec) &&
         std::filesystem::read_symlink(path_, ec) == "/proc/self/mem";
#endif
}

void UnreadableFile::remove() {
#ifdef _WIN32
  if (handle_) ::CloseHandle(static_cast<HANDLE>(handle_));
  handle_ = nullptr;
#endif
  std::error_code ec;
  std::filesystem::remove(path_, ec);
}

bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (int i = 0; i < 100000; ++i) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return pred();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace pelvu::test
