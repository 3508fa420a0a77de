/*
 * Decides after each failed or broken connection how long to wait, what the user is shown and what
 * is logged. The owner reports each outcome through connected or failed; failed counts it, updates
 * the problem text and returns the wait, doubled by nominalWait and spread by jittered. There is
 * no locking, so all calls must come from one strand.
 */
#include "watch/connection_life.h"

#include <algorithm>

#include "core/log.h"
#include "watch/printer_pins.h"

namespace pelvu {

namespace {

// Past this many failures in a row the waits are long since at their
// longest; the count stops there.
constexpr int kMaxCounted = 1000;

bool certificateKind(ConnFailure k) {
  return k == ConnFailure::CertChanged || k == ConnFailure::CertNotPrinter;
}

}  // namespace

std::string connectionProblem(ConnFailure kind) {
  switch (kind) {
    case ConnFailure::NoAnswer:
    case ConnFailure::TimedOut:
      return std::string(kNoAnswerProblem);
    case ConnFailure::TlsRefused:
      return std::string(kTlsRefusedProblem);
    case ConnFailure::CertChanged:
      return std::string(kCertChangedProblem);
    case ConnFailure::CertNotPrinter:
      return std::string(kCertNotPrinterProblem);
    case ConnFailure::AccessRefused:
      return std::string(kAccessRefusedProblem);
    case ConnFailure::Refused:
      return std::string(kRefusedProblem);
    case ConnFailure::Lost:
      return std::string(kUnstableProblem);
  }
  // Reached only by a value outside the enum. The switch has no default, so compilers can warn
  // when a new kind lacks a text.
  return {};
}

ConnectionLife::ConnectionLife(std::string label, ConnectionTimings t, JitterSource jitter)
    : label_(std::move(label)), t_(t), jitter_(std::move(jitter)) {
  if (!jitter_) rng_.seed(std::random_device{}());
  // A first wait of zero would stay zero however often it is doubled. longestWait is raised after
  // this, so it is never below firstWait, and jitter of at most 0.9 keeps every factor above zero.
  t_.firstWait = std::max(t_.firstWait, ConnectionTimings::ms{1});
  t_.longestWait = std::max(t_.longestWait, t_.firstWait);
  t_.jitter = std::clamp(t_.jitter, 0.0, 0.9);
  t_.problemAfter = std::max(t_.problemAfter, 1);
}

void ConnectionLife::connected(SteadyTime now, std::string_view name) {
  up_ = true;
  upSince_ = now;
  problem_.clear();
  // Writes out the repeats that failed held back. The failure count stays, since this connection
  // may not last.
  if (repeats_ > 0) {
    write(name, fmt::format("{} bağlantı hatası {} kez daha yinelendi ({}): {}", label_, repeats_,
                            name, last_.detail));
    repeats_ = 0;
  }
}

std::chrono::nanoseconds ConnectionLife::failed(const ConnectionFailure& f, SteadyTime now,
                                                std::string_view name) {
  const bool wasUp = up_;
  up_ = false;
  // With lasting at 60 s, a connection dropped after 59 s adds to the count, while one that held
  // 60 s starts again at firstWait and has its failure logged in full.
  if (wasUp && now - upSince_ >= t_.lasting) {
    // A connection that lasted: whatever ended it starts a new count.
    failures_ = 0;
    haveLast_ = false;
  }
  failures_ = std::min(failures_ + 1, kMaxCounted);

  const bool same = haveLast_ && f.kind == last_.kind && f.detail == last_.detail;
  if (same) {
    ++repeats_;
  } else {
    // last_ still holds the earlier failure here, so it must not be overwritten before this line
    // is written.
    if (repeats_ > 0) {
      write(name, fmt::format("{} bağlantı hatası {} kez daha yinelendi ({}): {}", label_, repeats_,
                              name, last_.detail));
    }
    repeats_ = 0;
    write(name, fmt::format("{} bağlantısı yok ({}): {}", label_, name, f.detail));
  }
  last_ = f;
  haveLast_ = true;

  // A refused certificate is a definite answer: shown at once. Everything
  // else may be a moment's trouble and waits for the next failure.
  if (certificateKind(f.kind) || failures_ >= t_.problemAfter) problem_ = connectionProblem(f.kind);
  return jittered(nominalWait(failures_));
}

void ConnectionLife::write(std::string_view name, const std::string& line) {
  if (log_) {
    log_->line(name, line);
  } else {
    logLine(line);
  }
}

std::chrono::nanoseconds ConnectionLife::nominalWait(int n) const {
  std::chrono::nanoseconds w = t_.firstWait;
  const std::chrono::nanoseconds longest = t_.longestWait;
  // With 1 s and 120 s the waits run 1, 2, 4 up to 64, then 120. Stopping at the longest also
  // keeps the doubling from overflowing for a large n.
  for (int i = 1; i < n && w < longest; ++i) w *= 2;
  return std::min(w, longest);
}

std::chrono::nanoseconds ConnectionLife::jittered(std::chrono::nanoseconds nominal) {
  double u = jitter_ ? jitter_() : std::uniform_real_distribution<double>(0.0, 1.0)(rng_);
  if (!(u >= 0.0)) u = 0.0;  // NaN too
  if (u >= 1.0) u = 1.0;
  // With jitter 0.2, u = 0 gives 0.8 and u = 1 gives 1.2. At the longest wait anything above 1 is
  // cut back by the clamp, so the spread there is only downwards.
  const double factor = 1.0 - t_.jitter + 2.0 * t_.jitter * u;
  const auto w = std::chrono::nanoseconds(
      static_cast<std::int64_t>(static_cast<double>(nominal.count()) * factor));
  return std::clamp<std::chrono::nanoseconds>(w, std::chrono::nanoseconds(1), t_.longestWait);
}

}  // namespace pelvu
