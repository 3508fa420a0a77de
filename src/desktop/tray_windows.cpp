// The tray: a notification-area icon owned by a hidden window on the main
// thread, with its status line, tooltip and menu. A status task refreshes them
// every 5 seconds; a stop request closes the window and ends the loop. WM_CLOSE
// and the end of the session go through the orderly stop like "Çıkış".
#include <windows.h>
// shellapi.h needs the definitions of windows.h first.
#include <shellapi.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/log.h"
#include "desktop/desktop.h"
#include "desktop/icon.h"
#include "desktop/notices.h"
#include "desktop/start_at_sign_in.h"
#include "desktop/tray_status.h"

namespace pelvu {

namespace {

constexpr UINT kTrayCallback = WM_APP + 10;
constexpr UINT kStatus = WM_APP + 11;
constexpr UINT kQuit = WM_APP + 12;
constexpr UINT kBalloon = WM_APP + 13;
constexpr UINT kIconId = 1;
constexpr UINT kCmdOpen = 100;
constexpr UINT kCmdQuit = 101;
constexpr UINT kCmdNotifyAll = 102;
constexpr UINT kCmdNotifyProblems = 103;
constexpr UINT kCmdNotifyNone = 104;
constexpr UINT kCmdStartAtSignIn = 105;
constexpr UINT kCmdLogFolder = 106;
constexpr UINT kCmdVersion = 107;
// Sent to the icon's window when the user clicks a balloon (the shell's
// NIN_BALLOONUSERCLICK).
constexpr UINT kBalloonClick = WM_USER + 5;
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

// The tray's icon, drawn at the size the notification area shows (16 pixels
// at 100 %, 20 at 125 %, 24 at 150 %, 32 at 200 %), so the bars stay sharp
// instead of a larger image being scaled down.
HICON trayIcon(IconState state) {
  int side = GetSystemMetrics(SM_CXSMICON);
  if (side < 16 || side > 256) side = 16;
  const Bytes png = iconPNG(side, state);
  if (png.empty()) return nullptr;
  return CreateIconFromResourceEx(const_cast<BYTE*>(png.data()), static_cast<DWORD>(png.size()),
                                  TRUE, 0x00030000, side, side, LR_DEFAULTCOLOR);
}

struct Tray {
  HWND hwnd = nullptr;
  HMENU menu = nullptr;
  HMENU notifyMenu = nullptr;  // owned by menu
  HICON icon = nullptr;
  UINT taskbarCreated = 0;
  TrayModel* model = nullptr;
  TrayStatus shown{kTrayStarting, kTrayTitle, IconState::Active};
  bool added = false;
  std::optional<Balloon> waiting;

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
    HICON next = trayIcon(state);
    if (next == nullptr) return;
    if (icon) DestroyIcon(icon);
    icon = next;
  }

