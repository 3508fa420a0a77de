// One watched printer and the interface every printer monitor implements.
#pragma once

#include <memory>
#include <string>

#include "core/docvalue.h"
#include "watch/printer_summary.h"

namespace pelvu {

struct PrinterInfo {
  std::string id;  // id of the printer's account document
  std::string name;
  std::string kind;  // "bambu" or "creality"
  std::string ip;
  std::string accessCode;
  std::string serial;
  double density = 1.24;   // g/cm³ of the loaded filament
  double diameter = 1.75;  // mm

  // kind:serial, or kind:ip when the serial is empty.
  std::string Key() const { return kind + ":" + (serial.empty() ? ip : serial); }
  bool operator==(const PrinterInfo&) const = default;
};

// Monitors are shared-owned: the supervisor holds one reference, and every
// pending handler (timer, socket, MQTT callback, fetch) holds another, so a
// monitor removed from the set lives until its last handler has returned.
class Monitor {
 public:
  virtual ~Monitor() = default;
  virtual PrinterInfo Printer() const = 0;
  // Replaces the record while running; key, IP and access code are unchanged.
  virtual void SetPrinter(const PrinterInfo& p) = 0;
  // Begins watching in the background and returns at once.
  virtual void Start() = 0;
  // Stops watching; the monitor is not used again. Idempotent and
  // non-blocking: it cancels timers and closes connections and returns; the
  // handlers still pending finish on their own threads and see the stop.
  virtual void Stop() = 0;
  // The printer summary: "name", "kind", "ip", "status", "progress", "file",
  // "grams", "colors", "filaments", "remainingMinutes", "lastSeen".
  virtual Value Summary() const = 0;
  // The same as published, shared: the status answer reads it without a copy.
  virtual std::shared_ptr<const SummaryView> SummaryShared() const {
    return makeSummaryView(Summary());
  }
  // Drops the connection or the reconnection wait under way and connects
  // again at once (a printer certificate the user has just accepted).
  virtual void RetryNow() {}
};

}  // namespace pelvu
