// One program per data folder: an exclusive lock on "pelvu.lock" in it,
// taken before any other file there is opened and held for the life of the
// process. The operating system lets go of it when the process ends, also
// after a crash or a kill, so a stale lock never keeps the program from
// starting.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/result.h"

namespace pelvu {

class InstanceLock {
 public:
  // Tries once, without waiting: the lock, held by this process from now
  // on; InUse when another process holds it (a watcher runs on this
  // folder); Failed when the lock file could not be opened or locked. The
  // folder must exist. The lock file is created when missing and never
  // written.
  static Result<std::unique_ptr<InstanceLock>> take(const std::filesystem::path& dir);
  ~InstanceLock();
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  static constexpr const char* kFileName = "pelvu.lock";

 private:
  InstanceLock() = default;
  struct Handle;
  std::unique_ptr<Handle> h_;
};

}  // namespace pelvu
