/*
 * Converts the UTF-8 text to UTF-16 and shows it in an error box with no owner window.
 */
#include <windows.h>

#include <string>

#include "desktop/user_notice.h"

namespace pelvu {

namespace {

std::wstring wideText(const std::string& s) {
  if (s.empty()) return {};
  // This call only measures. Because the byte length is passed explicitly, n counts no terminator
  // and is exactly the size w needs.
  const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

}  // namespace

void tellUser(const std::string& text) {
  ::MessageBoxW(nullptr, wideText(text).c_str(), L"Tallymere Pelvü",
                MB_OK | MB_ICONERROR | MB_SETFOREGROUND);
}

}  // namespace pelvu
