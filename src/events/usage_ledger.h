// What a farm used: the grams of every finished and failed job, per material
// and colour, kept for seven days in "usage.json" in the data folder, and the
// totals of the last 24 hours and the last 7 days drawn from them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/docvalue.h"
#include "core/work.h"
#include "events/event_hub.h"

namespace pelvu {

struct UsageLimits {
  std::chrono::seconds keep{7 * 24 * 3600};
  // Jobs kept at most (the oldest fall off first): a farm of 1,000 printers
  // finishing a job every two hours each stays well inside, and the file a
  // few megabytes.
  std::size_t maxJobs = 100000;
  // Materials and colours one job may name; longer lists are cut.
  std::size_t maxItemsPerJob = 16;
  std::size_t maxText = 64;  // bytes of a material, colour or key
};

// One material and colour of one job.
struct UsageItem {
  std::string material;
  std::string colorHex;  // "#RRGGBB" upper case, or "" when the job names none
  double grams = 0;
};

// The grams one job used, in the order of its filaments, from the event's job
// record: each filament's "usedGrams" where it has one, else its "grams";
// when no filament says what it used but the record does ("usedGrams" beside
// "totalGrams", as for a job stopped part-way), the filaments' planned grams
// are scaled to it. A record without filaments that used grams gives one item
// without material or colour. Empty: nothing to count.
std::vector<UsageItem> usageOfJob(const Value& job, const UsageLimits& limits = {});

class UsageLedger {
 public:
  // Reads the file when it is there. A file that cannot be read is left as it
  // is and never written in this run; one that does not parse is kept aside
  // as a damaged copy and the ledger starts empty.
  UsageLedger(std::filesystem::path file, WorkLane writes,
              const Clock& clock = SystemClock::instance(), UsageLimits limits = {});
  ~UsageLedger();
  UsageLedger(const UsageLedger&) = delete;
  UsageLedger& operator=(const UsageLedger&) = delete;

  // Counts a finished or failed job that carries its record, once per
  // de-duplication key; anything else is left alone. Never blocks on the
  // file: the write runs on the lane, coalesced.
  void Record(const Event& e);
  // { "last24h": totals, "last7d": totals }, each { "grams", "jobs", "items":
  // [{ "material", "colorHex", "grams" }] } with the items by grams, most first.
  Value Totals() const;
  // Waits (bounded) for the write in flight, for tests and an orderly stop.
  void Flush();

 private:
  struct State;
  std::shared_ptr<State> s_;  // shared with the writes in flight on the lane
};

// The hub with the ledger in front of it: every event goes on to the hub
// unchanged; finished and failed jobs are counted on their way.
std::shared_ptr<EventHub> withUsageLedger(std::shared_ptr<EventHub> hub,
                                          std::shared_ptr<UsageLedger> ledger);

std::filesystem::path usagePath();

}  // namespace pelvu
