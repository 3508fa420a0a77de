#include "events/event_hub.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <utility>

#include "core/log.h"
#include "core/settings.h"
#include "core/text.h"
#include "events/event_budget.h"
#include "events/live_job_writer.h"
#include "events/outbox_queue.h"
#include "events/seen_keys.h"

namespace pelvu {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kRecentCap = 50;
constexpr std::size_t kEventTextLimit = 4096;

class Hub final : public EventHub {
 public:
  Hub(const AccountSession& session, DocumentStore& documents, std::string deviceID,
      std::string lang, fs::path seenFile, WorkLane work, const Clock& clock,
      const EventTimings& timings, std::function<void()> beforeFlush)
      : session_(session),
        deviceId_(std::move(deviceID)),
        work_(std::move(work)),
        clock_(clock),
        timings_(timings),
        seen_(seenFile, clock, timings),
        live_(std::make_shared<LiveJobWriter>(session, documents, timings)),
        outbox_(session, documents, deviceId_, std::move(lang), seenFile.parent_path(), seen_,
                clock, timings, std::move(beforeFlush), [this] { return liveJobRetries(); }) {
    live_->onRetry = [this] { outbox_.wake(); };
  }

  ~Hub() override {
    outbox_.stop();
    live_->close();
    seen_.stop();  // writes what is still pending first
  }

  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  void Emit(Event e) override {
    SysTime now = clock_.now();
    if (e.created == SysTime{}) e.created = now;
    // Keys are kept as valid UTF-8 in memory and on disk, so a key read back
    // after a restart is the same text the monitor hands in again.
    e.dedupKey = toValidUtf8(e.dedupKey);
    if (!e.dedupKey.empty() && !seen_.accept(e.dedupKey, now)) return;
    // The monitors cap what printers send; the texts of the event itself are
    // bounded here once more, whoever raised it.
    e.body = capText(e.body, kEventTextLimit);
    e.printerName = capText(e.printerName, kEventTextLimit);
    bool firstDrop = false;
    if (!budget_.take(e.printerId, clock_.steadyNow(), timings_.eventsPerPrinterHour, &firstDrop)) {
      if (firstDrop) {
        logf("{} bir saatte {} olaydan fazlasını bildirdi; bu saatin kalan olayları bırakılıyor",
             e.printerName, timings_.eventsPerPrinterHour);
      }
      // Dropped for good, like a repeat: its key is remembered as it is.
      if (!e.dedupKey.empty()) seen_.persist({{e.dedupKey, now}});
      return;
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      recent_.push_front(e);
      if (recent_.size() > kRecentCap) recent_.resize(kRecentCap);
    }
    logf("Olay: {} — {} {}", e.type, e.printerName, e.body);
    if (accepted_) accepted_(e);
    outbox_.keep(e, now);
  }

  void OnAccepted(std::function<void(const Event&)> fn) override { accepted_ = std::move(fn); }

  std::size_t Pending() const override { return outbox_.pending(); }
  std::size_t Refused() const override { return outbox_.refused(); }
  void RetryRefused() override { outbox_.retryRefused(); }

  std::vector<Event> Recent() const override {
    std::lock_guard<std::mutex> lk(mu_);
    return {recent_.begin(), recent_.end()};
  }

  void UpdateLiveJob(const std::string& printerID, const Value& job) override {
    // The account is bound now: a write (or its retry) never lands in an
    // account that signs in later.
    std::string uid = session_.Uid();
    if (uid.empty()) return;
    Value doc = job.is_object() ? job : Value::object();
    doc["updatedAt"] = makeTime(clock_.now());
    doc["source"] = deviceId_;
    startLiveJob(printerID, std::move(uid), std::move(doc));
  }

  void startLiveJob(const std::string& printerID, std::string uid, Value doc) {
    if (!live_->offer(printerID, uid, doc)) return;  // coalesced behind the write in flight
    work_([live = live_, printerID, uid = std::move(uid), doc = std::move(doc)]() mutable {
      live->drain(printerID, std::move(uid), std::move(doc));
    });
  }

  // Waits (bounded) until every event accepted so far is in the outbox and
  // its key in the seen file.
  void Flush() override {
    outbox_.flush();
    seen_.Flush();
  }

 private:
  // Live-job documents whose write failed and whose retry is due are
  // started on the outbox's publisher thread; returns when the next is due.
  OutboxQueue::Steady::time_point liveJobRetries() {
    OutboxQueue::Steady::time_point next;
    for (auto& r : live_->due(next)) startLiveJob(r.printerId, std::move(r.uid), std::move(r.doc));
    return next;
  }

  const AccountSession& session_;  // who is signed in
  const std::string deviceId_;
  const WorkLane work_;  // the live-job writes
  const Clock& clock_;
  const EventTimings timings_;

  SeenKeys seen_;
  EventBudget budget_;
  mutable std::mutex mu_;  // recent_
  std::deque<Event> recent_;
  // Set once before the first Emit.
  std::function<void(const Event&)> accepted_;

  std::shared_ptr<LiveJobWriter> live_;
  // Last: its publisher runs the live-job retries above.
  OutboxQueue outbox_;
};

}  // namespace

std::unique_ptr<EventHub> NewEventHub(const AccountSession& session, DocumentStore& documents,
                                      std::string deviceID, std::string lang,
                                      std::filesystem::path seenFile, WorkLane work,
                                      const Clock& clock, const EventTimings& timings,
                                      std::function<void()> beforeFlush) {
  return std::make_unique<Hub>(session, documents, std::move(deviceID), std::move(lang),
                               std::move(seenFile), std::move(work), clock, timings,
                               std::move(beforeFlush));
}

std::filesystem::path seenPath() { return DataDir() / "seen_events.json"; }

}  // namespace pelvu
