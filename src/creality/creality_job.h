// What the rest of the program sees of a Creality printer: the grams a job
// used, the job record, the printer summary, and the events raised when the
// merged state changes. Every gram figure belongs to one slot, "main".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/docvalue.h"
#include "creality/creality_messages.h"
#include "watch/monitor.h"

namespace pelvu {

class EventHub;

// One printer's record, merged state and detection memory. The monitor keeps
// it under its lock; the functions below neither lock nor block.
struct CrealityModel {
  PrinterInfo p;
  CrealityState st;
  std::optional<Value> prev;  // the state at the end of the last detection
  bool connected = false;
  SysTime lastSeen{};  // the last state message; the epoch before the first
  SysTime lastLive{};  // the last periodic live-job write
  // The mark of the print under way and the file it was made for (see
  // crealityDetect).
  std::string printMark;
  std::string markFile;
  std::int64_t markJobTime = 0;  // the job time last seen while printing
};

// A number cut toward zero; 0 for values that are not finite, clamped to the
// 64-bit range otherwise.
std::int64_t intOf(double v);
// num of a value cut toward zero (0 for anything that is not number-like).
std::int64_t intOfValue(const Value& v);
// "errcode" of an object, cut to an integer; 0 for anything else.
std::int64_t crealityErrCode(const Value& err);

// Grams used by the current job, unrounded: from the used length, or, once
// the job has reached 100 %, from the print history of its file.
double crealityUsedGrams(const CrealityModel& m);
// The job record: "name", "status", "progress", "usedGrams",
// "estimatedGrams", "filaments", "printSeconds".
Value crealityJob(const CrealityModel& m);
// The printer summary for the panel and the tray.
Value crealitySummary(const CrealityModel& m);

// Compares the state with the one seen at the last detection, emits the
// events and live jobs that follow, and remembers the state. liveEvery is the
// least time between two live-job writes while printing.
void crealityDetect(CrealityModel& m, SysTime now, EventHub& hub,
                    std::chrono::nanoseconds liveEvery);

}  // namespace pelvu
