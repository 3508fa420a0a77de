#include "app/stop.h"

#include <thread>

#include "app/timings.h"
#include "core/log.h"
#include "core/settings.h"
#include "events/event_hub.h"
#include "watch/supervisor.h"

namespace pelvu {

void StopRequest::request(int code) {
  std::vector<std::function<void()>> hooks;
  ms limit{0};
  {
    std::lock_guard lock(s_->mu);
    if (s_->code) return;
    s_->code = code;
    hooks = s_->hooks;
    limit = s_->limit;
  }
  s_->cv.notify_all();
  if (limit.count() > 0) {
    // The watchdog: a stop that hangs (a request waiting on the network, a
    // stuck task) must not keep the process alive.
    std::thread([s = s_, limit, code] {
      std::unique_lock lock(s->mu);
      if (s->cv.wait_for(lock, limit, [&] { return s->finished; })) return;
      auto overrun = s->onOverrun;
      lock.unlock();
      if (overrun) overrun(code);
    }).detach();
  }
  for (auto& fn : hooks) {
    if (fn) fn();
  }
}

bool StopRequest::requested() const {
  std::lock_guard lock(s_->mu);
  return s_->code.has_value();
}

int StopRequest::wait() {
  std::unique_lock lock(s_->mu);
  s_->cv.wait(lock, [&] { return s_->code.has_value(); });
  return *s_->code;
}

std::optional<int> StopRequest::waitFor(ms limit) {
  std::unique_lock lock(s_->mu);
  s_->cv.wait_for(lock, limit, [&] { return s_->code.has_value(); });
  return s_->code;
}

void StopRequest::onRequest(std::function<void()> fn) {
  {
    std::lock_guard lock(s_->mu);
    if (!s_->code) {
      s_->hooks.push_back(std::move(fn));
      return;
    }
  }
  if (fn) fn();
}

void StopRequest::setDeadline(ms limit, std::function<void(int)> onOverrun) {
  std::lock_guard lock(s_->mu);
  s_->limit = limit;
  s_->onOverrun = std::move(onOverrun);
}

void StopRequest::finished() {
  {
    std::lock_guard lock(s_->mu);
    s_->finished = true;
  }
  s_->cv.notify_all();
}

bool StopRequest::waitFinished(ms limit) {
  std::unique_lock lock(s_->mu);
  return s_->cv.wait_for(lock, limit, [&] { return s_->finished; });
}

StopRequest& programStop() {
  // Never destroyed: tasks still running at exit may ask for a stop.
  static StopRequest* s = new StopRequest;
  return *s;
}

void requestStop(int code) { programStop().request(code); }

int waitForStop() { return programStop().wait(); }

void stopForSessionEnd() {
  requestStop(0);
  // A little longer than the stop's own deadline, whose watchdog ends the
  // process when the stop hangs.
  programStop().waitFinished(Timings::defaults().stopLimit + std::chrono::milliseconds(500));
}

void orderlyStop(Supervisor& sup, EventHub& hub, Settings& settings) {
  logf("Tallymere Pelvü kapanıyor");
  // Monitors first: after this no monitor emits an event.
  sup.Shutdown();
  // Then the seen-event file, so that every event already taken is on disk.
  hub.Flush();
  // A save of the settings that is under way ends whole.
  settings.Flush();
  logf("Tallymere Pelvü durdu");
}

}  // namespace pelvu
