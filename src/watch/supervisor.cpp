#include "watch/supervisor.h"

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <optional>
#include <random>
#include <thread>

#include "cloud/account_errors.h"
#include "core/build_config.h"
#include "core/docvalue.h"
#include "core/error_text.h"
#include "core/files.h"
#include "core/log.h"
#include "core/text.h"
#include "watch/printer_list.h"
#include "watch/printer_pins.h"

namespace pelvu {

// The reload ticker. Its handlers run on a strand of their own and hold the
// ticker (never the supervisor) alive; they reach the supervisor only while
// owner is set, which Shutdown clears under mu. A reload runs outside mu (its
// account listings may take long, and a stop must not wait for them), counted
// in reloading; the supervisor's destructor waits for that count to reach 0,
// so no handler uses a supervisor that is gone.
struct Supervisor::Ticker {
  explicit Ticker(const boost::asio::any_io_executor& io) : strand(boost::asio::make_strand(io)) {}
  boost::asio::any_io_executor strand;
  std::mutex mu;
  std::condition_variable idle;
  Supervisor* owner = nullptr;
  TimerHandle next;   // guarded by mu
  int reloading = 0;  // ticker-started reloads under way; guarded by mu
};

struct Supervisor::Restorer {
  std::mutex mu;
  std::condition_variable cv;
  bool connecting = false;  // a stored session waits for the account
  bool kicked = false;      // try again now
  bool stopped = false;     // the supervisor shuts down
  bool abandoned = false;   // a sign-in or sign-out decided meanwhile
  std::thread thread;
};

namespace {

// A reason as said twice in a row: the same once digits (times, ports,
// addresses) are set aside, so "after 3 ms" and "after 5 ms" are one reason.
std::string reasonKind(const std::string& reason) {
  std::string out;
  for (char c : reason) {
    if (c < '0' || c > '9') out += c;
  }
  return out;
}

std::chrono::nanoseconds secondsToDuration(double s) {
  // Seconds × 10^9 with the fraction of a nanosecond dropped.
  const double ns = s * 1e9;
  if (!(ns == ns)) return std::chrono::nanoseconds(0);
  if (ns >= 9.2e18) return std::chrono::nanoseconds::max();
  if (ns <= -9.2e18) return std::chrono::nanoseconds::min();
  return std::chrono::nanoseconds(static_cast<std::int64_t>(ns));
}

// A monitor whose Start failed is stopped and released with the others.
void discard(std::shared_ptr<Monitor> m, std::vector<std::shared_ptr<Monitor>>& removed) {
  if (!m) return;
  try {
    m->Stop();
  } catch (...) {
  }
  removed.push_back(std::move(m));
}

}  // namespace

std::vector<Value> readDevPrinters(const std::string& path) {
  // Read as the settings are: a byte that is not UTF-8 or a lone surrogate
  // escape in one printer's text spoils that text, not the whole file.
  Result<std::string> text = readWholeFile(path);
  if (!text) return {};
  Value j = parseJson(text.value());
  if (j.is_discarded() || !j.is_array()) return {};
  std::vector<Value> out;
  for (auto& e : j) {
    if (e.is_null()) continue;  // an empty slot: that element only
    if (!e.is_object()) return {};
    out.push_back(std::move(e));
  }
  return out;
}

Supervisor::Supervisor(Settings& settings, std::shared_ptr<AccountSession> session,
                       std::shared_ptr<DocumentStore> documents, std::shared_ptr<EventHub> hub,
                       MonitorContext ctx, PrinterKinds kinds, WorkLane reloads,
                       const WatchTimings& timings)
    : settings_(settings),
      session_(std::move(session)),
      documents_(std::move(documents)),
      hub_(std::move(hub)),
      ctx_(std::move(ctx)),
      kinds_(std::move(kinds)),
      timings_(timings),
      reloads_(std::move(reloads)),
      ticker_(std::make_shared<Ticker>(ctx_.io)),
      restorer_(std::make_unique<Restorer>()) {
  if (!ctx_.timers) ctx_.timers = std::make_shared<AsioTimers>();
  if (!ctx_.clock)
    ctx_.clock = std::shared_ptr<const Clock>(&SystemClock::instance(), [](const Clock*) {});
  ticker_->owner = this;
}

Supervisor::~Supervisor() {
  Shutdown();
  // A restore under way ends with its request (the program closes the
  // account client before it destroys the supervisor).
  if (restorer_->thread.joinable()) restorer_->thread.join();
  std::unique_lock wait(ticker_->mu);
  ticker_->idle.wait(wait, [this] { return ticker_->reloading == 0; });
}

void Supervisor::Shutdown() {
  {
    std::lock_guard l(restorer_->mu);
    restorer_->stopped = true;
  }
  restorer_->cv.notify_all();
  {
    // Waits for a tick under way, never for a reload: one still listing
    // finds the supervisor shut down when it ends and applies nothing.
    std::lock_guard wait(ticker_->mu);
    ticker_->owner = nullptr;
    ticker_->next.cancel();
  }
  std::vector<std::shared_ptr<Monitor>> removed;
  {
    std::lock_guard lock(mu_);
    shutDown_ = true;
    ++epoch_;
    for (auto& [key, m] : monitors_) {
      m->Stop();
      removed.push_back(std::move(m));
    }
    monitors_.clear();
  }
  // The last references go here, outside the lock; handlers still pending
  // keep their monitor alive until they return.
  removed.clear();
}

void Supervisor::Start() {
  const char* devFile = std::getenv("PELVU_DEV_PRINTERS_JSON");
  if (devFile != nullptr && *devFile != '\0') {
    dev_ = true;
    apply(BuildPrinterList(readDevPrinters(devFile), {}, {}, kinds_));
  } else {
    {
      std::lock_guard l(restorer_->mu);
      restorer_->connecting = !restorer_->stopped;
      if (restorer_->connecting) restorer_->thread = std::thread([this] { restoreLoop(); });
    }
    ctx_.changed();
  }
  scheduleReload();
}

std::chrono::milliseconds restoreRetryWait(int failures, const WatchTimings& timings,
                                           double jitter) {
  const double longest =
      static_cast<double>(std::max<std::int64_t>(timings.restoreRetryMax.count(), 1));
  double wait = static_cast<double>(std::max<std::int64_t>(timings.restoreRetryFirst.count(), 0));
  for (int i = 1; i < failures && wait < longest; ++i) wait *= 2;
  return std::chrono::milliseconds(static_cast<std::int64_t>(std::min(wait, longest) * jitter));
}

void Supervisor::restoreLoop() {
  std::mt19937 rng(std::random_device{}());
  std::uniform_real_distribution<double> jitter(0.8, 1.2);
  int failures = 0;
  std::string lastKind;
  bool failed = false;
  auto over = [this] {
    std::lock_guard l(restorer_->mu);
    return restorer_->stopped || restorer_->abandoned;
  };
  for (;;) {
    if (over()) break;
    const RestoreResult r = session_->Restore();
    if (r) {
      {
        std::lock_guard l(restorer_->mu);
        restorer_->connecting = false;
      }
      if (failed) logf("Hesaba bağlanıldı; oturum geri yüklendi");
      if (over()) break;
      const std::string uid = session_->Uid();
      settings_.change([&](SettingsValues& v) { v.uid = uid; });
      ReloadPrinters();
      ctx_.changed();
      return;
    }
    if (!r.unreachable() || over()) break;
    // Once per change of reason, not once per try.
    if (const std::string kind = reasonKind(r.reason); !failed || kind != lastKind) {
      logf("Hesaba bağlanılamadı ({}); oturum arka planda yeniden denenecek", r.reason);
      lastKind = kind;
    }
    failed = true;
    const auto pause = restoreRetryWait(++failures, timings_, jitter(rng));
    std::unique_lock l(restorer_->mu);
    restorer_->cv.wait_for(l, pause, [this] {
      return restorer_->kicked || restorer_->stopped || restorer_->abandoned;
    });
    restorer_->kicked = false;
  }
  {
    std::lock_guard l(restorer_->mu);
    restorer_->connecting = false;
  }
  ctx_.changed();
}

void Supervisor::RetryAccountNow() {
  {
    std::lock_guard l(restorer_->mu);
    if (!restorer_->connecting) return;
    restorer_->kicked = true;
  }
  restorer_->cv.notify_all();
}

void Supervisor::abandonRestore() {
  {
    std::lock_guard l(restorer_->mu);
    restorer_->abandoned = true;
    restorer_->connecting = false;
  }
  restorer_->cv.notify_all();
}

std::string Supervisor::AccountState() const {
  if (session_->SignedIn() || dev_.load()) return "signedIn";
  std::lock_guard l(restorer_->mu);
  return restorer_->connecting ? "connecting" : "signedOut";
}

namespace {

// One tick: under the ticker's lock, start a reload when signed in and arm
// the next tick. Free function so that no handler captures the supervisor.
template <typename TickerT>
void armTicker(const std::shared_ptr<TickerT>& t, Timers& timers, std::chrono::nanoseconds every,
               std::function<bool()> signedIn, std::function<void()> reload,
               std::function<void(std::function<void()>)> work) {
  std::weak_ptr<TickerT> weak = t;
  t->next = timers.after(t->strand, every, [weak, &timers, every, signedIn, reload, work] {
    auto t = weak.lock();
    if (!t) return;
    std::lock_guard l(t->mu);
    if (t->owner == nullptr) return;
    if (signedIn()) {
      // The account requests block: they run on a worker, never on the loop.
      work([weak, reload] {
        auto t = weak.lock();
        if (!t) return;
        {
          std::lock_guard run(t->mu);
          // One ticker reload at a time; a stopped ticker starts none.
          if (t->owner == nullptr || t->reloading > 0) return;
          ++t->reloading;
        }
        reload();  // outside the lock: it waits for the account
        {
          std::lock_guard run(t->mu);
          --t->reloading;
        }
        t->idle.notify_all();
      });
    }
    armTicker(t, timers, every, signedIn, reload, work);
  });
}

}  // namespace

void Supervisor::scheduleReload() {
  std::lock_guard l(ticker_->mu);
  if (ticker_->owner == nullptr) return;
  // The timer source outlives the ticker's handlers: the context keeps it.
  auto timers = ctx_.timers;
  auto session = session_;
  armTicker(
      ticker_, *timers, timings_.reloadInterval, [session] { return session->SignedIn(); },
      [this] { ReloadPrinters(); }, reloads_);
}

Result<void> Supervisor::SignIn(const std::string& email, const std::string& password) {
  if (auto st = session_->SignIn(email, password); !st) return st;
  abandonRestore();
  {
    std::lock_guard lock(mu_);
    ++epoch_;
  }
  const std::string uid = session_->Uid();
  settings_.update([&](SettingsValues& v) {
    v.email = email;
    v.uid = uid;
  });
  ReloadPrinters();
  return {};
}

void Supervisor::SignOut() {
  abandonRestore();
  session_->SignOut();
  {
    // A listing still on its way was asked for before this point: it is
    // dropped when it arrives (see applyFor).
    std::vector<std::shared_ptr<Monitor>> removed;
    std::lock_guard lock(mu_);
    ++epoch_;
    applyLocked({}, removed);
    for (auto& m : removed) m.reset();
  }
  settings_.update([](SettingsValues& v) { v.uid.clear(); });
}

void Supervisor::ReloadPrinters() {
  std::uint64_t epoch;
  {
    std::lock_guard lock(mu_);
    epoch = epoch_;
  }
  const std::string uid = session_->Uid();
  if (uid.empty()) {
    // Not signed in yet: a restore that waits for the account tries now.
    RetryAccountNow();
    return;
  }
  auto printers = documents_->ListDocuments({"users", uid, "printers"});
  if (!printers) {
    logf("Yazıcı listesi alınamadı: {}", accountErrorText(printers.error()));
    return;
  }
  auto types = documents_->ListDocuments({"users", uid, "filamentTypes"});
  auto spools = documents_->ListDocuments({"users", uid, "spools"});
  static const std::vector<Value> none;
  applyFor(BuildPrinterList(printers.value(), types ? types.value() : none,
                            spools ? spools.value() : none, kinds_),
           epoch);
}

void Supervisor::applyFor(const std::vector<PrinterInfo>& list, std::uint64_t epoch) {
  std::vector<std::shared_ptr<Monitor>> removed;
  {
    std::lock_guard lock(mu_);
    if (epoch != epoch_ || shutDown_) {
      logf("Yazıcı listesi artık geçerli değil; uygulanmadı");
      return;
    }
    applyLocked(list, removed);
  }
  removed.clear();  // stopped monitors are released outside the lock
}

void Supervisor::apply(const std::vector<PrinterInfo>& list) {
  std::vector<std::shared_ptr<Monitor>> removed;
  {
    std::lock_guard lock(mu_);
    if (shutDown_) return;
    applyLocked(list, removed);
  }
  removed.clear();
}

void Supervisor::applyLocked(const std::vector<PrinterInfo>& list,
                             std::vector<std::shared_ptr<Monitor>>& removed) {
  std::map<std::string, PrinterInfo> wanted;
  for (const auto& p : list) wanted[p.Key()] = p;

  for (auto it = monitors_.begin(); it != monitors_.end();) {
    auto w = wanted.find(it->first);
    const PrinterInfo cur = it->second->Printer();
    if (w != wanted.end() && cur.ip == w->second.ip && cur.accessCode == w->second.accessCode) {
      ++it;
      continue;
    }
    it->second->Stop();
    removed.push_back(std::move(it->second));
    it = monitors_.erase(it);
  }

  const SettingsValues sv = settings_.get();
  MonitorContext ctx = ctx_;
  ctx.params =
      MonitorParams{secondsToDuration(sv.pollActiveSeconds), secondsToDuration(sv.pollIdleSeconds)};
  for (const auto& [key, p] : wanted) {
    if (auto it = monitors_.find(key); it != monitors_.end()) {
      it->second->SetPrinter(p);
      continue;
    }
    // One printer that cannot be watched must not leave the set half made.
    std::shared_ptr<Monitor> m;
    try {
      const PrinterKind* kind = findKind(kinds_, p.kind);
      if (!kind || !kind->make) continue;
      m = kind->make(p, ctx);
      if (!m) continue;
      m->Start();
    } catch (const std::exception& e) {
      logf("Yazıcı izlenemiyor: {}: {}", p.name, errorText(e));
      discard(std::move(m), removed);
      continue;
    } catch (...) {
      logf("Yazıcı izlenemiyor: {}", p.name);
      discard(std::move(m), removed);
      continue;
    }
    monitors_.emplace(key, std::move(m));
  }

  ctx_.changed();
  std::vector<std::string> names;
  names.reserve(list.size());
  for (const auto& p : list) names.push_back(p.name);
  logf("İzlenen yazıcı: {} ({})", monitors_.size(), join(names, ", "));
}

std::uint64_t Supervisor::Changes() const {
  return ctx_.changes ? ctx_.changes->load(std::memory_order_acquire) : 0;
}

std::vector<std::shared_ptr<const SummaryView>> Supervisor::sortedSummaries() const {
  std::vector<std::shared_ptr<const SummaryView>> views;
  {
    std::lock_guard lock(mu_);
    views.reserve(monitors_.size());
    for (const auto& [key, m] : monitors_) views.push_back(m->SummaryShared());
  }
  std::stable_sort(views.begin(), views.end(),
                   [](const auto& a, const auto& b) { return a->sortKey < b->sortKey; });
  return views;
}

Value Supervisor::statusWithout() const {
  const SettingsValues sv = settings_.get();
  Value events = Value::array();
  for (const auto& e : hub_->Recent()) {
    const auto secs =
        std::chrono::floor<std::chrono::seconds>(e.created.time_since_epoch()).count();
    events.push_back(Value{{"type", e.type},
                           {"printerName", e.printerName},
                           {"title", e.Title(sv.language)},
                           {"body", e.body},
                           {"created", static_cast<std::int64_t>(secs)}});
  }

  std::string email = session_->Email();
  if (email.empty()) email = sv.email;
  Value out = Value::object();
  out["version"] = build::kVersion;
  out["signedIn"] = session_->SignedIn() || dev_.load();
  out["account"] = AccountState();
  out["email"] = email;
  out["printers"] = Value::array();
  out["events"] = std::move(events);
  // Events kept in the outbox, not yet stored by the account.
  out["pendingEvents"] = static_cast<std::uint64_t>(hub_->Pending());
  // Events the account refused for good, set aside until they are sent again.
  out["refusedEvents"] = static_cast<std::uint64_t>(hub_->Refused());
  return out;
}

Value Supervisor::Status() const {
  Value out = statusWithout();
  Value& printers = out["printers"];
  for (const auto& v : sortedSummaries()) printers.push_back(v->value());
  return out;
}

std::string Supervisor::StatusText() const {
  const auto views = sortedSummaries();
  std::string text = dumpJson(statusWithout());
  // The printers go where the empty list stands. Every text inside the
  // answer is a JSON string, whose quotes are escaped, so the first
  // unescaped occurrence is the member itself.
  static constexpr std::string_view kEmpty = "\"printers\":[]";
  const std::size_t at = text.find(kEmpty);
  if (at == std::string::npos) return dumpJson(Status());
  std::size_t size = text.size();
  for (const auto& v : views) size += v->sizeHint() + 1;
  std::string out;
  out.reserve(size);
  out.append(text, 0, at + kEmpty.size() - 1);
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (i > 0) out.push_back(',');
    views[i]->appendText(out);
  }
  out.append(text, at + kEmpty.size() - 1);
  return out;
}

