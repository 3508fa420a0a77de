/*
 * Opens the panel in the browser and keeps the calling thread asleep without end.
 */
#include "desktop/desktop_placeholder.h"

#include <chrono>
#include <thread>

#include "desktop/browser.h"

namespace pelvu {

void showPanel(const std::string& url) { openBrowser(url); }

void runTray(Supervisor&) {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

}  // namespace pelvu
