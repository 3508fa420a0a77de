// Event detection for a Bambu Lab printer: a pure function over the merged
// report state and the few values kept from the reports before. It takes no
// lock and calls nobody; the monitor hands what it returns to the event sink
// after leaving its lock.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bambu/job.h"
#include "core/clock.h"
#include "core/docvalue.h"
#include "events/event_sink.h"
#include "jobfile/slice_info.h"
#include "watch/monitor.h"

namespace pelvu {

// What a job-file fetch needs to find the job's file on the printer.
struct SliceRequest {
  PrinterInfo printer;    // a copy taken when the job was seen
  std::string name;       // "subtask_name"
  std::string gcodeFile;  // "gcode_file"
  std::string taskId;     // "task_id" as received
  std::string jobKey;     // identity of the job the result belongs to
};

// What detection carries from one report to the next.
struct BambuPrevious {
  std::string gcodeState;  // the last state reported ("" before the first)
  std::string jobKey;      // the job whose totals are held (or fetched)
  // The mark of the print under way, and the job it was made for.
  std::string printMark;
  std::string markJob;
  std::int64_t endPercent = 0;                       // the progress the last print ended at
  std::optional<std::map<std::string, bool>> slots;  // AMS trays and whether filled
  std::set<std::string> hmsSeen;
  bool baselined = false;  // a report was seen (health codes are a baseline)
  JobTrack track;          // layers and trays of the current job
  SysTime lastLive{};      // the last live-job write while printing
};

// What one report raised, in the order the monitor hands it on: the live
// jobs, the fetch of a new job's file, then the events; and the values to
// compare the next report with.
struct BambuRaised {
  std::vector<Value> liveJobs;
  // A new job began: the totals held belong to the job before and are
  // forgotten; the new job's file is fetched.
  std::optional<SliceRequest> newJob;
  std::vector<Event> events;
  BambuPrevious next;
};

// Compares the state with what was seen before. slice is the totals held for
// previous.jobKey (none when no fetch gave any). previous is taken over (the
// result's next holds it, changed). Events carry the printer's id and name.
BambuRaised bambuDetect(const PrinterInfo& printer, const BambuState& state,
                        const std::optional<SliceInfo>& slice, BambuPrevious&& previous,
                        SysTime now);

}  // namespace pelvu
