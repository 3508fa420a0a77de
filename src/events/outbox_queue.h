// The outbox queue: the events the hub accepted and the account has not yet
// stored, in memory and in their journal on disk ("outbox.jsonl"), and the
// events the account refused for good, set aside ("refused_events.jsonl").
//
// Two threads of its own: the journal writer puts accepted events on disk in
// batches (one write and one flush for all that arrived meanwhile) and only
// then hands their keys to the seen file; the publisher stores them in the
// account one at a time, oldest first, retrying with doubling waits and then
// at a capped pace for as long as they are kept. Events of an account that
// is not signed in wait for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cloud/documents.h"
#include "cloud/session.h"
#include "core/clock.h"
#include "core/docvalue.h"
#include "core/result.h"
#include "events/event_sink.h"
#include "events/event_timings.h"
#include "events/outbox.h"
#include "events/seen_keys.h"

namespace pelvu {

class OutboxQueue {
 public:
  using Steady = std::chrono::steady_clock;
  // Other work the publisher's thread does in each round (the live-job
  // retries that are due); returns when it wants its next turn
  // (Steady::time_point::max() for none).
  using Chore = std::function<Steady::time_point()>;

  // Loads both journals from dir (their keys are adopted by seen, so an
  // event still waiting is never raised twice), drops what is past the
  // bounds and starts the writer and the publisher. beforeFlush, when set,
  // runs before every flush of the outbox to disk (tests make the disk slow).
  // session says whose account is signed in; the events are stored through
  // documents.
  OutboxQueue(const AccountSession& session, DocumentStore& documents, std::string deviceID,
              std::string lang, const std::filesystem::path& dir, SeenKeys& seen,
              const Clock& clock, const EventTimings& timings, std::function<void()> beforeFlush,
              Chore chore);
  // stop().
  ~OutboxQueue();
  OutboxQueue(const OutboxQueue&) = delete;
  OutboxQueue& operator=(const OutboxQueue&) = delete;

  // Takes one accepted event (now: when it was accepted); it belongs to the
  // account signed in now, else to the one signed in last. Returns at once,
  // unless an orderly stop has begun: then the event is on disk first
  // (bounded).
  void keep(const Event& ev, SysTime now);
  // Waits (bounded) until every event taken so far is on disk and its key
  // handed to the seen file.
  void flush();
  // Events waiting for the account; events set aside.
  std::size_t pending() const;
  std::size_t refused() const;
  // Puts the events set aside back at the head of the queue, in their order
  // and with their document ids.
  void retryRefused();
  // The publisher looks again now (a chore became due earlier).
  void wake();
  // Ends the publisher, then the writer after it put on disk what is still
  // waiting for it. Events not yet stored stay in the outbox for the next
  // start. Idempotent.
  void stop();

 private:
  struct Waiting {
    OutboxEvent e;
    bool kept = false;  // in its journal file (false: memory only)
    int failures = 0;
    Steady::time_point nextTry{};
    // On the clock's steady time: ages never follow a wall-clock jump.
    SteadyTime born{};
  };
  // An event that left one of the lists: its journal gets a done line.
  struct Gone {
    std::string id;
    bool kept = false;
    bool refused = false;  // from the set-aside list
  };

  static std::string describe(const OutboxEvent& e);
  static std::vector<OutboxEvent> keptOf(const std::deque<Waiting>& list);
  SteadyTime bornOf(SysTime accepted, SysTime now, SteadyTime steadyNow) const;
  void load();
  void writeLoop();
  void journalGone(const std::vector<Gone>& gone);
  void enforceBoundsLocked(std::vector<Gone>& gone, std::size_t room = 0);
  void setAside(const std::string& id, const Error& err);
  Value documentFields(const OutboxEvent& e) const;
  Steady::duration waitAfter(int failures) const;
  void run();

  const AccountSession& session_;
  DocumentStore& documents_;
  const std::string deviceId_;
  const std::string lang_;  // the titles of the event documents
  SeenKeys& seen_;
  const Clock& clock_;
  const EventTimings timings_;
  const Chore chore_;

  // Locks: fileMu_ (the two journal files) is taken before omu_ (the lists in
  // memory) where both are held, and omu_ is never held across file or
  // network I/O, so the panel's and tray's counts never wait for a disk
  // flush.
  std::mutex fileMu_;
  OutboxFile outboxFile_;
  OutboxFile refusedFile_;  // the events the account refused for good

  mutable std::mutex omu_;  // the lists below, owner_ and stopping_
  std::condition_variable ocv_;
  std::deque<Waiting> pending_;  // oldest first
  std::deque<Waiting> refused_;  // set aside, oldest first
  // The journal writer's work: events accepted and not yet on disk (their
  // ids in unwritten_ until written or gone), done lines to write.
  std::deque<OutboxEvent> toWrite_;
  std::set<std::string> unwritten_;
  std::vector<Gone> goneToWrite_;
  std::uint64_t queued_ = 0;   // events handed to the writer so far
  std::uint64_t written_ = 0;  // of those, how many a finished round covered
  bool writerStop_ = false;
  bool flushing_ = false;          // flush was called (orderly stop)
  std::condition_variable wcv_;    // work for the writer
  std::condition_variable wdone_;  // a round finished
  // The account signed in last: events accepted while none is signed in
  // belong to it.
  std::string owner_;
  bool stopping_ = false;

  std::thread writer_;
  std::thread publisher_;
};

}  // namespace pelvu
