#include "bambu/bambu_monitor.h"

#include <boost/asio/post.hpp>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <vector>

#include "bambu/job.h"
#include "bambu/job_fetch.h"
#include "bambu/report.h"
#include "core/log.h"
#include "core/text.h"
#include "events/event_sink.h"
#include "watch/printer_pins.h"

namespace pelvu {
namespace {

// Jobs whose fetch is remembered (so that a job seen again is not fetched
// again).
constexpr std::size_t kRememberedJobs = 16;
// Members of any one object of the merged state at most (the printer's own
// report has about a hundred).
constexpr std::size_t kStateMembers = 512;

// The fetch of the current job: a new job cancels the previous one's.
struct CurrentFetch {
  std::mutex mu;
  std::shared_ptr<FetchToken> token;
  // Cancelling the old token and storing the new one happen under one lock, so a concurrent
  // cancel() hits one of the two and never slips between them. Token watchers run inside cancel(),
  // with mu held, so they must not call back into this object.
  std::shared_ptr<FetchToken> renew() {
    std::lock_guard l(mu);
    if (token) token->cancel();
    token = std::make_shared<FetchToken>();
    return token;
  }
  void cancel() {
    std::lock_guard l(mu);
    if (token) token->cancel();
  }
};

}  // namespace

// A serial of six characters or fewer is used whole. For serial "ABC123456" and a time ending in
// 56789 ns the id is "pelvu-123456-56789". A clock before the epoch gives a negative remainder,
// which is shifted up: -1 becomes 99999.
std::string bambuClientId(const std::string& serial, SysTime now) {
  const std::string tail = serial.size() > 6 ? serial.substr(serial.size() - 6) : serial;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  long long n = ns.count() % 100000;
  if (n < 0) n += 100000;
  return "pelvu-" + tail + "-" + std::to_string(n);
}

BambuMonitor::BambuMonitor(const PrinterInfo& p, const BambuContext& ctx, BambuDeps deps)
    : p_(p), ctx_(ctx), deps_(std::move(deps)), common_(ctx, kBambuLabel, ctx.bambuConnection) {
  fields_ = bambuState(state_, false, false);
  publish();
  if (!deps_.mqtt) deps_.mqtt = NewMqttClient;
  if (!deps_.fetchSlice) {
    // One fetch at a time per printer (it accepts only a few connections),
    // and a bounded number across the farm (ctx.fetches).
    auto lane = FetchLimiter::create(1);
    auto current = std::make_shared<CurrentFetch>();
    cancelFetch_ = [current] { current->cancel(); };
    deps_.fetchSlice = [lane, current, log = common_.sharedLog()](
                           const SliceRequest& r, const BambuContext& ctx, SliceDone done) {
      FetchRequest req;
      req.ip = r.printer.ip;
      req.serial = r.printer.serial;
      req.accessCode = r.printer.accessCode;
      req.printerName = r.printer.name;
      req.log = log;
      req.subtaskName = r.name;
      req.gcodeFile = r.gcodeFile;
      req.token = current->renew();
      req.printerLane = lane;
      fetchSlice(ctx, std::move(req), std::move(done));
    };
  }
}

BambuMonitor::~BambuMonitor() = default;

std::shared_ptr<BambuMonitor> NewBambuMonitor(const PrinterInfo& p, const BambuContext& ctx,
                                              BambuDeps deps) {
  return std::make_shared<BambuMonitor>(p, ctx, std::move(deps));
}

void BambuMonitor::onStrand(const std::weak_ptr<BambuMonitor>& weak,
                            std::function<void(BambuMonitor&)> f) {
  // The only strong reference taken here moves into the posted handler, so
  // the monitor is never released on the MQTT client's or a fetch's thread.
  auto self = weak.lock();
  if (!self) return;
  auto strand = self->common_.strand();
  boost::asio::post(strand, [self = std::move(self), f = std::move(f)]() mutable {
    if (self->common_.stopped()) return;
    f(*self);
    self->publish();
  });
}

PrinterInfo BambuMonitor::Printer() const {
  std::lock_guard lock(mu_);
  return p_;
}

// Updates the stored copy and the summary; the client keeps the host and access code that Start
// copied into its options.
void BambuMonitor::SetPrinter(const PrinterInfo& p) {
  {
    std::lock_guard lock(mu_);
    p_ = p;
  }
  publish();
}

void BambuMonitor::Start() {
  if (!common_.start()) return;
  boost::asio::post(common_.strand(), [self = shared_from_this()] {
    if (!self->common_.stopped()) self->connect();
  });
}

void BambuMonitor::connect() {
  std::weak_ptr<BambuMonitor> weak = weak_from_this();
  MqttOptions o;
  {
    std::lock_guard lock(mu_);
    o.host = p_.ip;
    o.clientId = bambuClientId(p_.serial, ctx_.clock ? ctx_.clock->now() : SystemClock().now());
    o.user = "bblp";
    o.password = p_.accessCode;
  }
  o.port = 8883;
  const BambuTimings& t = ctx_.timings;
  o.keepAlive = t.bambuKeepAlive;
  o.pingTimeout = t.bambuPingTimeout;
  o.connectTimeout = common_.timings().connectTimeout;
  o.reconnectMin = common_.timings().firstWait;
  o.reconnectMax = common_.timings().longestWait;
  o.autoReconnect = false;  // every wait is the connection life's
  o.maxPacket = t.bambuMaxMessage;
  o.executor = common_.strand();
  o.timers = ctx_.timers;
  o.tls = ctx_.printerTls;
  // The client runs on this strand, so the check runs there too.
  o.checkPeer = [weak](SSL* ssl) {
    auto self = weak.lock();
    return self && !self->common_.stopped() && self->checkCertificate(ssl);
  };
  client_ = deps_.mqtt(o);
  if (!client_) return;

  MqttHandlers h;
  h.connected = [weak] { onStrand(weak, [](BambuMonitor& m) { m.onConnected(); }); };
  h.connectFailed = [weak](ConnectionFailure f) {
    onStrand(weak, [f = std::move(f)](BambuMonitor& m) mutable { m.onFailure(std::move(f)); });
  };
  h.connectionLost = h.connectFailed;
  const std::size_t budget = t.bambuInboxBytes;
  h.message = [weak, budget](std::string payload) {
    auto self = weak.lock();
    if (!self) return;
    // The program's client delivers on this monitor's strand: the report is
    // handled at once, with nothing queued and no second trip through the
    // loop.
    if (self->common_.strand().running_in_this_thread()) {
      if (!self->common_.stopped()) self->onReport(payload);
      return;
    }
    const std::size_t n = payload.size();
    if (self->inboxBytes_.load() + n > budget) {
      self->inboxOverflow_ = true;  // dropped; the full report after the drain makes it good
      return;
    }
    self->inboxBytes_ += n;
    self.reset();
    onStrand(weak, [payload = std::move(payload), n](BambuMonitor& m) {
      m.onMessage(payload);  // onStrand publishes what changed
      if (m.inboxBytes_.fetch_sub(n) == n && m.inboxOverflow_.exchange(false)) m.pushall(true);
    });
  };
  client_->setHandlers(std::move(h));
  client_->connect();
}

void BambuMonitor::Stop() {
  if (!common_.stop()) return;
  if (cancelFetch_) cancelFetch_();
  std::weak_ptr<BambuMonitor> weak = weak_from_this();
  auto self = weak.lock();
  if (!self) return;
  boost::asio::post(common_.strand(), [self = std::move(self)] {
    self->retry_.cancel();
    self->fetchWait_.cancel();
    if (self->client_) self->client_->disconnect(std::chrono::milliseconds(250));
  });
}

void BambuMonitor::RetryNow() {
  if (common_.stopped() || !common_.started()) return;
  auto self = weak_from_this().lock();
  if (!self) return;
  boost::asio::post(common_.strand(), [self = std::move(self)] {
    if (self->common_.stopped() || !self->client_) return;
    self->retry_.cancel();
    self->client_->reconnectNow();
  });
}

bool BambuMonitor::checkCertificate(SSL* ssl) {
  verdict_.reset();
  if (!ctx_.pins) return true;
  std::string serial, name;
  {
    std::lock_guard lock(mu_);
    serial = p_.serial;
    name = p_.name;
  }
  const auto id = peerIdentity(ssl);
  const PinVerdict v = id ? ctx_.pins->check(serial, *id) : PinVerdict::NameMismatch;
  verdict_ = v;
  refusedName_ = id ? id->commonName : std::string();
  if (v == PinVerdict::PinnedNow)
    common_.log().logf(name, "Yazıcı sertifikası sabitlendi: {}", name);
  return pinAccepted(v);
}

void BambuMonitor::onConnected() {
  retry_.cancel();
  std::string name, serial;
  {
    std::lock_guard lock(mu_);
    connected_ = true;
    reported_ = false;
    problem_.clear();
    trust_.clear();
    name = p_.name;
    serial = p_.serial;
  }
  common_.connected(name);
  client_->subscribe("device/" + serial + "/report", 0);
  pushall(true);
}

void BambuMonitor::onFailure(ConnectionFailure f) {
  if (f.kind == ConnFailure::CertChanged && verdict_) {
    // The client only knows that the check said no; the pins know why.
    if (*verdict_ == PinVerdict::NameMismatch) {
      f = {ConnFailure::CertNotPrinter,
           fmt::format("yazıcı sertifikası seri numarasını taşımıyor (\"{}\"): bağlantı kesildi, "
                       "erişim kodu gönderilmedi",
                       refusedName_)};
    } else {
      f = {ConnFailure::CertChanged,
           "yazıcı sertifikası değişti: bağlantı kesildi, erişim kodu gönderilmedi"};
    }
  }
  verdict_.reset();
  std::string name;
  {
    std::lock_guard lock(mu_);
    connected_ = false;
    reported_ = false;
    name = p_.name;
  }
  const auto wait = common_.failed(f, name);
  {
    std::lock_guard lock(mu_);
    problem_ = common_.problem();
    trust_.clear();
    if (!problem_.empty() && f.kind == ConnFailure::CertChanged) trust_ = "accept";
    if (!problem_.empty() && f.kind == ConnFailure::CertNotPrinter) trust_ = "confirm";
  }
  if (!ctx_.timers) return;
  retry_.cancel();
  std::weak_ptr<BambuMonitor> weak = weak_from_this();
  retry_ = ctx_.timers->after(common_.strand(), wait, [weak] {
    auto self = weak.lock();
    if (!self || self->common_.stopped()) return;
    self->client_->connect();
  });
}

void BambuMonitor::pushall(bool force) {
  bool due = false;
  std::string serial;
  {
    std::lock_guard lock(mu_);
    const SysTime now = ctx_.clock->now();
    due = force || lastPushall_ == SysTime{} || now - lastPushall_ > ctx_.timings.pushallThrottle;
    if (due) lastPushall_ = now;
    serial = p_.serial;
  }
  if (due && client_) {
    client_->publish("device/" + serial + "/request", std::string(kPushallRequest), 0, false);
  }
}

void BambuMonitor::onReport(const std::string& payload) {
  onMessage(payload);
  publish();
}

void BambuMonitor::onMessage(const std::string& payload) {
  if (payload.size() > ctx_.timings.bambuMaxMessage) return;
  auto print = reportPrint(payload);
  if (!print) return;
  handle(std::move(*print));
}

void BambuMonitor::handle(Value print) {
  // A report that carries no health or AMS members leaves both as they were
  // after the last report, whose warnings and trays were compared then.
  const bool hmsInReport = print.contains("hms");
  const bool amsInReport = print.contains("ams");
  std::string printerID;
  BambuRaised raised = [&] {
    std::lock_guard lock(mu_);
    const SysTime now = ctx_.clock->now();
    lastSeen_ = now;  // shown once the summary of this report is out (publish)
    reported_ = true;
    // Texts capped where they come in: they end up in event bodies, keys,
    // the seen file and the log.
    capValue(print, kPrinterTextLimit, kStateMembers);
    deepMerge(state_, std::move(print), kStateMembers);
    // A report without "ams" left the AMS part of state_ as it was.
    std::optional<AmsState> kept;
    if (!amsInReport) kept = std::move(fields_.ams);
    fields_ = bambuState(state_, hmsInReport, amsInReport, std::move(kept));
    BambuRaised r = bambuDetect(p_, fields_, slice_, std::move(prev_), now);
    prev_ = std::move(r.next);
    if (r.newJob) {
      slice_.reset();
      jobFileProblem_.clear();
    }
    if (!r.liveJobs.empty()) printerID = p_.id;
    return r;
  }();

  // Handed on outside the lock, on the strand: a live job, then the new
  // job's fetch, then the events.
  if (ctx_.hub) {
    for (const Value& job : raised.liveJobs) ctx_.hub->UpdateLiveJob(printerID, job);
  }
  if (raised.newJob) requestFetch(std::move(*raised.newJob));
  if (ctx_.hub && !raised.events.empty()) {
    for (auto& e : raised.events) ctx_.hub->Emit(std::move(e));
    ctx_.changed();  // the status answer lists the events
  }
  pushall(false);
}

Value BambuMonitor::jobLocked() const { return jobRecord(fields_, slice_, prev_.track); }

Value BambuMonitor::job() const {
  std::lock_guard lock(mu_);
  return jobLocked();
}

PrinterSummary BambuMonitor::summaryLocked() const {
  // A refused certificate outweighs a missing job file: nothing is watched.
  PrinterSummary s = bambuPrinterSummary(
      p_, fields_, slice_, connected_, problem_.empty() ? jobFileProblem_ : problem_, prev_.track);
  if (connected_ && !reported_) s.status = "connecting";
  if (!trust_.empty()) {
    s.trust = trust_;
    s.serial = p_.serial;  // what the panel sends to trust the certificate
  }
  return s;
}

bool BambuMonitor::publish() {
  SysTime seen;
  std::optional<SummaryDraft> draft = [&] {
    std::lock_guard lock(mu_);
    seen = lastSeen_;
    return common_.draft(summaryLocked());
  }();
  // The summary's text is made outside the lock. The time of the last
  // report follows it, so a reader who sees that time sees what the report
  // changed (a first report ends "connecting").
  const bool shown = common_.publish(std::move(draft));
  common_.seen(seen);
  if (!shown) return false;
  ctx_.changed();
  return true;
}

Value BambuMonitor::Summary() const { return SummaryShared()->value(); }

std::shared_ptr<const SummaryView> BambuMonitor::SummaryShared() const {
  if (auto v = common_.view()) return v;
  std::lock_guard lock(mu_);
  return makeSummaryView(summaryLocked(), common_.lastSeen());
}

void BambuMonitor::sliceArrived(const SliceRequest& req, FetchResult result) {
  if (!result.slice) {
    if (!result.fileMissing) return;
    {
      std::lock_guard lock(mu_);
      if (req.jobKey != prev_.jobKey) return;
      jobFileProblem_ = std::string(kJobFileMissingProblem);
    }
    publish();
    return;
  }
  std::optional<SliceInfo>& slice = result.slice;
  Value job;
  std::string id, name, list;
  const double total = slice->totalGrams;
  for (const auto& f : slice->filaments) {
    if (!list.empty()) list += ", ";
    list += fmt::format("{} {:.1f} g", f.colorHex, f.grams);
  }
  for (auto& [key, kept] : fetchedJobs_) {
    if (key == req.jobKey) kept = *slice;  // a job seen again gets its totals back
  }
  {
    std::lock_guard lock(mu_);
    if (req.jobKey != prev_.jobKey) return;  // another job started meanwhile
    slice_ = std::move(slice);
    jobFileProblem_.clear();
    job = jobLocked();
    id = p_.id;
    name = p_.name;
  }
  publish();
  common_.log().logf(name, "İş ({}, {}): {:.1f} g — {}", name, baseName(req.gcodeFile), total,
                     list);
  if (ctx_.hub) ctx_.hub->UpdateLiveJob(id, job);
}

}  // namespace pelvu

