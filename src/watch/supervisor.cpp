#include "watch/supervisor.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "core/build_config.h"
#include "core/log.h"
#include "core/text.h"
#include "watch/printer_list.h"

namespace pelvu {

struct Supervisor::Ticker {
  explicit Ticker(boost::asio::io_context& io) : timer(io) {}
  boost::asio::steady_timer timer;
  std::atomic<bool> stopped{false};
  // Held while a ticker-started reload runs, so the supervisor is never
  // destroyed under it.
  std::mutex running;
};

namespace {

std::chrono::nanoseconds secondsToDuration(double s) {
  // Seconds × 10^9 with the fraction of a nanosecond dropped.
  const double ns = s * 1e9;
  if (!(ns == ns)) return std::chrono::nanoseconds(0);
  if (ns >= 9.2e18) return std::chrono::nanoseconds::max();
  if (ns <= -9.2e18) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

std::string defaultText(const Value& v) {
  if (v.is_string()) return v.get<std::string>();
  if (v.is_null()) return "<nil>";
  return dumpJson(v);
}

}  // namespace

std::vector<Value> readDevPrinters(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream ss;
  ss << in.rdbuf();
  auto j = nlohmann::json::parse(ss.str(), nullptr, false);
  if (j.is_discarded() || !j.is_array()) return {};
  std::vector<Value> out;
  for (auto& e : j) {
    if (!e.is_object()) return {};
    out.push_back(std::move(e));
  }
  return out;
}

Supervisor::Supervisor(Settings& settings, std::shared_ptr<Account> fb,
                       std::shared_ptr<EventHub> hub, MonitorFactory factory, Runtime& rt,
                       const Timings& timings)
    : settings_(settings),
      fb_(std::move(fb)),
      hub_(std::move(hub)),
      factory_(std::move(factory)),
      rt_(rt),
      timings_(timings),
      ticker_(std::make_shared<Ticker>(rt.io())) {}

Supervisor::~Supervisor() {
  {
    std::lock_guard wait(ticker_->running);  // lets a running reload finish
    ticker_->stopped = true;
  }
  boost::asio::post(rt_.io(), [t = ticker_] { t->timer.cancel(); });
  std::lock_guard lock(mu_);
  for (auto& [key, m] : monitors_) m->Stop();
  monitors_.clear();
}

void Supervisor::Start() {
  const char* devFile = std::getenv("PELVU_DEV_PRINTERS_JSON");
  if (devFile != nullptr && *devFile != '\0') {
    dev_ = true;
    apply(BuildPrinterList(readDevPrinters(devFile), {}, {}));
  } else if (fb_->Restore()) {
    const std::string uid = fb_->UID();
    settings_.change([&](SettingsValues& v) { v.UID = uid; });
    ReloadPrinters();
  }
  scheduleReload();
}

void Supervisor::scheduleReload() {
  auto t = ticker_;
  t->timer.expires_after(timings_.reloadInterval);
  t->timer.async_wait([this, t](const boost::system::error_code& ec) {
    if (ec || t->stopped) return;
    if (fb_->SignedIn()) {
      // The account requests block: they run on a worker, never on the loop.
      rt_.work([this, t] {
        std::lock_guard run(t->running);
        if (!t->stopped) ReloadPrinters();
      });
    }
    scheduleReload();
  });
}

Result<void> Supervisor::SignIn(const std::string& email, const std::string& password) {
  if (auto st = fb_->SignIn(email, password); !st) return st;
  const std::string uid = fb_->UID();
  settings_.update([&](SettingsValues& v) {
    v.Email = email;
    v.UID = uid;
  });
  ReloadPrinters();
  return {};
}

void Supervisor::SignOut() {
  fb_->SignOut();
  apply({});
  settings_.update([](SettingsValues& v) { v.UID.clear(); });
}

void Supervisor::ReloadPrinters() {
  const std::string uid = fb_->UID();
  if (uid.empty()) return;
  auto printers = fb_->ListDocuments({"users", uid, "printers"});
  if (!printers) {
    logf("Yazıcı listesi alınamadı: {}", printers.error().text());
    return;
  }
  auto types = fb_->ListDocuments({"users", uid, "filamentTypes"});
  auto spools = fb_->ListDocuments({"users", uid, "spools"});
  static const std::vector<Value> none;
  apply(BuildPrinterList(printers.value(), types ? types.value() : none,
                         spools ? spools.value() : none));
}

void Supervisor::apply(const std::vector<PrinterInfo>& list) {
  std::lock_guard lock(mu_);
  std::map<std::string, PrinterInfo> wanted;
  for (const auto& p : list) wanted[p.Key()] = p;

  for (auto it = monitors_.begin(); it != monitors_.end();) {
    auto w = wanted.find(it->first);
    const PrinterInfo cur = it->second->Printer();
    if (w != wanted.end() && cur.IP == w->second.IP && cur.AccessCode == w->second.AccessCode) {
      ++it;
      continue;
    }
    it->second->Stop();
    it = monitors_.erase(it);
  }

  const SettingsValues sv = settings_.get();
  const MonitorParams params{secondsToDuration(sv.PollActiveSeconds),
                             secondsToDuration(sv.PollIdleSeconds)};
  for (const auto& [key, p] : wanted) {
    if (auto it = monitors_.find(key); it != monitors_.end()) {
      it->second->SetPrinter(p);
      continue;
    }
    auto m = factory_(p, *hub_, params);
    if (!m) continue;
    m->Start();
    monitors_.emplace(key, std::move(m));
  }

  std::vector<std::string> names;
  names.reserve(list.size());
  for (const auto& p : list) names.push_back(p.Name);
  logf("İzlenen yazıcı: {} ({})", monitors_.size(), join(names, ", "));
}

Value Supervisor::Status() const {
  std::vector<Value> summaries;
  {
    std::lock_guard lock(mu_);
    summaries.reserve(monitors_.size());
    for (const auto& [key, m] : monitors_) summaries.push_back(m->Summary());
  }
  std::vector<std::pair<std::string, Value>> keyed;
  keyed.reserve(summaries.size());
  for (auto& s : summaries) {
    std::string name = s.is_object() && s.contains("name") ? defaultText(s["name"]) : "<nil>";
    keyed.emplace_back(lowerText(name), std::move(s));
  }
  std::stable_sort(keyed.begin(), keyed.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });

