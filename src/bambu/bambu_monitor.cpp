#include "bambu/bambu_monitor.h"

#include <boost/asio/post.hpp>

#include <cmath>
#include <cstdio>
#include <vector>

#include "bambu/job.h"
#include "bambu/report.h"
#include "core/log.h"
#include "events/event_hub.h"

namespace pelvu {
namespace {

std::int64_t unixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

const Value& member(const Value& obj, const char* key) {
  static const Value none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

std::string hmsCode(std::uint32_t attr, std::uint32_t code) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%04X_%04X_%04X_%04X", attr >> 16, attr & 0xFFFFu, code >> 16,
                code & 0xFFFFu);
  return buf;
}

std::string trimZeros(const std::string& s) {
  const auto b = s.find_first_not_of('0');
  if (b == std::string::npos) return {};
  const auto e = s.find_last_not_of('0');
  return s.substr(b, e - b + 1);
}

std::string baseName(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

constexpr std::int64_t kIdLimit = std::int64_t{1} << 40;

void noFetch(const SliceRequest&, const MonitorContext&, SliceDone) {}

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
  if (!deps_.fetchSlice) deps_.fetchSlice = noFetch;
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

template <typename F>
void BambuMonitor::onStrand(F&& f) {
  std::weak_ptr<BambuMonitor> weak = weak_from_this();
  // The reference moves into the posted handler, so the last one is never
  // dropped on the MQTT client's thread.
  if (auto self = weak.lock()) {
    boost::asio::post(strand_, [self = std::move(self), f = std::forward<F>(f)]() mutable {
      if (self->stopped_) return;
      f(*self);
    });
  }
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
    o.uri = "tls://" + p_.IP + ":8883";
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
  h.connected = [weak] {
    if (auto self = weak.lock()) self->onStrand([](BambuMonitor& m) { m.onConnected(); });
  };
  h.connectFailed = [weak] {
    if (auto self = weak.lock()) self->onStrand([](BambuMonitor& m) { m.onConnectFailed(); });
  };
  h.connectionLost = [weak] {
    if (auto self = weak.lock()) {
      self->onStrand([](BambuMonitor& m) {
        std::lock_guard lock(m.mu_);
        m.connected_ = false;
      });
    }
  };
  h.message = [weak](std::string payload) {
    if (auto self = weak.lock()) {
      self->onStrand([payload = std::move(payload)](BambuMonitor& m) { m.onMessage(payload); });
    }
  };
  client_->setHandlers(std::move(h));
  client_->connect();
}

void BambuMonitor::Stop() {
  if (stopped_.exchange(true)) return;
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
  handle(*print);
}

Value BambuMonitor::jobLocked() const { return jobRecord(state_, slice_); }

Value BambuMonitor::job() const {
  std::lock_guard lock(mu_);
  return jobLocked();
}

Value BambuMonitor::Summary() const {
  std::lock_guard lock(mu_);
  return bambuSummary(p_, state_, slice_, connected_, lastSeen_);
}

void BambuMonitor::handle(const Value& print) {
  std::vector<Event> events;
  std::optional<SliceRequest> fetch;
  std::string printerID, printerName;
  {
    std::lock_guard lock(mu_);
    const bool wasBaselined = baselined_;
    baselined_ = true;
    const SysTime now = ctx_.clock->now();
    lastSeen_ = now;
    deepMerge(state_, print);

    const std::string state = gcodeState(state_);
    const std::string name = str(state_, "subtask_name");
    const std::string rawTaskId = str(state_, "task_id");
    const std::string taskId = rawTaskId.empty() || rawTaskId == "0" ? name : rawTaskId;
    const std::string gcodeFile = str(state_, "gcode_file");
    const std::string key = p_.Key();
    const std::string jobKey =
        name.empty() && gcodeFile.empty() ? "" : rawTaskId + "|" + name + "|" + gcodeFile;
    printerID = p_.ID;
    printerName = p_.Name;

    auto raise = [&](std::string type, std::string body, std::string slot, Value job,
                     std::string dedup) {
      Event e;
      e.Type = std::move(type);
      e.Body = std::move(body);
      e.Slot = std::move(slot);
      e.Job = std::move(job);
      e.DedupKey = std::move(dedup);
      events.push_back(std::move(e));
    };

    // A new job: forget the old totals and fetch the new job's.
    if (!jobKey.empty() && jobKey != jobKey_ &&
        (state == "RUNNING" || state == "PAUSE" || state == "PREPARE" || state == "FINISH")) {
      jobKey_ = jobKey;
      slice_.reset();
      fetch = SliceRequest{p_, name, gcodeFile, rawTaskId, jobKey};
    }

    // State changes.
    if (!prevGState_.empty() && prevGState_ != state && !state.empty()) {
      if (state == "FINISH" && (prevGState_ == "RUNNING" || prevGState_ == "PAUSE")) {
        Value job = jobLocked();
        const double used = numOr0(job["usedGrams"]);
        std::string body = name;
        if (used > 0) {
          char grams[64];
          std::snprintf(grams, sizeof grams, "%.0f", used);
          body = name + " · " + grams + " g";
        }
        raise("print_finished", body, "", job, key + "|finish|" + taskId);
        if (ctx_.hub) ctx_.hub->UpdateLiveJob(p_.ID, job);
      } else if (state == "FAILED") {
        raise("print_error", name, "", nullptr, key + "|failed|" + taskId);
      } else if (state == "PAUSE" && prevGState_ == "RUNNING") {
        raise("print_paused", name, "", nullptr,
              key + "|pause|" + taskId + "|" + std::to_string(unixSeconds(now) / 300));
      }
    }
    if (!state.empty()) prevGState_ = state;

    // Filament run-out: no baseline, the hub keeps one per task.
    if (numInt(member(state_, "stg_cur")) == 6 && (state == "RUNNING" || state == "PAUSE")) {
      raise("filament_out", name, "", nullptr, key + "|runout|" + taskId);
    }

    // Health-management warnings.
    const Value& hms = member(state_, "hms");
    if (hms.is_array()) {
      for (const auto& entry : hms) {
        const auto attr = static_cast<std::uint32_t>(numInt(member(entry, "attr")));
        const auto code = static_cast<std::uint32_t>(numInt(member(entry, "code")));
        if (attr == 0 && code == 0) continue;
        const std::string hc = hmsCode(attr, code);
        if (!wasBaselined) {
          hmsSeen_.insert(hc);
          continue;
        }
        const std::uint32_t severity = code >> 16;
        if ((severity == 1 || severity == 2) && !hmsSeen_.count(hc) &&
            hc != "0500_0500_0001_0007") {
          raise("hms", "HMS " + hc, "", nullptr, key + "|hms|" + hc + "|" + taskId);
          hmsSeen_.insert(hc);
        }
      }
    }

    // Newly filled AMS trays whose spool carries no identifier.
    const Value& ams = member(state_, "ams");
    if (ams.is_object()) {
      auto slots = existSlots(ams);
      if (!slots.empty() && prevSlots_) {
        std::set<std::string> tagged;
        const Value& units = member(ams, "ams");
        if (units.is_array()) {
          for (const auto& unit : units) {
            const std::int64_t u = numInt(member(unit, "id"));
            const Value& trays = member(unit, "tray");
            if (!trays.is_array()) continue;
            for (const auto& tray : trays) {
              const std::int64_t t = numInt(member(tray, "id"));
              if (u < -kIdLimit || u > kIdLimit || t < -kIdLimit || t > kIdLimit) continue;
              if (!trimZeros(str(tray, "tray_uuid")).empty()) {
                tagged.insert(std::to_string(t + 4 * u));
              }
            }
          }
        }
        for (const auto& [slot, filled] : slots) {
          auto prev = prevSlots_->find(slot);
          if (filled && prev != prevSlots_->end() && !prev->second && !tagged.count(slot)) {
            raise(
                "spool_changed",
                p_.Name + " · " + slotLabel(slot, ams) + ": hangi makarayı taktın? Uygulamada seç.",
                slot, nullptr, key + "|slot|" + slot + "|" + std::to_string(unixSeconds(now) / 60));
          }
        }
      }
      if (!slots.empty()) prevSlots_ = std::move(slots);
    }
  }

  if (fetch) {
    std::weak_ptr<BambuMonitor> weak = weak_from_this();
    SliceRequest req = *fetch;
    deps_.fetchSlice(*fetch, ctx_, [weak, req](std::optional<SliceInfo> slice) {
      if (auto self = weak.lock()) {
        self->onStrand([req, slice = std::move(slice)](BambuMonitor& m) mutable {
          m.sliceArrived(req, std::move(slice));
        });
      }
    });
  }
  if (ctx_.hub) {
    for (auto& e : events) {
      e.PrinterID = printerID;
      e.PrinterName = printerName;
      ctx_.hub->Emit(std::move(e));
    }
  }
  pushall(false);
}

void BambuMonitor::sliceArrived(const SliceRequest& req, std::optional<SliceInfo> slice) {
  if (!slice) return;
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
    job = jobLocked();
    id = p_.ID;
    name = p_.Name;
  }
  logf("İş ({}, {}): {:.1f} g — {}", name, baseName(req.gcodeFile), total, list);
  if (ctx_.hub) ctx_.hub->UpdateLiveJob(id, job);
}

}  // namespace pelvu
