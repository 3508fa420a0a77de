/*
 * Measures each request against the last one let through; refused ones don't prolong the wait.
 */
#include "desktop/repeat_gate.h"

namespace pelvu {

bool RepeatGate::pass(Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (last_ && now >= *last_ && now - *last_ < window_) return false;
  last_ = now;
  return true;
}

}  // namespace pelvu
