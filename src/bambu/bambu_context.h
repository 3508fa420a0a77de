// What a Bambu Lab monitor is given beyond what every monitor is: its waits,
// the TLS context for printers, the pinned certificates and the farm's bound
// on job-file fetches.
#pragma once

#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

#include "bambu/bambu_timings.h"
#include "bambu/fetch_limiter.h"
#include "watch/connection_life.h"
#include "watch/monitor_context.h"
#include "watch/printer_pins.h"

namespace pelvu {

struct BambuContext : MonitorContext {
  BambuTimings timings;
  // The connection life cycle of a Bambu Lab printer.
  ConnectionTimings bambuConnection = ConnectionTimings::bambu();
  // Job-file fetches one printer may start: one per job, and this many in a
  // sliding window; more wait for the window.
  int fetchesPerWindow = 6;
  std::chrono::milliseconds fetchWindow{600'000};
  // TLS client context for printer connections: the printer's certificate is
  // not verified (it is pinned instead), TLS 1.2 at most, no session cache
  // (an FTPS data connection is given its control connection's session).
  std::shared_ptr<boost::asio::ssl::context> printerTls;
  // Pinned printer certificates (MQTT and FTPS). Null: certificates are
  // not checked (tests of other things).
  std::shared_ptr<PrinterPins> pins;
  // Bounds the job-file fetches that run at once across the farm.
  std::shared_ptr<FetchLimiter> fetches;
};

// The TLS context printers need (see BambuContext::printerTls).
std::shared_ptr<boost::asio::ssl::context> newPrinterTlsContext();

// How many job-file fetches run at once across all printers.
inline constexpr std::size_t kMaxConcurrentFetches = 3;

// The common context with a printer TLS context and the farm's fetch bound;
// no pins.
BambuContext bambuContext(MonitorContext common,
                          const BambuTimings& timings = BambuTimings::defaults());

}  // namespace pelvu
