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
#include "events/outbox.h"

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

// Collects the top-level members of the seen file whose values are texts.
// A syntax error ends the reading; what was collected before it is kept.
class SeenReader : public nlohmann::json::json_sax_t {
 public:
  std::vector<std::pair<std::string, std::string>> entries;

  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t) override { return value(); }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool binary(binary_t&) override { return value(); }
  bool string(string_t& v) override {
    if (depth_ == 1 && haveKey_) entries.emplace_back(std::move(key_), std::move(v));
    return value();
  }
  bool start_object(std::size_t) override {
    if (depth_ == 0) topIsObject_ = true;
    haveKey_ = false;
    ++depth_;
    return topIsObject_;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      key_ = std::move(k);
      haveKey_ = true;
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return true;
  }
  bool start_array(std::size_t) override {
    haveKey_ = false;
    ++depth_;
    return depth_ > 1;  // a file that is an array holds no keys
  }
  bool end_array() override {
    --depth_;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool value() {
    haveKey_ = false;
    return depth_ > 0;  // a bare value at the top holds no keys
  }

  int depth_ = 0;
  bool topIsObject_ = false;
  bool haveKey_ = false;
  std::string key_;
};

// Live-job writers run on the worker pool and may outlive the hub. They hold
// this by shared pointer; the hub closes it on destruction and waits for the
// writes already under way, so the account is never used after the hub is gone.
//
// Writes of one printer's document are coalesced: at most one is in flight,
// and while it is, only the newest document waits behind it. A write can thus
// never finish after a newer one and leave a stale document. A document that
// failed is written again later (doubling waits, then at the capped pace),
// unless a newer one for the printer came first: only the newest is retried.
struct LiveJobWriter {
  using Steady = std::chrono::steady_clock;

  LiveJobWriter(Account& account, const Timings& t) : fb(account), timings(t) {}

  Account& fb;
  const Timings timings;
  // Called (without mu) when a retry was scheduled, so the hub's publisher
  // wakes up in time to start it.
  std::function<void()> onRetry;
  std::mutex mu;  // everything below
  std::condition_variable cv;
  bool closed = false;
  int running = 0;
  struct Slot {
    std::optional<Value> next;  // the newest document waiting behind the one in flight
  };
  std::map<std::string, Slot> inFlight;  // printers with a write under way or queued
  struct Retry {
    Value doc;
    Steady::time_point due;
  };
  std::map<std::string, Retry> retries;  // the newest failed document per printer
  std::map<std::string, int> failures;   // failures in a row per printer

  // True when the caller must start a writer task for this printer.
  bool offer(const std::string& printerID, Value doc) {
    std::lock_guard<std::mutex> lk(mu);
    if (closed) return false;
    retries.erase(printerID);  // a newer document replaces the one waiting to be retried
    auto [it, fresh] = inFlight.try_emplace(printerID);
    if (!fresh) {
      it->second.next = std::move(doc);  // the newest wins
      return false;
    }
    return true;
  }

  // The writer task of one printer: writes doc, then whatever newer document
  // arrived meanwhile, until none waits (or the hub goes).
  void drain(const std::string& printerID, Value doc) {
    {
      std::lock_guard<std::mutex> lk(mu);
      if (closed) {
        inFlight.erase(printerID);
        return;
      }
      ++running;
    }
    for (;;) {
      const bool ok = write(printerID, doc);
      std::unique_lock<std::mutex> lk(mu);
      auto it = inFlight.find(printerID);
      if (ok) failures.erase(printerID);
      if (closed || it == inFlight.end() || !it->second.next) {
        if (it != inFlight.end()) inFlight.erase(it);
        bool scheduled = false;
        if (!ok && !closed) {
          const int n = ++failures[printerID];
          const auto wait = n <= timings.publishAttempts
                                ? Steady::duration(timings.publishBackoffBase *
                                                   (std::int64_t{1} << std::min(n - 1, 30)))
                                : Steady::duration(timings.publishRetryCap);
          retries[printerID] = Retry{std::move(doc), Steady::now() + wait};
          scheduled = true;
        }
        --running;
        cv.notify_all();
        lk.unlock();
        if (scheduled && onRetry) onRetry();
        return;
      }
      doc = std::move(*it->second.next);
      it->second.next.reset();
    }
  }

