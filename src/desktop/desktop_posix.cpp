#include "desktop/browser.h"
#include "desktop/desktop.h"
#include "desktop/repeat_gate.h"

namespace pelvu {

// No tray and no window of our own here: the panel opens in the browser, and
// the program runs as a service until it is asked to stop.
void showPanel(const std::string& url) {
  // One tab for a burst of requests.
  static RepeatGate gate(kBrowserRepeatWindow);
  if (gate.pass(RepeatGate::Clock::now())) openBrowser(url);
}

void runTray(TrayModel& model) { model.waitForStop(); }

}  // namespace pelvu
