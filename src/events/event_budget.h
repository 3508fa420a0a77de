// How many events one printer may raise in an hour.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "core/clock.h"

namespace pelvu {

// Per-printer budget of events per hour: a printer that floods (a broken or
// hostile one sending new codes without end) cannot push the other printers'
// events out of the outbox.
class EventBudget {
 public:
  // True when the printer may raise one more event now. The first refusal of
  // a window is reported through *first.
  bool take(const std::string& printerID, SteadyTime now, int perHour, bool* first);

 private:
  struct Window {
    SteadyTime start{};
    int count = 0;
    bool warned = false;
  };
  std::mutex mu_;
  std::map<std::string, Window> windows_;  // one per printer the account lists
};

}  // namespace pelvu
