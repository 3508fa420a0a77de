// The program's spine: owns the account session, the event hub and the running
// printer monitors, keeps the monitors in step with the account's printer list
// and answers status questions.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud/documents.h"
#include "cloud/session.h"
#include "core/result.h"
#include "core/settings.h"
#include "core/work.h"
#include "events/event_hub.h"
#include "watch/monitor.h"
#include "watch/monitor_context.h"
#include "watch/printer_kind.h"
#include "watch/watch_timings.h"

namespace pelvu {

// What a look over every printer needs of one (the tray's problem scan):
// the members of its summary that tell it apart and say whether it needs
// the user, read from what its monitor published.
struct PrinterCheck {
  std::string kind;  // the summary's "kind", "ip" and "name"
  std::string ip;
  std::string name;
  std::string problem;     // "" when the summary names none
  bool connected = false;  // as PrinterCounts counts it
  bool operator==(const PrinterCheck&) const = default;
};

class Supervisor {
 public:
  // session signs in and out and restores the stored session; the printer
  // list is read from documents. hub is the event hub (ctx.hub, what the
  // monitors see of it, is the same); ctx.timers and timings drive the reload
  // ticker, whose reloads run on the reloads lane. kinds are the printer
  // kinds watched: the printer list keeps printers of these kinds only, and
  // each printer's monitor is made by its kind.
  Supervisor(Settings& settings, std::shared_ptr<AccountSession> session,
             std::shared_ptr<DocumentStore> documents, std::shared_ptr<EventHub> hub,
             MonitorContext ctx, PrinterKinds kinds, WorkLane reloads,
             const WatchTimings& timings = WatchTimings::defaults());
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Reads the development printer file, or starts restoring the stored
  // session in the background, and starts the reload task. Returns at once,
  // whatever the account does: a restore the account does not answer (no
  // route, refused, time-out, 408, 429, 5xx) is tried again with growing
  // waits for as long as the token is stored. Called once.
  void Start();
  // Tries a waiting restore again at once (the panel's reload, the network
  // is back). Nothing when no restore waits.
  void RetryAccountNow();
  // "signedIn", "connecting" (a stored session waits for the account) or
  // "signedOut"; development mode counts as signed in.
  std::string AccountState() const;
  Result<void> SignIn(const std::string& email, const std::string& password);
  void SignOut();
  void ReloadPrinters();
  void apply(const std::vector<PrinterInfo>& list);
  // Orderly stop: ends the reload ticker (waiting for a reload it started)
  // and stops every monitor. Idempotent; the destructor calls it.
  void Shutdown();
  // The object behind the panel's status request.
  Value Status() const;
  // The same as JSON text (dumpJson(Status()) byte for byte), spliced from
  // the texts the monitors made when they published, so that an answer over
  // a large farm costs no copy of every summary.
  std::string StatusText() const;
  // Grows with every change the monitors or the printer set make.
  std::uint64_t Changes() const;
  // (total, connected): connected counts every monitor whose summary's
  // status is not "offline", so also a "connecting" one, whose connection is
  // up and whose first report has not come yet.
  std::pair<int, int> PrinterCounts() const;
  // One check per running monitor, in no particular order; no summary and
  // no status is built for it.
  std::vector<PrinterCheck> PrinterChecks() const;
  // The user accepts the certificate a Bambu Lab printer shows now: its key
  // is pinned and the printer connected again at once. A certificate that
  // does not name the printer is trusted only when confirm is the serial
  // itself, typed in by the user.
  TrustAnswer TrustPrinter(const std::string& serial, const std::string& confirm = {});

  bool devMode() const { return dev_.load(); }

 private:
  // The monitors' published summaries, sorted by name.
  std::vector<std::shared_ptr<const SummaryView>> sortedSummaries() const;
  // The status with an empty printer list.
  Value statusWithout() const;
  void scheduleReload();
  // Applies the list unless the account changed (sign-in, sign-out) since
  // epoch was read: a late listing never brings back another account's
  // printers or those of a signed-out one.
  void applyFor(const std::vector<PrinterInfo>& list, std::uint64_t epoch);
  void applyLocked(const std::vector<PrinterInfo>& list,
                   std::vector<std::shared_ptr<Monitor>>& removed);

  Settings& settings_;
  std::shared_ptr<AccountSession> session_;
  std::shared_ptr<DocumentStore> documents_;
  std::shared_ptr<EventHub> hub_;
  MonitorContext ctx_;
  PrinterKinds kinds_;
  WatchTimings timings_;
  WorkLane reloads_;
  std::atomic<bool> dev_{false};
  std::atomic<bool> shutDown_{false};

  mutable std::mutex mu_;  // guards monitors_ and epoch_
  std::map<std::string, std::shared_ptr<Monitor>> monitors_;
  // Bumped by every sign-in and sign-out.
  std::uint64_t epoch_ = 0;

  // The reload ticker; lifetime shared with its pending handlers.
  struct Ticker;
  std::shared_ptr<Ticker> ticker_;

  // The background restore of the stored session: a thread of its own,
  // ended by Shutdown and joined by the destructor.
  struct Restorer;
  std::unique_ptr<Restorer> restorer_;
  void restoreLoop();
  // A sign-in or sign-out decides: a restore still waiting gives up.
  void abandonRestore();
};

// The wait after the n-th restore in a row that found no answer (n from 1):
// the first wait doubled n-1 times, at most the longest, times jitter (the
// caller draws it from 0.8 to 1.2).
std::chrono::milliseconds restoreRetryWait(int failures, const WatchTimings& timings,
                                           double jitter);

// Reads the development printer file: a JSON array of printer documents. A
// missing or unreadable file, or anything but an array of objects, gives an
// empty list; a null element is left out, and bytes that are not UTF-8 (or
// a lone surrogate escape) read as U+FFFD where they stand.
std::vector<Value> readDevPrinters(const std::string& path);

}  // namespace pelvu
