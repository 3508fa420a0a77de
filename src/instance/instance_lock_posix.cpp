/*
 * Takes a non-blocking flock on a file in the given folder; the returned object owns the
 * descriptor, and with it the lock, until destroyed.
 */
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

Result<std::unique_ptr<InstanceLock>> InstanceLock::take(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / kFileName;
  // Without O_CLOEXEC, a program started through exec would inherit the descriptor and could keep
  // the lock held after this process ends.
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error{ErrorCode::Failed, std::strerror(errno)};
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Error{err == EWOULDBLOCK ? ErrorCode::InUse : ErrorCode::Failed, std::strerror(err)};
  }
  std::unique_ptr<InstanceLock> lock(new InstanceLock);
  lock->h_ = std::make_unique<Handle>();
  lock->h_->fd = fd;
  return lock;
}

InstanceLock::~InstanceLock() {
  if (h_ && h_->fd >= 0) ::close(h_->fd);  // closing lets go of the lock
}

}  // namespace pelvu
