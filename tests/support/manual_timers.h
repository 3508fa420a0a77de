// A timer source for tests: nothing fires until the test advances time.
// Advancing also moves a linked ManualClock, so "now" and timers agree.
#pragma once

#include <chrono>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "core/timers.h"

namespace pelvu::test {

class ManualTimers final : public Timers {
 public:
  explicit ManualTimers(ManualClock* clock = nullptr) : clock_(clock) {}

  TimerHandle after(const boost::asio::any_io_executor& ex, std::chrono::nanoseconds d,
                    std::function<void()> fn) override;

  // Moves time forward by d and runs every callback that falls due, in order
  // of due time (callbacks scheduled meanwhile included). Each runs on its own
  // executor; advance returns when all of them have finished (or after a
  // bounded wait per callback). Call from a test thread, never from a handler.
  void advance(std::chrono::nanoseconds d);
  // Timers scheduled and neither fired nor cancelled.
  std::size_t pending() const;
  // The delay of the earliest pending timer from now (max when none).
  std::chrono::nanoseconds nextDue() const;

 private:
  struct Entry {
    std::chrono::nanoseconds due;
    std::uint64_t seq;
    boost::asio::any_io_executor ex;
    std::function<void()> fn;
    std::shared_ptr<std::atomic<bool>> cancelled;
  };
  mutable std::mutex mu_;
  ManualClock* clock_;
  std::chrono::nanoseconds now_{0};
  std::uint64_t seq_ = 0;
  std::vector<Entry> entries_;
};

}  // namespace pelvu::test