  // False when the write failed and is worth another try.
  bool write(const std::string& printerID, const Value& doc) {
    // Signed out since the write was asked for: there is no account to write to.
    const std::string uid = fb.UID();
    if (uid.empty()) return true;
    Result<void> st = fb.SetDocument({"users", uid, "liveJobs", printerID}, doc);
    if (!st) logf("liveJobs yazılamadı: {}", st.error().text());
    return st.ok();
  }

  // The retries that are due now, taken out; and when the next one is due.
  std::vector<std::pair<std::string, Value>> due(Steady::time_point& next) {
    std::lock_guard<std::mutex> lk(mu);
    std::vector<std::pair<std::string, Value>> out;
    next = Steady::time_point::max();
    const auto now = Steady::now();
    for (auto it = retries.begin(); it != retries.end();) {
      if (it->second.due <= now) {
        out.emplace_back(it->first, std::move(it->second.doc));
        it = retries.erase(it);
      } else {
        next = std::min(next, it->second.due);
        ++it;
      }
    }
    return out;
  }

  void close() {
    std::unique_lock<std::mutex> lk(mu);
    closed = true;
    cv.wait(lk, [this] { return running == 0; });
  }
};

class Hub final : public EventHub {
 public:
  Hub(Account& fb, std::string deviceID, std::string lang, fs::path seenFile, WorkLane work,
      const Clock& clock, const Timings& timings)
      : fb_(fb),
        deviceID_(std::move(deviceID)),
        lang_(std::move(lang)),
        seenFile_(std::move(seenFile)),
        work_(std::move(work)),
        clock_(clock),
        timings_(timings),
        live_(std::make_shared<LiveJobWriter>(fb, timings)),
        outboxFile_(seenFile_.parent_path() / "outbox.jsonl") {
    live_->onRetry = [this] {
      std::lock_guard<std::mutex> lk(omu_);
      ocv_.notify_all();
    };
    loadSeen();
    loadOutbox();
    publisher_ = std::thread([this] { run(); });
    seenWriter_ = std::thread([this] { writeSeen(); });
  }

  ~Hub() override {
    {
      std::lock_guard<std::mutex> lk(omu_);
      stopping_ = true;
    }
    ocv_.notify_all();
    if (publisher_.joinable()) publisher_.join();
    live_->close();
    {
      std::lock_guard<std::mutex> lk(mu_);
      seenStopping_ = true;
    }
    seenCv_.notify_all();
    if (seenWriter_.joinable()) seenWriter_.join();  // writes what is still pending first
  }

  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  void Emit(Event e) override {
    SysTime now = clock_.now();
    if (e.Created == SysTime{}) e.Created = now;
    // Keys are kept as valid UTF-8 in memory and on disk, so a key read back
    // after a restart is the same text the monitor hands in again.
    e.DedupKey = toValidUtf8(e.DedupKey);
    bool newKey = false;
    {
      std::unique_lock<std::mutex> lk(mu_);
      if (!e.DedupKey.empty()) {
        if (seen_.count(e.DedupKey) != 0) return;
        // Decided here, in memory; the seen file is written behind it by the
        // seen-file writer, off the caller's thread.
        seen_.emplace(e.DedupKey, now);
        pendingSeen_.emplace_back(e.DedupKey, now);
        const std::uint64_t mine = ++acceptedSeen_;
        newKey = true;
        if (flushing_) {
          // The program is stopping and may end as soon as Flush returned:
          // a key accepted now is on disk before Emit returns (bounded).
          seenCv_.notify_all();
          seenCv_.wait_for(lk, timings_.seenFlushTimeout,
                           [&] { return writtenSeen_ >= mine || seenStopping_; });
        }
      }
      recent_.push_front(e);
      if (recent_.size() > kRecentCap) recent_.resize(kRecentCap);
    }
    if (newKey) seenCv_.notify_all();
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
    work_([live = live_, printerID, doc = std::move(doc)]() mutable {
      live->drain(printerID, std::move(doc));
    });
  }

  void Flush() override {
    std::unique_lock<std::mutex> lk(mu_);
    flushing_ = true;
    const std::uint64_t target = acceptedSeen_;
    seenCv_.wait_for(lk, timings_.seenFlushTimeout, [&] { return writtenSeen_ >= target; });
  }

