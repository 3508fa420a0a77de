// The life of one printer connection, the same for every printer kind: how
// long an attempt may take, how long to wait before the next one, what the
// user is told about a printer that does not stay connected, and what goes
// into the log. The monitor owns one and drives it from its strand; this
// class does no I/O of its own except logging.
//
// Waits double from firstWait to longestWait, each drawn within ±jitter of
// its nominal value (never above longestWait), so a farm whose printers all
// dropped at once does not knock again all at once. They start again from
// firstWait only after a connection that lasted at least `lasting`: one that
// is dropped sooner (a broker that accepts and then kicks) counts as a
// failure like any refused attempt.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "watch/printer_log.h"

namespace pelvu {

struct ConnectionTimings {
  using ms = std::chrono::milliseconds;
  // One attempt, from the first TCP packet to the connection accepted (TLS
  // and the protocol's own greeting included).
  ms connectTimeout{30'000};
  // A connection on which nothing arrives for this long is taken as dead.
  // A Creality printer that lost power or Wi-Fi sends no reset, and TCP
  // alone notices only after many minutes; its monitor closes a connection
  // that stayed silent this long (never less than three of its longer poll
  // interval). A Bambu Lab connection's liveness is MQTT's own: a PINGREQ
  // every keep-alive, and the connection given up when no PINGRESP follows
  // in time (keep-alive 60 s and 10 s, the figure here is their sum).
  ms liveness{70'000};
  ms firstWait{1'000};
  ms longestWait{120'000};
  double jitter = 0.2;  // a wait is drawn from nominal × [1 − jitter, 1 + jitter]
  // A connection that lasted this long resets the waits.
  ms lasting{60'000};
  // The summary names the problem from this failure in a row on.
  int problemAfter = 2;

  static ConnectionTimings bambu() { return {}; }
  static ConnectionTimings creality() {
    ConnectionTimings t;
    t.connectTimeout = ms{10'000};
    t.liveness = ms{45'000};
    return t;
  }
};

// Why an attempt or a connection ended, as far as the user can act on it.
enum class ConnFailure {
  NoAnswer,        // nothing answers at the address (no TCP connection)
  TlsRefused,      // TCP up, the TLS handshake failed
  CertChanged,     // the printer shows another certificate than the pinned one
  CertNotPrinter,  // first use, and the certificate does not name the printer
  AccessRefused,   // the printer refused the access code
  Refused,         // the printer's service refused the connection otherwise
  TimedOut,        // the attempt did not finish in time
  Lost,            // an established connection broke (closed, silent, bad data)
};

struct ConnectionFailure {
  ConnFailure kind = ConnFailure::Lost;
  std::string detail;  // for the log, Turkish: what exactly went wrong
};

inline constexpr std::string_view kAccessRefusedProblem =
    "Erişim kodu reddedildi — yazıcının ekranındaki LAN erişim kodunu hesaptaki yazıcıya girin";
inline constexpr std::string_view kNoAnswerProblem = "Yazıcı bu adreste yanıt vermiyor";
inline constexpr std::string_view kTlsRefusedProblem =
    "Yazıcı güvenli bağlantıyı (TLS) reddediyor: bu adreste yanıt veren cihaz yazıcının "
    "beklenen hizmetini sunmuyor. Yazıcının ağ adresini ve LAN modunu kontrol edin.";
inline constexpr std::string_view kCertNotPrinterProblem =
    "Bu adresteki sertifika yazıcının sertifikası değil: yazıcının seri numarasını taşımıyor. "
    "Bağlantı kesildi, erişim kodu gönderilmedi. Yazıcının ağ adresini ve ağınızı kontrol "
    "edin. Bu sertifikanın gerçekten bu yazıcıya ait olduğundan eminseniz, yazıcının seri "
    "numarasını kendiniz yazarak onaylayın.";
inline constexpr std::string_view kUnstableProblem =
    "Yazıcı bağlantıyı kabul edip hemen kesiyor; bağlantı yeniden deneniyor";
inline constexpr std::string_view kRefusedProblem =
    "Yazıcının hizmeti bağlantıyı reddediyor; bağlantı yeniden deneniyor";

// What came of the user's word to trust a printer's certificate.
enum class TrustAnswer {
  Trusted,
  NoPrinter,      // no watched printer has that serial
  ConfirmNeeded,  // the certificate does not name the printer, and the
                  // serial typed in to confirm it is missing or another
};

// The summary's text for a failure of this kind.
std::string connectionProblem(ConnFailure kind);

// A number drawn uniformly from [0, 1).
using JitterSource = std::function<double()>;

class ConnectionLife {
 public:
  // label names the kind in log lines ("Bambu", "Creality"). Without a
  // jitter source the waits are drawn from a generator of the object's own.
  ConnectionLife(std::string label, ConnectionTimings t, JitterSource jitter = {});

  const ConnectionTimings& timings() const { return t_; }
  // Where the lines go (the printer's rate-limited log); straight into the
  // log when none is set.
  void setLog(std::shared_ptr<PrinterLog> log) { log_ = std::move(log); }

  // The attempt was accepted at now. Clears the problem; the waits are
  // reset only once the connection has lasted (see failed).
  void connected(SteadyTime now, std::string_view name);
  // The attempt or the connection ended at now. Logs what the log needs
  // and returns the wait before the next attempt.
  std::chrono::nanoseconds failed(const ConnectionFailure& f, SteadyTime now,
                                  std::string_view name);

  bool up() const { return up_; }
  // Failures since the waits were last reset.
  int failuresInRow() const { return failures_; }
  const ConnectionFailure& lastFailure() const { return last_; }
  // "" when nothing is to be shown.
  const std::string& problem() const { return problem_; }
  // The wait after the n-th failure in a row (n ≥ 1) before jitter.
  std::chrono::nanoseconds nominalWait(int n) const;

 private:
  std::chrono::nanoseconds jittered(std::chrono::nanoseconds nominal);
  void write(std::string_view name, const std::string& line);

  std::string label_;
  ConnectionTimings t_;
  JitterSource jitter_;
  std::minstd_rand rng_;
  std::shared_ptr<PrinterLog> log_;

  bool up_ = false;
  SteadyTime upSince_{};
  int failures_ = 0;
  ConnectionFailure last_;
  bool haveLast_ = false;
  int repeats_ = 0;  // identical failures since the last one logged
  std::string problem_;
};

}  // namespace pelvu
