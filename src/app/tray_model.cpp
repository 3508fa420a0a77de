#include "app/tray_model.h"

#include <utility>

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

bool ProgramTray::waitForStop(std::chrono::milliseconds limit) {
  return stop_.waitFor(limit).has_value();
}

void ProgramTray::waitForStop() { stop_.wait(); }

void ProgramTray::onStop(std::function<void()> fn) { stop_.onRequest(std::move(fn)); }

}  // namespace pelvu
