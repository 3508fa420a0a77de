// What the rest of the program sees of a Bambu Lab printer, derived from its
// merged report state and the current job's filament totals: the job record
// (events, live-job document) and the printer summary (panel, tray). Also
// the two readers of the AMS part of the state used by event detection.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "core/clock.h"
#include "core/docvalue.h"
#include "core/numbers.h"
#include "jobfile/slice_info.h"
#include "watch/monitor.h"
#include "watch/printer_summary.h"

namespace pelvu {

// Ids of AMS units and trays beyond this are absurd: they would overflow the
// slot number.
inline constexpr std::int64_t kIdLimit = std::int64_t{1} << 40;

// The member of a report object; null when obj is no object or lacks it.
const Value& member(const Value& obj, const char* key);
// A report number read through num, truncated toward zero; 0 when it is not
// a finite number in range.
std::int64_t numInt(const Value& v);
// A report number read through num; 0 when it is missing or not finite.
double numOr0(const Value& v);

// "gcode_state" upper-cased; "" when missing or not a string.
std::string gcodeState(const Value& state);

// The job record of the current job.
Value jobRecord(const Value& state, const std::optional<SliceInfo>& slice);

// The printer summary, typed ("lastSeen" apart). A problem the user can fix
// (a job file the printer does not serve ...) is added as "problem" when
// there is one.
PrinterSummary bambuPrinterSummary(const PrinterInfo& p, const Value& state,
                                   const std::optional<SliceInfo>& slice, bool connected,
                                   const std::string& problem = {});
// The same as a map. lastSeen is the epoch until the first report.
Value bambuSummary(const PrinterInfo& p, const Value& state, const std::optional<SliceInfo>& slice,
                   bool connected, SysTime lastSeen, const std::string& problem = {});

// Which AMS trays exist and whether each holds filament, by slot id (SlotID);
// empty when "tray_exist_bits" is unusable. A four-tray unit u reads bits
// 4u to 4u + 3, the tray of AMS HT unit u (128 to 135) bit 16 + (u - 128).
std::map<std::string, bool> existSlots(const Value& ams);

// The tray's label: unit letter (A-D, then 5, 6 ...) and tray number, e.g.
// "B2"; "HT1" to "HT8" for the AMS HT units 128 to 135; "Harici" for an
// external holder.
std::string slotLabel(const std::string& slot, const Value& ams);

}  // namespace pelvu
