/*
 * Turns a job's numbers into the JSON document readers get, and divides a filament's grams between
 * the trays that fed it. splitBySlot makes a list of the shape JobFilament::slots holds, and
 * toJson writes such a list out. Neither changes its input or keeps state.
 */
#include "watch/job_record.h"

#include <algorithm>

#include "core/numbers.h"

namespace pelvu {

Value JobRecord::toJson() const {
  Value list = Value::array();
  for (const JobFilament& f : filaments) {
    Value e = Value::object();
    e["index"] = f.index;
    if (f.material) e["material"] = *f.material;
    if (f.colorHex) e["colorHex"] = *f.colorHex;
    e["grams"] = f.grams;
    if (f.meters) e["meters"] = *f.meters;
    if (f.estimatedGrams) e["estimatedGrams"] = *f.estimatedGrams;
    e["slot"] = f.slot;
    e["usedGrams"] = roundDecimals(f.usedGrams, 2);
    Value slots = Value::array();
    if (f.slots.empty()) {
      slots.push_back(Value{{"slot", f.slot}, {"grams", roundDecimals(f.usedGrams, 2)}});
    } else {
      for (const SlotUse& s : f.slots) {
        // Rounded tray by tray, so the parts may miss the rounded total slightly: 0.004 and 0.004
        // give 0 and 0, while their sum 0.008 gives 0.01.
        slots.push_back(Value{{"slot", s.slot}, {"grams", roundDecimals(s.grams, 2)}});
      }
    }
    e["slots"] = std::move(slots);
    list.push_back(std::move(e));
  }
  Value v = Value::object();
  v["name"] = name;
  v["status"] = status;
  v["progress"] = progress;
  if (totalGrams) v["totalGrams"] = *totalGrams;
  v["usedGrams"] = usedGrams;
  if (estimatedGrams) v["estimatedGrams"] = *estimatedGrams;
  v["filaments"] = std::move(list);
  if (remainingMinutes) v["remainingMinutes"] = *remainingMinutes;
  if (printSeconds) v["printSeconds"] = *printSeconds;
  return v;
}

std::vector<SlotUse> splitBySlot(const std::vector<std::string>& slots,
                                 const std::vector<double>& switchAt, double used) {
  std::vector<SlotUse> out;
  double from = 0;
  for (std::size_t j = 0; j < slots.size(); ++j) {
    double to = j < switchAt.size() && j + 1 < slots.size() ? switchAt[j] : used;
    // With switchAt {10, 25} and used 40, three trays get 10, 15 and 15. A switch point below the
    // one before yields 0 for that tray. The inner max keeps the upper bound at or above from,
    // which std::clamp requires, even when used is negative.
    to = std::clamp(to, from, std::max(from, used));
    out.push_back(SlotUse{slots[j], to - from});
    from = to;
  }
  return out;
}

}  // namespace pelvu
