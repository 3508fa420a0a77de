// The supervisor's waits, with the real values as defaults. Tests pass a record with shrunken
// values instead of sleeping for real minutes.
#pragma once

#include <chrono>

namespace pelvu {

// The supervisor.
struct WatchTimings {
  using ms = std::chrono::milliseconds;

  ms reloadInterval{600'000};  // the printer list is read again this often while signed in
  // Restoring the stored session while the account does not answer: the
  // first wait, doubled after every failure up to the longest, each ±20 %.
  ms restoreRetryFirst{5'000};
  ms restoreRetryMax{300'000};

  static const WatchTimings& defaults() {
    static const WatchTimings t;
    return t;
  }
};

}  // namespace pelvu
