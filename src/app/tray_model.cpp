#include "app/tray_model.h"

#include <utility>

#include "app/timings.h"
#include "watch/supervisor.h"

namespace pelvu {

ProgramTray::ProgramTray(Supervisor& sup, StopRequest& stop, std::string panelURL)
    : sup_(sup), stop_(stop), url_(std::move(panelURL)) {}

TrayStatus ProgramTray::status() {
  const auto [total, connected] = sup_.PrinterCounts();
  return trayStatus(sup_.account().SignedIn(), total, connected);
}

void ProgramTray::openPanel() { showPanel(url_); }

void ProgramTray::quit() { stop_.request(0); }

void ProgramTray::endSession() {
  stop_.request(0);
  // A little longer than the stop's own deadline, whose watchdog ends the
  // process when the stop hangs.
  stop_.waitFinished(Timings::defaults().stopLimit + std::chrono::milliseconds(500));
}

bool ProgramTray::waitForStop(std::chrono::milliseconds limit) {
  return stop_.waitFor(limit).has_value();
}

void ProgramTray::waitForStop() { stop_.wait(); }

void ProgramTray::onStop(std::function<void()> fn) { stop_.onRequest(std::move(fn)); }

}  // namespace pelvu
