// The Creality printer kind, as the supervisor sees it.
#pragma once

#include "creality/creality_timings.h"
#include "watch/printer_kind.h"

namespace pelvu {

// The printer documents' "networkType" of a Creality printer.
inline constexpr const char* kNetworkCreality = "Creality (K1, K1 Max, Ender-3 V3)";

PrinterKind NewCrealityKind(const CrealityTimings& timings = CrealityTimings::defaults());

}  // namespace pelvu
