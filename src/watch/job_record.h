// The job record: what the account, the events and the live-job document
// learn of one print job. Both printer kinds build it; its JSON form keeps
// each kind's established keys and adds the grams used so far and the trays
// that fed each filament.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/docvalue.h"

namespace pelvu {

// Grams one tray gave to a filament.
struct SlotUse {
  std::string slot;
  double grams = 0;
};

// One filament of a job.
struct JobFilament {
  std::int64_t index = 0;
  // Members a kind does not know are left out of the JSON form (a
  // single-filament Creality job has neither material nor colour).
  std::optional<std::string> material;
  std::optional<std::string> colorHex;
  double grams = 0;  // Bambu Lab: the slicer's grams; Creality: grams used
  std::optional<double> meters;
  std::optional<double> estimatedGrams;
  std::string slot;  // the first tray that fed it; "" when none is known
  double usedGrams = 0;
  // Trays in the order they fed the filament; their grams sum to usedGrams.
  // Empty: one entry, the slot with all of usedGrams.
  std::vector<SlotUse> slots;
};

struct JobRecord {
  std::string name;
  std::string status;  // "printing", "paused", "finished", "failed", "idle"
  double progress = 0;
  std::optional<double> totalGrams;      // Bambu Lab
  double usedGrams = 0;                  // rounded to 2 decimals
  std::optional<double> estimatedGrams;  // Creality
  std::vector<JobFilament> filaments;
  std::optional<std::int64_t> remainingMinutes;  // Bambu Lab
  std::optional<std::int64_t> printSeconds;      // Creality

  Value toJson() const;
};

// Splits used grams between the trays that fed a filament: switchAt[j] is
// the grams used when tray j + 1 took over from tray j (so slots has one
// more entry than switchAt). Each tray gets what was used while it fed,
// never below 0, and the last one the rest up to used.
std::vector<SlotUse> splitBySlot(const std::vector<std::string>& slots,
                                 const std::vector<double>& switchAt, double used);

}  // namespace pelvu
