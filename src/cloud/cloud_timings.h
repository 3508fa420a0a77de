// The account client's waits, with the real values as defaults. Tests pass a record with shrunken
// values instead of sleeping for real minutes.
#pragma once

#include <chrono>

namespace pelvu {

// The account client.
struct CloudTimings {
  using ms = std::chrono::milliseconds;

  ms httpTimeout{30'000};  // overall time-out of one account request

  static const CloudTimings& defaults() {
    static const CloudTimings t;
    return t;
  }
};

}  // namespace pelvu