  void add() {
    NOTIFYICONDATAW nid;
    fill(nid, NIF_MESSAGE | NIF_ICON | NIF_TIP);
    added = Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
    if (added && waiting) {
      const Balloon b = *waiting;
      waiting.reset();
      showBalloon(b);
    }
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
    notifyMenu = CreatePopupMenu();
    AppendMenuW(notifyMenu, MF_STRING, kCmdNotifyAll, widen(kTrayNotifyAll).c_str());
    AppendMenuW(notifyMenu, MF_STRING, kCmdNotifyProblems, widen(kTrayNotifyProblems).c_str());
    AppendMenuW(notifyMenu, MF_STRING, kCmdNotifyNone, widen(kTrayNotifyNone).c_str());
    AppendMenuW(menu, MF_STRING | MF_GRAYED, 1, widen(shown.text).c_str());
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kCmdOpen, widen(kTrayOpen).c_str());
    // What a left click does, shown in bold.
    SetMenuDefaultItem(menu, kCmdOpen, FALSE);
    AppendMenuW(menu, MF_STRING | MF_POPUP, reinterpret_cast<UINT_PTR>(notifyMenu),
                widen(kTrayNotify).c_str());
    AppendMenuW(menu, MF_STRING, kCmdStartAtSignIn, widen(kTrayStartAtSignIn).c_str());
    AppendMenuW(menu, MF_STRING, kCmdLogFolder, widen(kTrayLogFolder).c_str());
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING | MF_GRAYED, kCmdVersion, widen(trayVersionLine()).c_str());
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kCmdQuit, widen(kTrayQuit).c_str());
  }

  // The marks that may have changed since the menu was last open: the
  // notification setting and whether the Run entry exists (the installer or
  // the user may have changed it meanwhile).
  void markMenu() {
    const NotifyLevel level = model->notifyLevel();
    const UINT checked = level == NotifyLevel::All    ? kCmdNotifyAll
                         : level == NotifyLevel::None ? kCmdNotifyNone
                                                      : kCmdNotifyProblems;
    CheckMenuRadioItem(notifyMenu, kCmdNotifyAll, kCmdNotifyNone, checked, MF_BYCOMMAND);
    CheckMenuItem(menu, kCmdStartAtSignIn,
                  MF_BYCOMMAND | (startsAtSignIn() ? MF_CHECKED : MF_UNCHECKED));
  }

  void showBalloon(const Balloon& b) {
    // At sign-in the task bar may not be there yet: the last balloon waits
    // for the icon.
    if (!added) {
      waiting = b;
      return;
    }
    NOTIFYICONDATAW nid;
    fill(nid, NIF_INFO);
    copyText(nid.szInfoTitle, widen(b.title));
    copyText(nid.szInfo, widen(b.text.empty() ? b.title : b.text));
    nid.dwInfoFlags = NIIF_INFO;
    Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void apply(const TrayStatus& s) {
    const bool iconChanged = s.icon != shown.icon;
    shown = s;
    ModifyMenuW(menu, 1, MF_BYCOMMAND | MF_STRING | MF_GRAYED, 1, widen(s.text).c_str());
    if (iconChanged) setIcon(s.icon);
    // An icon the shell refused at start (no task bar yet) is tried again.
    if (!added) {
      add();
      return;
    }
    NOTIFYICONDATAW nid;
    fill(nid, NIF_ICON | NIF_TIP);
    Shell_NotifyIconW(NIM_MODIFY, &nid);
  }

  void showMenu() {
    markMenu();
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
    switch (cmd) {
      case kCmdOpen:
        model->openPanel();
        break;
      case kCmdQuit:
        model->quit();
        break;
      case kCmdNotifyAll:
        model->setNotifyLevel(NotifyLevel::All);
        break;
      case kCmdNotifyProblems:
        model->setNotifyLevel(NotifyLevel::Problems);
        break;
      case kCmdNotifyNone:
        model->setNotifyLevel(NotifyLevel::None);
        break;
      case kCmdStartAtSignIn: {
        const bool on = !startsAtSignIn();
        if (setStartAtSignIn(on)) {
          logf("Oturum açılınca başlatma {}", on ? "açıldı" : "kapatıldı");
        } else {
          logf("Oturum açılınca başlatma ayarı değiştirilemedi");
        }
        break;
      }
      case kCmdLogFolder:
        model->openLogFolder();
        break;
      default:
        break;
    }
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
        case kBalloonClick:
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
    if (msg == kBalloon) {
      std::unique_ptr<Balloon> b(reinterpret_cast<Balloon*>(lp));
      if (b) t->showBalloon(*b);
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
  // Balloons reach the icon's thread as messages; one posted after the
  // window went away is freed with the process.
  model.onBalloon([hwnd](const Balloon& b) {
    auto copy = std::make_unique<Balloon>(b);
    if (PostMessageW(hwnd, kBalloon, 0, reinterpret_cast<LPARAM>(copy.get()))) copy.release();
  });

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
