#include "events/event_hub.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "core/atomic_file.h"
#include "core/log.h"
#include "core/settings.h"

namespace pelvu {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRecentCap = 50;
constexpr std::size_t kQueueCap = 256;

struct TitlePair {
  const char* tr;
  const char* en;
};

// Event type -> title prefix (Turkish, English); the printer name follows " — ".
const std::map<std::string, TitlePair, std::less<>>& titles() {
  static const std::map<std::string, TitlePair, std::less<>> t{
      {"print_finished", {"Baskı bitti", "Print finished"}},
      {"print_error", {"Baskı hata verdi", "Print failed"}},
      {"print_paused", {"Baskı duraklatıldı", "Print paused"}},
      {"filament_out", {"Filament bitti", "Filament ran out"}},
      {"hms", {"Yazıcı uyarısı", "Printer warning"}},
      {"spool_changed", {"Makara değişti", "Spool changed"}},
  };
  return t;
}

// Reads the whole file; nullopt-like false when it cannot be read.
bool readWhole(const fs::path& p, std::string& out) {
  std::error_code ec;
  if (!fs::is_regular_file(p, ec)) return false;
  std::ifstream in(p, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return false;
  out = ss.str();
  return true;
}

// Live-job writers run on the worker pool and may outlive the hub. They hold
// this by shared pointer; the hub closes it on destruction and waits for the
// writes already under way, so the account is never used after the hub is gone.
struct WriterGate {
  std::mutex mu;
  std::condition_variable cv;
  bool closed = false;
  int running = 0;

  bool enter() {
    std::lock_guard<std::mutex> lk(mu);
    if (closed) return false;
    ++running;
    return true;
  }
  void leave() {
    std::lock_guard<std::mutex> lk(mu);
    --running;
    cv.notify_all();
  }
  void close() {
    std::unique_lock<std::mutex> lk(mu);
    closed = true;
    cv.wait(lk, [this] { return running == 0; });
  }
};

class Hub final : public EventHub {
 public:
  Hub(Account& fb, std::string deviceID, std::string lang, fs::path seenFile, Runtime& rt,
      const Clock& clock, const Timings& timings)
      : fb_(fb),
        deviceID_(std::move(deviceID)),
        lang_(std::move(lang)),
        seenFile_(std::move(seenFile)),
        rt_(rt),
        clock_(clock),
        timings_(timings),
        writers_(std::make_shared<WriterGate>()) {
    loadSeen();
    publisher_ = std::thread([this] { run(); });
  }

  ~Hub() override {
    {
      std::lock_guard<std::mutex> lk(qmu_);
      stopping_ = true;
    }
    qcv_.notify_all();
    if (publisher_.joinable()) publisher_.join();
    writers_->close();
  }

  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  void Emit(Event e) override {
    SysTime now = clock_.now();
    if (e.Created == SysTime{}) e.Created = now;
    {
      std::lock_guard<std::mutex> lk(mu_);
      if (!e.DedupKey.empty()) {
        if (seen_.count(e.DedupKey) != 0) return;
        seen_.emplace(e.DedupKey, now);
        writeSeenLocked();
      }
      recent_.push_front(e);
      if (recent_.size() > kRecentCap) recent_.resize(kRecentCap);
    }
    logf("Olay: {} — {} {}", e.Type, e.PrinterName, e.Body);
    bool queued = false;
    {
      std::lock_guard<std::mutex> lk(qmu_);
      if (queue_.size() < kQueueCap && !stopping_) {
        queue_.push_back(std::move(e));
        queued = true;
      }
    }
    if (queued) qcv_.notify_all();
  }

  std::vector<Event> Recent() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return {recent_.begin(), recent_.end()};
  }

  void UpdateLiveJob(const std::string& printerID, const Value& job) override {
    if (!fb_.SignedIn()) return;
    Value doc = job.is_object() ? job : Value::object();
    doc["updatedAt"] = makeTime(clock_.now());
    doc["source"] = deviceID_;
    auto gate = writers_;
    Account* fb = &fb_;
    rt_.work([gate, fb, printerID, doc = std::move(doc)] {
      if (!gate->enter()) return;
      Result<void> st = fb->SetDocument({"users", fb->UID(), "liveJobs", printerID}, doc);
      if (!st) logf("liveJobs yazılamadı: {}", st.error().text());
      gate->leave();
    });
  }

 private:
  void loadSeen() {
    std::string text;
    if (!readWhole(seenFile_, text)) return;
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return;
    SysTime cutoff = clock_.now() - timings_.seenExpiry;
    for (auto it = j.begin(); it != j.end(); ++it) {
      if (!it.value().is_string()) continue;
      SysTime t;
      if (!parseRFC3339(it.value().get_ref<const std::string&>(), t)) continue;
      if (t < cutoff) continue;
      seen_[it.key()] = t;
    }
  }

  // Called with mu_ held, so two writes never interleave.
  void writeSeenLocked() {
    nlohmann::json j = nlohmann::json::object();
    for (const auto& [key, t] : seen_) j[key] = formatRFC3339Local(t);
    (void)replaceFileAtomically(seenFile_, dumpJson(j));
  }

  Result<void> publish(const Event& e) {
    if (!fb_.SignedIn()) return {};
    Value fields = Value::object();
    fields["type"] = e.Type;
    fields["printerId"] = e.PrinterID;
    fields["printerName"] = e.PrinterName;
    fields["title"] = e.Title(lang_);
    fields["body"] = e.Body;
    fields["originDeviceId"] = deviceID_;
    fields["createdAt"] = makeTime(e.Created);
    if (!e.Slot.empty()) fields["slot"] = e.Slot;
    if (!e.Job.is_null()) fields["job"] = e.Job;
    return fb_.CreateDocument({"users", fb_.UID(), "events"}, fields);
  }

  // The one consumer of the queue: events are published one at a time, in
  // the order they were queued; a failing one is retried with doubling waits.
  void run() {
    for (;;) {
      Event e;
      {
        std::unique_lock<std::mutex> lk(qmu_);
        qcv_.wait(lk, [this] { return stopping_ || !queue_.empty(); });
        if (stopping_) return;
        e = std::move(queue_.front());
        queue_.pop_front();
      }
      for (int attempt = 0; attempt < timings_.publishAttempts; ++attempt) {
        Result<void> st = publish(e);
        if (st) break;
        logf("Olay hesaba yazılamadı ({}), tekrar denenecek", st.error().text());
        auto wait = timings_.publishBackoffBase * (std::int64_t{1} << std::min(attempt, 30));
        std::unique_lock<std::mutex> lk(qmu_);
        if (qcv_.wait_for(lk, wait, [this] { return stopping_; })) return;
      }
    }
  }

  Account& fb_;
  const std::string deviceID_;
  const std::string lang_;
  const fs::path seenFile_;
  Runtime& rt_;
  const Clock& clock_;
  const Timings timings_;

  mutable std::mutex mu_;  // recent_, seen_ and the seen file
  std::deque<Event> recent_;
  std::map<std::string, SysTime> seen_;

  std::mutex qmu_;  // queue_ and stopping_
  std::condition_variable qcv_;
  std::deque<Event> queue_;
  bool stopping_ = false;

  std::shared_ptr<WriterGate> writers_;
  std::thread publisher_;
};

}  // namespace

std::string Event::Title(const std::string& lang) const {
  const auto& t = titles();
  auto it = t.find(Type);
  if (it == t.end()) return PrinterName;
  std::string title = lang == "tr" ? it->second.tr : it->second.en;
  title += " — ";
  title += PrinterName;
  return title;
}

std::unique_ptr<EventHub> NewEventHub(Account& fb, std::string deviceID, std::string lang,
                                      std::filesystem::path seenFile, Runtime& rt,
                                      const Clock& clock, const Timings& timings) {
  return std::make_unique<Hub>(fb, std::move(deviceID), std::move(lang), std::move(seenFile), rt,
                               clock, timings);
}

std::filesystem::path seenPath() { return DataDir() / "seen_events.json"; }

}  // namespace pelvu
