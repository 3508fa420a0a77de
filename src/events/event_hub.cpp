#include "events/event_hub.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <system_error>
#include <thread>
#include <utility>

#include "core/atomic_file.h"
#include "core/docvalue.h"
#include "core/files.h"
#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "events/live_job_writer.h"
#include "events/outbox.h"
#include "events/seen_keys.h"

namespace pelvu {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRecentCap = 50;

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

class Hub final : public EventHub {
 public:
  Hub(Account& fb, std::string deviceID, std::string lang, fs::path seenFile, Runtime& rt,
      const Clock& clock, const Timings& timings)
      : fb_(fb),
        deviceID_(std::move(deviceID)),
        lang_(std::move(lang)),
        rt_(rt),
        clock_(clock),
        timings_(timings),
        seen_(seenFile, clock, timings),
        live_(std::make_shared<LiveJobWriter>(fb, timings)),
        outboxFile_(seenFile.parent_path() / "outbox.jsonl") {
    live_->onRetry = [this] {
      std::lock_guard<std::mutex> lk(omu_);
      ocv_.notify_all();
    };
    loadOutbox();
    publisher_ = std::thread([this] { run(); });
  }

  ~Hub() override {
    {
      std::lock_guard<std::mutex> lk(omu_);
      stopping_ = true;
    }
    ocv_.notify_all();
    if (publisher_.joinable()) publisher_.join();
    live_->close();
    seen_.stop();  // writes what is still pending first
  }

  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  void Emit(Event e) override {
    SysTime now = clock_.now();
    if (e.Created == SysTime{}) e.Created = now;
    // Keys are kept as valid UTF-8 in memory and on disk, so a key read back
    // after a restart is the same text the monitor hands in again.
    e.DedupKey = toValidUtf8(e.DedupKey);
    if (!e.DedupKey.empty() && !seen_.accept(e.DedupKey, now)) return;
    {
      std::lock_guard<std::mutex> lk(mu_);
      recent_.push_front(e);
      if (recent_.size() > kRecentCap) recent_.resize(kRecentCap);
    }
    logf("Olay: {} — {} {}", e.Type, e.PrinterName, e.Body);
    keep(e, now);
  }

  std::size_t Pending() const override {
    std::lock_guard<std::mutex> lk(omu_);
    return pending_.size();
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
    startLiveJob(printerID, std::move(doc));
  }

  void startLiveJob(const std::string& printerID, Value doc) {
    if (!live_->offer(printerID, doc)) return;  // coalesced behind the write in flight
    rt_.work([live = live_, printerID, doc = std::move(doc)]() mutable {
      live->drain(printerID, std::move(doc));
    });
  }

  void Flush() override { seen_.Flush(); }

 private:
  // ---- the outbox ----------------------------------------------------------

  using Steady = std::chrono::steady_clock;

  struct Waiting {
    OutboxEvent e;
    bool kept = false;  // in the outbox file (false: memory only)
    int failures = 0;
    Steady::time_point nextTry{};
  };

  static std::string describe(const OutboxEvent& e) {
    return e.type + " — " + e.printerName + " " + e.body;
  }

  void loadOutbox() {
    int skipped = 0;
    std::vector<OutboxEvent> loaded = outboxFile_.Load(&skipped);
    if (skipped > 0) logf("Olay kutusunda okunamayan {} satır atlandı", skipped);
    const SysTime now = clock_.now();
    std::lock_guard<std::mutex> lk(omu_);
    for (auto& e : loaded) {
      // The outbox knows its keys even when the seen file was not written
      // before the program ended: the event is not raised a second time.
      seen_.adopt(e.key, e.accepted);
      pending_.push_back(Waiting{std::move(e), true, 0, {}});
    }
    const std::size_t before = pending_.size();
    enforceBoundsLocked(now);
    if (pending_.size() != before) (void)outboxFile_.Rewrite(keptLocked());
    if (!pending_.empty()) logf("Hesaba yazılmayı bekleyen {} olay var", pending_.size());
  }

  // Puts an accepted event in the outbox: in the file (flushed) when an
  // account is signed in, else in memory only, for whichever account is
  // signed in when its turn comes (and dropped if none is).
  void keep(const Event& ev, SysTime now) {
    OutboxEvent e;
    e.uid = fb_.UID();
    e.key = ev.DedupKey;
    e.accepted = now;
    // Signed out: the id is chosen when its turn comes, if it ever comes.
    if (!e.uid.empty()) e.id = eventDocumentID(e.uid, e.key, now);
    e.type = ev.Type;
    e.printerID = ev.PrinterID;
    e.printerName = ev.PrinterName;
    e.body = ev.Body;
    e.slot = ev.Slot;
    e.job = ev.Job;
    e.created = ev.Created;
    {
      std::lock_guard<std::mutex> lk(omu_);
      if (stopping_) return;
      enforceBoundsLocked(now, 1);
      bool kept = false;
      if (!e.uid.empty()) {
        Result<void> st = outboxFile_.Add(e);
        kept = st.ok();
        if (!kept)
          logf("Olay diske yazılamadı ({}), saklanmadı: {}", st.error().text(), describe(e));
      }
      pending_.push_back(Waiting{std::move(e), kept, 0, {}});
    }
    ocv_.notify_all();
  }

