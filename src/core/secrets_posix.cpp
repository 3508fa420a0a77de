// Secrets as files: each one is "secrets/<name>" in the data folder and holds
// exactly the value's bytes. The folder is 0700, the files 0600, and a value
// is replaced through a temporary file (".<name>.XXXXXX") in the same folder
// and a rename. A crash between the two leaves that temporary file holding a
// complete secret: such leftovers are removed when the store is opened and
// when the secret is deleted.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

#include "core/secrets.h"

namespace pelvu {

namespace fs = std::filesystem;

namespace {

std::string errnoText(int err) { return std::generic_category().message(err); }

constexpr std::size_t kTempSuffix = 7;  // "." and the six characters of mkostemp

// Whether a file name in the folder is a temporary file of SetSecret: ".",
// a valid secret name, ".", six characters. With a name given, only that
// secret's temporary files match.
bool isTempName(std::string_view file, std::string_view name = {}) {
  if (file.size() < 1 + 1 + kTempSuffix || file.front() != '.') return false;
  if (file[file.size() - kTempSuffix] != '.') return false;
  const std::string_view inner = file.substr(1, file.size() - 1 - kTempSuffix);
  if (!isValidSecretName(inner)) return false;
  return name.empty() || inner == name;
}

class FileSecretStore : public SecretStore {
 public:
  explicit FileSecretStore(fs::path dataDir)
      : dataDir_(std::move(dataDir)), dir_(dataDir_ / "secrets") {
    removeTemporaryFiles({});
  }

  Result<void> SetSecret(const std::string& name, const std::string& value) override {
    if (value.empty()) return Error{ErrorCode::InvalidInput, "boş"};
    if (!isValidSecretName(name)) return Error{ErrorCode::InvalidInput, "geçersiz gizli bilgi adı"};
    ensureFolder();

    std::string tmpl = (dir_ / ("." + name + ".XXXXXX")).string();
    std::vector<char> tmp(tmpl.begin(), tmpl.end());
    tmp.push_back('\0');
    int fd = ::mkostemp(tmp.data(), O_CLOEXEC);  // created 0600
    if (fd < 0) return Error{ErrorCode::Failed, "gizli bilgi yazılamadı: " + errnoText(errno)};

    int err = 0;
    if (::fchmod(fd, 0600) != 0) err = errno;
    std::size_t done = 0;
    while (err == 0 && done < value.size()) {
      ssize_t n = ::write(fd, value.data() + done, value.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        err = n < 0 ? errno : EIO;
      } else {
        done += static_cast<std::size_t>(n);
      }
    }
    if (err == 0 && ::fsync(fd) != 0) err = errno;
    if (::close(fd) != 0 && err == 0) err = errno;
    if (err == 0 && ::rename(tmp.data(), pathOf(name).c_str()) != 0) err = errno;
    if (err != 0) {
      ::unlink(tmp.data());
      return Error{ErrorCode::Failed, "gizli bilgi yazılamadı: " + errnoText(err)};
    }
    syncFolder();
    return {};
  }

  std::string GetSecret(const std::string& name) override {
    if (!isValidSecretName(name)) return {};
    int fd = ::open(pathOf(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return {};
    std::string out;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    char buf[4096];
    while (ok) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) ok = false;
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return ok ? out : std::string();
  }

  void DeleteSecret(const std::string& name) override {
    if (!isValidSecretName(name)) return;
    ::unlink(pathOf(name).c_str());
    removeTemporaryFiles(name);
  }

 private:
  fs::path pathOf(const std::string& name) const { return dir_ / name; }

  // Removes the temporary files left by interrupted writes: of every secret
  // (name empty) or of one. Only regular files are removed; nothing else in
  // the folder is touched.
  void removeTemporaryFiles(std::string_view name) {
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) return;
    std::vector<std::string> doomed;
    while (const dirent* e = ::readdir(d)) {
      if (isTempName(e->d_name, name)) doomed.emplace_back(e->d_name);
    }
    const int dfd = ::dirfd(d);
    for (const auto& f : doomed) {
      struct stat st {};
      if (::fstatat(dfd, f.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
        ::unlinkat(dfd, f.c_str(), 0);
      }
    }
    ::closedir(d);
  }

  void ensureFolder() {
    ::mkdir(dataDir_.c_str(), 0700);
    ::mkdir(dir_.c_str(), 0700);
    // A folder made earlier by other means is narrowed to the owner.
    struct stat st {};
    if (::stat(dir_.c_str(), &st) == 0 && (st.st_mode & 077) != 0) {
      ::chmod(dir_.c_str(), st.st_mode & 0700);
    }
  }

  // Makes the rename itself durable.
  void syncFolder() {
    int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
  }

  fs::path dataDir_;
  fs::path dir_;
};

}  // namespace

std::unique_ptr<SecretStore> NewSecretStore(const fs::path& dataDir) {
  return std::make_unique<FileSecretStore>(dataDir);
}

}  // namespace pelvu
