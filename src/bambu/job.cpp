/*
 * Turns a printer's merged report state into the values the rest of the program uses. amsState and
 * bambuState copy the JSON into plain structs, and the overloads taking a Value do that first and
 * then call the typed ones. trackJob writes what only shows up over several reports (highest
 * layer, tray take-overs) into the caller's JobTrack; bambuJob later reads that track to work out
 * the used grams and split them by tray. So a report has to go through trackJob before the record
 * built from it can show a take-over. Nothing here resets a JobTrack, and no state is kept between
 * calls.
 */
#include "bambu/job.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>
#include <tuple>
#include <utility>
#include <vector>

namespace pelvu {

namespace {
// A printer with two nozzles names two external holders in "vir_slot"
// (254 left, 255 right); every other printer has one, 254.
bool twoExternalHolders(const Value& state) {
  const Value& slots = member(state, "vir_slot");
  if (!slots.is_array()) return false;
  bool left = false, right = false;
  for (const auto& s : slots) {
    const std::int64_t id = intOr0(member(s, "id"));
    left = left || id == 254;
    right = right || id == 255;
  }
  return left && right;
}

// An empty "mapping" list counts as missing, so "ams_mapping" is used then too. Each entry is
// kept, whatever it holds, because mappedSlots finds a filament's tray by position: dropping one
// would shift all later filaments to the wrong tray.
std::vector<std::int64_t> mappingOf(const Value& state) {
  const Value* list = &member(state, "mapping");
  if (!list->is_array() || list->empty()) list = &member(state, "ams_mapping");
  std::vector<std::int64_t> out;
  if (!list->is_array()) return out;
  out.reserve(list->size());
  for (const auto& v : *list) out.push_back(intOr0(v));
  return out;
}

// An id read as a number, and whether it is a finite one.
std::pair<std::int64_t, bool> idOf(const Value& obj) {
  const Value& v = member(obj, "id");
  const auto [d, ok] = num(v);
  return {intOr0(v), ok && std::isfinite(d)};
}

}  // namespace

AmsState amsState(const Value& ams) {
  AmsState a;
  a.present = ams.is_object();
  if (!a.present) return a;
  const Value& now = member(ams, "tray_now");
  if (!now.is_null()) a.trayNow = intOr0(now);
  const Value& bitsV = member(ams, "tray_exist_bits");
  if (bitsV.is_string()) {
    const std::string& bitsS = bitsV.get_ref<const std::string&>();
    std::uint64_t bits = 0;
    // Sixteen hex digits are the most that fit into 64 bits. The parse must also use up the whole
    // text, so "0x0f" is refused (it stops at the "x") while "0f" gives 15. On a refusal existBits
    // stays empty, which existSlots treats as nothing known, not as all trays empty.
    if (!bitsS.empty() && bitsS.size() <= 16) {
      auto r = std::from_chars(bitsS.data(), bitsS.data() + bitsS.size(), bits, 16);
      if (r.ec == std::errc() && r.ptr == bitsS.data() + bitsS.size()) a.existBits = bits;
    }
  }
  const Value& units = member(ams, "ams");
  if (!units.is_array()) return a;
  a.units.reserve(units.size());
  for (const auto& unit : units) {
    // The entry is added before the object check, so that an entry that is no object still takes
    // up its place: slotLabel derives the unit letter from the position in this list.
    AmsUnit& u = a.units.emplace_back();
    u.isObject = unit.is_object();
    if (!u.isObject) continue;
    std::tie(u.id, u.idNumber) = idOf(unit);
    const Value& trays = member(unit, "tray");
    if (!trays.is_array()) continue;
    u.trays.reserve(trays.size());
    for (const auto& tray : trays) {
      AmsTray& t = u.trays.emplace_back();
      std::tie(t.id, t.idNumber) = idOf(tray);
      t.material = str(tray, "tray_type");
      t.color = str(tray, "tray_color");
      t.uuid = str(tray, "tray_uuid");
    }
  }
  return a;
}

std::string gcodeState(const Value& state) {
  const Value& v = member(state, "gcode_state");
  if (!v.is_string()) return {};
  std::string s = v.get<std::string>();
  // toupper is undefined for negative values, which a plain char can hold for bytes above 127,
  // hence the cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

BambuState bambuState(const Value& merged, bool hmsInReport, bool amsInReport,
                      std::optional<AmsState> kept) {
  BambuState s;
  s.gcodeState = gcodeState(merged);
  s.name = str(merged, "subtask_name");
  s.taskId = str(merged, "task_id");
  s.gcodeFile = str(merged, "gcode_file");
  s.startTime = str(merged, "gcode_start_time");
  const Value& percent = member(merged, "mc_percent");
  s.progress = numOr0(percent);
  s.percent = intOr0(percent);
  s.remainingMinutes = intOr0(member(merged, "mc_remaining_time"));
  const Value& layer = member(merged, "layer_num");
  s.layerReported = !layer.is_null();
  s.layer = intOr0(layer);
  s.totalLayers = intOr0(member(merged, "total_layer_num"));
  s.stage = intOr0(member(merged, "stg_cur"));
  s.hmsInReport = hmsInReport;
  s.amsInReport = amsInReport;
  const Value& hms = member(merged, "hms");
  // The merged state may still hold a list from an earlier report; it is copied only when the
  // caller says this report carried one, otherwise s.hms stays empty.
  if (hmsInReport && hms.is_array()) {
    s.hms.reserve(hms.size());
    for (const auto& entry : hms) {
      s.hms.push_back({static_cast<std::uint32_t>(intOr0(member(entry, "attr"))),
                       static_cast<std::uint32_t>(intOr0(member(entry, "code")))});
    }
  }
  s.mapping = mappingOf(merged);
  s.twoHolders = twoExternalHolders(merged);
  // An AMS part handed in is moved from and "ams" in merged is not looked at, so kept must still
  // match the merged state.
  s.ams = kept ? std::move(*kept) : amsState(member(merged, "ams"));
  return s;
}

namespace {

// The printer's job state in the program's words.
std::string statusWord(const std::string& gcodeState) {
  if (gcodeState == "RUNNING") return "printing";
  if (gcodeState == "PAUSE") return "paused";
  if (gcodeState == "FINISH") return "finished";
  if (gcodeState == "FAILED") return "failed";
  if (gcodeState == "PREPARE") return "preparing";
  return "idle";
}

}  // namespace

namespace {

// The slot a mapping number names. -1 is what two-nozzle and H2S printers
// send for a filament fed from an external holder: the external slot.
std::string mappedSlot(std::int64_t v, bool twoHolders) {
  // "ext254" is no plain number, so slotLabel shows it as an external holder. The result is the
  // same with one or two holders.
  if (v == -1) return "ext254";
  return TrayIDFromMapping(v, twoHolders);
}

// The tray of a slot in the AMS part of the state; null when absent.
const AmsTray* trayOf(const AmsState& ams, const std::string& slot) {
  for (const AmsUnit& unit : ams.units) {
    const std::int64_t u = unit.id;
    if (u < -kIdLimit || u > kIdLimit) continue;
    for (const AmsTray& tray : unit.trays) {
      const std::int64_t t = tray.id;
      if (t < -kIdLimit || t > kIdLimit) continue;
      if (SlotID(u, t) == slot) return &tray;
    }
  }
  return nullptr;
}

std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Two trays hold the same filament: the same material and colour, both known.
bool sameFilament(const AmsTray* a, const AmsTray* b) {
  if (a == nullptr || b == nullptr) return false;
  const std::string ta = upper(a->material), tb = upper(b->material);
  const std::string ca = upper(a->color), cb = upper(b->color);
  return !ta.empty() && !ca.empty() && ta == tb && ca == cb;
}

}  // namespace

// The result has one entry per filament of the slice, in the same order, and callers index both
// lists together. Filament indexes count from 1: index 3 reads mapping[2]. An index of 0 or one
// past the end of the mapping gives an empty slot, not a missing entry.
std::vector<std::string> mappedSlots(const BambuState& state, const SliceInfo& slice) {
  const std::vector<std::int64_t>& mapping = state.mapping;
  const bool twoHolders = state.twoHolders;
  std::vector<std::string> out;
  for (const auto& f : slice.filaments) {
    std::string slot;
    if (f.index >= 1 && f.index <= static_cast<std::int64_t>(mapping.size())) {
      slot = mappedSlot(mapping[static_cast<std::size_t>(f.index - 1)], twoHolders);
    }
    out.push_back(std::move(slot));
  }
  return out;
}

// Safe to call with the same report again: once a take-over is recorded, the new tray is the
// filament's current one and the check for trays already in use returns early. A later change back
// to the first tray is recorded as one more switch, since only the last tray of each filament
// counts as current.
std::vector<std::string> trackJob(JobTrack& track, const BambuState& state,
                                  const SliceInfo& slice) {
  std::vector<std::string> tookOver;
  if (state.layerReported) {
    const std::int64_t layer = state.layer;
    track.layerSeen = true;
    // The layer only ever rises, so a report that falls back to 0 does not lose the height
    // reached. A total of 0 likewise leaves the known total alone.
    if (layer > track.layer) track.layer = layer;
    const std::int64_t total = state.totalLayers;
    if (total > 0) track.totalLayers = total;
  }
  const AmsState& ams = state.ams;
  if (!ams.trayNow) return tookOver;
  const bool twoHolders = state.twoHolders;
  const std::int64_t now = *ams.trayNow;
  // 255 is "no tray" (between two trays, or unloaded) unless the printer
  // has a second external holder.
  if (now < 0 || (now == 255 && !twoHolders)) return tookOver;
  const std::string slot = TrayIDFromMapping(now, twoHolders);
  if (slot.empty()) return tookOver;

  const std::vector<std::string> mapped = mappedSlots(state, slice);
  // The tray each filament is fed from now.
  std::vector<std::string> current = mapped;
  for (std::size_t i = 0; i < slice.filaments.size(); ++i) {
    auto it = track.switches.find(slice.filaments[i].index);
    // The last recorded switch outranks the mapping, which still names the tray the job started
    // with.
    if (it != track.switches.end() && !it->second.empty()) current[i] = it->second.back().slot;
  }
  for (const std::string& c : current) {
    if (c == slot) return tookOver;  // a tray the job uses anyway
  }
  const auto filled = existSlots(ams);
  const AmsTray* now_tray = trayOf(ams, slot);
  for (std::size_t i = 0; i < slice.filaments.size(); ++i) {
    if (current[i].empty() || current[i] == slot) continue;
    auto f = filled.find(current[i]);
    // Only a tray known to be empty counts here. If the exist bits were unusable, filled has no
    // entries and the material and colour comparison alone decides.
    const bool ranEmpty = f != filled.end() && !f->second;
    if (!sameFilament(trayOf(ams, current[i]), now_tray) && !ranEmpty) continue;
    // The first filament that fits gets the switch and the loop ends, so one report adds at most
    // one. If two filaments share material and colour, the earlier one in the slice is taken.
    track.switches[slice.filaments[i].index].push_back(
        TraySwitch{slot, track.layer, state.progress});
    tookOver.push_back(slot);
    break;
  }
  return tookOver;
}

// Works without a slice too: the totals are then 0 and the filament list stays empty, while name,
// status, progress and remaining time are still filled in.
JobRecord bambuJob(const BambuState& st, const std::optional<SliceInfo>& slice,
                   const JobTrack& track) {
  const std::string& gs = st.gcodeState;
  JobRecord r;
  r.name = st.name;
  // The job record knows no preparing: a job being prepared is not begun.
  r.status = gs == "PREPARE" ? "idle" : statusWord(gs);
  r.progress = st.progress;
  const double total = slice ? slice->totalGrams : 0.0;
  r.totalGrams = roundDecimals(total, 2);
  r.remainingMinutes = st.remainingMinutes;
  const bool finished = gs == "FINISH";
  // The layer the printer is on: a layer under way counts to its end.
  const bool layerKnown = track.layerSeen || st.layerReported;
  // Takes the higher of the reported and the tracked layer, so a failed print that reports layer 0
  // still counts what it used up to the layer it reached.
  const std::int64_t layer = std::max(st.layer, track.layer);
  std::int64_t totalLayers = st.totalLayers;
  if (totalLayers <= 0) totalLayers = track.totalLayers;
  const bool haveLayers = layerKnown && slice && slice->layers;
  const bool byLayer = !finished && haveLayers;

  double usedSum = 0;
  if (slice) {
    const auto mapped = mappedSlots(st, *slice);
    for (std::size_t i = 0; i < slice->filaments.size(); ++i) {
      const SliceFilament& f = slice->filaments[i];
      JobFilament e;
      e.index = f.index;
      e.material = f.material;
      e.colorHex = f.colorHex;
      e.grams = f.grams;
      e.meters = f.meters;
      e.slot = mapped[i];
      // Grams of this filament used at a given point: by layer where the slice has an answer for
      // it, else by progress, so 80 g at 25 percent gives 20 g.
      const auto at = [&](std::int64_t l, double progress) {
        if (haveLayers) {
          if (const auto g = usedGramsAtLayer(*slice, i, l, totalLayers)) return *g;
        }
        return f.grams * progress / 100.0;
      };
      e.usedGrams = finished  ? f.grams
                    : byLayer ? at(layer, r.progress)
                              : f.grams * r.progress / 100.0;
      auto sw = track.switches.find(f.index);
      if (sw != track.switches.end() && !sw->second.empty()) {
        // slots starts with the mapped tray and gains one entry per switch, so it is always one
        // longer than switchAt: switchAt[k] is the amount used when slots[k] handed over to
        // slots[k + 1].
        std::vector<std::string> slots{e.slot};
        std::vector<double> switchAt;
        for (const TraySwitch& s : sw->second) {
          slots.push_back(s.slot);
          // The tray that ran out fed up to the end of the layer before.
          switchAt.push_back(s.layer > 0 && haveLayers ? at(s.layer - 1, s.progress)
                                                       : f.grams * s.progress / 100.0);
        }
        e.slots = splitBySlot(slots, switchAt, e.usedGrams);
      }
      usedSum += e.usedGrams;
      r.filaments.push_back(std::move(e));
    }
  }
  // A finished print keeps the slicer's total; without grams by layer the
  // total in proportion to the progress.
  const double used = finished ? total : byLayer ? usedSum : total * r.progress / 100.0;
  r.usedGrams = roundDecimals(used, 2);
  return r;
}

JobRecord bambuJob(const Value& state, const std::optional<SliceInfo>& slice,
                   const JobTrack& track) {
  // With both flags false no health entries are copied, which the job record does not read; the
  // AMS part is still read from state.
  return bambuJob(bambuState(state, false, false), slice, track);
}

Value jobRecord(const BambuState& state, const std::optional<SliceInfo>& slice,
                const JobTrack& track) {
  return bambuJob(state, slice, track).toJson();
}

Value jobRecord(const Value& state, const std::optional<SliceInfo>& slice, const JobTrack& track) {
  return bambuJob(state, slice, track).toJson();
}

PrinterSummary bambuPrinterSummary(const PrinterInfo& p, const BambuState& state,
                                   const std::optional<SliceInfo>& slice, bool connected,
                                   const std::string& problem, const JobTrack& track) {
  PrinterSummary out;
  out.name = p.name;
  out.kind = kBambuLabel;
  out.ip = p.ip;
  // Only the status turns to "offline"; progress and file keep showing the last merged state.
  out.status = connected ? statusWord(state.gcodeState) : "offline";
  out.progress = state.progress;
  out.file = state.name;
  if (slice) {
    out.grams = roundDecimals(slice->totalGrams, 1);
    // Goes through bambuJob so that the summary counts used grams by the same rules as the job
    // record, tray switches and layers included.
    out.usedGrams = roundDecimals(bambuJob(state, slice, track).usedGrams, 1);
    out.colors.reserve(slice->filaments.size());
    out.filaments.reserve(slice->filaments.size());
    for (const auto& f : slice->filaments) {
      out.colors.push_back(f.colorHex);
      out.filaments.push_back({f.colorHex, f.material, roundDecimals(f.grams, 1)});
    }
  }
  // For all other states, "offline" among them, the remaining time is left at its default, as the
  // state may still hold a value that no longer applies.
  if (out.status == "printing" || out.status == "paused") {
    out.remainingMinutes = state.remainingMinutes;
  }
  out.problem = problem;
  return out;
}

PrinterSummary bambuPrinterSummary(const PrinterInfo& p, const Value& state,
                                   const std::optional<SliceInfo>& slice, bool connected,
                                   const std::string& problem, const JobTrack& track) {
  return bambuPrinterSummary(p, bambuState(state, false, false), slice, connected, problem, track);
}

Value bambuSummary(const PrinterInfo& p, const Value& state, const std::optional<SliceInfo>& slice,
                   bool connected, SysTime lastSeen, const std::string& problem,
                   const JobTrack& track) {
  std::int64_t seen = 0;
  if (lastSeen != SysTime{}) {
    seen = std::chrono::duration_cast<std::chrono::seconds>(lastSeen.time_since_epoch()).count();
  }
  return summaryJson(bambuPrinterSummary(p, state, slice, connected, problem, track), seen);
}

std::map<std::string, bool> existSlots(const AmsState& ams) {
  std::map<std::string, bool> out;
  if (!ams.existBits) return out;
  const std::uint64_t bits = *ams.existBits;
  for (const AmsUnit& unit : ams.units) {
    if (!unit.idNumber) continue;
    const std::int64_t u = unit.id;
    if (u < -kIdLimit || u > kIdLimit) continue;  // absurd ids would overflow the slot number
    // Four bits per four-tray unit from bit 0; the single trays of the AMS
    // HT units from bit 16 on, one bit each.
    const bool ht = isHtUnit(u);
    // Examples: unit 1 starts at bit 4, so its tray 2 is bit 6; HT unit 129 is bit 17; a unit
    // numbered 16 starts at bit 24.
    const std::int64_t first = ht ? 16 + (u - kFirstHtUnit) : u < 16 ? u * 4 : (u - 16) * 4 + 24;
    for (const AmsTray& tray : unit.trays) {
      if (!tray.idNumber) continue;
      const std::int64_t t = tray.id;
      if (t < -kIdLimit || t > kIdLimit) continue;
      const std::int64_t bit = ht && t != 0 ? -1 : first + t;  // an HT unit has tray 0 only
      // The range check must come before the shift, because shifting a 64-bit value by a negative
      // count or by 64 and more is undefined. A tray whose bit lies outside is still listed, as
      // not filled.
      const bool filled = bit >= 0 && bit < 64 && ((bits >> bit) & 1u) != 0;
      out[SlotID(u, t)] = filled;
    }
  }
  return out;
}

std::map<std::string, bool> existSlots(const Value& ams) { return existSlots(amsState(ams)); }

// The letter comes from the unit's place in the list, not from its id. With units 0 and 2 listed,
// slot "9" is unit 2, tray 1; that unit stands second, so the label is "B2".
std::string slotLabel(const std::string& slot, const AmsState& ams) {
  std::int64_t n = 0;
  auto r = std::from_chars(slot.data(), slot.data() + slot.size(), n, 10);
  // The whole text must be a decimal number; an empty slot or one such as "ext254" ends here as an
  // external holder.
  if (slot.empty() || r.ec != std::errc() || r.ptr != slot.data() + slot.size()) return "Harici";
  if (n < 0) return "Harici";  // not produced by well-formed reports
  // An AMS HT tray is named by its own unit: HT1 for unit 128, HT2 for 129 ...
  if (isHtUnit(n)) return "HT" + std::to_string(n - kFirstHtUnit + 1);
  const std::int64_t u = n / 4;
  const std::int64_t t = n % 4;
  // Stays in use when no listed unit has this id, so the label then follows the id. If an id is
  // listed twice, the later entry wins.
  std::int64_t pos = u;
  for (std::size_t i = 0; i < ams.units.size(); ++i) {
    if (!ams.units[i].isObject) continue;
    if (ams.units[i].id == u) pos = static_cast<std::int64_t>(i);
  }
  std::string letter =
      pos < 4 ? std::string(1, static_cast<char>('A' + pos)) : std::to_string(pos + 1);
  return letter + std::to_string(t + 1);
}

std::string slotLabel(const std::string& slot, const Value& ams) {
  return slotLabel(slot, amsState(ams));
}

}  // namespace pelvu
