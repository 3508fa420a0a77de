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

// Grams per material and colour, and the number of jobs, of one hour.
struct HourSum {
  std::int64_t jobs = 0;
  std::map<std::pair<std::string, std::string>, double> grams;
};

std::int64_t hourOf(std::int64_t t) { return t >= 0 ? t / 3600 : -((-t + 3599) / 3600); }

using JobPtr = std::shared_ptr<const LedgerJob>;

struct UsageLedger::State {
  fs::path file;
  WorkLane writes;
  const Clock& clock;
  UsageLimits limits;

  std::mutex writeMu;  // one writer of the file at a time; taken before mu
  std::mutex mu;       // everything below; a leaf lock, never held while writing
  std::condition_variable cv;
  // Oldest first. Jobs are never changed once kept, so a write copies the
  // pointers under the lock and makes the text outside it.
  std::deque<JobPtr> jobs;
  // The same jobs summed per hour: the totals add up at most a week of hours
  // and go through the jobs of one hour only, whatever the farm's size.
  std::map<std::int64_t, HourSum> hours;
  std::set<std::string> keys;
  bool writable = true;  // false after a file that was there could not be read
  bool queued = false;   // a write job waits on the lane or runs
  SteadyTime queuedAt{};
  bool dirty = false;  // changed since the text was last taken

  State(fs::path f, WorkLane w, const Clock& c, UsageLimits l)
      : file(std::move(f)), writes(std::move(w)), clock(c), limits(l) {}

  void sumLocked(const LedgerJob& j, double sign) {
    HourSum& h = hours[hourOf(j.at)];
    h.jobs += sign > 0 ? 1 : -1;
    for (const auto& it : j.items) h.grams[{it.material, it.colorHex}] += sign * it.grams;
    if (h.jobs <= 0) hours.erase(hourOf(j.at));
  }
  // Kept in time order, also for an event that says it happened earlier.
  void addLocked(JobPtr j) {
    auto at = std::upper_bound(jobs.begin(), jobs.end(), j->at,
                               [](std::int64_t t, const JobPtr& o) { return t < o->at; });
    sumLocked(*j, 1);
    jobs.insert(at, std::move(j));
  }
  void pruneLocked(std::int64_t now) {
    const std::int64_t oldest = now - limits.keep.count();
    while (!jobs.empty() && (jobs.front()->at < oldest || jobs.size() > limits.maxJobs)) {
      const JobPtr& j = jobs.front();
      if (!j->key.empty()) keys.erase(j->key);
      sumLocked(*j, -1);
      jobs.pop_front();
    }
  }
};

std::string ledgerText(const std::vector<JobPtr>& jobs) {
  Value list = Value::array();
  for (const auto& j : jobs) {
    Value items = Value::array();
    for (const auto& it : j->items)
      items.push_back(Value::array({it.material, it.colorHex, it.grams}));
    list.push_back(Value::array({j->key, j->at, std::move(items)}));
  }
  return dumpJson(Value{{"version", 1}, {"jobs", std::move(list)}});
}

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
  std::vector<JobPtr> read;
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
    read.push_back(std::make_shared<const LedgerJob>(std::move(j)));
  }
  std::stable_sort(read.begin(), read.end(),
                   [](const JobPtr& a, const JobPtr& b) { return a->at < b->at; });
  for (auto& j : read) {
    s_->sumLocked(*j, 1);
    s_->jobs.push_back(std::move(j));
  }
  s_->pruneLocked(unixSeconds(s_->clock.now()));
}

// A write still on the lane keeps the state alive and ends on its own; the
// orderly stop waits for it through the hub's Flush.
UsageLedger::~UsageLedger() = default;

void UsageLedger::Record(const Event& e) {
  if (e.type != "print_finished" && e.type != "print_error") return;
  std::vector<UsageItem> items = usageOfJob(e.job, s_->limits);
  if (items.empty()) return;
  const std::int64_t now = unixSeconds(s_->clock.now());
  const SysTime created = e.created == SysTime{} ? s_->clock.now() : e.created;
  // A key too long to keep whole is kept as it is cut: the same event cut
  // alike still finds it.
  std::string key = capText(toValidUtf8(e.dedupKey), s_->limits.maxText * 4);
  bool write = false;
  {
    std::lock_guard lk(s_->mu);
    if (!key.empty() && !s_->keys.insert(key).second) return;
    s_->addLocked(std::make_shared<const LedgerJob>(
        LedgerJob{std::move(key), unixSeconds(created), std::move(items)}));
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
      const std::vector<JobPtr> jobs(s->jobs.begin(), s->jobs.end());
      lk.unlock();
      const std::string text = ledgerText(jobs);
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
    s_->pruneLocked(now);
    // A job counts while it is younger than the window (one stamped in the
    // future, after the clock went back, as new): whole hours from their
    // sums, the hour the window begins in job by job.
    for (auto [sum, window] : {std::pair{&day, std::int64_t{24 * 3600}},
                               std::pair{&week, std::int64_t{s_->limits.keep.count()}}}) {
      const std::int64_t from = now - window;  // counted: at > from
      const std::int64_t firstHour = hourOf(from);
      for (auto it = s_->hours.upper_bound(firstHour); it != s_->hours.end(); ++it) {
        sum->jobs += it->second.jobs;
        for (const auto& [k, g] : it->second.grams) {
          sum->grams += g;
          sum->items[k] += g;
        }
      }
      auto j = std::upper_bound(s_->jobs.begin(), s_->jobs.end(), from,
                                [](std::int64_t t, const JobPtr& o) { return t < o->at; });
      for (; j != s_->jobs.end() && hourOf((*j)->at) == firstHour; ++j) {
        ++sum->jobs;
        for (const auto& it : (*j)->items) {
          sum->grams += it.grams;
          sum->items[{it.material, it.colorHex}] += it.grams;
        }
      }
    }
  }
  // Sums that went up and down leave dust: what rounds to nothing is none.
  for (Sum* sum : {&day, &week}) {
    for (auto it = sum->items.begin(); it != sum->items.end();) {
      it = round2(it->second) <= 0 ? sum->items.erase(it) : std::next(it);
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
  void OnAccepted(std::function<void(const Event&)> fn) override {
    hub_->OnAccepted(std::move(fn));
  }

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
