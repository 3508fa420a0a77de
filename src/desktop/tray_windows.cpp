// The tray: a notification-area icon owned by a hidden window on the main
// thread, with its status line, tooltip and menu. A status task refreshes them
// every 5 seconds; a stop request closes the window and ends the loop. WM_CLOSE
// and the end of the session go through the orderly stop like "Çıkış".
#include <windows.h>
// shellapi.h needs the definitions of windows.h first.
#include <shellapi.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "core/log.h"
#include "desktop/desktop.h"
#include "desktop/icon.h"
#include "desktop/tray_status.h"

namespace pelvu {

namespace {

constexpr UINT kTrayCallback = WM_APP + 10;
constexpr UINT kStatus = WM_APP + 11;
constexpr UINT kQuit = WM_APP + 12;
constexpr UINT kIconId = 1;
constexpr UINT kCmdOpen = 100;
constexpr UINT kCmdQuit = 101;
constexpr const wchar_t* kClass = L"TallymerePelvuTray";
constexpr auto kRefresh = std::chrono::seconds(5);

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Copies text into a fixed wide buffer, cut to fit.
template <std::size_t N>
void copyText(wchar_t (&dst)[N], const std::wstring& src) {
  const std::size_t n = src.size() < N - 1 ? src.size() : N - 1;
  src.copy(dst, n);
  dst[n] = L'\0';
}

// An icon handle from ICO bytes holding one PNG image (iconICO).
HICON iconFromICO(const Bytes& ico) {
  if (ico.size() < 22) return nullptr;
  const DWORD size =
      ico[14] | (ico[15] << 8) | (ico[16] << 16) | (static_cast<DWORD>(ico[17]) << 24);
  const DWORD offset =
      ico[18] | (ico[19] << 8) | (ico[20] << 16) | (static_cast<DWORD>(ico[21]) << 24);
  if (offset > ico.size() || size > ico.size() - offset) return nullptr;
  return CreateIconFromResourceEx(const_cast<BYTE*>(ico.data() + offset), size, TRUE, 0x00030000,
                                  32, 32, LR_DEFAULTCOLOR);
}

struct Tray {
  HWND hwnd = nullptr;
  HMENU menu = nullptr;
  HICON icon = nullptr;
  UINT taskbarCreated = 0;
  TrayModel* model = nullptr;
  TrayStatus shown{kTrayStarting, kTrayTitle, IconState::Active};
  bool added = false;

  void fill(NOTIFYICONDATAW& nid, UINT flags) const {
    nid = NOTIFYICONDATAW{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconId;
    nid.uFlags = flags;
    nid.uCallbackMessage = kTrayCallback;
    nid.hIcon = icon;
    copyText(nid.szTip, widen(shown.tooltip));
  }

  void setIcon(IconState state) {
    HICON next = iconFromICO(iconICO(state));
    if (next == nullptr) return;
    if (icon) DestroyIcon(icon);
    icon = next;
  }

  void add() {
    NOTIFYICONDATAW nid;
    fill(nid, NIF_MESSAGE | NIF_ICON | NIF_TIP);
    added = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
  }

  void remove() {
    if (!added) return;
    NOTIFYICONDATAW nid;
    fill(nid, 0);
    Shell_NotifyIconW(NIM_DELETE, &nid);
    added = false;
  }

  void buildMenu() {
    menu = CreatePopupMenu();
    AppendMenuW(menu, MF_STRING | MF_GRAYED, 1, widen(shown.text).c_str());
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kCmdOpen, widen(kTrayOpen).c_str());
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kCmdQuit, widen(kTrayQuit).c_str());
  }

  void apply(const TrayStatus& s) {
    const bool iconChanged = s.icon != shown.icon;
    shown = s;
    ModifyMenuW(menu, 1, MF_BYCOMMAND | MF_STRING | MF_GRAYED, 1, widen(s.text).c_str());
    if (iconChanged) setIcon(s.icon);
    NOTIFYICONDATAW nid;
    fill(nid, NIF_ICON | NIF_TIP);
    if (added) Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void showMenu() {
    POINT pt;
    GetCursorPos(&pt);
    // Without this the menu does not close when the user clicks elsewhere.
    SetForegroundWindow(hwnd);
    const UINT cmd = static_cast<UINT>(TrackPopupMenu(
        menu, TPM_RETURNCMD | TPM_NONOTIFY | TPM_RIGHTBUTTON, pt.x, pt.y, 0, hwnd, nullptr));
    PostMessageW(hwnd, WM_NULL, 0, 0);
    command(cmd);
  }

  void command(UINT cmd) {
    if (cmd == kCmdOpen) model->openPanel();
    if (cmd == kCmdQuit) model->quit();
  }
};

LRESULT CALLBACK trayProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* t = reinterpret_cast<Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  } else if (t != nullptr) {
    if (msg == kTrayCallback) {
      switch (LOWORD(lp)) {
        case WM_LBUTTONUP:
          t->model->openPanel();
          return 0;
        case WM_RBUTTONUP:
        case WM_CONTEXTMENU:
          t->showMenu();
          return 0;
        default:
          return 0;
      }
    }
    if (msg == kStatus) {
      std::unique_ptr<TrayStatus> s(reinterpret_cast<TrayStatus*>(lp));
      if (s) t->apply(*s);
      return 0;
    }
    if (t->taskbarCreated != 0 && msg == t->taskbarCreated) {
      // Explorer restarted: the icon is gone and must be added again.
      t->added = false;
      t->add();
      return 0;
    }
    switch (msg) {
      case WM_QUERYENDSESSION:
        return TRUE;
      case WM_ENDSESSION:
        // The process is ended after the return: wait for the orderly stop.
        if (wp) t->model->endSession();
        return 0;
      case WM_CLOSE:
        // Like "Çıkış": the orderly stop, whose request closes the window.
        t->model->quit();
        return 0;
      case kQuit:
        DestroyWindow(hwnd);
        return 0;
      case WM_DESTROY:
        t->remove();
        PostQuitMessage(0);
        return 0;
      default:
        break;
    }
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

void runTray(TrayModel& model) {
  if (model.waitForStop(std::chrono::milliseconds(0))) return;
  Tray tray;
  tray.model = &model;
  HINSTANCE self = GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = trayProc;
  wc.hInstance = self;
  wc.lpszClassName = kClass;
  RegisterClassExW(&wc);
  tray.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
  // A hidden top-level window (not message-only, so that it hears the
  // taskbar's restart and the end of the session).
  tray.hwnd = CreateWindowExW(0, kClass, L"Tallymere Pelvü", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                              nullptr, self, &tray);
  if (tray.hwnd == nullptr) {
    logf("Görev çubuğu simgesi oluşturulamadı");
    model.waitForStop();
    return;
  }
  tray.setIcon(IconState::Active);
  tray.buildMenu();
  tray.add();

  const HWND hwnd = tray.hwnd;
  model.onStop([hwnd] { PostMessageW(hwnd, kQuit, 0, 0); });

  // The status task: at once, then every 5 seconds, until the stop.
  std::thread status([hwnd, &model] {
    for (;;) {
      auto s = std::make_unique<TrayStatus>(model.status());
      if (PostMessageW(hwnd, kStatus, 0, reinterpret_cast<LPARAM>(s.get()))) s.release();
      if (model.waitForStop(kRefresh)) return;
    }
  });

  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  status.join();
  // Status posted after the window went away: nobody frees them but the
  // process, which ends right after.
  if (tray.menu) DestroyMenu(tray.menu);
  if (tray.icon) DestroyIcon(tray.icon);
}

}  // namespace pelvu
