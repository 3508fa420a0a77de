// The steady clock, for ages that decide something (panel sessions, failure
// windows): a change of the wall clock does not move it. The real one in the
// program, a manual one in tests.
#pragma once

#include <atomic>
#include <chrono>

namespace pelvu {

using SteadyTime = std::chrono::steady_clock::time_point;

class SteadyClock {
 public:
  virtual ~SteadyClock() = default;
  virtual SteadyTime now() const { return std::chrono::steady_clock::now(); }
  static const SteadyClock& instance() {
    static const SteadyClock c;
    return c;
  }
};

// Stands still until advanced. Safe to read and advance from several threads.
class ManualSteadyClock final : public SteadyClock {
 public:
  ManualSteadyClock() : ns_(std::chrono::steady_clock::now().time_since_epoch().count()) {}
  SteadyTime now() const override { return SteadyTime(SteadyTime::duration(ns_.load())); }
  void advance(std::chrono::nanoseconds d) {
    ns_.fetch_add(std::chrono::duration_cast<SteadyTime::duration>(d).count());
  }

 private:
  std::atomic<SteadyTime::duration::rep> ns_;
};

}  // namespace pelvu
