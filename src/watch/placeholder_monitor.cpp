#include "watch/placeholder_monitor.h"

#include "creality/creality_monitor.h"
#include "watch/monitor_factory.h"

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
  std::lock_guard lock(mu_);
  return Value{{"name", p_.Name},
               {"kind", p_.Kind == "creality" ? "Creality" : "Bambu"},
               {"ip", p_.IP},
               {"status", "offline"},
               {"progress", 0},
               {"file", ""},
               {"grams", 0},
               {"colors", Value::array()},
               {"filaments", Value::array()},
               {"remainingMinutes", 0},
               {"lastSeen", 0}};
}

MonitorFactory NewMonitorFactory() {
  return [](const PrinterInfo& p, const MonitorContext& ctx) -> std::shared_ptr<Monitor> {
    if (p.Kind == "creality") return NewCrealityMonitor(p, ctx);
    return std::make_shared<PlaceholderMonitor>(p);
  };
}

}  // namespace pelvu
