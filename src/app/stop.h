// The program's one stop request: SIGINT and SIGTERM, "Çıkış" in the tray,
// the panel's quit request and a panel server that ends all come here, and
// start-up then stops the program in order (see orderlyStop).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace pelvu {

class Supervisor;
class EventHub;
class Settings;

class StopRequest {
 public:
  using ms = std::chrono::milliseconds;

  // Asks for the stop with the exit status. The first request wins; later
  // ones are ignored. Any thread; never blocks; runs the hooks on the caller.
  void request(int code);
  bool requested() const;
  // Blocks until a stop is requested and gives its exit status.
  int wait();
  // Gives the status, or nothing when no stop was requested within limit.
  std::optional<int> waitFor(ms limit);

  // Runs fn when the stop is requested (at once when it already was). Hooks
  // must return quickly: the tray posts its quit message here.
  void onRequest(std::function<void()> fn);

  // From the request on, the stop must end within limit: otherwise onOverrun
  // runs (the program's: log and end the process with the status).
  void setDeadline(ms limit, std::function<void(int)> onOverrun);
  // The orderly stop is done: the deadline no longer applies.
  void finished();
  // Blocks until finished() was called or limit has passed; true when it was.
  bool waitFinished(ms limit);

 private:
  // Shared with the watchdog, which may outlive this object.
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<int> code;
    bool finished = false;
    std::vector<std::function<void()>> hooks;
    ms limit{0};
    std::function<void(int)> onOverrun;
  };
  std::shared_ptr<State> s_ = std::make_shared<State>();
};

// The process's stop request.
StopRequest& programStop();
// Shorthands for programStop().request(code) and the wait.
void requestStop(int code = 0);
int waitForStop();

// Turns SIGINT and SIGTERM into requestStop(0). On Windows: the console's
// events, and a hidden window of the program's own (class kStopWindowClass)
// that turns WM_CLOSE (taskkill without /F, the uninstaller) and the end of
// the user's session into the same stop. Call once, early in main, before any
// other thread starts: the signals are then received by one thread of their
// own and never interrupt the others.
void handleStopSignals();

// Ends the process at once with this status, running nothing more: for a
// stop that overran its deadline only.
[[noreturn]] void endProcessNow(int code);

// Window class of the hidden stop window on Windows: the uninstaller finds a
// running watcher by it and closes it with WM_CLOSE.
inline constexpr const wchar_t* kStopWindowClass = L"TallymerePelvu";

// The session ends (Windows: WM_ENDSESSION, a console's close or shutdown
// event): the process is ended once the caller returns, so ask for the stop
// and wait, bounded, until the orderly stop has run on its own thread.
void stopForSessionEnd();

// The orderly stop, in this order: every monitor stopped (the supervisor's
// reload ticker first), the pending writes of the seen-event file finished,
// a settings save under way finished, a last log line. Writes nothing of its
// own beyond the log line.
void orderlyStop(Supervisor& sup, EventHub& hub, Settings& settings);

}  // namespace pelvu