 private:
  void loadSeen() {
    const std::optional<std::string> text = readWholeFile(seenFile_);
    if (!text) return;
    SeenReader reader;
    (void)nlohmann::json::sax_parse(repairJsonText(*text), &reader,
                                    nlohmann::json::input_format_t::json, true);
    const SysTime cutoff = clock_.now() - timings_.seenExpiry;
    for (auto& [key, stamp] : reader.entries) {
      SysTime t;
      if (!parseRFC3339(stamp, t)) continue;
      if (t < cutoff) continue;
      seen_[key] = t;
      written_[key] = std::move(stamp);
    }
  }

  // The seen-file writer: takes every key accepted since its last write and
  // writes the whole file again through a temporary file and a rename, so a
  // crash leaves the previous file or the new one, never a part. Keys
  // accepted while a write is under way go into the next one.
  void writeSeen() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      seenCv_.wait(lk, [this] { return seenStopping_ || !pendingSeen_.empty(); });
      if (pendingSeen_.empty()) return;  // stopping, nothing left to write
      auto batch = std::move(pendingSeen_);
      pendingSeen_.clear();
      const std::uint64_t upTo = acceptedSeen_;
      lk.unlock();

      for (const auto& [key, t] : batch) written_[key] = formatRFC3339Local(t);
      // The same text as dumping the whole map as one JSON object, without
      // building that object first.
      std::string text = "{";
      for (const auto& [key, stamp] : written_) {
        if (text.size() > 1) text += ',';
        text += dumpJson(nlohmann::json(key));
        text += ':';
        text += dumpJson(nlohmann::json(stamp));
      }
      text += '}';
      // A failure is not reported: the keys still count in memory for this run.
      (void)replaceFileAtomically(seenFile_, text);

      lk.lock();
      writtenSeen_ = upTo;
      seenCv_.notify_all();
    }
  }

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
    const SysTime seenCutoff = now - timings_.seenExpiry;
    std::lock_guard<std::mutex> lk(omu_);
    for (auto& e : loaded) {
      // The outbox knows its keys even when the seen file was not written
      // before the program ended: the event is not raised a second time.
      if (!e.key.empty() && e.accepted >= seenCutoff) {
        std::lock_guard<std::mutex> slk(mu_);
        if (seen_.emplace(e.key, e.accepted).second) {
          pendingSeen_.emplace_back(e.key, e.accepted);
          ++acceptedSeen_;
        }
      }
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
  const fs::path seenFile_;
  const WorkLane work_;  // the live-job writes
  const Clock& clock_;
  const Timings timings_;

  mutable std::mutex mu_;  // recent_, seen_ and the seen-file hand-over below
  std::deque<Event> recent_;
  std::map<std::string, SysTime> seen_;
  std::condition_variable seenCv_;
  std::vector<std::pair<std::string, SysTime>> pendingSeen_;  // accepted, not yet written
  std::uint64_t acceptedSeen_ = 0;                            // keys accepted so far
  std::uint64_t writtenSeen_ = 0;  // of those, how many a finished write covered
  bool seenStopping_ = false;

  // The seen-file writer's own copy: key -> recorded time as written. Only
  // that thread touches it once the hub is built.
  std::map<std::string, std::string> written_;
  bool flushing_ = false;  // guarded by mu_: Flush was called (orderly stop)

  std::shared_ptr<LiveJobWriter> live_;

  // Taken before mu_ where both are held (loading only).
  mutable std::mutex omu_;  // pending_, outboxFile_ and stopping_
  std::condition_variable ocv_;
  std::deque<Waiting> pending_;  // oldest first
  OutboxFile outboxFile_;
  bool stopping_ = false;

  std::thread publisher_;
  std::thread seenWriter_;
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
                                      std::filesystem::path seenFile, WorkLane work,
                                      const Clock& clock, const Timings& timings) {
  return std::make_unique<Hub>(fb, std::move(deviceID), std::move(lang), std::move(seenFile),
                               std::move(work), clock, timings);
}

std::filesystem::path seenPath() { return DataDir() / "seen_events.json"; }

}  // namespace pelvu
