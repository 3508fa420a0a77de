// The printer kinds the program watches: the one table of them.
#pragma once

#include <memory>

#include "app/timings.h"
#include "watch/printer_kind.h"
#include "watch/printer_pins.h"

namespace pelvu {

// One entry per kind, made by the kind's room. pins: the Bambu Lab
// printers' trusted certificates (may be null).
PrinterKinds NewPrinterKinds(std::shared_ptr<PrinterPins> pins,
                             const Timings& timings = Timings::defaults());

}  // namespace pelvu
