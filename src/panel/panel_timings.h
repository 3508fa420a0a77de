// The panel server's waits, with the real values as defaults. Tests pass a record with shrunken
// values instead of sleeping for real minutes.
#pragma once

#include <chrono>

namespace pelvu {

// The panel server and its sessions.
struct PanelTimings {
  using ms = std::chrono::milliseconds;

  std::chrono::seconds panelSession{12 * 3600};
  std::chrono::seconds panelFailureWindow{300};
  ms panelHeaderTimeout{10'000};  // from the wait for a request to its last header byte
  ms panelReadTimeout{30'000};    // the whole request; also the idle wait between requests
  ms panelWriteTimeout{30'000};
  ms panelQuitDelay{200};

  static const PanelTimings& defaults() {
    static const PanelTimings t;
    return t;
  }
};

}  // namespace pelvu
