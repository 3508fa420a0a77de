// The tray's view of the running program: the session's sign-in state, the
// supervisor's printer counts, the panel's address and the program's stop request.
#pragma once

#include <string>

#include "app/stop.h"
#include "cloud/session.h"
#include "core/settings.h"
#include "desktop/desktop.h"

namespace pelvu {

class Supervisor;
class DesktopNotices;

class ProgramTray : public TrayModel {
 public:
  // notices may be null: no balloons.
  ProgramTray(Supervisor& sup, const AccountSession& session, Settings& settings, StopRequest& stop,
              std::string panelURL, DesktopNotices* notices = nullptr);

  TrayStatus status() override;
  void openPanel() override;
  void quit() override;
  void endSession() override;
  bool waitForStop(std::chrono::milliseconds limit) override;
  void waitForStop() override;
  void onStop(std::function<void()> fn) override;
  void onBalloon(std::function<void(const Balloon&)> show) override;
  NotifyLevel notifyLevel() override;
  void setNotifyLevel(NotifyLevel level) override;
  void openLogFolder() override;

 private:
  Supervisor& sup_;
  const AccountSession& session_;
  Settings& settings_;
  StopRequest& stop_;
  std::string url_;
  DesktopNotices* notices_;
};

}  // namespace pelvu
