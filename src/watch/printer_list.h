// Turns the account's printer, filament-type and spool documents into the
// list of printers to watch.
#pragma once

#include <string>
#include <vector>

#include "core/docvalue.h"
#include "watch/monitor.h"

namespace pelvu {

inline constexpr const char* kNetworkBambu = "Bambu Lab (MQTT)";
inline constexpr const char* kNetworkCreality = "Creality (K1, K1 Max, Ender-3 V3)";

// The key under which duplicate documents of one physical printer meet.
std::string identity(const Value& printerDoc);

// Printers under live watch that can be reached, one per identity, sorted by
// lower-cased name.
std::vector<PrinterInfo> BuildPrinterList(const std::vector<Value>& printers,
                                          const std::vector<Value>& filamentTypes,
                                          const std::vector<Value>& spools);

}  // namespace pelvu
