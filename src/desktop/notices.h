// What the tray tells the user in a balloon: which events it reports at each
// setting, one balloon per printer and event, and a burst folded into one
// balloon instead of a queue of them. Pure, so every rule is tested without
// a desktop.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace pelvu {

// The "notify" setting: "all" also reports finished prints, "problems" (the
// default, also for an unknown value) failed prints, run-outs and printer
// problems, "none" nothing.
enum class NotifyLevel { All, Problems, None };
NotifyLevel notifyLevel(const std::string& setting);
const char* notifySetting(NotifyLevel level);
// Whether an event of this type ("print_error", ...) is reported at level.
bool reported(NotifyLevel level, const std::string& eventType);

struct Balloon {
  std::string title;
  std::string text;
  bool operator==(const Balloon&) const = default;
};

// One thing worth a balloon; key names the printer and the event, so the
// same one is never told twice.
struct Notice {
  std::string key;
  std::string title;
  std::string text;
};

class NoticeQueue {
 public:
  using Clock = std::chrono::steady_clock;
  // gap: the least time between two balloons; notices that arrive within it
  // wait and are shown together. memory: how many keys are remembered.
  explicit NoticeQueue(Clock::duration gap, std::size_t memory = 4096);

  // Queues n unless its key was queued before.
  void add(Notice n);
  // The balloon to show now: none while nothing waits or the last balloon is
  // younger than the gap; the one notice waiting; or one balloon that counts
  // and names the notices waiting.
  std::optional<Balloon> take(Clock::time_point now);

 private:
  Clock::duration gap_;
  std::size_t memory_;
  std::set<std::string> seen_;
  std::deque<std::string> seenOrder_;
  std::vector<Notice> waiting_;
  std::size_t dropped_ = 0;  // waiting beyond the list's bound
  std::optional<Clock::time_point> last_;
};

// A printer's problem text as the panel shows it, by printer key.
struct PrinterProblem {
  std::string name;
  std::string problem;  // "" when there is none
  bool online = false;
};

// Remembers which problem of each printer was told, so that a problem is told
// once when it appears, not again when the program restarts or the printer
// reconnects with the same problem; a printer that stays online without a
// problem for the settle time forgets its problem.
class ProblemMemory {
 public:
  using Clock = std::chrono::steady_clock;
  explicit ProblemMemory(Clock::duration settle, std::map<std::string, std::string> told = {});

  // The notices for problems that appeared since the last look.
  std::vector<Notice> look(const std::map<std::string, PrinterProblem>& printers,
                           Clock::time_point now);
  // Printer key → the problem told last (what is kept across restarts).
  const std::map<std::string, std::string>& told() const { return told_; }
  // True once after told() changed.
  bool takeChanged();

 private:
  Clock::duration settle_;
  std::map<std::string, std::string> told_;
  std::map<std::string, Clock::time_point> clearSince_;
  bool changed_ = false;
  std::size_t appearances_ = 0;  // tells two appearances of one problem apart
};

}  // namespace pelvu
