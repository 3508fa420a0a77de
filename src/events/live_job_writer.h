// The live-job mirror's writer: one document per printer in the account's
// liveJobs, written on the worker pool.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cloud/documents.h"
#include "cloud/session.h"
#include "core/docvalue.h"
#include "events/event_timings.h"

namespace pelvu {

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

  LiveJobWriter(const AccountSession& session, DocumentStore& documents, const EventTimings& t)
      : session(session), documents(documents), timings(t) {}

  const AccountSession& session;  // who is signed in
  DocumentStore& documents;
  const EventTimings timings;
  // Called (without mu) when a retry was scheduled, so the hub's publisher
  // wakes up in time to start it.
  std::function<void()> onRetry;
  std::mutex mu;  // everything below
  std::condition_variable cv;
  bool closed = false;
  int running = 0;
  // A document and the account it was offered for: it is written there or
  // nowhere, whoever is signed in when its turn (or its retry) comes.
  struct Doc {
    std::string uid;
    Value doc;
  };
  struct Slot {
    std::optional<Doc> next;  // the newest document waiting behind the one in flight
  };
  std::map<std::string, Slot> inFlight;  // printers with a write under way or queued
  struct Retry {
    Doc doc;
    Steady::time_point due;
  };
  std::map<std::string, Retry> retries;  // the newest failed document per printer
  std::map<std::string, int> failures;   // failures in a row per printer

  // True when the caller must start a writer task for this printer.
  bool offer(const std::string& printerID, const std::string& uid, Value doc);

  // The writer task of one printer: writes doc, then whatever newer document
  // arrived meanwhile, until none waits (or the hub goes).
  void drain(const std::string& printerID, std::string uid, Value doc);

  // False when the write failed and is worth another try.
  bool write(const std::string& printerID, const Doc& d);

  struct Due {
    std::string printerId;
    std::string uid;
    Value doc;
  };
  // The retries that are due now, taken out; and when the next one is due.
  std::vector<Due> due(Steady::time_point& next);

  void close();
};

}  // namespace pelvu
