// The balloons of the running program: events the hub accepted, problems
// that appear in the printers' summaries, and the hint of a quiet start, fed
// to the tray as it asks for its status. The "notify" setting decides which
// events count.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "core/docvalue.h"
#include "core/settings.h"
#include "desktop/notices.h"
#include "events/event_sink.h"
#include "watch/supervisor.h"

namespace pelvu {

class DesktopNotices {
 public:
  using Clock = NoticeQueue::Clock;
  // toldFile keeps the problems already told across restarts.
  DesktopNotices(Settings& settings, std::filesystem::path toldFile);

  // The tray's function that shows a balloon; a balloon that waited for it
  // (the start's hint) is shown at once.
  void setShow(std::function<void(const Balloon&)> show);
  // The balloon of a quiet start while nobody is signed in.
  void hintSignIn();

  // An event the hub accepted (any thread).
  void onEvent(const Event& e, Clock::time_point now = Clock::now());
  // The printers as they are now (Supervisor::PrinterChecks), at each
  // refresh of the tray: tells problems that appeared and the notices that
  // waited for the gap between balloons.
  void look(const std::vector<PrinterCheck>& printers, Clock::time_point now = Clock::now());

  NotifyLevel level() const;
  void setLevel(NotifyLevel level);

 private:
  void showWaiting(std::unique_lock<std::mutex>& lock, Clock::time_point now);

  Settings& settings_;
  const std::filesystem::path toldFile_;
  mutable std::mutex mu_;
  std::function<void(const Balloon&)> show_;
  std::optional<Balloon> early_;  // before the tray could show it
  NoticeQueue queue_;
  ProblemMemory problems_;
};

// Reads and writes the told problems' file (a JSON object, printer → text);
// an absent or unreadable file reads as none.
std::map<std::string, std::string> readToldProblems(const std::filesystem::path& file);
bool writeToldProblems(const std::filesystem::path& file,
                       const std::map<std::string, std::string>& told);

}  // namespace pelvu
