/*
 * Builds the kind whose make closure gives each new monitor the common context plus the parts
 * captured here.
 */
#include "bambu/bambu_kind.h"

#include "bambu/bambu_context.h"
#include "bambu/bambu_monitor.h"
#include "bambu/job.h"

namespace pelvu {

PrinterKind NewBambuKind(std::shared_ptr<PrinterPins> pins, const BambuTimings& timings) {
  auto tls = newPrinterTlsContext();
  // Created outside make, so the bound of 3 covers all printers; inside, each would get its own 3.
  auto fetches = FetchLimiter::create(kMaxConcurrentFetches);
  PrinterKind k;
  k.name = "bambu";
  k.networkType = kNetworkBambu;
  k.label = kBambuLabel;
  k.needsSerialAndCode = true;
  k.make = [timings, tls, fetches, pins](const PrinterInfo& p,
                                         const MonitorContext& common) -> std::shared_ptr<Monitor> {
    BambuContext ctx;
    // Fills only the base part; members not set below keep their defaults.
    static_cast<MonitorContext&>(ctx) = common;
    ctx.timings = timings;
    ctx.printerTls = tls;
    ctx.pins = pins;
    ctx.fetches = fetches;
    return NewBambuMonitor(p, ctx);
  };
  k.trust = [pins](const std::string& serial) {
    if (pins) pins->trust(serial);
  };
  return k;
}

}  // namespace pelvu
