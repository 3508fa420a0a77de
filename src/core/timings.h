// Every wait the program makes, with the real values as defaults. Tests pass a
// record with shrunken values instead of sleeping for real minutes.
#pragma once

#include <chrono>
#include <cstddef>

#include "core/clock.h"

namespace pelvu {

// The moment the program was built (its date, at midnight UTC).
SysTime buildTime();

struct Timings {
  using ms = std::chrono::milliseconds;

  // account services
  ms httpTimeout{30'000};  // overall time-out of one account request

  // event hub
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

  // supervisor
  ms reloadInterval{600'000};
  // Restoring the stored session while the account does not answer: the
  // first wait, doubled after every failure up to the longest, each ±20 %.
  ms restoreRetryFirst{5'000};
  ms restoreRetryMax{300'000};

  // start-up and single instance
  ms probeTimeout{500};
  ms showTimeout{3'000};
  ms openPanelDelay{800};
  // From a stop request (signal, "Çıkış", the panel's quit) to the end of the
  // process, at most.
  ms stopLimit{3'000};

  // panel
  std::chrono::seconds panelSession{12 * 3600};
  std::chrono::seconds panelFailureWindow{300};
  ms panelHeaderTimeout{10'000};  // from the wait for a request to its last header byte
  ms panelReadTimeout{30'000};    // the whole request; also the idle wait between requests
  ms panelWriteTimeout{30'000};
  ms panelQuitDelay{200};

  // printers
  ms pushallThrottle{300'000};
  ms bambuFirstConnectRetry{10'000};  // until the first connection succeeds
  ms bambuReconnectMax{120'000};      // longest wait between automatic reconnections
  ms bambuConnectTimeout{30'000};     // one MQTT connection attempt (TCP, TLS, CONNACK)
  ms bambuReconnectMin{1'000};        // first wait after a lost connection, doubled per failure
  ms bambuKeepAlive{60'000};          // MQTT keep-alive: a PINGREQ this often
  ms bambuPingTimeout{10'000};        // PINGREQ to PINGRESP, at most
  // Largest MQTT packet taken from a printer; a longer one, announced by its
  // header, closes the connection before its body is read.
  std::size_t bambuMaxMessage = std::size_t{8} << 20;
  // Bytes of reports received and not yet handled, per printer; over it a
  // report is dropped and a full report is asked for once the rest is handled.
  std::size_t bambuInboxBytes = std::size_t{16} << 20;

  // job files over FTPS
  ms ftpsConnect{15'000};       // control: connect and TLS handshake; data: connect only
  ms ftpsReply{30'000};         // reading one reply, all its lines
  ms ftpsCommand{30'000};       // writing one command
  ms ftpsTransfer{240'000};     // one data transfer: handshake, all data, close
  ms ftpsAfterTransfer{3'000};  // the control reply that follows a transfer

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

  static const Timings& defaults() {
    static const Timings t;
    return t;
  }
};

}  // namespace pelvu
