/*
 * Carries connection events to the connection life and the log, and hands summaries to readers in
 * two steps. draft compares and numbers a summary under the monitor's lock; publish then builds
 * the view outside it and stores it under publishMu_. The time of the last report travels
 * separately through seen_, which the published views share.
 */
#include "watch/monitor_common.h"

namespace pelvu {

MonitorCommon::MonitorCommon(const MonitorContext& ctx, std::string_view label,
                             const ConnectionTimings& timings)
    : label_(label),
      strand_(boost::asio::make_strand(ctx.io)),
      clock_(ctx.clock),
      log_(std::make_shared<PrinterLog>(ctx.clock, ctx.logLimits)),
      life_(std::string(label), timings, ctx.jitter) {
  life_.setLog(log_);
}

void MonitorCommon::connected(const std::string& name) {
  life_.connected(clock_->steadyNow(), name);
  log_->logf(name, "{} bağlandı: {}", label_, name);
}

std::chrono::nanoseconds MonitorCommon::failed(const ConnectionFailure& f,
                                               const std::string& name) {
  return life_.failed(f, clock_->steadyNow(), name);
}

void MonitorCommon::seen(SysTime t) {
  seen_->store(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(),
               std::memory_order_relaxed);
}

std::optional<SummaryDraft> MonitorCommon::draft(PrinterSummary&& s) {
  if (drafted_ && *drafted_ == s) return std::nullopt;
  // Copied, because s itself moves on into the draft.
  drafted_ = s;
  return SummaryDraft{std::move(s), ++drafts_};
}

bool MonitorCommon::publish(std::optional<SummaryDraft>&& d) {
  if (!d) return false;
  std::lock_guard lock(publishMu_);
  // If draft 2 is published before draft 1, draft 1 is dropped here. Check and store share one
  // lock, so an older summary cannot slip in between them.
  if (d->order < publishedOrder_) return false;  // a later one is out already
  publishedOrder_ = d->order;
  published_.store(makeSummaryView(std::move(d->summary), seen_));
  return true;
}

}  // namespace pelvu
