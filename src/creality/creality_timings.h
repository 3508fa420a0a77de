// A Creality monitor's waits, with the real values as defaults. Tests pass a record with shrunken
// values instead of sleeping for real minutes.
#pragma once

#include <chrono>

namespace pelvu {

// The Creality monitor.
struct CrealityTimings {
  using ms = std::chrono::milliseconds;

  // The pace of live-job writes while printing (the connection's life cycle
  // has timings of its own, CrealityContext::crealityConnection).
  ms crealityLiveEvery{60'000};

  static const CrealityTimings& defaults() {
    static const CrealityTimings t;
    return t;
  }
};

}  // namespace pelvu
