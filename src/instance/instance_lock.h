// One program per data folder: an exclusive lock on "pelvu.lock" in it,
// taken before any other file there is opened and held for the life of the
// process. The operating system lets go of it when the process ends, also
// after a crash or a kill, so a stale lock never keeps the program from
// starting.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

namespace pelvu {

class InstanceLock {
 public:
  enum class Outcome {
    Taken,   // this process holds it now
    Held,    // another process holds it: a watcher runs on this folder
    Failed,  // the lock file could not be opened or locked (error says why)
  };

  // Tries once, without waiting. The folder must exist. The lock file is
  // created when missing and never written.
  static std::unique_ptr<InstanceLock> take(const std::filesystem::path& dir, Outcome& outcome,
                                            std::string& error);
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
