/*
 * Keeps the start at sign-in as a value under the current user's Run key, with the registry as the
 * only state: nothing is cached, so changes made elsewhere show at the next query. Switching on
 * writes this executable's own path with the sign-in option, switching off deletes the value. The
 * first-start mark is a separate value, consumed by the call that finds it.
 */
#include <windows.h>

#include <string>

#include "desktop/start_at_sign_in.h"

namespace pelvu {

namespace {

// The same names the installer writes.
constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const wchar_t* kRunValue = L"TallymerePelvu";
constexpr const wchar_t* kOwnKey = L"Software\\TallymerePelvu";
constexpr const wchar_t* kFirstStartValue = L"FirstStart";

std::wstring ownPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    // A result equal to the buffer size means the path was cut, so the buffer doubles: 260, 520
    // and so on up to 33280, after which it gives up.
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    if (path.size() >= 32768) return {};
    path.resize(path.size() * 2);
  }
}

}  // namespace

bool hasDesktop() { return true; }

bool startsAtSignIn() {
  return RegGetValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, RRF_RT_REG_SZ, nullptr, nullptr,
                      nullptr) == ERROR_SUCCESS;
}

Result<void> setStartAtSignIn(bool on) {
  if (!on) {
    const LSTATUS st = RegDeleteKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue);
    // An entry that is already missing counts as switched off.
    if (st == ERROR_SUCCESS || st == ERROR_FILE_NOT_FOUND) return {};
    return Error{ErrorCode::Failed, "RegDeleteKeyValueW " + std::to_string(st)};
  }
  const std::wstring exe = ownPath();
  if (exe.empty()) return Error{ErrorCode::Failed, "GetModuleFileNameW başarısız"};
  // Quoted because the path may contain spaces, as in "C:\My Apps\p.exe" -autostart.
  std::wstring command = L"\"" + exe + L"\" -";
  for (const char* c = kSignInStartOption; *c; ++c) command += static_cast<wchar_t>(*c);
  // The size is in bytes and includes the final zero: 40 characters take 82 bytes.
  const LSTATUS st = RegSetKeyValueW(HKEY_CURRENT_USER, kRunKey, kRunValue, REG_SZ, command.c_str(),
                                     static_cast<DWORD>((command.size() + 1) * sizeof(wchar_t)));
  if (st != ERROR_SUCCESS) return Error{ErrorCode::Failed, "RegSetKeyValueW " + std::to_string(st)};
  return {};
}

bool takeFirstStartMark() {
  if (RegGetValueW(HKEY_CURRENT_USER, kOwnKey, kFirstStartValue, RRF_RT_ANY, nullptr, nullptr,
                   nullptr) != ERROR_SUCCESS) {
    return false;
  }
  RegDeleteKeyValueW(HKEY_CURRENT_USER, kOwnKey, kFirstStartValue);
  return true;
}

}  // namespace pelvu
