// Runs a program of the build as a child process, with a bounded wait
// (process.cpp on Linux, process_windows.cpp on Windows).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pelvu::test {

struct ProcessResult {
  int exitCode = -1;  // -1 when it did not end in time (it is then killed)
  std::string out;
  std::string err;
};

class Process {
 public:
  // env: variables to set (a nullopt value removes the variable).
  Process(const std::vector<std::string>& argv,
          const std::map<std::string, std::optional<std::string>>& env = {});
  ~Process();  // kills the child when still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Waits for the end; kills the child after the limit.
  ProcessResult wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  void kill();
#ifdef _WIN32
  bool started() const { return win_ != nullptr; }

 private:
  struct Win;  // the process handle and the threads that read its pipes
  std::unique_ptr<Win> win_;
#else
  bool started() const { return pid_ > 0; }
  // Sends sig to the child alone (not its group), e.g. SIGTERM.
  void signal(int sig);
  // True once the child has ended (its result is then what wait gives).
  bool ended();

 private:
  pid_t pid_ = -1;
  int outFd_ = -1, errFd_ = -1;
#endif
  bool done_ = false;
  ProcessResult result_;
};

ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::optional<std::string>>& env = {},
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

// A TCP port on 127.0.0.1 that was free a moment ago.
int freeLoopbackPort();

}  // namespace pelvu::test
