/*
 * Passes a web address or an absolute folder path to the shell's "open" verb, silently dropping
 * other input and ignoring the shell's result.
 */
#include <windows.h>
// shellapi.h needs the definitions of windows.h first.
#include <shellapi.h>

#include <string>

#include "desktop/browser.h"

namespace pelvu {

namespace {

std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  // This first call only measures. With an explicit length no terminator is counted, and the
  // wstring supplies its own for c_str().
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

}  // namespace

void openBrowser(const std::string& url) {
  if (url.rfind("http://", 0) != 0 && url.rfind("https://", 0) != 0) return;
  const std::wstring w = widen(url);
  ShellExecuteW(nullptr, L"open", w.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

void openFolder(const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return;
  ShellExecuteW(nullptr, L"open", folder.wstring().c_str(), nullptr, nullptr, SW_SHOWNORMAL);
}

}  // namespace pelvu
