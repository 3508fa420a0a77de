// Every wait the program makes, with the real values as defaults. Tests pass a
// record with shrunken values instead of sleeping for real minutes.
#pragma once

#include <chrono>

namespace pelvu {

struct Timings {
  using ms = std::chrono::milliseconds;

  // account services
  ms httpTimeout{30'000};  // overall time-out of one account request

  // event hub
  ms publishBackoffBase{5'000};  // wait after failure n (0-based) is base × 2^n
  int publishAttempts = 6;
  std::chrono::seconds seenExpiry{7 * 24 * 3600};

  // supervisor
  ms reloadInterval{600'000};

  // start-up and single instance
  ms probeTimeout{500};
  ms showTimeout{3'000};
  ms openPanelDelay{800};

  // panel
  std::chrono::seconds panelSession{12 * 3600};

  // printers
  ms pushallThrottle{300'000};
  ms bambuFirstConnectRetry{10'000};  // until the first connection succeeds
  ms bambuReconnectMax{120'000};      // longest wait between automatic reconnections
  ms bambuConnectTimeout{30'000};     // one MQTT connection attempt (TCP, TLS, CONNACK)

  static const Timings& defaults() {
    static const Timings t;
    return t;
  }
};

}  // namespace pelvu
