// The Bambu Lab room's waits and bounds, with the real values as defaults. Tests pass a record with
// shrunken values instead of sleeping for real minutes.
#pragma once

#include <chrono>
#include <cstddef>

namespace pelvu {

// Job files over FTPS.
struct FtpsTimings {
  using ms = std::chrono::milliseconds;

  ms ftpsConnect{15'000};       // control: connect and TLS handshake; data: connect only
  ms ftpsReply{30'000};         // reading one reply, all its lines
  ms ftpsCommand{30'000};       // writing one command
  ms ftpsTransfer{240'000};     // one data transfer: handshake, all data, close
  ms ftpsAfterTransfer{3'000};  // the control reply that follows a transfer

  static const FtpsTimings& defaults() {
    static const FtpsTimings t;
    return t;
  }
};

// The Bambu Lab monitor and its MQTT client (its connection's life cycle has
// timings of its own, BambuContext::bambuConnection); the job-file fetch's
// FTPS waits are its base.
struct BambuTimings : FtpsTimings {
  using ms = std::chrono::milliseconds;

  ms pushallThrottle{300'000};
  ms bambuKeepAlive{60'000};    // MQTT keep-alive: a PINGREQ this often
  ms bambuPingTimeout{10'000};  // PINGREQ to PINGRESP, at most
  // Largest MQTT packet taken from a printer; a longer one, announced by its
  // header, closes the connection before its body is read.
  std::size_t bambuMaxMessage = std::size_t{8} << 20;
  // Bytes of reports received and not yet handled, per printer; over it a
  // report is dropped and a full report is asked for once the rest is handled.
  std::size_t bambuInboxBytes = std::size_t{16} << 20;

  static const BambuTimings& defaults() {
    static const BambuTimings t;
    return t;
  }
};

}  // namespace pelvu
