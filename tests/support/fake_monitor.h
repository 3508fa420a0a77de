// A monitor that watches nothing: it writes what is done to it into a
// journal the test reads, and shows a summary of its name and a status.
#pragma once

#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "watch/monitor.h"

namespace pelvu::test {

// Lines written by fakes (and whatever else a test wants in the same order).
struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
  void add(std::string s) {
    std::lock_guard l(mu);
    lines.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard l(mu);
    return std::exchange(lines, {});
  }
};

// Writes "start <key>", "stop <key>", "retry <key>" and "set <key> <name>".
class FakeMonitor : public Monitor {
 public:
  FakeMonitor(PrinterInfo p, Journal& j, std::string status = "idle")
      : p_(std::move(p)), j_(j), status_(std::move(status)) {}
  PrinterInfo Printer() const override { return p_; }
  void SetPrinter(const PrinterInfo& p) override {
    p_ = p;
    j_.add("set " + p.Key() + " " + p.name);
  }
  void Start() override { j_.add("start " + p_.Key()); }
  void Stop() override { j_.add("stop " + p_.Key()); }
  void RetryNow() override { j_.add("retry " + p_.Key()); }
  Value Summary() const override { return {{"name", p_.name}, {"status", status_}}; }

  PrinterInfo p_;
  Journal& j_;
  std::string status_;
};

}  // namespace pelvu::test