  std::vector<OutboxEvent> keptLocked() const {
    std::vector<OutboxEvent> out;
    for (const auto& w : pending_) {
      if (w.kept) out.push_back(w.e);
    }
    return out;
  }

  // Drops the events past the age limit, and the oldest ones while the
  // outbox (with `room` more) would hold more than its limit.
  void enforceBoundsLocked(SysTime now, std::size_t room = 0) {
    const SysTime cutoff = now - timings_.outboxMaxAge;
    const std::size_t cap = static_cast<std::size_t>(std::max(timings_.outboxMaxEvents, 1));
    while (!pending_.empty()) {
      const Waiting& w = pending_.front();
      const bool old = w.e.accepted < cutoff;
      const bool full = pending_.size() + room > cap;
      if (!old && !full) break;
      if (old) {
        logf("Olay kutusunda süresi dolan olay bırakıldı: {}", describe(w.e));
      } else {
        logf("Olay kutusu dolu ({} olay), en eski olay bırakıldı: {}", cap, describe(w.e));
      }
      removeLocked(pending_.begin());
    }
  }

  void removeLocked(std::deque<Waiting>::iterator it) {
    const bool kept = it->kept;
    const std::string id = it->e.id;
    pending_.erase(it);
    if (kept && outboxFile_.Done(id, pending_.size())) (void)outboxFile_.Rewrite(keptLocked());
  }

  Value documentFields(const OutboxEvent& e) const {
    Event ev;
    ev.Type = e.type;
    ev.PrinterName = e.printerName;
    Value fields = Value::object();
    fields["type"] = e.type;
    fields["printerId"] = e.printerID;
    fields["printerName"] = e.printerName;
    fields["title"] = ev.Title(lang_);
    fields["body"] = e.body;
    fields["originDeviceId"] = deviceID_;
    fields["createdAt"] = makeTime(e.created);
    if (!e.slot.empty()) fields["slot"] = e.slot;
    if (!e.job.is_null()) fields["job"] = e.job;
    return fields;
  }

  Steady::duration waitAfter(int failures) const {
    if (failures <= timings_.publishAttempts) {
      return timings_.publishBackoffBase * (std::int64_t{1} << std::min(failures - 1, 30));
    }
    return timings_.publishRetryCap;
  }

  // The one consumer of the outbox: events are published one at a time, in
  // the order they were accepted; a failing one holds the later ones of its
  // account back and is retried with doubling waits, then at a capped pace
  // for as long as it is kept. Events of an account that is not signed in
  // wait for it; they never go to another account.
  void run() {
    bool backlog = false;  // events have waited behind a failure
    for (;;) {
      // Live-job documents whose write failed and whose retry is due.
      Steady::time_point liveDue;
      for (auto& [printerID, doc] : live_->due(liveDue)) startLiveJob(printerID, std::move(doc));
      const std::string uid = fb_.UID();
      std::unique_lock<std::mutex> lk(omu_);
      if (stopping_) return;
      enforceBoundsLocked(clock_.now());
      auto it = std::find_if(pending_.begin(), pending_.end(),
                             [&](const Waiting& w) { return w.e.uid.empty() || w.e.uid == uid; });
      if (it == pending_.end()) {
        ocv_.wait_until(lk, std::min(Steady::now() + timings_.outboxRecheck, liveDue));
        continue;
      }
      if (uid.empty()) {  // raised signed out and still signed out at its turn
        pending_.erase(it);
        continue;
      }
      if (Steady::now() < it->nextTry) {
        ocv_.wait_until(lk, std::min(it->nextTry, liveDue));
        continue;
      }
      if (it->e.id.empty()) it->e.id = eventDocumentID(uid, it->e.key, it->e.accepted);
      const OutboxEvent e = it->e;
      lk.unlock();

      Result<bool> st = fb_.CreateDocumentWithID({"users", uid, "events"}, e.id, documentFields(e));

      lk.lock();
      it = std::find_if(pending_.begin(), pending_.end(),
                        [&](const Waiting& w) { return w.e.id == e.id; });
      if (it == pending_.end()) continue;  // dropped by the bounds meanwhile
      if (st) {
        removeLocked(it);
        if (backlog && pending_.empty()) {
          backlog = false;
          logf("Bekleyen olayların hepsi hesaba yazıldı");
        }
        continue;
      }
      const int failures = ++it->failures;
      it->nextTry = Steady::now() + waitAfter(failures);
      const std::size_t waiting = pending_.size();
      lk.unlock();
      backlog = true;
      logf("Olay hesaba yazılamadı ({}), tekrar denenecek", st.error().text());
      if (failures == timings_.publishAttempts) {
        logf("Hesaba yazılmayı bekleyen {} olay var; {} saniyede bir denenecek", waiting,
             std::chrono::duration_cast<std::chrono::seconds>(timings_.publishRetryCap).count());
      }
    }
  }

  Account& fb_;
  const std::string deviceID_;
  const std::string lang_;
  Runtime& rt_;
  const Clock& clock_;
  const Timings timings_;

  SeenKeys seen_;
  mutable std::mutex mu_;  // recent_
  std::deque<Event> recent_;

  std::shared_ptr<LiveJobWriter> live_;

  mutable std::mutex omu_;  // pending_, outboxFile_ and stopping_
  std::condition_variable ocv_;
  std::deque<Waiting> pending_;  // oldest first
  OutboxFile outboxFile_;
  bool stopping_ = false;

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
