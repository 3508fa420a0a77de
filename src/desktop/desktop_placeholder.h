// PLACEHOLDER, to be replaced by the tray icon and the panel window: the panel
// opens in the browser, and "tray mode" simply keeps the process alive.
#pragma once

#include <string>

namespace pelvu {

class Supervisor;

// Shows the panel: for now, in the default browser. Returns at once.
void showPanel(const std::string& url);
// Runs the tray on the calling thread; does not return while the tray lives.
void runTray(Supervisor& sup);

}  // namespace pelvu
