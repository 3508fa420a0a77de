// The log lines of one printer, rate-limited: a burst passes at once, then
// lines come back at a slow pace, and whatever was held back is counted in
// one summary line a minute at most. A printer that misbehaves (a job change
// in every report, a broker that kicks) can therefore never fill the log and
// rotate away the lines of the start-up and of the other printers.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "core/clock.h"

namespace pelvu {

struct PrinterLogLimits {
  int burst = 20;                             // lines that pass at once
  std::chrono::milliseconds refill{30'000};   // one more line may pass this often
  std::chrono::milliseconds summary{60'000};  // held-back lines are counted at most this often
};

class PrinterLog {
 public:
  // Without a clock the real steady clock is read.
  explicit PrinterLog(std::shared_ptr<const Clock> clock = nullptr, PrinterLogLimits l = {});

  // One line about the printer called name; held back when over the budget.
  void line(std::string_view name, std::string_view message);
  template <typename... Args>
  void logf(std::string_view name, fmt::format_string<Args...> format, Args&&... args) {
    std::string msg;
    try {
      msg = fmt::format(format, std::forward<Args>(args)...);
    } catch (...) {
      return;
    }
    line(name, msg);
  }

  // Lines held back so far (all time).
  std::uint64_t heldBack() const;

 private:
  SteadyTime now() const;

  std::shared_ptr<const Clock> clock_;
  PrinterLogLimits l_;
  mutable std::mutex mu_;  // leaf
  double tokens_;
  SteadyTime refilled_{};
  bool started_ = false;
  std::uint64_t pending_ = 0;  // held back since the last summary
  SteadyTime firstHeld_{};
  std::uint64_t heldBack_ = 0;
};

}  // namespace pelvu
