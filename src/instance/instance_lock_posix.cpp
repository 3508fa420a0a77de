#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "instance/instance_lock.h"

namespace pelvu {

struct InstanceLock::Handle {
  int fd = -1;
};

std::unique_ptr<InstanceLock> InstanceLock::take(const std::filesystem::path& dir, Outcome& outcome,
                                                 std::string& error) {
  const std::filesystem::path file = dir / kFileName;
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    outcome = Outcome::Failed;
    error = std::strerror(errno);
    return nullptr;
  }
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    outcome = err == EWOULDBLOCK ? Outcome::Held : Outcome::Failed;
    error = std::strerror(err);
    return nullptr;
  }
  std::unique_ptr<InstanceLock> lock(new InstanceLock);
  lock->h_ = std::make_unique<Handle>();
  lock->h_->fd = fd;
  outcome = Outcome::Taken;
  return lock;
}

InstanceLock::~InstanceLock() {
  if (h_ && h_->fd >= 0) ::close(h_->fd);  // closing lets go of the lock
}

}  // namespace pelvu
