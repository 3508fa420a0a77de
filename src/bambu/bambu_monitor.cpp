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
#include "events/event_hub.h"

namespace pelvu {
namespace {

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The fetch of the current job: a new job cancels the previous one's.
struct CurrentFetch {
  std::mutex mu;
  std::shared_ptr<FetchToken> token;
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

std::string bambuClientId(const std::string& serial, SysTime now) {
  const std::string tail = serial.size() > 6 ? serial.substr(serial.size() - 6) : serial;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch());
  long long n = ns.count() % 100000;
  if (n < 0) n += 100000;
  return "pelvu-" + tail + "-" + std::to_string(n);
}

BambuMonitor::BambuMonitor(const PrinterInfo& p, const MonitorContext& ctx, BambuDeps deps)
    : p_(p), ctx_(ctx), deps_(std::move(deps)), strand_(boost::asio::make_strand(ctx.io)) {
  if (!deps_.mqtt) deps_.mqtt = NewPahoMqttClient;
  if (!deps_.fetchSlice) {
    // One fetch at a time per printer (it accepts only a few connections),
    // and a bounded number across the farm (ctx.fetches).
    auto lane = FetchLimiter::create(1);
    auto current = std::make_shared<CurrentFetch>();
    cancelFetch_ = [current] { current->cancel(); };
    deps_.fetchSlice = [lane, current](const SliceRequest& r, const MonitorContext& ctx,
                                       SliceDone done) {
      FetchRequest req;
      req.ip = r.printer.IP;
      req.accessCode = r.printer.AccessCode;
      req.printerName = r.printer.Name;
      req.subtaskName = r.name;
      req.gcodeFile = r.gcodeFile;
      req.token = current->renew();
      req.printerLane = lane;
      fetchSlice(ctx, std::move(req), std::move(done));
    };
  }
}

BambuMonitor::~BambuMonitor() {
  // Freeing a Paho client waits briefly for its threads; never do that on a
  // loop thread when the worker pool can take it.
  if (client_ && ctx_.work) {
    auto c = std::move(client_);
    ctx_.work([c = std::move(c)]() mutable { c.reset(); });
  }
}

std::shared_ptr<BambuMonitor> NewBambuMonitor(const PrinterInfo& p, const MonitorContext& ctx,
                                              BambuDeps deps) {
  return std::make_shared<BambuMonitor>(p, ctx, std::move(deps));
}

void BambuMonitor::onStrand(const std::weak_ptr<BambuMonitor>& weak,
                            std::function<void(BambuMonitor&)> f) {
  // The only strong reference taken here moves into the posted handler, so
  // the monitor is never released on the MQTT client's or a fetch's thread.
  auto self = weak.lock();
  if (!self) return;
  auto strand = self->strand_;
  boost::asio::post(strand, [self = std::move(self), f = std::move(f)]() mutable {
    if (self->stopped_) return;
    f(*self);
    self->ctx_.changed();
  });
}

PrinterInfo BambuMonitor::Printer() const {
  std::lock_guard lock(mu_);
  return p_;
}

void BambuMonitor::SetPrinter(const PrinterInfo& p) {
  std::lock_guard lock(mu_);
  p_ = p;
}

void BambuMonitor::Start() {
  if (stopped_ || started_.exchange(true)) return;
  MqttOptions o;
  {
    std::lock_guard lock(mu_);
    o.uri = "ssl://" + p_.IP + ":8883";  // Paho's name for MQTT over TLS
    o.clientId = bambuClientId(p_.Serial, ctx_.clock ? ctx_.clock->now() : SystemClock().now());
    o.user = "bblp";
    o.password = p_.AccessCode;
  }
  o.keepAlive = std::chrono::seconds(60);
  o.connectTimeout = ctx_.timings.bambuConnectTimeout;
  o.reconnectMin = std::chrono::seconds(1);
  o.reconnectMax = ctx_.timings.bambuReconnectMax;
  client_ = deps_.mqtt(o);
  if (!client_) return;

  std::weak_ptr<BambuMonitor> weak = weak_from_this();
  MqttHandlers h;
  h.connected = [weak] { onStrand(weak, [](BambuMonitor& m) { m.onConnected(); }); };
  h.connectFailed = [weak] { onStrand(weak, [](BambuMonitor& m) { m.onConnectFailed(); }); };
  h.connectionLost = [weak] {
    onStrand(weak, [](BambuMonitor& m) {
      std::lock_guard lock(m.mu_);
      m.connected_ = false;
    });
  };
  h.message = [weak](std::string payload) {
    onStrand(weak, [payload = std::move(payload)](BambuMonitor& m) { m.onMessage(payload); });
  };
  client_->setHandlers(std::move(h));
  client_->connect();
}

void BambuMonitor::Stop() {
  if (stopped_.exchange(true)) return;
  if (cancelFetch_) cancelFetch_();
  std::weak_ptr<BambuMonitor> weak = weak_from_this();
  auto self = weak.lock();
  if (!self) return;
  boost::asio::post(strand_, [self = std::move(self)] {
    self->retry_.cancel();
    if (self->client_) self->client_->disconnect(std::chrono::milliseconds(250));
  });
}

void BambuMonitor::onConnected() {
  retry_.cancel();
  everConnected_ = true;
  std::string name, serial;
  {
    std::lock_guard lock(mu_);
    connected_ = true;
    name = p_.Name;
    serial = p_.Serial;
  }
  logf("Bambu bağlandı: {}", name);
  client_->subscribe("device/" + serial + "/report", 0);
  pushall(true);
}

void BambuMonitor::onConnectFailed() {
  // The client reconnects by itself only after a first successful connection;
  // until then every failed attempt is retried here, quietly.
  if (everConnected_ || !ctx_.timers) return;
  retry_.cancel();
  std::weak_ptr<BambuMonitor> weak = weak_from_this();
  retry_ = ctx_.timers->after(strand_, ctx_.timings.bambuFirstConnectRetry, [weak] {
    auto self = weak.lock();
    if (!self || self->stopped_ || self->everConnected_) return;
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
    serial = p_.Serial;
  }
  if (due && client_) {
    client_->publish("device/" + serial + "/request", std::string(kPushallRequest), 0, false);
  }
}

void BambuMonitor::onMessage(const std::string& payload) {
  if (payload.size() > kMaxMqttPayload) return;
  auto print = reportPrint(payload);
  if (!print) return;
  handle(std::move(*print));
}

Value BambuMonitor::jobLocked() const { return jobRecord(state_, slice_); }

Value BambuMonitor::job() const {
  std::lock_guard lock(mu_);
  return jobLocked();
}

Value BambuMonitor::Summary() const {
  std::lock_guard lock(mu_);
  return bambuSummary(p_, state_, slice_, connected_, lastSeen_, jobFileProblem_);
}

void BambuMonitor::sliceArrived(const SliceRequest& req, FetchResult result) {
  if (!result.slice) {
    if (!result.fileMissing) return;
    std::lock_guard lock(mu_);
    if (req.jobKey == jobKey_) jobFileProblem_ = std::string(kJobFileMissingProblem);
    return;
  }
  std::optional<SliceInfo>& slice = result.slice;
  Value job;
  std::string id, name, list;
  const double total = slice->TotalGrams;
  for (const auto& f : slice->Filaments) {
    if (!list.empty()) list += ", ";
    list += fmt::format("{} {:.1f} g", f.ColorHex, f.Grams);
  }
  {
    std::lock_guard lock(mu_);
    if (req.jobKey != jobKey_) return;  // another job started meanwhile
    slice_ = std::move(slice);
    jobFileProblem_.clear();
    job = jobLocked();
    id = p_.ID;
    name = p_.Name;
  }
  logf("İş ({}, {}): {:.1f} g — {}", name, baseName(req.gcodeFile), total, list);
  if (ctx_.hub) ctx_.hub->UpdateLiveJob(id, job);
}

}  // namespace pelvu
