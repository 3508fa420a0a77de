#include "core/settings.h"
#include "core/setup_code.h"

#include <fmt/format.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "core/atomic_file.h"
#include "core/docvalue.h"
#include "core/files.h"
#include "core/log.h"
#include "core/platform.h"
#include "core/settings_format.h"
#include "core/text.h"

namespace pelvu {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderName = "TallymerePelvu";

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

// ---- Data folder -----------------------------------------------------------

fs::path DataDir() {
  fs::path dir = dataDirPath();
  platform::makePrivateFolders(dir);
  return dir;
}

fs::path dataDirPath() {
  fs::path dir;
  std::string env = envOrEmpty("PELVU_DATA_DIR");
  if (!env.empty()) {
    dir = fs::path(env);
  } else {
    dir = platform::userDataBase() / kFolderName;
  }
  return dir;
}

fs::path settingsPath() { return DataDir() / "settings.json"; }

// ---- Record ----------------------------------------------------------------

bool SettingsValues::PanelRequiresPassword() const {
  return panelHost != "127.0.0.1" && panelHost != "localhost" && panelHost != "::1";
}

Settings::Settings(fs::path file, SettingsValues v) : v_(std::move(v)), file_(std::move(file)) {}

SettingsValues Settings::get() const {
  std::lock_guard<std::mutex> lock(fieldsMu_);
  return v_;
}

void Settings::change(const std::function<void(SettingsValues&)>& fn) {
  std::lock_guard<std::mutex> lock(fieldsMu_);
  // fn runs with fieldsMu_ held, so it must not call get(), change() or update() on the same
  // object, which would deadlock.
  fn(v_);
}

void Settings::update(const std::function<void(SettingsValues&)>& fn) {
  change(fn);
  // change() has released fieldsMu_ by now, as saving needs it again.
  Save();
}

void Settings::Save() { (void)trySave(); }

void Settings::keepFile() {
  std::lock_guard<std::mutex> lock(mu_);
  keepFile_ = true;
}

Result<void> Settings::trySave() {
  std::lock_guard<std::mutex> lock(mu_);
  if (keepFile_) return Error{ErrorCode::Refused, file_.string() + " olduğu gibi korunuyor"};
  Result<std::string> data = encodeSettings(get());
  if (!data) return data.error();
  return replaceFileAtomically(file_, data.value());
}

// Taking the lock waits for a save in progress; there is nothing else to flush, because saves run
// on the caller's thread.
void Settings::Flush() { std::lock_guard<std::mutex> lock(mu_); }

bool Settings::PanelRequiresPassword() const { return get().PanelRequiresPassword(); }

std::string serializeSettings(const SettingsValues& v) {
  Result<std::string> text = encodeSettings(v);
  return text ? std::move(text).value() : std::string();
}

std::unique_ptr<Settings> LoadSettings() { return LoadSettingsFrom(DataDir()); }

Result<SettingsValues> peekSettings(const fs::path& dir) {
  Result<std::string> text = readWholeFile(dir / "settings.json");
  if (!text) return text.error();
  // A file that does not read as JSON gives the defaults, as at start-up.
  Result<SettingsValues> decoded = decodeSettings(text.value());
  SettingsValues v = decoded ? std::move(decoded).value() : SettingsValues{};
  if (v.panelHost.empty()) v.panelHost = "127.0.0.1";
  if (v.panelPort == 0) v.panelPort = 8765;
  return v;
}

std::unique_ptr<Settings> LoadSettingsFrom(const fs::path& dir) {
  fs::path file = dir / "settings.json";
  SettingsValues v;
  const FileRead stored = readFile(file);
  bool keep = false;
  if (stored.unreadable()) {
    // Written over, it would lose the panel password and the device id for
    // good: this run goes on with defaults and leaves the file as it is.
    logf("UYARI: {} okunamadı ({}); varsayılan ayarlarla devam ediliyor, dosyaya dokunulmayacak",
         file.string(), stored.error);
    keep = true;
  } else if (Result<SettingsValues> decoded =
                 stored.read() ? decodeSettings(stored.text) : Result<SettingsValues>(v);
             decoded) {
    v = std::move(decoded).value();
  } else if (!trimSpaceView(stored.text).empty()) {
    if (keepDamagedCopy(file, stored.text)) {
      logf("UYARI: {} okunamadı; eski hali {}.damaged dosyasında saklandı", file.string(),
           file.filename().string());
    } else {
      logf("UYARI: {} okunamadı ve saklanamadı; dosyaya dokunulmayacak", file.string());
      keep = true;
    }
  }
  // The service's environment may name the panel's address (a system
  // service has no one to edit its settings file). It is stored like any
  // change, so that "setup-code" and the next start read the same panel.
  if (std::string host = envOrEmpty("PELVU_PANEL_HOST"); !host.empty()) v.panelHost = host;
  if (v.deviceId.empty()) v.deviceId = newDeviceID();
  if (v.language.empty()) v.language = "tr";
  if (v.panelHost.empty()) v.panelHost = "127.0.0.1";
  if (v.panelPort == 0) v.panelPort = 8765;
  if (v.pollActiveSeconds == 0) v.pollActiveSeconds = 2;
  if (v.pollIdleSeconds == 0) v.pollIdleSeconds = 15;
  if (v.notify != "all" && v.notify != "none") v.notify = kNotifyDefault;
  // A code of an older, guessable form is replaced as well.
  if (v.PanelRequiresPassword() && v.panelPasswordHash.empty() &&
      !wellFormedSetupCode(v.setupCode)) {
    v.setupCode = newSetupCode();
  }
  auto s = std::make_unique<Settings>(file, std::move(v));
  if (keep) s->keepFile();
  s->Save();
  return s;
}

// ---- Random identifiers ----------------------------------------------------

Result<void> secureRandom(unsigned char* out, std::size_t n) {
  while (n > 0) {
    int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
    if (RAND_bytes(out, chunk) != 1) return Error{ErrorCode::Failed, "RAND_bytes başarısız"};
    out += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
  return {};
}

namespace {
// Secure bytes; should the library's generator fail, the platform's own
// random device (the kernel's source on the supported systems) fills in.
void randomBytes(unsigned char* out, std::size_t n) {
  if (secureRandom(out, n)) return;
  std::random_device rd;
  // Starts again from the first byte, so nothing from the failed attempt remains.
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(rd() & 0xFF);
}
}  // namespace

std::string setupCodeFromBytes(std::string_view bytes) {
  // The largest multiple of the alphabet's size that fits a byte: bytes at or
  // above it are skipped, so every character is equally likely.
  constexpr unsigned kLimit = 256 / kSetupCodeAlphabet.size() * kSetupCodeAlphabet.size();
  std::string code;
  for (unsigned char b : bytes) {
    if (code.size() == kSetupCodeLength) break;
    // With an alphabet of 30 characters, say, the limit would be 240; keeping 240 to 255 would
    // favour the first 16 characters.
    if (b >= kLimit) continue;
    code += kSetupCodeAlphabet[b % kSetupCodeAlphabet.size()];
  }
  // Too few usable bytes give "" rather than a short code, which is the sign for newSetupCode() to
  // draw again.
  return code.size() == kSetupCodeLength ? code : std::string();
}

std::string newSetupCode() {
  // 32 bytes give 10 usable ones all but always; draw again otherwise.
  for (;;) {
    unsigned char b[32];
    randomBytes(b, sizeof b);
    std::string code = setupCodeFromBytes(std::string_view(reinterpret_cast<char*>(b), sizeof b));
    if (!code.empty()) return code;
  }
}

// Checks length and alphabet only; it cannot tell whether a code was really issued.
bool wellFormedSetupCode(std::string_view code) {
  if (code.size() != kSetupCodeLength) return false;
  for (char c : code) {
    if (kSetupCodeAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string newDeviceID() {
  // Six bytes become twelve hex digits after the prefix, 20 characters in all; byte 0x0f is
  // written "0f", so the length never varies.
  unsigned char b[6];
  randomBytes(b, sizeof b);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "watcher-";
  for (unsigned char c : b) {
    id += kHex[c >> 4];
    id += kHex[c & 0xF];
  }
  return id;
}

}  // namespace pelvu
