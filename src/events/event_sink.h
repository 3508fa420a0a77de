// One printer event, and what a printer monitor hands its events and live
// jobs to: the event hub, seen through the two operations a monitor needs.
#pragma once

#include <string>

#include "core/clock.h"
#include "core/docvalue.h"

namespace pelvu {

struct Event {
  std::string type;
  std::string printerId;
  std::string printerName;
  std::string body;
  std::string slot;      // "" when the event is about no slot
  Value job;             // null when the event carries no job record
  std::string dedupKey;  // "" turns de-duplication off for this event
  SysTime created{};     // the epoch means "not set": Emit stamps it

  // The title in the given language ("tr" Turkish, anything else English).
  std::string Title(const std::string& lang) const;
};

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Records, lists, logs and queues one event; never blocks on the network.
  virtual void Emit(Event e) = 0;
  // Schedules one write of the printer's live-job document; returns at once.
  virtual void UpdateLiveJob(const std::string& printerID, const Value& job) = 0;
};

}  // namespace pelvu
