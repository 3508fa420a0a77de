// The Bambu Lab monitor: one MQTT/TLS session with the printer, the merged
// report state, event detection on every report, and the job's filament
// totals delivered by a job-file fetcher.
#pragma once

#include <boost/asio/strand.hpp>

#include <atomic>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "bambu/bambu_context.h"
#include "bambu/detect.h"
#include "bambu/job.h"
#include "bambu/job_fetch.h"
#include "bambu/mqtt_client.h"
#include "core/docvalue.h"
#include "jobfile/slice_info.h"
#include "watch/connection_life.h"
#include "watch/monitor.h"
#include "watch/monitor_common.h"
#include "watch/printer_log.h"
#include "watch/printer_pins.h"

namespace pelvu {

struct Event;

// Called exactly once by a fetch that finishes, from any thread: the totals,
// or none when the file could not be read (and whether the printer holds it
// under none of the paths tried).
using SliceDone = std::function<void(FetchResult)>;

// Starts fetching the job file's filament totals in the background and
// returns at once. Runs its network work off the loop (ctx.work) and takes a
// permit of ctx.fetches first. May never call done (a fetch that is dropped).
using SliceFetcher =
    std::function<void(const SliceRequest&, const BambuContext& ctx, SliceDone done)>;

// The monitor's peers; empty members get the program's real ones (MQTT over
// TLS on the monitor's strand, and the job-file fetch over FTPS).
struct BambuDeps {
  MqttClientFactory mqtt;
  SliceFetcher fetchSlice;
};

// "pelvu-<last six characters of the serial>-<now in ns mod 100000>".
std::string bambuClientId(const std::string& serial, SysTime now);

// The summary's "problem" while the current job's file is on none of the
// paths the printer serves.
inline constexpr std::string_view kJobFileMissingProblem =
    "İş dosyası yazıcıda bulunamadı: yazıcı dilimleyiciden gönderilen işi kendi belleğinde "
    "tutuyor olabilir. Gram hesabı için yazıcının ayarlarında gönderilen dosyaların harici "
    "depolamada saklanmasını açın ve bir SD kart veya USB bellek takın.";

// The full-report request, byte for byte.
inline constexpr std::string_view kPushallRequest =
    R"({"pushing":{"sequence_id":"0","command":"pushall"}})";

class BambuMonitor final : public Monitor, public std::enable_shared_from_this<BambuMonitor> {
 public:
  BambuMonitor(const PrinterInfo& p, const BambuContext& ctx, BambuDeps deps);
  ~BambuMonitor() override;

  PrinterInfo Printer() const override;
  void SetPrinter(const PrinterInfo& p) override;
  void Start() override;
  void Stop() override;
  Value Summary() const override;
  std::shared_ptr<const SummaryView> SummaryShared() const override;
  // Drops the connection or the wait under way and connects again at once.
  void RetryNow() override;

  // Sends the full-report request unless one went out less than the
  // throttle ago; force skips that test.
  void pushall(bool force);
  // One message of the report topic (runs on the monitor's strand).
  void onMessage(const std::string& payload);
  // The same and what follows it: the summary handed to readers if it
  // changed. What the client's message handler runs on the strand.
  void onReport(const std::string& payload);
  // One report's "print" object: merge and detect under the lock, then hand
  // what was raised to the event sink (runs on the strand).
  void handle(Value print);

  // The job record of the current job (takes the lock).
  Value job() const;

 private:
  Value jobLocked() const;
  PrinterSummary summaryLocked() const;
  // Builds the summary from the state and hands it to readers (Summary),
  // who never take mu_, when it differs from the one they have; then tells
  // the status answer (ctx_.changed). True when it did.
  bool publish();
  void onConnected();
  // An attempt failed or the connection broke: the next attempt waits.
  void onFailure(ConnectionFailure f);
  // The printer's certificate after the handshake (on the strand): false
  // closes the connection before the access code is sent.
  bool checkCertificate(SSL* ssl);
  void sliceArrived(const SliceRequest& req, FetchResult result);
  // Starts the job's fetch unless this job had one already; waits while the
  // printer has used up its fetches of the window (on the strand).
  void requestFetch(SliceRequest req);
  // Makes the MQTT client and connects (on the strand, once).
  void connect();
  // Runs f on the strand unless the monitor is stopped by then.
  static void onStrand(const std::weak_ptr<BambuMonitor>& weak,
                       std::function<void(BambuMonitor&)> f);

  // mu_ guards p_ and every field from state_ to lastPushall_.
  mutable std::mutex mu_;
  PrinterInfo p_;
  Value state_ = Value::object();
  // What is read of state_, read again after every report.
  BambuState fields_;
  bool connected_ = false;
  SysTime lastSeen_{};
  std::optional<SliceInfo> slice_;
  // What detection keeps from one report to the next (see bambuDetect).
  BambuPrevious prev_;
  // A report arrived on the current connection (until then "connecting").
  bool reported_ = false;
  SysTime lastPushall_{};
  // Why the printer is not watched ("" when nothing is wrong); shown in
  // the summary as "problem", and what the user may do about a refused
  // certificate ("accept" a changed one, "confirm" one that does not name
  // the printer by typing its serial; "" otherwise).
  std::string problem_;
  std::string trust_;
  // What the user can do about the current job's totals; cleared by the
  // next job.
  std::string jobFileProblem_;

  // Loop side, touched only on the strand.
  BambuContext ctx_;
  BambuDeps deps_;
  // Cancels the job-file fetch under way (a new job or a stop).
  std::function<void()> cancelFetch_;
  // The strand, start and stop, the connection's life, the log and the
  // summary readers get.
  MonitorCommon common_;
  // Fetch budget (strand only): when the recent fetches started, the jobs
  // fetched lately with what they gave, the fetch waiting for the window.
  std::deque<SteadyTime> fetchStarts_;
  std::deque<std::pair<std::string, std::optional<SliceInfo>>> fetchedJobs_;
  std::optional<SliceRequest> waitingFetch_;
  TimerHandle fetchWait_;
  bool floodNoted_ = false;
  SteadyTime lastOverBudget_{};
  TimerHandle retry_;
  // The verdict on the certificate of the attempt under way.
  std::optional<PinVerdict> verdict_;
  std::string refusedName_;  // the common name of a certificate refused for its name
  // Bytes of received reports not yet handled; over the budget reports are
  // dropped and a full report is asked for once the inbox has drained.
  std::atomic<std::size_t> inboxBytes_{0};
  std::atomic<bool> inboxOverflow_{false};
  std::shared_ptr<MqttClient> client_;  // written once by connect
};

// A Bambu Lab monitor with the given peers (real ones for empty members).
std::shared_ptr<BambuMonitor> NewBambuMonitor(const PrinterInfo& p, const BambuContext& ctx,
                                              BambuDeps deps = {});

}  // namespace pelvu
