// Secrets in the Windows Credential Manager: one generic credential per name,
// target "TallymerePelvu/<name>", user name "Tallymere", the value's UTF-8
// bytes as the blob. advapi32.dll is loaded from the system folder only.
#include <windows.h>
// after windows.h, which defines the types it uses
#include <wincred.h>

#include <mutex>
#include <string>

#include "core/secrets.h"

namespace pelvu {

namespace fs = std::filesystem;

namespace {

using CredWriteFn = BOOL(WINAPI*)(PCREDENTIALW, DWORD);
using CredReadFn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, PCREDENTIALW*);
using CredDeleteFn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD);
using CredFreeFn = VOID(WINAPI*)(PVOID);

constexpr DWORD kCredTypeGeneric = 1;          // CRED_TYPE_GENERIC
constexpr DWORD kCredPersistLocalMachine = 2;  // CRED_PERSIST_LOCAL_MACHINE

// Entry points resolved at run time. Each may be null, so callers test the ones they need before
// use.
struct Advapi32 {
  CredWriteFn credWrite = nullptr;
  CredReadFn credRead = nullptr;
  CredDeleteFn credDelete = nullptr;
  CredFreeFn credFree = nullptr;
};

template <typename Fn>
Fn procAddress(HMODULE dll, const char* name) {
  // The step through void* avoids compiler warnings about casting between unrelated function
  // pointer types. A missing export stays null.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(dll, name)));
}

// Loaded once, on first use; entry points that are missing stay null.
const Advapi32& advapi32() {
  static Advapi32 api;
  static std::once_flag once;
  std::call_once(once, [] {
    HMODULE dll = ::LoadLibraryExW(L"advapi32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Returning normally completes the once_flag, so a failed load is not tried again in this
    // process. A loaded DLL is never freed, which keeps the pointers valid.
    if (!dll) return;
    api.credWrite = procAddress<CredWriteFn>(dll, "CredWriteW");
    api.credRead = procAddress<CredReadFn>(dll, "CredReadW");
    api.credDelete = procAddress<CredDeleteFn>(dll, "CredDeleteW");
    api.credFree = procAddress<CredFreeFn>(dll, "CredFree");
  });
  return api;
}

// Converts UTF-8 to UTF-16 in two calls: the first measures, the second fills. The length is
// passed, so no terminator is counted: "ş" is two bytes in and one unit out. Empty input returns
// early because the API treats a length of 0 as an error.
std::wstring widen(const std::string& s) {
  if (s.empty()) return {};
  int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  if (n <= 0) return {};
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// The reverse of widen(), with the same measure-then-fill steps; len counts UTF-16 units, not
// characters.
std::string narrow(const wchar_t* w, int len) {
  if (len <= 0) return {};
  int n = ::WideCharToMultiByte(CP_UTF8, 0, w, len, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return {};
  std::string s(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, w, len, s.data(), n, nullptr, nullptr);
  return s;
}

// The system's text for an error code, in English when available, without
// the trailing line break.
std::string systemErrorText(DWORD code) {
  // Inserts must be ignored because no arguments are passed for placeholders such as %1 in a
  // system message.
  constexpr DWORD flags =
      FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_IGNORE_INSERTS;
  wchar_t buf[300];
  DWORD n = ::FormatMessageW(flags, nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US),
                             buf, 300, nullptr);
  // Language 0 lets the system pick a language when the English text is not installed.
  if (n == 0) n = ::FormatMessageW(flags, nullptr, code, 0, buf, 300, nullptr);
  // Reached when neither call gave a text; code 5 would read "winapi error #5".
  if (n == 0) return "winapi error #" + std::to_string(code);
  while (n > 0 && (buf[n - 1] == L'\n' || buf[n - 1] == L'\r')) --n;
  return narrow(buf, static_cast<int>(n));
}

// "TallymerePelvu/" and the name, as UTF-16.
std::wstring credTarget(const std::string& name) { return L"TallymerePelvu/" + widen(name); }

class CredentialStore : public SecretStore {
 public:
  Result<void> SetSecret(const std::string& name, const std::string& value) override {
    if (value.empty()) return Error{ErrorCode::InvalidInput, "boş"};
    if (!isValidSecretName(name)) return Error{ErrorCode::InvalidInput, "geçersiz gizli bilgi adı"};
    const Advapi32& api = advapi32();
    if (!api.credWrite) return Error{ErrorCode::Failed, "advapi32.dll: CredWriteW bulunamadı"};
    std::wstring target = credTarget(name);
    std::wstring user = L"Tallymere";
    CREDENTIALW cred{};
    cred.Flags = 0;
    cred.Type = kCredTypeGeneric;
    cred.TargetName = target.data();
    cred.CredentialBlobSize = static_cast<DWORD>(value.size());
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(value.data()));
    cred.Persist = kCredPersistLocalMachine;
    cred.UserName = user.data();
    if (api.credWrite(&cred, 0)) return {};
    return Error{ErrorCode::Failed, systemErrorText(::GetLastError())};
  }

  std::string GetSecret(const std::string& name) override {
    if (!isValidSecretName(name)) return {};
    const Advapi32& api = advapi32();
    // credFree is required up front, since a credential read without it could not be released.
    if (!api.credRead || !api.credFree) return {};
    std::wstring target = credTarget(name);
    PCREDENTIALW cred = nullptr;
    if (!api.credRead(target.c_str(), kCredTypeGeneric, 0, &cred) || cred == nullptr) return {};
    std::string out;
    if (cred->CredentialBlobSize > 0 && cred->CredentialBlob != nullptr) {
      // Copied by length, as the blob carries no terminator, and before credFree releases the
      // memory.
      out.assign(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize);
    }
    api.credFree(cred);
    return out;
  }

  void DeleteSecret(const std::string& name) override {
    if (!isValidSecretName(name)) return;
    const Advapi32& api = advapi32();
    if (!api.credDelete) return;
    std::wstring target = credTarget(name);
    // The result is dropped: deleting a credential that does not exist is no different to the
    // caller.
    api.credDelete(target.c_str(), kCredTypeGeneric, 0);
  }
};

}  // namespace

// The data folder is not used, because the credentials are kept with the Windows user's profile.
std::unique_ptr<SecretStore> NewSecretStore(const fs::path&) {
  return std::make_unique<CredentialStore>();
}

}  // namespace pelvu
