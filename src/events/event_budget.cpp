/*
 * Grants events from a one-hour window per printer that opens with its first event; once perHour
 * are granted, the rest are refused until it ends.
 */
#include "events/event_budget.h"

namespace pelvu {

bool EventBudget::take(const std::string& printerID, SteadyTime now, int perHour, bool* first) {
  std::lock_guard<std::mutex> lk(mu_);
  Window& w = windows_[printerID];
  if (w.count == 0 || now - w.start >= std::chrono::hours(1) || now < w.start) {
    w = Window{now, 0, false};
  }
  if (w.count < perHour) {
    ++w.count;
    return true;
  }
  *first = !w.warned;
  w.warned = true;
  return false;
}

}  // namespace pelvu