  Value printers = Value::array();
  for (auto& [k, s] : keyed) printers.push_back(std::move(s));

  const SettingsValues sv = settings_.get();
  Value events = Value::array();
  for (const auto& e : hub_->Recent()) {
    const auto secs =
        std::chrono::floor<std::chrono::seconds>(e.Created.time_since_epoch()).count();
    events.push_back(Value{{"type", e.Type},
                           {"title", e.Title(sv.Language)},
                           {"body", e.Body},
                           {"created", static_cast<std::int64_t>(secs)}});
  }

  std::string email = fb_->Email();
  if (email.empty()) email = sv.Email;
  Value out = Value::object();
  out["version"] = build::kVersion;
  out["signedIn"] = fb_->SignedIn() || dev_.load();
  out["email"] = email;
  out["printers"] = std::move(printers);
  out["events"] = std::move(events);
  return out;
}

std::pair<int, int> Supervisor::PrinterCounts() const {
  std::lock_guard lock(mu_);
  int total = 0, connected = 0;
  for (const auto& [key, m] : monitors_) {
    ++total;
    Value s = m->Summary();
    auto it = s.is_object() ? s.find("status") : s.end();
    if (s.is_object() && it != s.end() && it->is_string() && it->get<std::string>() == "offline") {
      continue;
    }
    ++connected;
  }
  return {total, connected};
}

}  // namespace pelvu
