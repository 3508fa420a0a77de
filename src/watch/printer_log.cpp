/*
 * Limits one printer's log lines with a token bucket. line refills the bucket by the time passed,
 * spends one token to write, or counts the line as held back. No timer runs: a due summary goes
 * out with the next call to line, ahead of that call's own message.
 */
#include "watch/printer_log.h"

#include <algorithm>

#include "core/log.h"

namespace pelvu {

PrinterLog::PrinterLog(std::shared_ptr<const Clock> clock, PrinterLogLimits l)
    : clock_(std::move(clock)), l_(l), tokens_(std::max(l.burst, 1)) {
  // At least one token must fit, or no line could pass; a refill of at least 1 ms keeps the
  // division in line from dividing by zero.
  l_.burst = std::max(l_.burst, 1);
  l_.refill = std::max(l_.refill, std::chrono::milliseconds(1));
}

SteadyTime PrinterLog::now() const {
  return clock_ ? clock_->steadyNow() : std::chrono::steady_clock::now();
}

void PrinterLog::line(std::string_view name, std::string_view message) {
  std::string summary;
  bool pass = false;
  {
    std::lock_guard lock(mu_);
    const SteadyTime t = now();
    if (!started_) {
      started_ = true;
      refilled_ = t;
    }
    const auto since = std::chrono::duration<double>(t - refilled_);
    const double grown = since / std::chrono::duration<double>(l_.refill);
    if (grown > 0) {
      // With a refill of 30 s, 45 s add 1.5 tokens; the fraction is kept, and burst caps the sum.
      tokens_ = std::min<double>(l_.burst, tokens_ + grown);
      refilled_ = t;
    }
    if (pending_ > 0 && t - firstHeld_ >= l_.summary) {
      summary = fmt::format("Günlük satırları sınırlandı ({}): {} satır yazılmadı", name, pending_);
      pending_ = 0;
    }
    if (tokens_ >= 1.0) {
      tokens_ -= 1.0;
      pass = true;
    } else {
      // The summary interval runs from the first line held back, not from the last summary.
      if (pending_ == 0) firstHeld_ = t;
      ++pending_;
      ++heldBack_;
    }
  }
  // Written outside the lock: the log writer has a leaf lock of its own.
  if (!summary.empty()) logLine(summary);
  if (pass) logLine(message);
}

std::uint64_t PrinterLog::heldBack() const {
  std::lock_guard lock(mu_);
  return heldBack_;
}

}  // namespace pelvu
