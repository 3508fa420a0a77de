// A small Windows program of the desktop layer, cross-compiled with MinGW and
// run under Wine by scripts/check-windows: the application icon embedded as
// resource 1 and the drawn ICO accepted by the system, the Credential Manager
// store round trip and the panel's fallback to the browser when the browser
// control's loader library is missing. Log, data folder and browser are stand-ins here,
// so nothing outside the program is opened.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/secrets.h"
#include "core/settings.h"
#include "desktop/browser.h"
#include "desktop/desktop.h"
#include "desktop/ico_file.h"
#include "desktop/icon.h"

namespace pelvu {

namespace {
std::mutex mu;
std::string logged;
std::string opened;
}  // namespace

void logLine(std::string_view message) {
  std::lock_guard lock(mu);
  logged.append(message);
  logged += '\n';
}

std::filesystem::path DataDir() {
  wchar_t tmp[MAX_PATH];
  const DWORD n = GetTempPathW(MAX_PATH, tmp);
  std::filesystem::path dir = std::filesystem::path(std::wstring(tmp, n)) / L"pelvu-windows-check";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  return dir;
}

void openBrowser(const std::string& url) {
  std::lock_guard lock(mu);
  opened += url + "\n";
}

}  // namespace pelvu

namespace {

int failures = 0;

void check(bool ok, const char* what) {
  std::printf("%s: %s\n", ok ? "ok" : "FAILED", what);
  if (!ok) ++failures;
}

// The square side of an icon handle; 0 when there is none.
int iconSide(HICON icon) {
  if (icon == nullptr) return 0;
  ICONINFO info{};
  if (!GetIconInfo(icon, &info)) return 0;
  BITMAP bm{};
  GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
  if (info.hbmColor) DeleteObject(info.hbmColor);
  if (info.hbmMask) DeleteObject(info.hbmMask);
  return bm.bmWidth;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace pelvu;

  // The application icon: resource 1 of the program, and the ICO file the
  // build drew (argv[1]), whose PNG image the system must accept.
  HICON app = static_cast<HICON>(
      LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, 256, 256, 0));
  check(iconSide(app) == 256, "application icon resource 1 at 256 pixels");
  if (argc > 1) {
    std::string ico;
    if (std::FILE* f = std::fopen(argv[1], "rb")) {
      char buf[4096];
      for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) ico.append(buf, n);
      std::fclose(f);
    }
    // Every image of the drawn ICO is accepted by the system at its size.
    const std::vector<IcoImage> images = icoImages(Bytes(ico.begin(), ico.end()));
    check(images.size() == std::size(kApplicationIconSizes), "drawn ICO holds every size");
    for (const IcoImage& img : images) {
      HICON drawn = CreateIconFromResourceEx(const_cast<BYTE*>(img.data.data()),
                                             static_cast<DWORD>(img.data.size()), TRUE, 0x00030000,
                                             img.side, img.side, LR_DEFAULTCOLOR);
      const bool ok = iconSide(drawn) == img.side;
      std::printf("%s: drawn ICO image of %d pixels accepted by the system\n", ok ? "ok" : "FAILED",
                  img.side);
      if (!ok) ++failures;
      if (drawn) DestroyIcon(drawn);
    }
    // The resource holds the small sizes too: what the shell loads at 16.
    HICON small = static_cast<HICON>(
        LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, 16, 16, 0));
    check(iconSide(small) == 16, "application icon resource 1 at 16 pixels");
  }

  // Credential Manager: store, read back (UTF-8 intact), replace, delete.
  auto store = NewSecretStore(DataDir());
  const std::string name = "windows_check_token";
  const std::string value = "AMf-şifre-ğüİı-0123456789";
  check(store->SetSecret(name, value).ok(), "secret stored");
  check(store->GetSecret(name) == value, "secret read back");
  check(store->SetSecret(name, "AE-second").ok(), "secret replaced");
  check(store->GetSecret(name) == "AE-second", "replacement read back");
  check(!store->SetSecret(name, "").ok(), "empty secret refused");
  check(!store->SetSecret("a/b", "x").ok(), "bad name refused");
  store->DeleteSecret(name);
  check(store->GetSecret(name).empty(), "secret deleted");

  // No WebView2Loader.dll beside the program: the panel opens in the browser,
  // with the log line; a second request right after it writes the line again
  // but opens no second tab.
  const std::string url = "http://127.0.0.1:8765/";
  for (int round = 0; round < 2; ++round) {
    {
      std::lock_guard lock(mu);
      opened.clear();
      logged.clear();
    }
    showPanel(url);
    bool done = false;
    for (int i = 0; i < 500 && !done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      std::lock_guard lock(mu);
      done = round == 0 ? !opened.empty() : !logged.empty();
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::lock_guard lock(mu);
    if (round == 0) {
      check(opened == url + "\n", "browser fallback opened the panel URL");
    } else {
      check(opened.empty(), "a second request right after opened no second tab");
    }
    check(logged == "WebView2 açılamadı — panel tarayıcıda açılıyor\n", "fallback log line");
  }
  return failures == 0 ? 0 : 1;
}