TrustAnswer Supervisor::TrustPrinter(const std::string& serial, const std::string& confirm) {
  if (serial.empty()) return TrustAnswer::NoPrinter;
  std::vector<std::shared_ptr<Monitor>> found;
  bool notThePrinters = false;
  const PrinterKind* kind = nullptr;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, m] : monitors_) {
      const PrinterInfo p = m->Printer();
      const PrinterKind* k = findKind(kinds_, p.kind);
      if (!k || !k->trust || p.serial != serial) continue;
      found.push_back(m);
      kind = k;
      const Value s = m->Summary();
      const auto it = s.is_object() ? s.find("trust") : s.end();
      if (s.is_object() && it != s.end() && *it == "confirm") notThePrinters = true;
    }
  }
  if (found.empty()) return TrustAnswer::NoPrinter;
  if (notThePrinters && confirm != serial) return TrustAnswer::ConfirmNeeded;
  kind->trust(serial);
  logf("Yazıcı sertifikası panelden onaylandı: {}", found.front()->Printer().name);
  for (auto& m : found) m->RetryNow();
  return TrustAnswer::Trusted;
}

std::vector<PrinterCheck> Supervisor::PrinterChecks() const {
  std::vector<std::shared_ptr<const SummaryView>> views;
  {
    std::lock_guard lock(mu_);
    views.reserve(monitors_.size());
    for (const auto& [key, m] : monitors_) views.push_back(m->SummaryShared());
  }
  const auto text = [](const Value& v, const char* key) {
    auto it = v.find(key);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::vector<PrinterCheck> out;
  out.reserve(views.size());
  for (const auto& v : views) {
    PrinterCheck c;
    if (v->summary) {
      c.kind = v->summary->kind;
      c.ip = v->summary->ip;
      c.name = v->summary->name;
      c.problem = v->summary->problem;
    } else if (v->untyped.is_object()) {
      c.kind = text(v->untyped, "kind");
      c.ip = text(v->untyped, "ip");
      c.name = text(v->untyped, "name");
      c.problem = text(v->untyped, "problem");
    }
    c.connected = v->status != "offline";
    out.push_back(std::move(c));
  }
  return out;
}

std::pair<int, int> Supervisor::PrinterCounts() const {
  std::lock_guard lock(mu_);
  int total = 0, connected = 0;
  for (const auto& [key, m] : monitors_) {
    ++total;
    if (m->SummaryShared()->status == "offline") continue;
    ++connected;
  }
  return {total, connected};
}

}  // namespace pelvu
