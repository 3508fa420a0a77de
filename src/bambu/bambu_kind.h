// The Bambu Lab printer kind, as the supervisor sees it.
#pragma once

#include <memory>

#include "bambu/bambu_timings.h"
#include "watch/printer_kind.h"
#include "watch/printer_pins.h"

namespace pelvu {

// The printer documents' "networkType" of a Bambu Lab printer.
inline constexpr const char* kNetworkBambu = "Bambu Lab (MQTT)";

// Monitors of this kind share one printer TLS context and the farm's bound on
// job-file fetches; pins (may be null: certificates not checked) holds the
// trusted certificates.
PrinterKind NewBambuKind(std::shared_ptr<PrinterPins> pins,
                         const BambuTimings& timings = BambuTimings::defaults());

}  // namespace pelvu
