// What every printer monitor does the same way, whatever its printers speak:
// its strand, its start and stop, the life of its connection with the log
// lines and the problem it shows, and the summary it hands readers. A kind's
// monitor holds one and adds its protocol and its detection.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/published.h"
#include "watch/connection_life.h"
#include "watch/monitor_context.h"
#include "watch/printer_log.h"
#include "watch/printer_summary.h"

namespace pelvu {

// A summary that differs from the one taken before it, taken under the
// monitor's lock with its order, to be published after the lock is left.
struct SummaryDraft {
  PrinterSummary summary;
  std::uint64_t order = 0;
};

class MonitorCommon {
 public:
  // label names the kind in log lines ("Bambu", "Creality").
  MonitorCommon(const MonitorContext& ctx, std::string_view label,
                const ConnectionTimings& timings);

  // The monitor's strand: every handler of the monitor runs on it.
  const boost::asio::strand<boost::asio::any_io_executor>& strand() const { return strand_; }

  // True the first time, unless the monitor was stopped before.
  bool start() { return !stopped_.load() && !started_.exchange(true); }
  // True the first time.
  bool stop() { return !stopped_.exchange(true); }
  bool started() const { return started_.load(); }
  bool stopped() const { return stopped_.load(); }

  // A connection was made: the connection life hears of it and the log
  // says "<label> bağlandı: <name>". Strand only, as are the two below.
  void connected(const std::string& name);
  // An attempt failed or a connection broke: the wait before the next
  // attempt (the connection life logs the reason).
  std::chrono::nanoseconds failed(const ConnectionFailure& f, const std::string& name);
  // What the user is shown about the connection ("" while nothing is wrong).
  std::string problem() const { return life_.problem(); }
  const ConnectionTimings& timings() const { return life_.timings(); }

  // The printer's own log lines, rate-limited (shared with work the monitor
  // hands off, such as a job-file fetch).
  PrinterLog& log() { return *log_; }
  const std::shared_ptr<PrinterLog>& sharedLog() const { return log_; }

  // The time of the last report, which readers read when they write an
  // answer; a report that moves nothing else publishes nothing. Set after
  // publishing the summary that report brought.
  void seen(SysTime t);
  std::shared_ptr<LastSeen> lastSeen() const { return seen_; }

  // The summary to hand readers, stamped with its order; none when it is the
  // one taken last (then nothing changed for readers). Call under the
  // monitor's lock, which guards what this remembers.
  std::optional<SummaryDraft> draft(PrinterSummary&& s);
  // Hands readers the draft's summary unless a later draft was published
  // first; true when it did (false for none). Call outside the monitor's
  // lock: the summary's text is made here.
  bool publish(std::optional<SummaryDraft>&& d);
  // What readers get: the last summary published (none before the first).
  std::shared_ptr<const SummaryView> view() const { return published_.load(); }

 private:
  std::string label_;
  boost::asio::strand<boost::asio::any_io_executor> strand_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<PrinterLog> log_;
  ConnectionLife life_;
  std::atomic<bool> started_{false};
  std::atomic<bool> stopped_{false};

  std::shared_ptr<LastSeen> seen_ = std::make_shared<LastSeen>(0);
  // Under the monitor's lock: the summary taken last and its order.
  std::optional<PrinterSummary> drafted_;
  std::uint64_t drafts_ = 0;
  std::mutex publishMu_;  // a leaf: guards publishedOrder_
  std::uint64_t publishedOrder_ = 0;
  Published<SummaryView> published_;
};

}  // namespace pelvu
