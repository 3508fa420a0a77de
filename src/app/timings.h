// Every wait the program makes, assembled from each room's own record, with
// the real values as defaults. Each room is handed its part.
#pragma once

#include <chrono>

#include "bambu/bambu_timings.h"
#include "cloud/cloud_timings.h"
#include "creality/creality_timings.h"
#include "events/event_timings.h"
#include "panel/panel_timings.h"
#include "watch/watch_timings.h"

namespace pelvu {

// Start-up, the single-instance hand-over and the stop.
struct StartTimings {
  using ms = std::chrono::milliseconds;

  ms probeTimeout{500};
  ms showTimeout{3'000};
  ms openPanelDelay{800};
  // From a stop request (signal, "Çıkış", the panel's quit) to the end of the
  // process, at most.
  ms stopLimit{3'000};
};

struct Timings : CloudTimings,
                 EventTimings,
                 WatchTimings,
                 PanelTimings,
                 BambuTimings,
                 CrealityTimings,
                 StartTimings {
  using ms = std::chrono::milliseconds;

  static const Timings& defaults() {
    static const Timings t;
    return t;
  }
};

}  // namespace pelvu
