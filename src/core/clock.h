// "Now" for everything that stamps or expires: the real clock in the program,
// a settable one in tests.
#pragma once

#include <atomic>
#include <chrono>

namespace pelvu {

using SysTime = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SysTime now() const = 0;
};

class SystemClock final : public Clock {
 public:
  SysTime now() const override { return std::chrono::system_clock::now(); }
  static const SystemClock& instance() {
    static const SystemClock c;
    return c;
  }
};

// A clock that stands still until told otherwise. Safe to read and set from
// several threads.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SysTime start = std::chrono::system_clock::now())
      : ns_(start.time_since_epoch().count()) {}
  SysTime now() const override { return SysTime(SysTime::duration(ns_.load())); }
  void set(SysTime t) { ns_.store(t.time_since_epoch().count()); }
  void advance(std::chrono::nanoseconds d) {
    ns_.fetch_add(std::chrono::duration_cast<SysTime::duration>(d).count());
  }

 private:
  std::atomic<SysTime::duration::rep> ns_;
};

}  // namespace pelvu
