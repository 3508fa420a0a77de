/*
 * Decides which events are worth a balloon and how often one appears. NoticeQueue drops repeated
 * keys and merges what gathers during the gap into one balloon, while ProblemMemory turns repeated
 * looks at the printers into one notice per new problem. Time is passed in by the caller, and
 * nothing here locks.
 */
#include "desktop/notices.h"

#include <fmt/format.h>

namespace pelvu {

namespace {

// Lines of a balloon that stands for several notices.
constexpr std::size_t kNamedInSummary = 3;
// Notices kept while they wait; the rest are only counted.
constexpr std::size_t kWaitingLimit = 64;

}  // namespace

// An unknown or empty setting falls back to Problems.
NotifyLevel notifyLevel(const std::string& setting) {
  if (setting == "all") return NotifyLevel::All;
  if (setting == "none") return NotifyLevel::None;
  return NotifyLevel::Problems;
}

const char* notifySetting(NotifyLevel level) {
  switch (level) {
    case NotifyLevel::All:
      return "all";
    case NotifyLevel::None:
      return "none";
    case NotifyLevel::Problems:
      break;
  }
  return "problems";
}

bool reported(NotifyLevel level, const std::string& eventType) {
  if (level == NotifyLevel::None) return false;
  if (eventType == "print_error" || eventType == "filament_out" || eventType == "hms") return true;
  return level == NotifyLevel::All && eventType == "print_finished";
}

NoticeQueue::NoticeQueue(Clock::duration gap, std::size_t memory)
    : gap_(gap), memory_(memory == 0 ? 1 : memory) {}

// A key is remembered even when its notice is only counted. Once more than memory_ keys are held
// the oldest is forgotten, and a notice with that key would be accepted again.
void NoticeQueue::add(Notice n) {
  if (!seen_.insert(n.key).second) return;
  seenOrder_.push_back(n.key);
  if (seenOrder_.size() > memory_) {
    seen_.erase(seenOrder_.front());
    seenOrder_.pop_front();
  }
  if (waiting_.size() < kWaitingLimit) {
    waiting_.push_back(std::move(n));
  } else {
    ++dropped_;
  }
}

std::optional<Balloon> NoticeQueue::take(Clock::time_point now) {
  if (waiting_.empty()) return std::nullopt;
  // Inside the gap the notices stay queued for a later call. A now earlier than last_ does not
  // hold them back, so a clock set back cannot silence the queue.
  if (last_ && now >= *last_ && now - *last_ < gap_) return std::nullopt;
  last_ = now;
  Balloon b;
  const std::size_t total = waiting_.size() + dropped_;
  if (total == 1) {
    b = {waiting_.front().title, waiting_.front().text};
  } else {
    b.title = fmt::format("Pelvü: {} yeni bildirim", total);
    for (std::size_t i = 0; i < waiting_.size() && i < kNamedInSummary; ++i) {
      if (!b.text.empty()) b.text += '\n';
      b.text += waiting_[i].title;
    }
    // With five notices waiting, three titles are listed and this line counts the other two;
    // dropped ones count too.
    if (total > kNamedInSummary)
      b.text += fmt::format("\n… ve {} bildirim daha", total - kNamedInSummary);
  }
  waiting_.clear();
  dropped_ = 0;
  return b;
}

ProblemMemory::ProblemMemory(Clock::duration settle, std::map<std::string, std::string> told)
    : settle_(settle), told_(std::move(told)) {}

// Printers absent from the map keep what is remembered about them, since only the entries given
// are visited.
std::vector<Notice> ProblemMemory::look(const std::map<std::string, PrinterProblem>& printers,
                                        Clock::time_point now) {
  std::vector<Notice> out;
  for (const auto& [key, p] : printers) {
    if (!p.problem.empty()) {
      clearSince_.erase(key);
      auto it = told_.find(key);
      if (it != told_.end() && it->second == p.problem) continue;
      told_[key] = p.problem;
      changed_ = true;
      // The running number makes each key new, so a problem that went away and returned is not
      // taken for a repeat by a queue that compares keys.
      out.push_back(
          {fmt::format("{}|problem|{}", key, ++appearances_), p.name + " — sorun", p.problem});
      continue;
    }
    // Without a connection the printer cannot say whether its problem is
    // gone; a connected one without a problem forgets it after a while, so
    // that a printer between two tries does not count as mended.
    if (!p.online || !told_.count(key)) {
      clearSince_.erase(key);
      continue;
    }
    // emplace keeps the first clear time on later looks. With a settle_ of 60 s and a first clear
    // look at 10 s, the problem is forgotten at the first look from 70 s on, provided the printer
    // stayed online and clear at each look between.
    auto [since, fresh] = clearSince_.emplace(key, now);
    if (!fresh && now - since->second >= settle_) {
      told_.erase(key);
      clearSince_.erase(since);
      changed_ = true;
    }
  }
  return out;
}

// Reading resets the flag, so each change to told_ is reported to one caller only.
bool ProblemMemory::takeChanged() {
  const bool c = changed_;
  changed_ = false;
  return c;
}

}  // namespace pelvu
