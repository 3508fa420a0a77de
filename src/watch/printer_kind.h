// A kind of printer as the supervisor and the printer list see it. The table
// of kinds the program watches is made in one place (app/printer_kinds.cpp),
// each entry by its kind's room.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "watch/monitor.h"
#include "watch/monitor_context.h"

namespace pelvu {

// Builds a monitor for a printer. The supervisor calls Start itself.
// ctx.params carries the poll intervals of the settings at that moment.
using MonitorFactory =
    std::function<std::shared_ptr<Monitor>(const PrinterInfo&, const MonitorContext& ctx)>;

struct PrinterKind {
  std::string name;         // PrinterInfo::kind and the first part of its key
  std::string networkType;  // the printer document's "networkType" that names the kind
  std::string label;        // the summary's "kind"
  // Listed only with a serial number and an access code.
  bool needsSerialAndCode = false;
  MonitorFactory make;
  // Trusts the certificate the printer with this serial presents from now
  // on. Empty for kinds whose printers present no certificate to trust.
  std::function<void(const std::string& serial)> trust;
};

using PrinterKinds = std::vector<PrinterKind>;

// The entry named name (PrinterInfo::kind), or null.
const PrinterKind* findKind(const PrinterKinds& kinds, std::string_view name);
// The entry whose networkType is exactly networkType, or null.
const PrinterKind* kindOfNetwork(const PrinterKinds& kinds, std::string_view networkType);

}  // namespace pelvu
