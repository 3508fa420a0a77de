// Turns the account's printer, filament-type and spool documents into the
// list of printers to watch.
#pragma once

#include <string>
#include <vector>

#include "core/docvalue.h"
#include "watch/monitor.h"
#include "watch/printer_kind.h"

namespace pelvu {

// The key under which duplicate documents of one physical printer meet.
std::string identity(const Value& printerDoc);

// Printers under live watch that can be reached, of the kinds given (by
// their documents' "networkType"), one per identity, sorted by lower-cased
// name.
std::vector<PrinterInfo> BuildPrinterList(const std::vector<Value>& printers,
                                          const std::vector<Value>& filamentTypes,
                                          const std::vector<Value>& spools,
                                          const PrinterKinds& kinds);

}  // namespace pelvu
