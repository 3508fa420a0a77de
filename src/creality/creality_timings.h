// A Creality monitor's waits, with the real values as defaults. Tests pass a record with shrunken
// values instead of sleeping for real minutes.
#pragma once

#include <chrono>

namespace pelvu {

// The Creality monitor.
struct CrealityTimings {
  using ms = std::chrono::milliseconds;

  // Creality printers: the connection and the opening handshake together,
  // the first wait before a reconnection (doubled after every attempt while it
  // is below crealityReconnectGrowBelow: 2, 4, ... 32, then 64 s for good),
  // and the pace of live-job writes while printing.
  ms crealityConnectTimeout{10'000};
  ms crealityReconnectFirst{2'000};
  ms crealityReconnectGrowBelow{60'000};
  ms crealityLiveEvery{60'000};
  // A Creality connection on which nothing arrived for this long (not even a
  // heartbeat or the answer to a poll) is closed and the reconnection waits
  // follow: a printer that lost power or Wi-Fi sends no reset, and TCP alone
  // notices only after many minutes. Never less than three of the longer
  // poll interval.
  ms crealitySilence{45'000};

  static const CrealityTimings& defaults() {
    static const CrealityTimings t;
    return t;
  }
};

}  // namespace pelvu
