// What the rest of the program sees of a Bambu Lab printer, derived from its
// merged report state and the current job's filament totals: the job record
// (events, live-job document) and the printer summary (panel, tray). Also
// the two readers of the AMS part of the state used by event detection.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/clock.h"
#include "core/docvalue.h"
#include "core/numbers.h"
#include "jobfile/slice_info.h"
#include "watch/job_record.h"
#include "watch/monitor.h"
#include "watch/printer_summary.h"

namespace pelvu {

// The kind's name for people: the summary's "kind", the kind table's label and
// the connection's log lines.
inline constexpr std::string_view kBambuLabel = "Bambu";

// Ids of AMS units and trays beyond this are absurd: they would overflow the
// slot number.
inline constexpr std::int64_t kIdLimit = std::int64_t{1} << 40;

// One health-management entry of a report.
struct HmsEntry {
  std::uint32_t attr = 0;
  std::uint32_t code = 0;
};

// One tray of an AMS unit.
struct AmsTray {
  std::int64_t id = 0;    // "id" through intOr0
  bool idNumber = false;  // "id" is a finite number
  std::string material;   // "tray_type"
  std::string color;      // "tray_color"
  std::string uuid;       // "tray_uuid"
};

// One entry of the AMS unit list, in the list's order (an entry that is no
// object counts for the position in the list and holds nothing).
struct AmsUnit {
  bool isObject = false;
  std::int64_t id = 0;         // "id" through intOr0
  bool idNumber = false;       // "id" is a finite number
  std::vector<AmsTray> trays;  // "tray" when a list
};

// The AMS part of the state ("ams").
struct AmsState {
  bool present = false;                    // "ams" is an object
  std::optional<std::int64_t> trayNow;     // "tray_now" when there, through intOr0
  std::optional<std::uint64_t> existBits;  // "tray_exist_bits" when a usable hex text
  std::vector<AmsUnit> units;              // "ams"."ams" when a list
};

// Reads the AMS part of the state.
AmsState amsState(const Value& ams);

// The fields detection, the job record and the summary read, taken once
// from the merged state after a report was merged into it.
struct BambuState {
  std::string gcodeState;  // upper-cased; "" when missing
  std::string name;        // "subtask_name"
  std::string taskId;      // "task_id" as received
  std::string gcodeFile;
  std::string startTime;              // "gcode_start_time"
  double progress = 0;                // "mc_percent"
  std::int64_t percent = 0;           // the same cut to an integer
  std::int64_t remainingMinutes = 0;  // "mc_remaining_time"
  bool layerReported = false;         // "layer_num" is there
  std::int64_t layer = 0;
  std::int64_t totalLayers = 0;  // "total_layer_num"
  std::int64_t stage = 0;        // "stg_cur"
  // The report just merged carried "hms" (then hms holds the merged list's
  // entries) or "ams".
  bool hmsInReport = false;
  bool amsInReport = false;
  std::vector<HmsEntry> hms;
  // The job's filament-to-tray mapping ("mapping", else "ams_mapping").
  std::vector<std::int64_t> mapping;
  // The printer names two external holders in "vir_slot" (254 left, 255
  // right): a printer with two nozzles.
  bool twoHolders = false;
  AmsState ams;
};

// Reads the fields of merged. kept, when given, is the AMS part read before
// the report was merged in, taken over as it is: a merge leaves "ams" as it
// was when the report carried none, so only a report with "ams" needs it
// read again.
BambuState bambuState(const Value& merged, bool hmsInReport, bool amsInReport,
                      std::optional<AmsState> kept = std::nullopt);

// "gcode_state" upper-cased; "" when missing or not a string.
std::string gcodeState(const Value& state);

// A backup tray taking over a filament mid-print (the AMS's auto-refill).
struct TraySwitch {
  std::string slot;        // the tray that feeds from here on
  std::int64_t layer = 0;  // the layer the printer was on (0: none reported)
  double progress = 0;     // "mc_percent" at the switch
};

// What the monitor follows of the current job while it runs.
struct JobTrack {
  std::int64_t layer = 0;  // the highest "layer_num" seen (a failed print may report 0)
  std::int64_t totalLayers = 0;
  bool layerSeen = false;
  // Per filament index: the trays that took over, in order.
  std::map<std::int64_t, std::vector<TraySwitch>> switches;
};

// The trays the job's mapping assigns, by filament (slice order).
std::vector<std::string> mappedSlots(const BambuState& state, const SliceInfo& slice);

// Follows "layer_num" and "ams"."tray_now" of a running job: a tray that
// feeds although no filament of the job is mapped to it, and that holds the
// material and colour of a filament's current tray (or takes over from a
// tray reported empty), is a backup for that filament. Returns the slots
// that took over in this report.
std::vector<std::string> trackJob(JobTrack& track, const BambuState& state, const SliceInfo& slice);

// The typed job record of the current job: used grams up to the layer the
// printer reports when the job file gave grams by layer (else in proportion
// to the progress), split by the trays that fed each filament.
JobRecord bambuJob(const BambuState& state, const std::optional<SliceInfo>& slice,
                   const JobTrack& track = {});
JobRecord bambuJob(const Value& state, const std::optional<SliceInfo>& slice,
                   const JobTrack& track = {});
// Its JSON form.
Value jobRecord(const BambuState& state, const std::optional<SliceInfo>& slice,
                const JobTrack& track = {});
Value jobRecord(const Value& state, const std::optional<SliceInfo>& slice,
                const JobTrack& track = {});

// The printer summary, typed ("lastSeen" apart). A problem the user can fix
// (a job file the printer does not serve ...) is added as "problem" when
// there is one.
PrinterSummary bambuPrinterSummary(const PrinterInfo& p, const BambuState& state,
                                   const std::optional<SliceInfo>& slice, bool connected,
                                   const std::string& problem = {}, const JobTrack& track = {});
PrinterSummary bambuPrinterSummary(const PrinterInfo& p, const Value& state,
                                   const std::optional<SliceInfo>& slice, bool connected,
                                   const std::string& problem = {}, const JobTrack& track = {});
// The same as a map. lastSeen is the epoch until the first report.
Value bambuSummary(const PrinterInfo& p, const Value& state, const std::optional<SliceInfo>& slice,
                   bool connected, SysTime lastSeen, const std::string& problem = {},
                   const JobTrack& track = {});

// Which AMS trays exist and whether each holds filament, by slot id (SlotID);
// empty when "tray_exist_bits" is unusable. A four-tray unit u reads bits
// 4u to 4u + 3, the tray of AMS HT unit u (128 to 135) bit 16 + (u - 128).
std::map<std::string, bool> existSlots(const AmsState& ams);
std::map<std::string, bool> existSlots(const Value& ams);

// The tray's label: unit letter (A-D, then 5, 6 ...) and tray number, e.g.
// "B2"; "HT1" to "HT8" for the AMS HT units 128 to 135; "Harici" for an
// external holder.
std::string slotLabel(const std::string& slot, const AmsState& ams);
std::string slotLabel(const std::string& slot, const Value& ams);

}  // namespace pelvu
