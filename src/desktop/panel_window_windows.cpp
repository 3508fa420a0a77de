// The panel window: a top-level window on a thread of its own that hosts the
// WebView2 browser control. The control's loader library is bound at run time;
// its few COM interfaces are declared here. When the control cannot be
// created, the panel opens in the default browser instead.
#include <windows.h>
// objbase.h after windows.h.
#include <objbase.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/settings.h"
#include "desktop/browser.h"
#include "desktop/desktop.h"
#include "desktop/repeat_gate.h"

namespace pelvu {

namespace wv2 {

// Methods are declared in table order up to the last one called.

struct ICoreWebView2Settings : IUnknown {
  // None of the getters is called; they hold their slots so that put_AreDevToolsEnabled, the one
  // setter used, lands at its right place in the table.
  virtual HRESULT STDMETHODCALLTYPE get_IsScriptEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsScriptEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsWebMessageEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsWebMessageEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDefaultScriptDialogsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDefaultScriptDialogsEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_IsStatusBarEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsStatusBarEnabled(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AreDevToolsEnabled(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AreDevToolsEnabled(BOOL) = 0;
};

struct ICoreWebView2 : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_Settings(ICoreWebView2Settings** settings) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* uri) = 0;
  virtual HRESULT STDMETHODCALLTYPE Navigate(LPCWSTR uri) = 0;
};

enum MoveFocusReason { kMoveFocusProgrammatic = 0 };

// Calls go by position in the table, so the methods nobody calls here must stay, in this order.
// Their event handler parameters are plain void* because only the slot counts.
struct ICoreWebView2Controller : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE get_IsVisible(BOOL*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_IsVisible(BOOL) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Bounds(RECT*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Bounds(RECT) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ZoomFactor(double*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ZoomFactor(double) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_ZoomFactorChanged(void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_ZoomFactorChanged(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE SetBoundsAndZoomFactor(RECT, double) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveFocus(MoveFocusReason) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_MoveFocusRequested(void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_MoveFocusRequested(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_GotFocus(void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_GotFocus(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_LostFocus(void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_LostFocus(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE add_AcceleratorKeyPressed(void*, void*) = 0;
  virtual HRESULT STDMETHODCALLTYPE remove_AcceleratorKeyPressed(INT64) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ParentWindow(HWND*) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_ParentWindow(HWND) = 0;
  virtual HRESULT STDMETHODCALLTYPE NotifyParentWindowPositionChanged() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CoreWebView2(ICoreWebView2** webview) = 0;
};

struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* created) = 0;
};

struct ICoreWebView2Environment : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE CreateCoreWebView2Controller(
      HWND parent, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler* handler) = 0;
};

struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* created) = 0;
};

// {4E8A3389-C9D8-4BD2-B6B5-124FEE6CC14D}
constexpr GUID kIidEnvironmentCompleted = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// {6C4819F3-C9B7-4260-8127-C9F5BDE7F68C}
constexpr GUID kIidControllerCompleted = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};

using CreateEnvironmentFn =
    HRESULT(STDAPICALLTYPE*)(PCWSTR browserFolder, PCWSTR userDataFolder, IUnknown* options,
                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* handler);

// A completion handler around a function; reference counted as COM asks.
template <typename Interface, typename Arg, const GUID& Iid>
class Handler : public Interface {
 public:
  using Fn = void (*)(void* ctx, HRESULT, Arg*);
  // The count starts at 1 for whoever made the handler with new; that owner must call Release once
  // it has passed the handler on.
  Handler(Fn fn, void* ctx) : fn_(fn), ctx_(ctx) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (out == nullptr) return E_POINTER;
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, Iid)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The new count is kept in a local because no member may be read after delete this.
    const ULONG n = --refs_;
    if (n == 0) delete this;
    return n;
  }
  // Answers S_OK even for a failed result: the failure travels to fn_ as an argument and is dealt
  // with there.
  HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, Arg* created) override {
    fn_(ctx_, result, created);
    return S_OK;
  }

 private:
  // Private, so that a handler can't live on the stack or be deleted directly; Release is the way
  // to end it.
  virtual ~Handler() = default;
  std::atomic<ULONG> refs_{1};
  Fn fn_;
  // Borrowed, not owned: the object behind it must live for as long as Invoke can still come.
  void* ctx_;
};

using EnvironmentHandler = Handler<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler,
                                   ICoreWebView2Environment, kIidEnvironmentCompleted>;
using ControllerHandler = Handler<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler,
                                  ICoreWebView2Controller, kIidControllerCompleted>;

}  // namespace wv2

namespace {

// Posted by showPanel from any thread and handled in windowProc on the window's own thread.
constexpr UINT kRaise = WM_APP + 1;
// Sizes at 96 dpi, passed through scaled before use: at 144 dpi the window opens at 1620 by 1140
// pixels.
constexpr int kWidth = 1080, kHeight = 760;
constexpr int kMinWidth = 760, kMinHeight = 540;
constexpr const wchar_t* kClass = L"TallymerePelvuPanel";

// Converts in two passes: the first call only counts the UTF-16 units, the second writes them. "ü"
// is two bytes going in and one unit coming out. An empty input returns early because the API
// refuses a length of zero; a failed count gives an empty string.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The one registered panel window. winMu is held only while these are read or
// written, never while a window is created, shown or raised.
std::mutex winMu;
// Set by onController once the control is ready, not when the window is created, and cleared by
// windowTask after the message loop.
HWND appWindow = nullptr;
// True from the moment showPanel decides to start a window until onController publishes it or the
// attempt ends.
bool creating = false;
// The browser fallback's repeats.
RepeatGate browserGate(kBrowserRepeatWindow);

// The state of one panel window, kept on windowTask's stack and used on that thread. Both the
// window's user data and the completion handlers point to it. controller and webview each hold one
// COM reference, given back in WM_DESTROY. failed separates a broken start, which leads to the
// browser, from a window the user closed.
struct PanelWindow {
  HWND hwnd = nullptr;
  std::wstring url;
  wv2::ICoreWebView2Controller* controller = nullptr;
  wv2::ICoreWebView2* webview = nullptr;
  bool failed = false;
};

// MulDiv multiplies in 64 bits and rounds to the nearest: 760 at 120 dpi gives 950.
int scaled(int v, UINT dpi) { return MulDiv(v, static_cast<int>(dpi), 96); }

UINT systemDpi() {
  HDC dc = GetDC(nullptr);
  const int dpi = dc ? GetDeviceCaps(dc, LOGPIXELSX) : 96;
  if (dc) ReleaseDC(nullptr, dc);
  return dpi > 0 ? static_cast<UINT>(dpi) : 96;
}

// Does nothing until onController has stored the controller, since the window can get WM_SIZE
// before that.
void fitControl(PanelWindow* w) {
  if (w->controller == nullptr) return;
  RECT r;
  GetClientRect(w->hwnd, &r);
  w->controller->put_Bounds(r);
}

// DestroyWindow runs WM_DESTROY before it returns, which releases whatever was already created and
// posts WM_QUIT. windowTask then leaves its loop, sees failed and turns to the browser.
void failWindow(PanelWindow* w) {
  w->failed = true;
  DestroyWindow(w->hwnd);
}

// The last step of the start, after createWindow and onEnvironment: takes over the control,
// prepares it and only then shows the window, so a failed start never flashes an empty frame.
void onController(void* ctx, HRESULT result, wv2::ICoreWebView2Controller* controller) {
  auto* w = static_cast<PanelWindow*>(ctx);
  if (FAILED(result) || controller == nullptr || !IsWindow(w->hwnd)) {
    failWindow(w);
    return;
  }
  // The argument is only lent for the length of this call; the stored pointer needs a reference of
  // its own. It is stored before the next check so that failWindow also closes the control.
  controller->AddRef();
  w->controller = controller;
  if (FAILED(controller->get_CoreWebView2(&w->webview)) || w->webview == nullptr) {
    failWindow(w);
    return;
  }
  // Not essential: when the settings can't be had, the panel opens all the same.
  wv2::ICoreWebView2Settings* settings = nullptr;
  if (SUCCEEDED(w->webview->get_Settings(&settings)) && settings != nullptr) {
    settings->put_AreDevToolsEnabled(FALSE);
    settings->Release();
  }
  fitControl(w);
  {
    // Both change under one lock. Were creating cleared first on its own, showPanel could find
    // neither a window nor a start under way and open a second one.
    std::lock_guard lock(winMu);
    appWindow = w->hwnd;
    creating = false;
  }
  w->webview->Navigate(w->url.c_str());
  ShowWindow(w->hwnd, SW_SHOWNORMAL);
  SetForegroundWindow(w->hwnd);
  controller->MoveFocus(wv2::kMoveFocusProgrammatic);
}

// Runs from the thread's message loop once the environment is ready or has failed, and asks for
// the control, whose outcome goes to onController.
void onEnvironment(void* ctx, HRESULT result, wv2::ICoreWebView2Environment* env) {
  auto* w = static_cast<PanelWindow*>(ctx);
  if (FAILED(result) || env == nullptr || !IsWindow(w->hwnd)) {
    failWindow(w);
    return;
  }
  auto* handler = new wv2::ControllerHandler(&onController, w);
  const HRESULT hr = env->CreateCoreWebView2Controller(w->hwnd, handler);
  // Gives up the reference from new; the control keeps its own while it still needs the handler,
  // and after a refusal this frees it.
  handler->Release();
  if (FAILED(hr)) failWindow(w);
}

// w is null until WM_NCCREATE has stored it, and some messages, such as WM_GETMINMAXINFO, arrive
// even earlier. A case that uses w must therefore check it.
LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  auto* w = reinterpret_cast<PanelWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  switch (msg) {
    case WM_NCCREATE: {
      auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
      SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
      // Goes on to DefWindowProcW, whose TRUE lets the creation continue; returning 0 here would
      // make CreateWindowExW fail.
      break;
    }
    case WM_SIZE:
      if (w) fitControl(w);
      return 0;
    case WM_SETFOCUS:
      // The keyboard belongs to the page.
      if (w && w->controller) w->controller->MoveFocus(wv2::kMoveFocusProgrammatic);
      return 0;
    case WM_GETMINMAXINFO: {
      auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
      const UINT dpi = systemDpi();
      mm->ptMinTrackSize.x = scaled(kMinWidth, dpi);
      mm->ptMinTrackSize.y = scaled(kMinHeight, dpi);
      return 0;
    }
    case kRaise:
      // SW_RESTORE brings back a minimized window, which SetForegroundWindow alone would leave
      // minimized.
      ShowWindow(hwnd, SW_RESTORE);
      SetForegroundWindow(hwnd);
      return 0;
    case WM_DESTROY:
      if (w) {
        // The page's reference goes first, then the control is closed while its parent window
        // still exists, then released. The pointers are nulled because further messages can follow
        // WM_DESTROY.
        if (w->webview) w->webview->Release();
        w->webview = nullptr;
        if (w->controller) {
          w->controller->Close();
          w->controller->Release();
        }
        w->controller = nullptr;
      }
      // Ends the loop of this thread only; the rest of the program runs on.
      PostQuitMessage(0);
      return 0;
    default:
      break;
  }
  return DefWindowProcW(hwnd, msg, wp, lp);
}

// Creates the window and starts the control; false when nothing could start.
bool createWindow(PanelWindow& w, const std::string& url) {
  HMODULE self = GetModuleHandleW(nullptr);
  // The loader is looked up beside the program and in the system folder
  // only, never in the working folder.
  HMODULE loader =
      LoadLibraryExW(L"WebView2Loader.dll", nullptr,
                     LOAD_LIBRARY_SEARCH_APPLICATION_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (loader == nullptr) return false;
  auto create = reinterpret_cast<wv2::CreateEnvironmentFn>(
      reinterpret_cast<void*>(GetProcAddress(loader, "CreateCoreWebView2EnvironmentWithOptions")));
  if (create == nullptr) return false;

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.lpfnWndProc = windowProc;
  wc.hInstance = self;
  wc.hIcon = LoadIconW(self, MAKEINTRESOURCEW(1));
  wc.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // the arrow
  // A system colour used as a class brush must be passed as its number plus one.
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kClass;
  RegisterClassExW(&wc);  // already registered by an earlier window: fine

  const UINT dpi = systemDpi();
  const int width = scaled(kWidth, dpi), height = scaled(kHeight, dpi);
  // Centred on the primary screen, but never left of or above it: on a 1366 pixel wide screen at
  // 144 dpi, x would be (1366 - 1620) / 2 = -127 and becomes 0, so the title bar stays reachable.
  const int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  const int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;
  w.url = widen(url);
  // Created without WS_VISIBLE, so it stays hidden until onController shows it. &w reaches
  // windowProc through WM_NCCREATE.
  w.hwnd = CreateWindowExW(0, kClass, L"Tallymere Pelvü", WS_OVERLAPPEDWINDOW, x > 0 ? x : 0,
                           y > 0 ? y : 0, width, height, nullptr, nullptr, self, &w);
  if (w.hwnd == nullptr) return false;

  const std::wstring dataFolder = (DataDir() / "webview").wstring();
  auto* handler = new wv2::EnvironmentHandler(&onEnvironment, &w);
  // Only starts the work: the outcome comes to onEnvironment through this thread's messages, so
  // the caller must run a message loop after true is returned.
  const HRESULT hr = create(nullptr, dataFolder.c_str(), nullptr, handler);
  handler->Release();
  if (FAILED(hr)) {
    DestroyWindow(w.hwnd);
    return false;
  }
  return true;
}

// Runs the whole life of one window on its own thread. url is a copy because showPanel returns
// long before this ends.
void windowTask(std::string url) {
  // The control needs a single-threaded apartment with a message loop.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  PanelWindow w;
  bool ok = createWindow(w, url);
  if (ok) {
    MSG msg;
    // Ends with WM_QUIT when the user closes the window (or it fails).
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    ok = !w.failed;
  } else {
    // Drain a WM_QUIT of a window destroyed during creation.
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    }
  }
  {
    // Done before the browser is tried, so that a later showPanel starts afresh. creating is still
    // true here when the start never got as far as onController.
    std::lock_guard lock(winMu);
    if (appWindow == w.hwnd) appWindow = nullptr;
    creating = false;
  }
  // Only a successful CoInitializeEx may be paired with CoUninitialize.
  if (SUCCEEDED(com)) CoUninitialize();
  if (!ok) {
    logf("WebView2 açılamadı — panel tarayıcıda açılıyor");
    // The tab opened a moment ago is the panel: another one would only pile up.
    if (browserGate.pass(RepeatGate::Clock::now())) openBrowser(url);
  }
}

}  // namespace

// Raises the window there is, leaves one under way alone, or starts a new one, and returns without
// waiting for it.
void showPanel(const std::string& url) {
  HWND existing = nullptr;
  {
    std::lock_guard lock(winMu);
    existing = appWindow;
    // A window still being created comes up by itself.
    if (existing == nullptr && creating) return;
    // Set under the same lock as the check, so two callers at once can't both start a window.
    if (existing == nullptr) creating = true;
  }
  if (existing != nullptr) {
    // Raised on the window's own thread; the page is not reloaded.
    PostMessageW(existing, kRaise, 0, 0);
    return;
  }
  try {
    std::thread(windowTask, url).detach();
  } catch (...) {
    {
      // No thread means no windowTask to reset this; left true, it would make each later call
      // return without doing anything.
      std::lock_guard lock(winMu);
      creating = false;
    }
    if (browserGate.pass(RepeatGate::Clock::now())) openBrowser(url);
  }
}

}  // namespace pelvu