namespace pelvu {

void BambuMonitor::requestFetch(SliceRequest req) {
  if (common_.stopped()) return;
  // One fetch per job: a job seen again (a printer that flips between two)
  // gets what its fetch gave, or nothing more.
  for (const auto& [key, kept] : fetchedJobs_) {
    if (key != req.jobKey) continue;
    if (kept) {
      {
        std::lock_guard lock(mu_);
        if (prev_.jobKey != req.jobKey) return;
        slice_ = kept;
        jobFileProblem_.clear();
      }
      publish();
    }
    return;
  }
  const SteadyTime now = ctx_.clock->steadyNow();
  while (!fetchStarts_.empty() && now - fetchStarts_.front() >= ctx_.fetchWindow) {
    fetchStarts_.pop_front();
  }
  const std::size_t budget = static_cast<std::size_t>(std::max(ctx_.fetchesPerWindow, 1));
  if (fetchStarts_.size() >= budget) {
    // Over the budget: the newest job waits until the window has room.
    lastOverBudget_ = now;
    if (!floodNoted_) {
      floodNoted_ = true;
      const std::string name = req.printer.name;
      common_.log().logf(
          name,
          "{} çok sık iş değiştiriyor: iş dosyası {} dakikada en çok {} kez okunur, "
          "sıradaki okuma bekliyor",
          name, std::chrono::duration_cast<std::chrono::minutes>(ctx_.fetchWindow).count(), budget);
    }
    waitingFetch_ = std::move(req);
    if (!fetchWait_.active() && ctx_.timers) {
      std::weak_ptr<BambuMonitor> weak = weak_from_this();
      const auto wait = fetchStarts_.front() + ctx_.fetchWindow - now;
      fetchWait_ = ctx_.timers->after(common_.strand(), wait, [weak] {
        auto self = weak.lock();
        if (!self) return;
        self->fetchWait_ = TimerHandle();
        if (self->common_.stopped() || !self->waitingFetch_) return;
        SliceRequest next = std::move(*self->waitingFetch_);
        self->waitingFetch_.reset();
        {
          std::lock_guard lock(self->mu_);
          if (next.jobKey != self->prev_.jobKey) return;  // that job is gone too
        }
        // A fetch that had to wait: the printer is still at its budget.
        self->lastOverBudget_ = self->ctx_.clock->steadyNow();
        self->requestFetch(std::move(next));
        self->publish();
      });
    }
    return;
  }
  // A whole window without running into the budget notes the next flood again.
  if (floodNoted_ && now - lastOverBudget_ >= ctx_.fetchWindow) floodNoted_ = false;
  fetchStarts_.push_back(now);
  waitingFetch_.reset();
  fetchedJobs_.emplace_back(req.jobKey, std::nullopt);
  while (fetchedJobs_.size() > kRememberedJobs) fetchedJobs_.pop_front();
  std::weak_ptr<BambuMonitor> weak = weak_from_this();
  SliceRequest copy = req;
  deps_.fetchSlice(req, ctx_, [weak, copy](FetchResult result) {
    onStrand(weak, [copy, result = std::move(result)](BambuMonitor& m) mutable {
      m.sliceArrived(copy, std::move(result));
    });
  });
}

}  // namespace pelvu
