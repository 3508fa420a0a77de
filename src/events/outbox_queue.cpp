#include "events/outbox_queue.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <utility>

#include "cloud/account_errors.h"
#include "core/log.h"

namespace pelvu {

OutboxQueue::OutboxQueue(const AccountSession& session, DocumentStore& documents,
                         std::string deviceID, std::string lang, const std::filesystem::path& dir,
                         SeenKeys& seen, const Clock& clock, const EventTimings& timings,
                         std::function<void()> beforeFlush, Chore chore)
    : session_(session),
      documents_(documents),
      deviceId_(std::move(deviceID)),
      lang_(std::move(lang)),
      seen_(seen),
      clock_(clock),
      timings_(timings),
      chore_(std::move(chore)),
      outboxFile_(dir / "outbox.jsonl"),
      refusedFile_(dir / "refused_events.jsonl") {
  outboxFile_.setBeforeFlush(std::move(beforeFlush));
  load();
  writer_ = std::thread([this] { writeLoop(); });
  publisher_ = std::thread([this] { run(); });
}

OutboxQueue::~OutboxQueue() { stop(); }

void OutboxQueue::stop() {
  {
    std::lock_guard<std::mutex> lk(omu_);
    stopping_ = true;
  }
  ocv_.notify_all();
  if (publisher_.joinable()) publisher_.join();
  {
    // The writer puts what is still waiting on disk first.
    std::lock_guard<std::mutex> lk(omu_);
    writerStop_ = true;
  }
  wcv_.notify_all();
  if (writer_.joinable()) writer_.join();
}

void OutboxQueue::wake() {
  std::lock_guard<std::mutex> lk(omu_);
  ocv_.notify_all();
}

std::size_t OutboxQueue::pending() const {
  std::lock_guard<std::mutex> lk(omu_);
  return pending_.size();
}

std::size_t OutboxQueue::refused() const {
  std::lock_guard<std::mutex> lk(omu_);
  return refused_.size();
}

// The events set aside go back into the queue ahead of the others, in the
// order they were accepted, with their document ids: an event the account
// stored after all is "already there", never a second document.
void OutboxQueue::retryRefused() {
  std::vector<std::string> rejoined;
  {
    std::lock_guard<std::mutex> flk(fileMu_);
    std::deque<Waiting> back;
    {
      std::lock_guard<std::mutex> lk(omu_);
      back.swap(refused_);
    }
    if (back.empty()) return;
    for (auto& w : back) {
      const Result<void> st = outboxFile_.Add(w.e);
      w.kept = st.ok();
      if (!st) {
        logf("Olay diske yazılamadı ({}), saklanmadı: {}", st.error().detail, describe(w.e));
      }
      w.failures = 0;
      w.nextTry = {};
      rejoined.push_back(w.e.id);
    }
    (void)refusedFile_.Rewrite({});
    std::lock_guard<std::mutex> lk(omu_);
    pending_.insert(pending_.begin(), std::make_move_iterator(back.begin()),
                    std::make_move_iterator(back.end()));
  }
  logf("Bir kenara konan {} olay yeniden sıraya alındı", rejoined.size());
  ocv_.notify_all();
}

void OutboxQueue::flush() {
  std::unique_lock<std::mutex> lk(omu_);
  flushing_ = true;
  const std::uint64_t target = queued_;
  wcv_.notify_all();
  wdone_.wait_for(lk, timings_.seenFlushTimeout, [&] { return written_ >= target; });
}

std::string OutboxQueue::describe(const OutboxEvent& e) {
  return e.type + " — " + e.printerName + " " + e.body;
}

// Where an event accepted at the given wall time stands on the steady time
// line. A stamp from a wrong clock (in the future, or before the program
// was built) tells nothing about its age: the event counts as new.
SteadyTime OutboxQueue::bornOf(SysTime accepted, SysTime now, SteadyTime steadyNow) const {
  if (accepted > now || accepted < timings_.earliestPlausible) return steadyNow;
  return steadyNow - std::chrono::duration_cast<SteadyTime::duration>(now - accepted);
}

void OutboxQueue::load() {
  int skipped = 0;
  std::vector<OutboxEvent> loaded = outboxFile_.Load(&skipped);
  if (skipped > 0) logf("Olay kutusunda okunamayan {} satır atlandı", skipped);
  int refusedSkipped = 0;
  std::vector<OutboxEvent> setAside = refusedFile_.Load(&refusedSkipped);
  if (refusedSkipped > 0) {
    logf("Reddedilen olaylar dosyasında okunamayan {} satır atlandı", refusedSkipped);
  }
  const SysTime now = clock_.now();
  const SteadyTime steadyNow = clock_.steadyNow();
  std::vector<Gone> gone;
  {
    std::lock_guard<std::mutex> flk(fileMu_);
    std::lock_guard<std::mutex> lk(omu_);
    for (auto& e : loaded) {
      // The outbox knows its keys even when the seen file was not written
      // before the program ended: the event is not raised a second time.
      seen_.adopt(e.key, e.accepted);
      if (!e.uid.empty()) owner_ = e.uid;  // the newest event's account
      const SteadyTime born = bornOf(e.accepted, now, steadyNow);
      pending_.push_back(Waiting{std::move(e), true, 0, {}, born});
    }
    for (auto& e : setAside) {
      const SteadyTime born = bornOf(e.accepted, now, steadyNow);
      refused_.push_back(Waiting{std::move(e), true, 0, {}, born});
    }
    enforceBoundsLocked(gone);
  }
  journalGone(gone);
  if (!pending_.empty()) logf("Hesaba yazılmayı bekleyen {} olay var", pending_.size());
  if (!refused_.empty()) {
    logf("Hesabın reddettiği {} olay bir kenarda bekliyor", refused_.size());
  }
}

// The journal writer puts the event on disk a moment later, batched with the
// others that arrive meanwhile, so the caller (a monitor, on the loop) never
// waits for a disk. It belongs to the account signed in now; signed out (or
// before a restored session is renewed) to the account signed in last, and
// it waits for that account. Only when no account was ever known here does
// it go to the first one that signs in.
void OutboxQueue::keep(const Event& ev, SysTime now) {
  OutboxEvent e;
  e.uid = session_.Uid();
  e.key = ev.dedupKey;
  e.accepted = now;
  e.type = ev.type;
  e.printerId = ev.printerId;
  e.printerName = ev.printerName;
  e.body = ev.body;
  e.slot = ev.slot;
  e.job = ev.job;
  e.created = ev.created;
  const SteadyTime born = clock_.steadyNow();
  {
    std::lock_guard<std::mutex> lk(omu_);
    if (stopping_) return;
    if (e.uid.empty()) {
      e.uid = owner_;
    } else {
      owner_ = e.uid;
    }
  }
  e.id = eventDocumentID(e.uid, e.key, now);
  std::uint64_t mine = 0;
  bool stoppingNow = false;
  {
    std::lock_guard<std::mutex> lk(omu_);
    if (stopping_) return;
    enforceBoundsLocked(goneToWrite_, 1);
    unwritten_.insert(e.id);
    toWrite_.push_back(e);
    pending_.push_back(Waiting{std::move(e), false, 0, {}, born});
    mine = ++queued_;
    stoppingNow = flushing_;
  }
  wcv_.notify_all();
  ocv_.notify_all();
  if (stoppingNow) {
    // The program is stopping and may end as soon as flush returned: an
    // event taken now is on disk before this returns (bounded).
    std::unique_lock<std::mutex> lk(omu_);
    wdone_.wait_for(lk, timings_.seenFlushTimeout, [&] { return written_ >= mine; });
  }
}

// The journal writer: appends every event accepted since its last round in
// one write and one flush (group commit), then hands their keys to the seen
// file, and writes the done lines of events dropped meanwhile. A slow disk
// holds up this thread alone.
void OutboxQueue::writeLoop() {
  std::unique_lock<std::mutex> lk(omu_);
  for (;;) {
    wcv_.wait(lk, [&] { return writerStop_ || !toWrite_.empty() || !goneToWrite_.empty(); });
    if (toWrite_.empty() && goneToWrite_.empty()) return;  // stopping, all written
    std::vector<OutboxEvent> batch;
    for (auto& e : toWrite_) {
      if (unwritten_.count(e.id) != 0) batch.push_back(std::move(e));
    }
    toWrite_.clear();
    std::vector<Gone> gone = std::move(goneToWrite_);
    goneToWrite_.clear();
    const std::uint64_t upTo = queued_;
    lk.unlock();

    std::vector<std::pair<std::string, SysTime>> keys;
    Result<void> st;
    {
      std::lock_guard<std::mutex> flk(fileMu_);
      st = outboxFile_.AddAll(batch);
      // Marked kept before the journal can be rewritten from the list.
      std::lock_guard<std::mutex> olk(omu_);
      for (const auto& e : batch) {
        const bool waiting = unwritten_.erase(e.id) != 0;
        if (!st) continue;
        if (!e.key.empty()) keys.emplace_back(e.key, e.accepted);
        if (!waiting) {
          gone.push_back(Gone{e.id, true, false});  // stored or dropped meanwhile
          continue;
        }
        for (auto& w : pending_) {
          if (w.e.id == e.id) {
            w.kept = true;
            break;
          }
        }
      }
    }
    if (!st) {
      for (const auto& e : batch) {
        logf("Olay diske yazılamadı ({}), saklanmadı: {}", st.error().detail, describe(e));
      }
    }
    // The keys go to the seen file only now that their events are on disk.
    seen_.persist(keys);
    journalGone(gone);
    lk.lock();
    written_ = upTo;
    wdone_.notify_all();
  }
}

std::vector<OutboxEvent> OutboxQueue::keptOf(const std::deque<Waiting>& list) {
  std::vector<OutboxEvent> out;
  for (const auto& w : list) {
    if (w.kept) out.push_back(w.e);
  }
  return out;
}

// Notes in the journals that these events left their lists; rewrites a
// journal whose done lines outnumber its events. Takes fileMu_; the caller
// holds neither lock.
void OutboxQueue::journalGone(const std::vector<Gone>& gone) {
  if (gone.empty()) return;
  std::lock_guard<std::mutex> flk(fileMu_);
  bool rewriteOutbox = false, rewriteRefused = false;
  std::size_t waiting = 0, setAside = 0;
  {
    std::lock_guard<std::mutex> lk(omu_);
    waiting = pending_.size();
    setAside = refused_.size();
  }
  for (const auto& g : gone) {
    if (!g.kept) continue;
    if (g.refused) {
      rewriteRefused = refusedFile_.Done(g.id, setAside) || rewriteRefused;
    } else {
      rewriteOutbox = outboxFile_.Done(g.id, waiting) || rewriteOutbox;
    }
  }
  std::vector<OutboxEvent> outbox, refused;
  {
    std::lock_guard<std::mutex> lk(omu_);
    if (rewriteOutbox) outbox = keptOf(pending_);
    if (rewriteRefused) refused = keptOf(refused_);
  }
  if (rewriteOutbox) (void)outboxFile_.Rewrite(outbox);
  if (rewriteRefused) (void)refusedFile_.Rewrite(refused);
}

// Drops the events past the age limit, and the oldest ones while the outbox
// (with `room` more) would hold more than its limit; the same for the events
// set aside. Ages are counted on the steady clock.
void OutboxQueue::enforceBoundsLocked(std::vector<Gone>& gone, std::size_t room) {
  const SteadyTime now = clock_.steadyNow();
  const std::size_t cap = static_cast<std::size_t>(std::max(timings_.outboxMaxEvents, 1));
  while (!pending_.empty()) {
    const Waiting& w = pending_.front();
    const bool old = now - w.born > timings_.outboxMaxAge;
    const bool full = pending_.size() + room > cap;
    if (!old && !full) break;
    if (old) {
      logf("Olay kutusunda süresi dolan olay bırakıldı: {}", describe(w.e));
    } else {
      logf("Olay kutusu dolu ({} olay), en eski olay bırakıldı: {}", cap, describe(w.e));
    }
    gone.push_back(Gone{w.e.id, w.kept, false});
    unwritten_.erase(w.e.id);
    pending_.pop_front();
  }
  while (!refused_.empty()) {
    const Waiting& w = refused_.front();
    const bool old = now - w.born > timings_.outboxMaxAge;
    if (!old && refused_.size() <= cap) break;
    logf("Reddedilen olay {} bırakıldı: {}", old ? "süresi dolunca" : "yer kalmayınca",
         describe(w.e));
    gone.push_back(Gone{w.e.id, w.kept, true});
    refused_.pop_front();
  }
}

// Sets one event aside for good: in the set-aside journal first (flushed),
// then out of the outbox, so a crash in between leaves it in both (sent
// again later, "already there"), never in neither.
void OutboxQueue::setAside(const std::string& id, const Error& err) {
  std::vector<Gone> gone;
  {
    std::lock_guard<std::mutex> flk(fileMu_);
    std::optional<Waiting> w;
    {
      std::lock_guard<std::mutex> lk(omu_);
      auto it = std::find_if(pending_.begin(), pending_.end(),
                             [&](const Waiting& p) { return p.e.id == id; });
      if (it == pending_.end()) return;  // dropped by the bounds meanwhile
      w = std::move(*it);
      pending_.erase(it);
      unwritten_.erase(id);
    }
    logf("Olay hesap tarafından reddedildi ({}); bir kenara kondu: {}", accountErrorText(err),
         describe(w->e));
    const bool wasKept = w->kept;
    const Result<void> st = refusedFile_.Add(w->e);
    w->kept = st.ok();
    if (!st) logf("Reddedilen olay diske yazılamadı: {}", st.error().detail);
    gone.push_back(Gone{id, wasKept, false});
    std::lock_guard<std::mutex> lk(omu_);
    refused_.push_back(std::move(*w));
  }
  journalGone(gone);
}

Value OutboxQueue::documentFields(const OutboxEvent& e) const {
  Event ev;
  ev.type = e.type;
  ev.printerName = e.printerName;
  Value fields = Value::object();
  fields["type"] = e.type;
  fields["printerId"] = e.printerId;
  fields["printerName"] = e.printerName;
  fields["title"] = ev.Title(lang_);
  fields["body"] = e.body;
  fields["originDeviceId"] = deviceId_;
  fields["createdAt"] = makeTime(e.created);
  if (!e.slot.empty()) fields["slot"] = e.slot;
  if (!e.job.is_null()) fields["job"] = e.job;
  return fields;
}

OutboxQueue::Steady::duration OutboxQueue::waitAfter(int failures) const {
  if (failures <= timings_.publishAttempts) {
    return timings_.publishBackoffBase * (std::int64_t{1} << std::min(failures - 1, 30));
  }
  return timings_.publishRetryCap;
}

// The one consumer of the outbox: events are published one at a time, in the
// order they were accepted; one that fails is retried with doubling waits,
// then at a capped pace for as long as it is kept, and holds the later ones
// of its account back. One the account refuses for good is set aside at once
// and the queue goes on. Events of an account that is not signed in wait for
// it; they never go to another account.
void OutboxQueue::run() {
  bool backlog = false;  // events have waited behind a failure
  for (;;) {
    const Steady::time_point choreDue = chore_ ? chore_() : Steady::time_point::max();
    const std::string uid = session_.Uid();
    std::vector<Gone> gone;
    std::unique_lock<std::mutex> lk(omu_);
    if (stopping_) return;
    if (!uid.empty()) owner_ = uid;
    enforceBoundsLocked(gone);
    if (!gone.empty()) {
      lk.unlock();
      journalGone(gone);
      continue;
    }
    auto it = std::find_if(pending_.begin(), pending_.end(), [&](const Waiting& w) {
      return !uid.empty() && (w.e.uid == uid || w.e.uid.empty());
    });
    if (it == pending_.end()) {
      ocv_.wait_until(lk, std::min(Steady::now() + timings_.outboxRecheck, choreDue));
      continue;
    }
    if (Steady::now() < it->nextTry) {
      ocv_.wait_until(lk, std::min(it->nextTry, choreDue));
      continue;
    }
    // No account was known when it was accepted: the first one signed in
    // takes it.
    if (it->e.uid.empty()) it->e.uid = uid;
    const OutboxEvent e = it->e;
    lk.unlock();

    Result<DocumentStore::Creation> st =
        documents_.CreateDocumentWithId({"users", e.uid, "events"}, e.id, documentFields(e));

    // A refusal counts only while the event's own account is signed in: a
    // switch of accounts during the request makes it an ordinary failure.
    if (!st && st.error().code == ErrorCode::Refused && session_.Uid() == e.uid) {
      setAside(e.id, st.error());
      continue;
    }
    lk.lock();
    it = std::find_if(pending_.begin(), pending_.end(),
                      [&](const Waiting& w) { return w.e.id == e.id; });
    if (it == pending_.end()) continue;  // dropped by the bounds meanwhile
    if (st) {
      const bool kept = it->kept;
      gone.push_back(Gone{e.id, kept, false});
      unwritten_.erase(e.id);
      pending_.erase(it);
      const bool allDone = pending_.empty();
      lk.unlock();
      // Stored before it reached the disk: its key is remembered all the same.
      if (!kept && !e.key.empty()) seen_.persist({{e.key, e.accepted}});
      journalGone(gone);
      if (backlog && allDone) {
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
    logf("Olay hesaba yazılamadı ({}), tekrar denenecek", accountErrorText(st.error()));
    if (failures == timings_.publishAttempts) {
      logf("Hesaba yazılmayı bekleyen {} olay var; {} saniyede bir denenecek", waiting,
           std::chrono::duration_cast<std::chrono::seconds>(timings_.publishRetryCap).count());
    }
  }
}

}  // namespace pelvu
