/*
 * Keeps a printer's record under a mutex and answers with a fixed offline summary, in which only
 * name, kind and address vary.
 */
#include "watch/placeholder_monitor.h"

namespace pelvu {

PrinterInfo PlaceholderMonitor::Printer() const {
  std::lock_guard lock(mu_);
  return p_;
}

void PlaceholderMonitor::SetPrinter(const PrinterInfo& p) {
  std::lock_guard lock(mu_);
  p_ = p;
}

Value PlaceholderMonitor::Summary() const {
  // p_ may be replaced from another thread; label_ is const and would need no lock.
  std::lock_guard lock(mu_);
  return Value{{"name", p_.name},
               {"kind", label_},
               {"ip", p_.ip},
               {"status", "offline"},
               {"progress", 0},
               {"file", ""},
               {"grams", 0},
               {"colors", Value::array()},
               {"filaments", Value::array()},
               {"remainingMinutes", 0},
               {"lastSeen", 0}};
}

}  // namespace pelvu
