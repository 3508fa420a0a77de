// The time and the log of a test: a clock the test sets with timers that
// fire only when the test advances them, and the program's log written to a
// folder of the test's own.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/clock.h"
#include "support/manual_timers.h"
#include "support/test_support.h"

namespace pelvu::test {

// A moment in 2027, where the tests' clocks start.
inline constexpr SysTime kTestStart{std::chrono::seconds(1'800'000'000)};

// The clock and its timers: advancing the timers moves the clock.
struct ManualTime {
  explicit ManualTime(SysTime start = kTestStart)
      : clock(std::make_shared<ManualClock>(start)),
        timers(std::make_shared<ManualTimers>(clock.get())) {}
  std::shared_ptr<ManualClock> clock;
  std::shared_ptr<ManualTimers> timers;
};

// The program's log in a folder of its own for as long as this lives, not
// copied to standard error.
class TestLog {
 public:
  TestLog();
  TestLog(const TestLog&) = delete;
  TestLog& operator=(const TestLog&) = delete;
  std::filesystem::path file() const { return dir_ / "pelvu.log"; }
  std::string text() const;
  // How often needle occurs in the log.
  int count(const std::string& needle) const;

 private:
  TempDir dir_;
};

}  // namespace pelvu::test
