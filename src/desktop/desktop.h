// The program on the desktop: the tray icon with its status line and menu,
// and the panel in a window of its own. On Windows the tray lives on the main
// thread and the panel window embeds the WebView2 control (the browser when
// that control cannot be created); elsewhere there is no tray and the panel
// opens in the browser.
#pragma once

#include <string>

namespace pelvu {

class Supervisor;

// Shows the panel window, or brings the open one to the front; returns at once.
// From any thread.
void showPanel(const std::string& url);
// Runs the tray on the calling thread (the main thread) until a stop is
// requested ("Çıkış", the panel's quit request, a signal), then returns; the
// caller stops the program in order. Without a tray it just waits for that
// request.
void runTray(Supervisor& sup);

}  // namespace pelvu
