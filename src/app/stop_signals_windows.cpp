#include <windows.h>

#include "app/stop.h"

namespace pelvu {

namespace {

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      requestStop(0);
      // The process ends from the orderly stop; a close event would end it
      // when this handler returns, so wait for that stop here, bounded.
      if (type == CTRL_CLOSE_EVENT || type == CTRL_SHUTDOWN_EVENT) Sleep(4000);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void handleStopSignals() {
  // Windowed programs have no console unless started from one; the tray's
  // window receives the session's end instead.
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

}  // namespace pelvu
