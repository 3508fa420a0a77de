/*
 * Fills a monitor context from the runtime, leaving poll intervals, jitter and log limits at their
 * defaults.
 */
#include "watch/monitor_context.h"

#include "core/runtime.h"
#include "events/event_sink.h"

namespace pelvu {

MonitorContext defaultMonitorContext(Runtime& rt, std::shared_ptr<EventSink> hub) {
  MonitorContext c;
  c.io = rt.io().get_executor();
  c.work = rt.lane();
  c.hub = std::move(hub);
  // The deleter does nothing because the clock is a single instance this pointer does not own.
  c.clock = std::shared_ptr<const Clock>(&SystemClock::instance(), [](const Clock*) {});
  c.timers = std::make_shared<AsioTimers>();
  c.changes = std::make_shared<std::atomic<std::uint64_t>>(0);
  return c;
}

}  // namespace pelvu
