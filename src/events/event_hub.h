// The single sink for printer events: de-duplication (remembered for seven
// days in seen_events.json), the recent list for the panel, the log line, and
// publishing to the account; plus the live-job mirror.
#pragma once

#include <concepts>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/documents.h"
#include "cloud/session.h"
#include "core/clock.h"
#include "core/docvalue.h"
#include "core/work.h"
#include "events/event_sink.h"
#include "events/event_timings.h"

namespace pelvu {

// Every operation is its own: a hub that stands in front of another (the
// usage ledger's) forwards each one, none is silently left out.
class EventHub : public EventSink {
 public:
  virtual ~EventHub() = default;
  // Records, lists, logs and queues one event. Never waits for the network
  // or a disk: the hub's own writer puts the event in the outbox file
  // (flushed to disk) a moment later, batched with those that arrive
  // meanwhile, and only then writes its de-duplication key, so a crash in
  // between lets the event be raised again but never loses it. The event is
  // bound to the account signed in, else to the one signed in last. Each
  // printer may raise a bounded number of events an hour.
  virtual void Emit(Event e) = 0;
  // The recent events, newest first (at most 50).
  virtual std::vector<Event> Recent() const = 0;
  // Schedules one write of the printer's live-job document; returns at once.
  virtual void UpdateLiveJob(const std::string& printerID, const Value& job) = 0;
  // Waits (bounded) until every event accepted so far is in the outbox and
  // its key in the seen file; for an orderly stop.
  virtual void Flush() = 0;
  // Events accepted and not yet stored by the account (kept in the outbox,
  // also those waiting for their own account to sign in again).
  virtual std::size_t Pending() const = 0;
  // Events the account refused for good, set aside (kept 30 days in
  // "refused_events.jsonl" beside the outbox).
  virtual std::size_t Refused() const = 0;
  // Puts the events set aside back into the queue, in their order and with
  // their document ids.
  virtual void RetryRefused() = 0;
  // fn hears every event accepted from now on (after de-duplication and the
  // hourly budget), once, on the thread that raised it and outside the hub's
  // locks; it must return quickly. Set it before monitors start.
  virtual void OnAccepted(std::function<void(const Event&)> fn) = 0;
};

// Loads the seen file, forgets keys older than the expiry, loads the outbox
// ("outbox.jsonl" beside the seen file) and starts the publisher and the
// seen-file writer. seenFile is normally DataDir()/"seen_events.json".
// Destroying the hub writes the events and keys still pending; events not
// yet stored stay in the outbox for the next start. beforeFlush, when set,
// runs before every flush of the outbox to disk (tests make the disk slow).
// session says whose account the events and live jobs belong to (the hub
// only asks who is signed in); they are written through documents.
std::unique_ptr<EventHub> NewEventHub(const AccountSession& session, DocumentStore& documents,
                                      std::string deviceID, std::string lang,
                                      std::filesystem::path seenFile, WorkLane work,
                                      const Clock& clock = SystemClock::instance(),
                                      const EventTimings& timings = EventTimings::defaults(),
                                      std::function<void()> beforeFlush = {});

// The same over an account client that is both the session and the
// document store (cloud's Firebase).
template <typename AccountClient>
requires std::derived_from<AccountClient, AccountSession> &&
    std::derived_from<AccountClient, DocumentStore>
        std::unique_ptr<EventHub> NewEventHub(
            AccountClient& account, std::string deviceID, std::string lang,
            std::filesystem::path seenFile, WorkLane work,
            const Clock& clock = SystemClock::instance(),
            const EventTimings& timings = EventTimings::defaults(),
            std::function<void()> beforeFlush = {}) {
  return NewEventHub(static_cast<const AccountSession&>(account),
                     static_cast<DocumentStore&>(account), std::move(deviceID), std::move(lang),
                     std::move(seenFile), std::move(work), clock, timings, std::move(beforeFlush));
}

std::filesystem::path seenPath();

}  // namespace pelvu
