#include "bambu/job.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <vector>

namespace pelvu {

const Value& member(const Value& obj, const char* key) {
  static const Value none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it == obj.end() ? none : *it;
}

namespace {
// A printer with two nozzles names two external holders in "vir_slot"
// (254 left, 255 right); every other printer has one, 254.
bool twoExternalHolders(const Value& state) {
  const Value& slots = member(state, "vir_slot");
  if (!slots.is_array()) return false;
  bool left = false, right = false;
  for (const auto& s : slots) {
    const std::int64_t id = numInt(member(s, "id"));
    left = left || id == 254;
    right = right || id == 255;
  }
  return left && right;
}

std::vector<std::int64_t> mappingOf(const Value& state) {
  const Value* list = &member(state, "mapping");
  if (!list->is_array() || list->empty()) list = &member(state, "ams_mapping");
  std::vector<std::int64_t> out;
  if (!list->is_array()) return out;
  for (const auto& v : *list) out.push_back(numInt(v));
  return out;
}

}  // namespace

std::int64_t numInt(const Value& v) {
  const auto [d, ok] = num(v);
  if (!ok || !std::isfinite(d)) return 0;
  const double t = std::trunc(d);
  if (t >= 9.2e18 || t <= -9.2e18) return 0;
  return static_cast<std::int64_t>(t);
}

double numOr0(const Value& v) {
  const auto [d, ok] = num(v);
  return ok && std::isfinite(d) ? d : 0.0;
}

std::string gcodeState(const Value& state) {
  const Value& v = member(state, "gcode_state");
  if (!v.is_string()) return {};
  std::string s = v.get<std::string>();
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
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

Value jobRecord(const Value& state, const std::optional<SliceInfo>& slice) {
  const std::string gs = gcodeState(state);
  // The job record knows no preparing: a job being prepared is not begun.
  const std::string status = gs == "PREPARE" ? "idle" : statusWord(gs);

  const double progress = numOr0(member(state, "mc_percent"));
  const double total = slice ? slice->TotalGrams : 0.0;
  const double used = gs == "FINISH" ? total : total * progress / 100.0;

  Value filaments = Value::array();
  if (slice) {
    const auto mapping = mappingOf(state);
    const bool twoHolders = twoExternalHolders(state);
    for (const auto& f : slice->Filaments) {
      std::string slot;
      if (f.Index >= 1 && f.Index <= static_cast<std::int64_t>(mapping.size())) {
        slot = TrayIDFromMapping(mapping[static_cast<std::size_t>(f.Index - 1)], twoHolders);
      }
      filaments.push_back(Value{{"index", f.Index},
                                {"material", f.Material},
                                {"colorHex", f.ColorHex},
                                {"grams", f.Grams},
                                {"meters", f.Meters},
                                {"slot", slot}});
    }
  }
  return Value{{"name", str(state, "subtask_name")},
               {"status", status},
               {"progress", progress},
               {"totalGrams", roundDecimals(total, 2)},
               {"usedGrams", roundDecimals(used, 2)},
               {"filaments", std::move(filaments)},
               {"remainingMinutes", numInt(member(state, "mc_remaining_time"))}};
}

PrinterSummary bambuPrinterSummary(const PrinterInfo& p, const Value& state,
                                   const std::optional<SliceInfo>& slice, bool connected,
                                   const std::string& problem) {
  PrinterSummary out;
  out.name = p.Name;
  out.kind = "Bambu";
  out.ip = p.IP;
  out.status = connected ? statusWord(gcodeState(state)) : "offline";
  out.progress = numOr0(member(state, "mc_percent"));
  out.file = str(state, "subtask_name");
  if (slice) {
    out.grams = roundDecimals(slice->TotalGrams, 1);
    out.colors.reserve(slice->Filaments.size());
    out.filaments.reserve(slice->Filaments.size());
    for (const auto& f : slice->Filaments) {
      out.colors.push_back(f.ColorHex);
      out.filaments.push_back({f.ColorHex, f.Material, roundDecimals(f.Grams, 1)});
    }
  }
  if (out.status == "printing" || out.status == "paused") {
    out.remainingMinutes = numInt(member(state, "mc_remaining_time"));
  }
  out.problem = problem;
  return out;
}

Value bambuSummary(const PrinterInfo& p, const Value& state, const std::optional<SliceInfo>& slice,
                   bool connected, SysTime lastSeen, const std::string& problem) {
  std::int64_t seen = 0;
  if (lastSeen != SysTime{}) {
    seen = std::chrono::duration_cast<std::chrono::seconds>(lastSeen.time_since_epoch()).count();
  }
  return summaryJson(bambuPrinterSummary(p, state, slice, connected, problem), seen);
}

std::map<std::string, bool> existSlots(const Value& ams) {
  std::map<std::string, bool> out;
  const Value& bitsV = member(ams, "tray_exist_bits");
  if (!bitsV.is_string()) return out;
  const std::string& bitsS = bitsV.get_ref<const std::string&>();
  if (bitsS.empty() || bitsS.size() > 16) return out;
  std::uint64_t bits = 0;
  auto r = std::from_chars(bitsS.data(), bitsS.data() + bitsS.size(), bits, 16);
  if (r.ec != std::errc() || r.ptr != bitsS.data() + bitsS.size()) return out;

  const Value& units = member(ams, "ams");
  if (!units.is_array()) return out;
  for (const auto& unit : units) {
    const auto [uid, uok] = num(member(unit, "id"));
    if (!uok || !std::isfinite(uid)) continue;
    const std::int64_t u = numInt(member(unit, "id"));
    if (u < -kIdLimit || u > kIdLimit) continue;  // absurd ids would overflow the slot number
    // Four bits per four-tray unit from bit 0; the single trays of the AMS
    // HT units from bit 16 on, one bit each.
    const bool ht = isHtUnit(u);
    const std::int64_t first = ht ? 16 + (u - kFirstHtUnit) : u < 16 ? u * 4 : (u - 16) * 4 + 24;
    const Value& trays = member(unit, "tray");
    if (!trays.is_array()) continue;
    for (const auto& tray : trays) {
      const auto [tid, tok] = num(member(tray, "id"));
      if (!tok || !std::isfinite(tid)) continue;
      const std::int64_t t = numInt(member(tray, "id"));
      if (t < -kIdLimit || t > kIdLimit) continue;
      const std::int64_t bit = ht && t != 0 ? -1 : first + t;  // an HT unit has tray 0 only
      const bool filled = bit >= 0 && bit < 64 && ((bits >> bit) & 1u) != 0;
      out[SlotID(u, t)] = filled;
    }
  }
  return out;
}

std::string slotLabel(const std::string& slot, const Value& ams) {
  std::int64_t n = 0;
  auto r = std::from_chars(slot.data(), slot.data() + slot.size(), n, 10);
  if (slot.empty() || r.ec != std::errc() || r.ptr != slot.data() + slot.size()) return "Harici";
  if (n < 0) return "Harici";  // not produced by well-formed reports
  // An AMS HT tray is named by its own unit: HT1 for unit 128, HT2 for 129 ...
  if (isHtUnit(n)) return "HT" + std::to_string(n - kFirstHtUnit + 1);
  const std::int64_t u = n / 4;
  const std::int64_t t = n % 4;
  std::int64_t pos = u;
  const Value& units = member(ams, "ams");
  if (units.is_array()) {
    for (std::size_t i = 0; i < units.size(); ++i) {
      if (!units[i].is_object()) continue;
      if (numInt(member(units[i], "id")) == u) {
        pos = static_cast<std::int64_t>(i);
      }
    }
  }
  std::string letter =
      pos < 4 ? std::string(1, static_cast<char>('A' + pos)) : std::to_string(pos + 1);
  return letter + std::to_string(t + 1);
}

}  // namespace pelvu
