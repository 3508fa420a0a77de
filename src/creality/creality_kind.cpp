/*
 * Describes the Creality kind as plain values plus a factory that makes one monitor per printer.
 */
#include "creality/creality_kind.h"

#include "creality/creality_job.h"
#include "creality/creality_monitor.h"

namespace pelvu {

PrinterKind NewCrealityKind(const CrealityTimings& timings) {
  PrinterKind k;
  k.name = "creality";
  k.networkType = kNetworkCreality;
  k.label = kCrealityLabel;
  // Timings are captured by copy, since make can run after the caller's reference has ended.
  k.make = [timings](const PrinterInfo& p,
                     const MonitorContext& common) -> std::shared_ptr<Monitor> {
    CrealityContext ctx;
    // Fills only the base part of ctx.
    static_cast<MonitorContext&>(ctx) = common;
    ctx.timings = timings;
    return NewCrealityMonitor(p, ctx);
  };
  return k;
}

}  // namespace pelvu
