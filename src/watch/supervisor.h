// The program's spine: owns the account session, the event hub and the running
// printer monitors, keeps the monitors in step with the account's printer list
// and answers status questions.
#pragma once

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "cloud/account.h"
#include "core/result.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "core/timings.h"
#include "events/event_hub.h"
#include "watch/monitor.h"

namespace pelvu {

// Poll intervals handed to monitors that poll (seconds converted to a duration).
struct MonitorParams {
  std::chrono::nanoseconds pollActive{0};
  std::chrono::nanoseconds pollIdle{0};
};

// Builds a monitor of the printer's kind. The supervisor calls Start itself.
using MonitorFactory =
    std::function<std::unique_ptr<Monitor>(const PrinterInfo&, EventHub&, const MonitorParams&)>;

class Supervisor {
 public:
  Supervisor(Settings& settings, std::shared_ptr<Account> fb, std::shared_ptr<EventHub> hub,
             MonitorFactory factory, Runtime& rt, const Timings& timings = Timings::defaults());
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Restores the session (or reads the development printer file), applies the
  // first printer set and starts the reload task. Called once.
  void Start();
  Result<void> SignIn(const std::string& email, const std::string& password);
  void SignOut();
  void ReloadPrinters();
  void apply(const std::vector<PrinterInfo>& list);
  // The object behind the panel's status request.
  Value Status() const;
  // (total, connected).
  std::pair<int, int> PrinterCounts() const;

  bool devMode() const { return dev_.load(); }
  Account& account() { return *fb_; }
  EventHub& hub() { return *hub_; }
  Settings& settings() { return settings_; }

 private:
  void scheduleReload();

  Settings& settings_;
  std::shared_ptr<Account> fb_;
  std::shared_ptr<EventHub> hub_;
  MonitorFactory factory_;
  Runtime& rt_;
  Timings timings_;
  std::atomic<bool> dev_{false};

  mutable std::mutex mu_;  // guards monitors_
  std::map<std::string, std::unique_ptr<Monitor>> monitors_;

  // The reload ticker; lifetime shared with its pending handlers.
  struct Ticker;
  std::shared_ptr<Ticker> ticker_;
};

// Reads the development printer file: a JSON array of printer documents. A
// missing or unreadable file, or anything but an array of objects, gives an
// empty list.
std::vector<Value> readDevPrinters(const std::string& path);

}  // namespace pelvu
