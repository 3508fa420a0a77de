// Lets one request through and holds back the repeats that follow it within a
// short time: a panel opened in the browser is one tab, however often the
// user clicks the icon or starts the program meanwhile.
#pragma once

#include <chrono>
#include <mutex>
#include <optional>

namespace pelvu {

class RepeatGate {
 public:
  using Clock = std::chrono::steady_clock;
  explicit RepeatGate(Clock::duration window) : window_(window) {}

  // True for the first request and for one that comes at least the window
  // after the last one let through. Any thread.
  bool pass(Clock::time_point now);

 private:
  std::mutex mu_;
  const Clock::duration window_;
  std::optional<Clock::time_point> last_;
};

// How long after the browser opened the panel another request opens nothing.
inline constexpr std::chrono::seconds kBrowserRepeatWindow{5};

}  // namespace pelvu
