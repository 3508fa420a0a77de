// What the rest of the program sees of a Creality printer: the grams a job
// used, the job record, the printer summary, and the events raised when the
// merged state changes. Every gram figure belongs to one slot, "main".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/docvalue.h"
#include "creality/creality_messages.h"
#include "events/event_sink.h"
#include "watch/job_record.h"
#include "watch/monitor.h"
#include "watch/printer_summary.h"

namespace pelvu {

// The kind's name for people: the summary's "kind", the kind table's label and
// the connection's log lines.
inline constexpr std::string_view kCrealityLabel = "Creality";

// What detection compares with the state it saw last: the few codes, not a
// copy of the state.
struct CrealityCodes {
  std::int64_t state = 0;
  std::int64_t materialStatus = 0;
  std::int64_t errCode = 0;
  bool operator==(const CrealityCodes&) const = default;
};

// One printer's record, merged state and detection memory. The monitor keeps
// it under its lock; the functions below neither lock nor block.
struct CrealityModel {
  PrinterInfo p;
  CrealityState st;
  std::optional<CrealityCodes> prev;  // the codes at the end of the last detection
  bool connected = false;
  SysTime lastSeen{};  // the last state message; the epoch before the first
  SysTime lastLive{};  // the last periodic live-job write
  // The mark of the print under way and the file it was made for (see
  // crealityDetect).
  std::string printMark;
  std::string markFile;
  std::int64_t markJobTime = 0;  // the job time last seen while printing
  // The used length last seen during the print under way (a printer may
  // reset it when the print is stopped), and the pauses it had.
  double jobMM = 0;
  std::int64_t pauses = 0;
};

// Grams used by the current job, unrounded: from the used length, or, once
// the job has reached 100 %, from the print history of its file.
double crealityUsedGrams(const CrealityModel& m);
// The job record: "name", "status", "progress", "usedGrams",
// "estimatedGrams", "filaments", "printSeconds". A file of several
// filaments gets one entry per filament, the used grams shared out in the
// proportions of the slicer's estimates.
JobRecord crealityJobRecord(const CrealityModel& m);
Value crealityJob(const CrealityModel& m);
// The printer summary for the panel and the tray, typed ("lastSeen" apart)
// and as a map.
PrinterSummary crealityPrinterSummary(const CrealityModel& m);
Value crealitySummary(const CrealityModel& m);
// "lastSeen" of the summary: whole seconds since 1970, 0 before the first
// state message.
std::int64_t crealityLastSeen(const CrealityModel& m);

// What one detection raised, in order: the events, then the live-job
// writes. The monitor hands them to the hub after leaving its lock, so that
// an event's disk flush never holds up a reader of the printer.
struct CrealityRaised {
  std::vector<Event> events;
  std::vector<Value> liveJobs;
  bool empty() const { return events.empty() && liveJobs.empty(); }
};

// Compares the state with the one seen at the last detection, returns the
// events and live jobs that follow, and remembers the state. liveEvery is the
// least time between two live-job writes while printing.
CrealityRaised crealityDetect(CrealityModel& m, SysTime now, std::chrono::nanoseconds liveEvery);

// Hands what a detection raised to the hub: each event, then each live job of
// the printer.
void crealityRaise(EventSink& hub, const std::string& printerID, CrealityRaised raised);

}  // namespace pelvu
