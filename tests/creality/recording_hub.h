// An event hub for the Creality tests: records what the monitor hands it and,
// like the real hub, lets an event through only the first time its key is seen.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "events/event_hub.h"

namespace pelvu::test {

class RecordingHub final : public EventHub {
 public:
  void Emit(Event e) override {
    std::lock_guard l(mu_);
    if (!e.DedupKey.empty() && !keys_.insert(e.DedupKey).second) return;
    events_.push_back(std::move(e));
  }
  std::vector<Event> Recent() const override {
    std::lock_guard l(mu_);
    return {events_.rbegin(), events_.rend()};
  }
  void UpdateLiveJob(const std::string& printerID, const Value& job) override {
    std::lock_guard l(mu_);
    live_.emplace_back(printerID, job);
  }

  std::vector<Event> events() const {
    std::lock_guard l(mu_);
    return events_;
  }
  std::vector<std::pair<std::string, Value>> live() const {
    std::lock_guard l(mu_);
    return live_;
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> keys_;
  std::vector<Event> events_;
  std::vector<std::pair<std::string, Value>> live_;
};

}  // namespace pelvu::test
