#include "app/desktop_notices.h"

#include <chrono>
#include <utility>

#include "core/atomic_file.h"
#include "core/files.h"
#include "core/log.h"
#include "desktop/tray_status.h"

namespace pelvu {

namespace {

using namespace std::chrono_literals;

// Balloons stay a few seconds each; what comes meanwhile is shown together.
constexpr auto kBalloonGap = 5s;
// A connected printer without a problem for this long has mended it.
constexpr auto kProblemSettle = 2min;
// Printers whose told problem is kept across restarts.
constexpr std::size_t kToldLimit = 4096;

// Every balloon also leaves a line in the log, for whoever missed it.
void logBalloon(const Balloon& b) {
  std::string text = b.text;
  for (char& c : text) {
    if (c == '\n') c = ';';
  }
  logf("Bildirim: {} — {}", b.title, text);
}

}  // namespace

std::map<std::string, std::string> readToldProblems(const std::filesystem::path& file) {
  std::map<std::string, std::string> out;
  const Result<std::string> data = readWholeFile(file);
  if (!data) return out;
  const Value j = parseJson(data.value());
  if (!j.is_object()) return out;
  for (auto it = j.begin(); it != j.end() && out.size() < kToldLimit; ++it) {
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

Result<void> writeToldProblems(const std::filesystem::path& file,
                               const std::map<std::string, std::string>& told) {
  Value j = Value::object();
  for (const auto& [k, v] : told) {
    if (j.size() >= kToldLimit) break;
    j[k] = v;
  }
  return replaceFileAtomically(file, dumpJson(j));
}

DesktopNotices::DesktopNotices(Settings& settings, std::filesystem::path toldFile)
    : settings_(settings),
      toldFile_(std::move(toldFile)),
      queue_(kBalloonGap),
      problems_(kProblemSettle, readToldProblems(toldFile_)) {}

void DesktopNotices::setShow(std::function<void(const Balloon&)> show) {
  std::optional<Balloon> early;
  std::function<void(const Balloon&)> fn;
  {
    std::lock_guard lock(mu_);
    show_ = std::move(show);
    early.swap(early_);
    fn = show_;
  }
  if (early && fn) {
    logBalloon(*early);
    fn(*early);
  }
}

void DesktopNotices::hintSignIn() {
  std::function<void(const Balloon&)> fn;
  const Balloon b{kTrayTitle, kSignInHint};
  {
    std::lock_guard lock(mu_);
    fn = show_;
    if (!fn) early_ = b;
  }
  if (fn) {
    logBalloon(b);
    fn(b);
  }
}

NotifyLevel DesktopNotices::level() const { return notifyLevel(settings_.get().notify); }

void DesktopNotices::setLevel(NotifyLevel level) {
  settings_.update([level](SettingsValues& v) { v.notify = notifySetting(level); });
  logf("Bildirim ayarı: {}", notifySetting(level));
}

void DesktopNotices::onEvent(const Event& e, Clock::time_point now) {
  const SettingsValues sv = settings_.get();
  if (!reported(notifyLevel(sv.notify), e.type)) return;
  // The hub lets one event of a key through; the key also names the printer.
  std::string key = e.printerId + "|" + e.type + "|" + e.dedupKey;
  if (e.dedupKey.empty()) key += std::to_string(e.created.time_since_epoch().count());
  const std::string title = e.Title(sv.language);
  std::unique_lock lock(mu_);
  queue_.add({std::move(key), title, e.body.empty() ? title : e.body});
  showWaiting(lock, now);
}

void DesktopNotices::look(const std::vector<PrinterCheck>& checks, Clock::time_point now) {
  const bool quiet = level() == NotifyLevel::None;
  std::unique_lock lock(mu_);
  // Only a printer with a problem, or one whose problem was told, has
  // anything to say; the rest of a large farm is passed over.
  const auto& told = problems_.told();
  std::map<std::string, PrinterProblem> printers;
  std::string key;
  for (const PrinterCheck& p : checks) {
    // The summary names no serial; kind, address and name tell printers apart.
    key.clear();
    key.append(p.kind).append("|").append(p.ip).append("|").append(p.name);
    if (p.problem.empty() && !told.contains(key)) continue;
    printers[key] = {p.name, p.problem, p.connected};
  }
  // Problems are followed also while balloons are off, so that turning them
  // on does not tell the old ones.
  for (Notice& n : problems_.look(printers, now)) {
    if (!quiet) queue_.add(std::move(n));
  }
  if (problems_.takeChanged()) {
    const auto told = problems_.told();
    lock.unlock();
    (void)writeToldProblems(toldFile_, told);
    lock.lock();
  }
  showWaiting(lock, now);
}

void DesktopNotices::showWaiting(std::unique_lock<std::mutex>& lock, Clock::time_point now) {
  if (!show_) return;  // they wait for the tray
  std::optional<Balloon> b = queue_.take(now);
  if (!b) return;
  auto fn = show_;
  lock.unlock();
  logBalloon(*b);
  fn(*b);
  lock.lock();
}

}  // namespace pelvu
