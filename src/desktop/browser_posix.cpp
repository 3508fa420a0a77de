#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "desktop/browser.h"

extern char** environ;

namespace pelvu {

namespace {

void spawnOpener(const std::string& what) {
  const char* opener = "xdg-open";
  char* const argv[] = {const_cast<char*>(opener), const_cast<char*>(what.c_str()), nullptr};
  posix_spawn_file_actions_t fa;
  if (posix_spawn_file_actions_init(&fa) != 0) return;
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, opener, &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return;
  // Reap the opener in the background so it never blocks start-up.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
}

}  // namespace

void openBrowser(const std::string& url) {
  // Only our own loopback panel URL is ever opened; refuse anything that is
  // not a plain http(s) URL so nothing can be read as an option.
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return;
  spawnOpener(url);
}

void openFolder(const std::filesystem::path& folder) {
  // An absolute path begins with "/", so it cannot be read as an option.
  if (!folder.is_absolute()) return;
  spawnOpener(folder.string());
}

}  // namespace pelvu
