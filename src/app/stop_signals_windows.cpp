#include <windows.h>

#include <thread>

#include "app/stop.h"
#include "core/log.h"

namespace pelvu {

namespace {

BOOL WINAPI onConsoleEvent(DWORD type) {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      requestStop(0);
      return TRUE;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      // The process ends when this handler returns.
      stopForSessionEnd();
      return TRUE;
    default:
      return FALSE;
  }
}

LRESULT CALLBACK stopWindowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CLOSE:
      if (!programStop().requested()) logf("Kapatma isteği alındı (WM_CLOSE)");
      requestStop(0);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // wp: the session really ends; the process is ended after the return.
      if (wp) {
        if (!programStop().requested()) logf("Oturum kapanıyor");
        stopForSessionEnd();
      }
      return 0;
    default:
      return DefWindowProcW(hwnd, msg, wp, lp);
  }
}

// The hidden stop window and its message loop, on a thread of their own for
// the life of the process. A top-level window (not message-only), so that it
// receives WM_CLOSE from taskkill and the end of the session.
void runStopWindow() {
  HINSTANCE self = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = stopWindowProc;
  wc.hInstance = self;
  wc.lpszClassName = kStopWindowClass;
  RegisterClassExW(&wc);
  HWND hwnd = CreateWindowExW(0, kStopWindowClass, L"Tallymere Pelvü", WS_OVERLAPPED, 0, 0, 0, 0,
                              nullptr, nullptr, self, nullptr);
  if (hwnd == nullptr) {
    logf("Kapatma penceresi oluşturulamadı (hata {})", GetLastError());
    return;
  }
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace

void handleStopSignals() {
  // Windowed programs have no console unless started from one.
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  std::thread(runStopWindow).detach();
}

void endProcessNow(int code) {
  ::TerminateProcess(::GetCurrentProcess(), static_cast<UINT>(code));
  for (;;) ::Sleep(INFINITE);  // TerminateProcess does not return for the own process
}

}  // namespace pelvu
