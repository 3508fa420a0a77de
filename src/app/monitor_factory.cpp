/*
 * Picks the monitor by an exact match on "creality"; every other kind, even an empty one, gets the
 * Bambu monitor.
 */
#include "app/monitor_factory.h"

#include "bambu/bambu_monitor.h"
#include "creality/creality_monitor.h"

namespace pelvu {

MonitorFactory NewMonitorFactory() {
  return [](const PrinterInfo& p, const MonitorContext& ctx) -> std::shared_ptr<Monitor> {
    if (p.Kind == "creality") return NewCrealityMonitor(p, ctx);
    return NewBambuMonitor(p, ctx);
  };
}

}  // namespace pelvu
