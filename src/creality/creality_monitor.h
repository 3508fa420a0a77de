// Watches one Creality printer over its WebSocket service: one connection at
// a time (reconnecting with a growing delay), a steady pace of parameter
// requests, heartbeat answers, and the merging of every state message. It
// only reads: the requests it sends are "get" requests.
#pragma once

#include <memory>

#include "creality/creality_timings.h"
#include "watch/connection_life.h"
#include "watch/monitor.h"
#include "watch/monitor_context.h"

namespace pelvu {

// What a Creality monitor is given beyond what every monitor is: its waits.
struct CrealityContext : MonitorContext {
  CrealityTimings timings;
  // The connection life cycle of a Creality printer.
  ConnectionTimings crealityConnection = ConnectionTimings::creality();
};

// The monitor for a printer of kind "creality". Everything it does runs on a
// strand of ctx.io; its waits go through ctx.timers.
std::shared_ptr<Monitor> NewCrealityMonitor(const PrinterInfo& p, const CrealityContext& ctx);

}  // namespace pelvu
