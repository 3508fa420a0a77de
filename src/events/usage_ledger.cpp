#include "events/usage_ledger.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>

#include "core/atomic_file.h"
#include "core/files.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"

namespace pelvu {

namespace fs = std::filesystem;

namespace {

// "#RRGGBB" from "#rrggbb" or "#rrggbbaa"; "" for anything else.
std::string colourOf(const Value& v) {
  if (!v.is_string()) return {};
  const std::string& s = v.get_ref<const std::string&>();
  if ((s.size() != 7 && s.size() != 9) || s[0] != '#') return {};
  std::string out = "#";
  for (std::size_t i = 1; i < s.size(); ++i) {
    const char c = s[i];
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return {};
    if (i < 7) out.push_back(c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c);
  }
  return out;
}

// A number that is there and usable as grams; nullopt otherwise.
std::optional<double> gramsOf(const Value& obj, std::string_view key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end()) return std::nullopt;
  const auto [g, ok] = num(*it);
  if (!ok || !std::isfinite(g) || g < 0) return std::nullopt;
  return g;
}

double round2(double g) { return std::floor(g * 100 + 0.5) / 100; }

std::int64_t unixSeconds(SysTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

struct LedgerJob {
  std::string key;
  std::int64_t at = 0;  // Unix seconds
  std::vector<UsageItem> items;
};

}  // namespace

std::vector<UsageItem> usageOfJob(const Value& job, const UsageLimits& limits) {
  std::vector<UsageItem> out;
  if (!job.is_object()) return out;
  const Value empty = Value::array();
  auto fit = job.find("filaments");
  const Value& fils = fit != job.end() && fit->is_array() ? *fit : empty;

  bool anyUsed = false;
  double planned = 0;
  for (const auto& f : fils) {
    if (gramsOf(f, "usedGrams")) anyUsed = true;
    planned += gramsOf(f, "grams").value_or(0);
  }
  // A record that says what the whole job used, where its filaments only say
  // what was planned: the plan scaled to what was used.
  double scale = 1;
  const auto recordUsed = gramsOf(job, "usedGrams");
  const auto recordTotal = gramsOf(job, "totalGrams");
  if (!anyUsed && recordUsed && recordTotal && *recordTotal > 0 && planned > 0) {
    scale = std::min(1.0, *recordUsed / *recordTotal);
  }
  for (const auto& f : fils) {
    if (out.size() >= limits.maxItemsPerJob) break;
    if (!f.is_object()) continue;
    double g = 0;
    if (auto used = gramsOf(f, "usedGrams")) {
      g = *used;
    } else {
      g = gramsOf(f, "grams").value_or(0) * scale;
    }
    if (!(g > 0)) continue;
    auto mit = f.find("material");
    std::string material = mit != f.end() && mit->is_string() ? mit->get<std::string>() : "";
    auto cit = f.find("colorHex");
    out.push_back(UsageItem{capText(toValidUtf8(trimSpace(material)), limits.maxText),
                            cit != f.end() ? colourOf(*cit) : "", round2(g)});
  }
  if (fils.empty() && recordUsed && *recordUsed > 0) {
    out.push_back(UsageItem{"", "", round2(*recordUsed)});
  }
  // The same material and colour twice in one job count as one.
  std::vector<UsageItem> merged;
  for (auto& it : out) {
    auto same = std::find_if(merged.begin(), merged.end(), [&](const UsageItem& m) {
      return m.material == it.material && m.colorHex == it.colorHex;
    });
    if (same != merged.end()) {
      same->grams = round2(same->grams + it.grams);
    } else {
      merged.push_back(std::move(it));
    }
  }
  return merged;
}

struct UsageLedger::State {
  fs::path file;
  WorkLane writes;
  const Clock& clock;
  UsageLimits limits;

  std::mutex writeMu;  // one writer of the file at a time; taken before mu
  std::mutex mu;       // everything below; a leaf lock, never held while writing
  std::condition_variable cv;
  std::deque<LedgerJob> jobs;  // oldest first
  std::set<std::string> keys;
  bool writable = true;  // false after a file that was there could not be read
  bool queued = false;   // a write job waits on the lane or runs
  SteadyTime queuedAt{};
  bool dirty = false;  // changed since the text was last taken

