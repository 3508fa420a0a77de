/*
 * Builds the table of printer kinds, Bambu first, then Creality; only the Bambu kind is given the
 * pins.
 */
#include "app/printer_kinds.h"

#include "bambu/bambu_kind.h"
#include "creality/creality_kind.h"

namespace pelvu {

PrinterKinds NewPrinterKinds(std::shared_ptr<PrinterPins> pins, const Timings& timings) {
  PrinterKinds kinds;
  kinds.push_back(NewBambuKind(std::move(pins), timings));
  kinds.push_back(NewCrealityKind(timings));
  return kinds;
}

}  // namespace pelvu
