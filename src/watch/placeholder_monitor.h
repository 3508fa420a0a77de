// A monitor that only keeps its printer's record and reports it as offline
// (for tests and tools that need a monitor without a printer).
#pragma once

#include <mutex>

#include "watch/monitor.h"

namespace pelvu {

class PlaceholderMonitor final : public Monitor {
 public:
  explicit PlaceholderMonitor(PrinterInfo p) : p_(std::move(p)) {}
  PrinterInfo Printer() const override;
  void SetPrinter(const PrinterInfo& p) override;
  void Start() override {}
  void Stop() override {}
  Value Summary() const override;

 private:
  mutable std::mutex mu_;
  PrinterInfo p_;
};

}  // namespace pelvu
