// A monitor that only keeps its printer's record and reports it as offline
// (for tests and tools that need a monitor without a printer).
#pragma once

#include <mutex>
#include <string>

#include "watch/monitor.h"

namespace pelvu {

class PlaceholderMonitor final : public Monitor {
 public:
  // label: the summary's "kind".
  PlaceholderMonitor(PrinterInfo p, std::string label)
      : p_(std::move(p)), label_(std::move(label)) {}
  PrinterInfo Printer() const override;
  void SetPrinter(const PrinterInfo& p) override;
  void Start() override {}
  void Stop() override {}
  Value Summary() const override;

 private:
  mutable std::mutex mu_;
  PrinterInfo p_;
  const std::string label_;
};

}  // namespace pelvu
