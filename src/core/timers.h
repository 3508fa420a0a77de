// Timers behind a seam: the program schedules on the real steady clock, tests
// use a manual timer source and advance time instead of waiting.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace pelvu {

// A scheduled callback. cancel() is safe from any thread and idempotent; a
// callback cancelled before it starts never runs. Cancelling from the
// callback's own executor (a monitor's strand) is therefore race-free.
class TimerHandle {
 public:
  TimerHandle() = default;
  explicit TimerHandle(std::shared_ptr<std::atomic<bool>> cancelled,
                       std::function<void()> onCancel = {})
      : cancelled_(std::move(cancelled)), onCancel_(std::move(onCancel)) {}
  void cancel() {
    if (!cancelled_) return;
    if (!cancelled_->exchange(true) && onCancel_) onCancel_();
    onCancel_ = nullptr;
  }
  bool active() const { return cancelled_ && !cancelled_->load(); }

 private:
  std::shared_ptr<std::atomic<bool>> cancelled_;
  std::function<void()> onCancel_;
};

class Timers {
 public:
  virtual ~Timers() = default;
  // Runs fn on ex once d has passed, unless the handle is cancelled first.
  virtual TimerHandle after(const boost::asio::any_io_executor& ex, std::chrono::nanoseconds d,
                            std::function<void()> fn) = 0;
};

// Asio steady timers: the program's timer source.
class AsioTimers final : public Timers {
 public:
  TimerHandle after(const boost::asio::any_io_executor& ex, std::chrono::nanoseconds d,
                    std::function<void()> fn) override;
};

}  // namespace pelvu
