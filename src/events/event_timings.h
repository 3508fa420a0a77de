// The event hub's waits and bounds, with the real values as defaults. Tests pass a record with
// shrunken values instead of sleeping for real minutes.
#pragma once

#include <chrono>

#include "core/build_time.h"
#include "core/clock.h"

namespace pelvu {

// The event hub: publishing, the seen keys, the outbox.
struct EventTimings {
  using ms = std::chrono::milliseconds;

  ms publishBackoffBase{5'000};  // wait after failure n (0-based) is base × 2^n
  int publishAttempts = 6;
  std::chrono::seconds seenExpiry{7 * 24 * 3600};
  ms seenFlushTimeout{5'000};  // longest wait of an orderly stop for the seen file
  // After its first publishAttempts tries, an event still in the outbox is
  // tried again at this pace for as long as it is kept.
  ms publishRetryCap{300'000};
  // How often the publisher looks again when nothing can be sent (signed
  // out, or only events of another account are waiting).
  ms outboxRecheck{2'000};
  // Bounds of the outbox: the oldest events go first, with a log line.
  std::chrono::hours outboxMaxAge{30 * 24};
  int outboxMaxEvents = 10'000;
  // A stamp before this moment (the build's date) or after the current time
  // comes from a wrong clock: its age is unknown, so it counts as new.
  SysTime earliestPlausible = buildTime();
  // Events one printer may raise in an hour; the rest are dropped.
  int eventsPerPrinterHour = 120;

  static const EventTimings& defaults() {
    static const EventTimings t;
    return t;
  }
};

}  // namespace pelvu