  State(fs::path f, WorkLane w, const Clock& c, UsageLimits l)
      : file(std::move(f)), writes(std::move(w)), clock(c), limits(l) {}

  void forgetLocked(const LedgerJob& j) {
    if (!j.key.empty()) keys.erase(j.key);
  }
  void pruneLocked(std::int64_t now) {
    const std::int64_t oldest = now - limits.keep.count();
    while (!jobs.empty() && (jobs.front().at < oldest || jobs.size() > limits.maxJobs)) {
      forgetLocked(jobs.front());
      jobs.pop_front();
    }
  }
  std::string textLocked() const {
    Value list = Value::array();
    for (const auto& j : jobs) {
      Value items = Value::array();
      for (const auto& it : j.items)
        items.push_back(Value::array({it.material, it.colorHex, it.grams}));
      list.push_back(Value::array({j.key, j.at, std::move(items)}));
    }
    return dumpJson(Value{{"version", 1}, {"jobs", std::move(list)}});
  }
};

UsageLedger::UsageLedger(fs::path file, WorkLane writes, const Clock& clock, UsageLimits limits)
    : s_(std::make_shared<State>(std::move(file), std::move(writes), clock, limits)) {
  const FileRead r = readFile(s_->file);
  if (r.unreadable()) {
    logf("Kullanım defteri okunamadı ({}); bu çalışmada yazılmayacak", r.error);
    s_->writable = false;
    return;
  }
  if (!r.read()) return;
  const Value doc = parseJson(r.text, JsonNumbers::Floats);
  const Value* list = nullptr;
  if (doc.is_object()) {
    auto it = doc.find("jobs");
    if (it != doc.end() && it->is_array()) list = &*it;
  }
  if (!list) {
    if (!trimSpaceView(r.text).empty() && !keepDamagedCopy(s_->file, r.text)) {
      s_->writable = false;
    }
    logf("Kullanım defteri bozuk; boş başlanıyor");
    return;
  }
  for (const auto& e : *list) {
    if (!e.is_array() || e.size() != 3 || !e[0].is_string() || !e[2].is_array()) continue;
    const auto [at, ok] = num(e[1]);
    if (!ok || !std::isfinite(at)) continue;
    LedgerJob j{capText(toValidUtf8(e[0].get<std::string>()), s_->limits.maxText * 4),
                static_cast<std::int64_t>(at),
                {}};
    for (const auto& it : e[2]) {
      if (j.items.size() >= s_->limits.maxItemsPerJob) break;
      if (!it.is_array() || it.size() != 3 || !it[0].is_string()) continue;
      const auto [g, gok] = num(it[2]);
      if (!gok || !std::isfinite(g) || g <= 0) continue;
      j.items.push_back(
          UsageItem{capText(it[0].get<std::string>(), s_->limits.maxText), colourOf(it[1]), g});
    }
    if (j.items.empty()) continue;
    if (!j.key.empty() && !s_->keys.insert(j.key).second) continue;
    s_->jobs.push_back(std::move(j));
  }
  std::stable_sort(s_->jobs.begin(), s_->jobs.end(),
                   [](const LedgerJob& a, const LedgerJob& b) { return a.at < b.at; });
  s_->pruneLocked(unixSeconds(s_->clock.now()));
}

UsageLedger::~UsageLedger() { Flush(); }

void UsageLedger::Record(const Event& e) {
  if (e.Type != "print_finished" && e.Type != "print_error") return;
  std::vector<UsageItem> items = usageOfJob(e.Job, s_->limits);
  if (items.empty()) return;
  const std::int64_t now = unixSeconds(s_->clock.now());
  const SysTime created = e.Created == SysTime{} ? s_->clock.now() : e.Created;
  // A key too long to keep whole is kept as it is cut: the same event cut
  // alike still finds it.
  std::string key = capText(toValidUtf8(e.DedupKey), s_->limits.maxText * 4);
  bool write = false;
  {
    std::lock_guard lk(s_->mu);
    if (!key.empty() && !s_->keys.insert(key).second) return;
    LedgerJob j{std::move(key), unixSeconds(created), std::move(items)};
    // Kept in time order, also for an event that says it happened earlier.
    auto at = std::upper_bound(s_->jobs.begin(), s_->jobs.end(), j.at,
                               [](std::int64_t t, const LedgerJob& o) { return t < o.at; });
    s_->jobs.insert(at, std::move(j));
    s_->pruneLocked(now);
    s_->dirty = true;
    // A lane that dropped the job (one being stopped) leaves it queued for
    // good; a write that long overdue is asked for again.
    const SteadyTime steady = s_->clock.steadyNow();
    if (s_->writable && (!s_->queued || steady - s_->queuedAt > std::chrono::minutes(1))) {
      s_->queued = true;
      s_->queuedAt = steady;
      write = true;
    }
  }
  if (!write) return;
  // One write on the lane at a time; changes made while it runs are taken
  // by the same job before it ends.
  s_->writes([s = s_] {
    std::lock_guard wlk(s->writeMu);
    std::unique_lock lk(s->mu);
    while (s->dirty) {
      s->dirty = false;
      std::string text = s->textLocked();
      lk.unlock();
      if (!replaceFileAtomically(s->file, text)) {
        logf("Kullanım defteri yazılamadı: {}", s->file.string());
      }
      lk.lock();
    }
    s->queued = false;
    s->cv.notify_all();
  });
}

Value UsageLedger::Totals() const {
  const std::int64_t now = unixSeconds(s_->clock.now());
  struct Sum {
    double grams = 0;
    std::int64_t jobs = 0;
    std::map<std::pair<std::string, std::string>, double> items;
  };
  Sum day, week;
  {
    std::lock_guard lk(s_->mu);
    for (const auto& j : s_->jobs) {
      const std::int64_t age = std::max<std::int64_t>(0, now - j.at);
      if (age >= s_->limits.keep.count()) continue;
      for (Sum* sum : {&day, &week}) {
        if (sum == &day && age >= 24 * 3600) continue;
        ++sum->jobs;
        for (const auto& it : j.items) {
          sum->grams += it.grams;
          sum->items[{it.material, it.colorHex}] += it.grams;
        }
      }
    }
  }
  auto json = [](const Sum& s) {
    std::vector<std::pair<std::pair<std::string, std::string>, double>> v(s.items.begin(),
                                                                          s.items.end());
    std::stable_sort(v.begin(), v.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    Value items = Value::array();
    for (const auto& [k, g] : v) {
      items.push_back(Value{{"material", k.first}, {"colorHex", k.second}, {"grams", round2(g)}});
    }
    return Value{{"grams", round2(s.grams)}, {"jobs", s.jobs}, {"items", std::move(items)}};
  };
  return Value{{"last24h", json(day)}, {"last7d", json(week)}};
}

void UsageLedger::Flush() {
  std::unique_lock lk(s_->mu);
  s_->cv.wait_for(lk, std::chrono::seconds(10), [&] { return !s_->queued; });
}

namespace {

class LedgerHub final : public EventHub {
 public:
  LedgerHub(std::shared_ptr<EventHub> hub, std::shared_ptr<UsageLedger> ledger)
      : hub_(std::move(hub)), ledger_(std::move(ledger)) {}
  void Emit(Event e) override {
    ledger_->Record(e);
    hub_->Emit(std::move(e));
  }
  std::vector<Event> Recent() const override { return hub_->Recent(); }
  void UpdateLiveJob(const std::string& printerID, const Value& job) override {
    hub_->UpdateLiveJob(printerID, job);
  }
  void Flush() override {
    hub_->Flush();
    ledger_->Flush();
  }
  std::size_t Pending() const override { return hub_->Pending(); }
  std::size_t Refused() const override { return hub_->Refused(); }
  void RetryRefused() override { hub_->RetryRefused(); }

 private:
  std::shared_ptr<EventHub> hub_;
  std::shared_ptr<UsageLedger> ledger_;
};

}  // namespace

std::shared_ptr<EventHub> withUsageLedger(std::shared_ptr<EventHub> hub,
                                          std::shared_ptr<UsageLedger> ledger) {
  if (!hub || !ledger) return hub;
  return std::make_shared<LedgerHub>(std::move(hub), std::move(ledger));
}

fs::path usagePath() { return DataDir() / "usage.json"; }

}  // namespace pelvu
