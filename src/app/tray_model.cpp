/*
 * Forwards the tray's calls to the supervisor, session, settings and stop request, held by
 * reference, so they must outlive this object. Each status poll also hands the printer checks to
 * the notices, when there are any. Quitting and session end raise the same stop request that the
 * wait methods watch.
 */
#include "app/tray_model.h"

#include <utility>

#include "app/desktop_notices.h"
#include "app/timings.h"
#include "core/settings.h"
#include "desktop/browser.h"
#include "watch/supervisor.h"

namespace pelvu {

ProgramTray::ProgramTray(Supervisor& sup, const AccountSession& session, Settings& settings,
                         StopRequest& stop, std::string panelURL, DesktopNotices* notices)
    : sup_(sup),
      session_(session),
      settings_(settings),
      stop_(stop),
      url_(std::move(panelURL)),
      notices_(notices) {}

TrayStatus ProgramTray::status() {
  const auto [total, connected] = sup_.PrinterCounts();
  if (notices_) notices_->look(sup_.PrinterChecks());
  return trayStatus(session_.SignedIn(), total, connected);
}

void ProgramTray::onBalloon(std::function<void(const Balloon&)> show) {
  if (notices_) notices_->setShow(std::move(show));
}

// Without notices the level comes from the settings, and setNotifyLevel changes nothing.
NotifyLevel ProgramTray::notifyLevel() {
  return notices_ ? notices_->level() : pelvu::notifyLevel(settings_.get().notify);
}

void ProgramTray::openPanel() { showPanel(url_); }

void ProgramTray::quit() { stop_.request(0); }

// Blocks the caller for at most 3,000 + 500 = 3,500 ms with the default limit.
void ProgramTray::endSession() {
  stop_.request(0);
  // A little longer than the stop's own deadline, whose watchdog ends the
  // process when the stop hangs.
  stop_.waitFinished(Timings::defaults().stopLimit + std::chrono::milliseconds(500));
}

// A stop requested with 0 still gives true: has_value tests presence, not the value.
bool ProgramTray::waitForStop(std::chrono::milliseconds limit) {
  return stop_.waitFor(limit).has_value();
}

void ProgramTray::waitForStop() { stop_.wait(); }

void ProgramTray::onStop(std::function<void()> fn) { stop_.onRequest(std::move(fn)); }

void ProgramTray::setNotifyLevel(NotifyLevel level) {
  if (notices_) notices_->setLevel(level);
}

void ProgramTray::openLogFolder() { openFolder(DataDir()); }

}  // namespace pelvu
