// Everything a printer monitor needs from the program, handed over in one
// record when the monitor is made: no globals.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ssl/context.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/clock.h"
#include "core/timers.h"
#include "core/timings.h"
#include "core/work.h"
#include "watch/connection_life.h"
#include "watch/fetch_limiter.h"
#include "watch/printer_log.h"

namespace pelvu {

class EventHub;
class PrinterPins;
class Runtime;

// Poll intervals handed to monitors that poll (seconds converted to a duration).
struct MonitorParams {
  std::chrono::nanoseconds pollActive{0};
  std::chrono::nanoseconds pollIdle{0};
};

struct MonitorContext {
  // The program's loop. Each monitor makes its own strand on it
  // (boost::asio::make_strand(io)) and runs every handler of its own there.
  boost::asio::any_io_executor io;
  // Runs blocking work off the loop threads.
  WorkLane work;
  std::shared_ptr<EventHub> hub;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<Timers> timers;
  Timings timings;
  // TLS client context for printer connections: the printer's certificate is
  // not verified, TLS 1.2 at most, client session caching on (FTPS data
  // connections resume the control connection's session).
  std::shared_ptr<boost::asio::ssl::context> printerTls;
  // Pinned printer certificates (MQTT and FTPS). Null: certificates are
  // not checked (tests of other things).
  std::shared_ptr<PrinterPins> pins;
  // Bounds the job-file fetches that run at once across the farm.
  std::shared_ptr<FetchLimiter> fetches;
  MonitorParams params;
  // The connection life cycle of each printer kind, and where its waits
  // draw their spread from (a generator per monitor when empty).
  ConnectionTimings bambuConnection = ConnectionTimings::bambu();
  ConnectionTimings crealityConnection = ConnectionTimings::creality();
  JitterSource jitter;
  // How many lines one printer may write (see PrinterLog).
  PrinterLogLimits logLimits;
  // Job-file fetches one printer may start: one per job, and this many in a
  // sliding window; more wait for the window.
  int fetchesPerWindow = 6;
  std::chrono::milliseconds fetchWindow{600'000};
  // Counts changes to what the monitors show (a report handled, a
  // connection made or lost, job totals read). The panel hands out one
  // status answer again only while this stands still. May be null.
  std::shared_ptr<std::atomic<std::uint64_t>> changes;

  // Monitors call this after every change to their summary or events.
  void changed() const {
    if (changes) changes->fetch_add(1, std::memory_order_acq_rel);
  }
};

// The TLS context printers need (see MonitorContext::printerTls).
std::shared_ptr<boost::asio::ssl::context> newPrinterTlsContext();

// A context on the program's runtime with the real clock and timers; blocking
// work goes to the runtime's worker pool.
MonitorContext defaultMonitorContext(Runtime& rt, std::shared_ptr<EventHub> hub,
                                     const Timings& timings);

// How many job-file fetches run at once across all printers.
inline constexpr std::size_t kMaxConcurrentFetches = 3;

}  // namespace pelvu
