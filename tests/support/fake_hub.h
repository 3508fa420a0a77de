// The event hub of tests that are not about the hub: records every event and
// live job it is handed and, like the real hub, lets an event through only
// the first time its key is seen (an event without a key always). Nothing is
// written to disk or to an account. Safe to use from any thread; set the hooks
// before the hub is handed out.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/docvalue.h"
#include "events/event_hub.h"

namespace pelvu::test {

class RecordingHub final : public EventHub {
 public:
  // Runs first in every Emit, outside the hub's lock: a test notes the order
  // of calls, or holds an event up as a slow disk would.
  std::function<void(const Event&)> onEmit;
  // Runs in every Flush.
  std::function<void()> onFlush;

  void Emit(Event e) override {
    if (onEmit) onEmit(e);
    std::function<void(const Event&)> listener;
    {
      std::lock_guard l(mu_);
      offered_.push_back(e);
      if (!e.dedupKey.empty() && !keys_.insert(e.dedupKey).second) return;
      delivered_.push_back(e);
      listener = listener_;
    }
    if (listener) listener(e);
  }
  // The events let through, newest first.
  std::vector<Event> Recent() const override {
    std::lock_guard l(mu_);
    return {delivered_.rbegin(), delivered_.rend()};
  }
  void UpdateLiveJob(const std::string& printerID, const Value& job) override {
    std::lock_guard l(mu_);
    liveJobs_.emplace_back(printerID, job);
  }
  void Flush() override {
    if (onFlush) onFlush();
  }
  // Nothing waits for an account here.
  std::size_t Pending() const override { return 0; }
  std::size_t Refused() const override { return 0; }
  void RetryRefused() override {}
  // Hears every event let through, as the real hub's listener does.
  void OnAccepted(std::function<void(const Event&)> fn) override {
    std::lock_guard l(mu_);
    listener_ = std::move(fn);
  }

  // Every event handed in, repeats included, oldest first.
  std::vector<Event> offered() const {
    std::lock_guard l(mu_);
    return offered_;
  }
  // The events let through, oldest first.
  std::vector<Event> delivered() const {
    std::lock_guard l(mu_);
    return delivered_;
  }
  // The types of the events let through, oldest first.
  std::vector<std::string> types() const {
    std::lock_guard l(mu_);
    std::vector<std::string> out;
    for (const auto& e : delivered_) out.push_back(e.type);
    return out;
  }
  // Every live job handed in: printer id and job record, oldest first.
  std::vector<std::pair<std::string, Value>> liveJobs() const {
    std::lock_guard l(mu_);
    return liveJobs_;
  }
  // Forgets what was recorded; the keys seen stay seen, as in the real hub.
  void clear() {
    std::lock_guard l(mu_);
    offered_.clear();
    delivered_.clear();
    liveJobs_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::set<std::string> keys_;
  std::vector<Event> offered_, delivered_;
  std::vector<std::pair<std::string, Value>> liveJobs_;
  std::function<void(const Event&)> listener_;
};

}  // namespace pelvu::test
