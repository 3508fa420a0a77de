// The program on the desktop: the tray icon with its status line and menu,
// and the panel in a window of its own. On Windows the tray lives on the main
// thread and the panel window embeds the WebView2 control (the browser when
// that control cannot be created); elsewhere there is no tray and the panel
// opens in the browser.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "desktop/notices.h"
#include "desktop/tray_status.h"

namespace pelvu {

// What the tray shows and reaches, handed over by the program that runs it.
class TrayModel {
 public:
  virtual ~TrayModel() = default;
  // The status line, tooltip and icon now; the tray asks every few seconds
  // from a thread of its own.
  virtual TrayStatus status() = 0;
  // "Paneli aç" and a click on the icon: show the panel. Returns at once.
  virtual void openPanel() = 0;
  // "Çıkış" and WM_CLOSE: ask the program to stop.
  virtual void quit() = 0;
  // The user's session ends: ask the program to stop and return once it has
  // stopped in order (bounded); the process is ended after the return.
  virtual void endSession() { quit(); }
  // Blocks until the program is asked to stop, or for at most limit; true
  // once it was asked.
  virtual bool waitForStop(std::chrono::milliseconds limit) = 0;
  // Blocks until the program is asked to stop.
  virtual void waitForStop() = 0;
  // Runs fn once the program is asked to stop (at once when it already was);
  // fn must return quickly.
  virtual void onStop(std::function<void()> fn) = 0;

  // Balloons: the tray hands over the function that shows one (from any
  // thread, returning at once) when its icon exists; the model calls it for
  // each balloon from then on, and at once for one that waited for the icon.
  // A click on a balloon opens the panel.
  virtual void onBalloon(std::function<void(const Balloon&)> show) { (void)show; }
  // "Bildirimler": the setting now, and the user's choice.
  virtual NotifyLevel notifyLevel() { return NotifyLevel::Problems; }
  virtual void setNotifyLevel(NotifyLevel level) { (void)level; }
  // "Günlük klasörünü aç".
  virtual void openLogFolder() {}
};

// Shows the panel window, or brings the open one to the front; returns at once.
// From any thread.
void showPanel(const std::string& url);
// Runs the tray on the calling thread (the main thread) until a stop is
// requested ("Çıkış", the panel's quit request, a signal), then returns; the
// caller stops the program in order. Without a tray it just waits for that
// request.
void runTray(TrayModel& model);

}  // namespace pelvu
