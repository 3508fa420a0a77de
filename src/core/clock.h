// "Now" for everything that stamps or expires: the real clock in the program,
// a settable one in tests.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace pelvu {

using SysTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // Wall time: for stamps, and for ages only where nothing else is known.
  virtual SysTime now() const = 0;
  // Time that only runs forward, whatever is done to the wall clock: for
  // ages measured while the program runs.
  virtual SteadyTime steadyNow() const { return std::chrono::steady_clock::now(); }
};

class SystemClock final : public Clock {
 public:
  SysTime now() const override { return std::chrono::system_clock::now(); }
  static const SystemClock& instance() {
    static const SystemClock c;
    return c;
  }
};

// A clock that stands still until told otherwise. advance lets time pass
// (both clocks move); set moves the wall clock alone, as a user or a flat
// battery does. Safe to read and set from several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SysTime start = std::chrono::system_clock::now())
      : ns_(start.time_since_epoch().count()) {}
  SysTime now() const override { return SysTime(SysTime::duration(ns_.load())); }
  SteadyTime steadyNow() const override {
    return SteadyTime(std::chrono::nanoseconds(steadyNs_.load()));
  }
  void set(SysTime t) { ns_.store(t.time_since_epoch().count()); }
  void advance(std::chrono::nanoseconds d) {
    ns_.fetch_add(std::chrono::duration_cast<SysTime::duration>(d).count());
    steadyNs_.fetch_add(d.count());
  }

 private:
  std::atomic<SysTime::duration::rep> ns_;
  // Starts far from zero, so ages reaching back from it never go below.
  std::atomic<std::int64_t> steadyNs_{std::int64_t{1} << 60};
};

}  // namespace pelvu
