// The de-duplication keys of accepted events, remembered for seven days in
// "seen_events.json": decided in memory, written behind by a thread of their
// own so that accepting an event never waits for the disk. Keys are only
// forgotten when the file is loaded, so a wall-clock jump while the program
// runs expires none; a key whose recorded time is implausible (after the
// current time, or before the program was built) counts as recorded at load.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "events/event_timings.h"

namespace pelvu {

class SeenKeys {
 public:
  // Loads the file (keys older than the expiry are forgotten) and starts the
  // writer.
  SeenKeys(std::filesystem::path file, const Clock& clock, const EventTimings& timings);
  // Writes the keys still pending, then ends the writer.
  ~SeenKeys();
  SeenKeys(const SeenKeys&) = delete;
  SeenKeys& operator=(const SeenKeys&) = delete;

  // True when key was not known: it is remembered in memory from now on.
  // Never touches the disk: the key goes to the file once its event is on
  // disk (persist), so a crash in between lets the event be raised again
  // instead of being lost.
  bool accept(const std::string& key, SysTime now);
  // Hands keys whose events are on disk to the writer. After Flush they are
  // on disk before this returns (bounded by the flush time-out).
  void persist(const std::vector<std::pair<std::string, SysTime>>& keys);
  // Remembers a key accepted earlier (an event still in the outbox) unless it
  // is known already or past the expiry.
  void adopt(const std::string& key, SysTime accepted);
  // Waits (bounded) until every key handed over so far is in the file; keys
  // handed over afterwards are written before persist returns.
  void Flush();
  // Ends the writer after it wrote what is pending.
  void stop();

 private:
  void load();
  void writeLoop();
  // Whether a recorded time can have come from a right clock.
  bool plausible(SysTime t, SysTime now) const;

  const std::filesystem::path file_;
  const Clock& clock_;
  const EventTimings timings_;

  mutable std::mutex mu_;  // everything below but written_
  std::map<std::string, SysTime> seen_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, SysTime>> pending_;  // handed over, not yet written
  std::uint64_t accepted_ = 0;                            // keys handed over so far
  std::uint64_t writtenCount_ = 0;  // of those, how many a finished write covered
  bool stopping_ = false;
  bool flushing_ = false;  // Flush was called (orderly stop)

  // The writer's own copy: key -> recorded time as written. Only that thread
  // touches it once the writer runs.
  std::map<std::string, std::string> written_;
  // The file was there and could not be read (or its damaged part could not
  // be kept): it is never written over in this run.
  bool keepFile_ = false;

  std::thread writer_;
};

}  // namespace pelvu
