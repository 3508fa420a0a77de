// What every printer monitor needs from the program, handed over in one
// record when the monitor is made: no globals. Each kind's room adds what
// only its monitors need (the Bambu Lab room's BambuContext, the Creality
// room's CrealityContext).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/clock.h"
#include "core/timers.h"
#include "core/work.h"
#include "watch/connection_life.h"
#include "watch/printer_log.h"

namespace pelvu {

class EventSink;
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
  // Where the monitor's events and live jobs go (the event hub).
  std::shared_ptr<EventSink> hub;
  std::shared_ptr<const Clock> clock;
  std::shared_ptr<Timers> timers;
  MonitorParams params;
  // Where the waits of the connection life cycle draw their spread from (a
  // generator per monitor when empty).
  JitterSource jitter;
  // How many lines one printer may write (see PrinterLog).
  PrinterLogLimits logLimits;
  // Counts changes to what the monitors show (a report handled, a
  // connection made or lost, job totals read). The panel hands out one
  // status answer again only while this stands still. May be null.
  std::shared_ptr<std::atomic<std::uint64_t>> changes;

  // Monitors call this after every change to their summary or events.
  void changed() const {
    if (changes) changes->fetch_add(1, std::memory_order_acq_rel);
  }
};

// A context on the program's runtime with the real clock and timers; blocking
// work goes to the runtime's worker pool.
MonitorContext defaultMonitorContext(Runtime& rt, std::shared_ptr<EventSink> hub);

}  // namespace pelvu
