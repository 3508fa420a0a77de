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

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "core/atomic_file.h"
#include "core/docvalue.h"
#include "core/files.h"
#include "core/text.h"

namespace pelvu {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderName = "TallymerePelvu";

std::string envOrEmpty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Creates dir and every missing parent with mode 0700. Existing folders keep
// their mode. Errors are ignored: later file operations report them.
void makeDirs(const fs::path& dir) {
  if (dir.empty()) return;
#ifdef _WIN32
  std::error_code ec;
  fs::create_directories(dir, ec);
#else
  std::string p = dir.string();
  for (std::size_t i = 1; i <= p.size(); ++i) {
    if (i == p.size() || p[i] == '/') {
      if (p[i - 1] == '/') continue;
      std::string part = p.substr(0, i);
      if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
        // A missing parent we cannot create: the rest will fail as well.
        struct stat st {};
        if (::stat(part.c_str(), &st) != 0) return;
      }
    }
  }
#endif
}

// ---- Decoding: the rules of Go's encoding/json for a flat record ----------

enum class Field {
  None,
  Email,
  UID,
  DeviceID,
  Language,
  PanelHost,
  PanelPort,
  PanelPasswordHash,
  SetupCode,
  PollActiveSeconds,
  PollIdleSeconds
};

struct FieldName {
  std::string_view key;
  Field field;
};

constexpr FieldName kFields[] = {
    {"email", Field::Email},
    {"uid", Field::UID},
    {"deviceId", Field::DeviceID},
    {"language", Field::Language},
    {"panelHost", Field::PanelHost},
    {"panelPort", Field::PanelPort},
    {"panelPasswordHash", Field::PanelPasswordHash},
    {"setupCode", Field::SetupCode},
    {"pollActiveSeconds", Field::PollActiveSeconds},
    {"pollIdleSeconds", Field::PollIdleSeconds},
};

// ASCII letters compare without case; the Kelvin sign (U+212A) and the long s
// (U+017F) fold to k and s, as in Go's field matching.
bool equalFoldKey(std::string_view key, std::string_view name) {
  std::size_t i = 0, j = 0;
  auto lower = [](char32_t c) -> char32_t { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
  while (i < key.size() && j < name.size()) {
    char32_t r = 0;
    std::size_t n = utf8SeqLen(key, i, &r);
    if (n == 0) return false;
    if (r == 0x212A) r = 'k';
    if (r == 0x017F) r = 's';
    if (lower(r) != lower(static_cast<unsigned char>(name[j]))) return false;
    i += n;
    ++j;
  }
  return i == key.size() && j == name.size();
}

Field fieldFor(std::string_view key) {
  for (const auto& f : kFields) {
    if (f.key == key) return f.field;
  }
  for (const auto& f : kFields) {
    if (equalFoldKey(key, f.key)) return f.field;
  }
  return Field::None;
}

using Decoded = std::variant<std::string, long long, double>;

// Collects the assignments of the top-level object's members; they are
// applied only when the whole document is valid.
class SettingsSax : public nlohmann::json::json_sax_t {
 public:
  std::vector<std::pair<Field, Decoded>> assigned;

  bool null() override { return scalar(std::nullopt); }
  bool boolean(bool) override { return scalar(std::nullopt); }
  bool number_integer(number_integer_t v) override {
    return scalar(Decoded(static_cast<long long>(v)));
  }
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= static_cast<number_unsigned_t>(INT64_MAX)) {
      return scalar(Decoded(static_cast<long long>(v)));
    }
    // Too large for an integer field; still a number for a float field.
    return scalar(Decoded(static_cast<double>(v)), /*floatOnly=*/true);
  }
  bool number_float(number_float_t v, const string_t&) override {
    return scalar(Decoded(static_cast<double>(v)), /*floatOnly=*/true);
  }
  bool string(string_t& v) override { return scalar(Decoded(v)); }
  bool binary(binary_t&) override { return scalar(std::nullopt); }
  bool start_object(std::size_t) override {
    ++depth_;
    current_ = Field::None;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1) current_ = fieldFor(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    current_ = Field::None;
    return true;
  }
  bool start_array(std::size_t) override {
    ++depth_;
    current_ = Field::None;
    return true;
  }
  bool end_array() override {
    --depth_;
    current_ = Field::None;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  // Stores v into the current field when its type fits. A null leaves the
  // field as it is; a value of another type is a type error for that field
  // alone (it keeps what it had).
  bool scalar(std::optional<Decoded> v, bool floatOnly = false) {
    if (depth_ != 1 || current_ == Field::None || !v) return true;
    bool isText = std::holds_alternative<std::string>(*v);
    switch (current_) {
      case Field::PanelPort:
        if (!isText && !floatOnly) assigned.emplace_back(current_, *v);
        break;
      case Field::PollActiveSeconds:
      case Field::PollIdleSeconds:
        if (auto* i = std::get_if<long long>(&*v)) {
          assigned.emplace_back(current_, Decoded(static_cast<double>(*i)));
        } else if (!isText) {
          assigned.emplace_back(current_, *v);
        }
        break;
      default:
        if (isText) assigned.emplace_back(current_, *v);
        break;
    }
    current_ = Field::None;
    return true;
  }

  int depth_ = 0;
  Field current_ = Field::None;
};

void assign(SettingsValues& s, Field f, const Decoded& v) {
  auto text = [&]() -> const std::string& { return std::get<std::string>(v); };
  switch (f) {
    case Field::Email:
      s.Email = text();
      break;
    case Field::UID:
      s.UID = text();
      break;
    case Field::DeviceID:
      s.DeviceID = text();
      break;
    case Field::Language:
      s.Language = text();
      break;
    case Field::PanelHost:
      s.PanelHost = text();
      break;
    case Field::PanelPort:
      s.PanelPort = std::get<long long>(v);
      break;
    case Field::PanelPasswordHash:
      s.PanelPasswordHash = text();
      break;
    case Field::SetupCode:
      s.SetupCode = text();
      break;
    case Field::PollActiveSeconds:
      s.PollActiveSeconds = std::get<double>(v);
      break;
    case Field::PollIdleSeconds:
      s.PollIdleSeconds = std::get<double>(v);
      break;
    case Field::None:
      break;
  }
}

// Decodes the file's content into s. Invalid JSON leaves s untouched; a
// member of the wrong type leaves only its own field untouched.
void decodeSettings(std::string_view text, SettingsValues& s) {
  if (text.substr(0, 3) == "\xEF\xBB\xBF") return;
  std::string input = repairJsonText(text);
  SettingsSax sax;
  bool ok = false;
  try {
    ok = nlohmann::json::sax_parse(input, &sax, nlohmann::json::input_format_t::json, true);
  } catch (...) {
    ok = false;
  }
  if (!ok) return;
  for (const auto& [f, v] : sax.assigned) assign(s, f, v);
}

// ---- Encoding: Go's json.MarshalIndent(v, "", "  ") ------------------------

void appendString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
        out += static_cast<char>(c);
      } else if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else {
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
      ++i;
      continue;
    }
    char32_t r = 0;
    std::size_t n = utf8SeqLen(s, i, &r);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (r == 0x2028 || r == 0x2029) {
      out += r == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// A float64 the way Go's encoder writes it: shortest digits that read back
// the same, plain notation for 1e-6 <= |x| < 1e21, otherwise exponent form
// with at least one exponent digit ("1e-7", "1e+21").
bool appendFloat(std::string& out, double x) {
  if (!std::isfinite(x)) return false;
  double a = std::fabs(x);
  bool expForm = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x,
                           expForm ? std::chars_format::scientific : std::chars_format::fixed);
  std::string t(buf, res.ptr);
  if (expForm) {
    std::size_t n = t.size();
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
      t.erase(n - 2, 1);
    }
  }
  out += t;
  return true;
}

// The serialised record, or nothing when a number cannot be written in JSON.
std::optional<std::string> encodeSettings(const SettingsValues& v) {
  std::string out = "{";
  bool first = true;
  auto member = [&](std::string_view key) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    appendString(out, key);
    out += ": ";
  };
  auto text = [&](std::string_view key, const std::string& val) {
    member(key);
    appendString(out, val);
  };
  text("email", v.Email);
  text("uid", v.UID);
  text("deviceId", v.DeviceID);
  text("language", v.Language);
  text("panelHost", v.PanelHost);
  member("panelPort");
  out += std::to_string(v.PanelPort);
  text("panelPasswordHash", v.PanelPasswordHash);
  if (!v.SetupCode.empty()) text("setupCode", v.SetupCode);
  member("pollActiveSeconds");
  if (!appendFloat(out, v.PollActiveSeconds)) return std::nullopt;
  member("pollIdleSeconds");
  if (!appendFloat(out, v.PollIdleSeconds)) return std::nullopt;
  out += "\n}";
  return out;
}

}  // namespace

// ---- Data folder -----------------------------------------------------------

fs::path DataDir() {
  fs::path dir = dataDirPath();
  makeDirs(dir);
  return dir;
}

fs::path dataDirPath() {
  fs::path dir;
  std::string env = envOrEmpty("PELVU_DATA_DIR");
  if (!env.empty()) {
    dir = fs::path(env);
  } else {
#ifdef _WIN32
    const wchar_t* local = ::_wgetenv(L"LOCALAPPDATA");
    dir = fs::path(local ? local : L"") / kFolderName;
#else
    std::string xdg = envOrEmpty("XDG_DATA_HOME");
    std::string home = envOrEmpty("HOME");
    if (!xdg.empty()) {
      dir = fs::path(xdg) / kFolderName;
    } else if (!home.empty()) {
      dir = fs::path(home) / ".local" / "share" / kFolderName;
    } else {
      dir = fs::path(kFolderName);
    }
#endif
  }
  return dir;
}

fs::path settingsPath() { return DataDir() / "settings.json"; }

// ---- Record ----------------------------------------------------------------

bool SettingsValues::PanelRequiresPassword() const {
  return PanelHost != "127.0.0.1" && PanelHost != "localhost" && PanelHost != "::1";
}

Settings::Settings(fs::path file, SettingsValues v) : v_(std::move(v)), file_(std::move(file)) {}

SettingsValues Settings::get() const {
  std::lock_guard<std::mutex> lock(fieldsMu_);
  return v_;
}

void Settings::change(const std::function<void(SettingsValues&)>& fn) {
  std::lock_guard<std::mutex> lock(fieldsMu_);
  fn(v_);
}

void Settings::update(const std::function<void(SettingsValues&)>& fn) {
  change(fn);
  Save();
}

void Settings::Save() { (void)trySave(); }

bool Settings::trySave() {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<std::string> data = encodeSettings(get());
  if (!data) return false;
  return replaceFileAtomically(file_, *data);
}

void Settings::Flush() { std::lock_guard<std::mutex> lock(mu_); }

bool Settings::PanelRequiresPassword() const { return get().PanelRequiresPassword(); }

std::string serializeSettings(const SettingsValues& v) {
  return encodeSettings(v).value_or(std::string());
}

std::unique_ptr<Settings> LoadSettings() { return LoadSettingsFrom(DataDir()); }

std::optional<SettingsValues> peekSettings(const fs::path& dir) {
  SettingsValues v;
  std::optional<std::string> text = readWholeFile(dir / "settings.json");
  if (!text) return std::nullopt;
  decodeSettings(*text, v);
  if (v.PanelHost.empty()) v.PanelHost = "127.0.0.1";
  if (v.PanelPort == 0) v.PanelPort = 8765;
  return v;
}

std::unique_ptr<Settings> LoadSettingsFrom(const fs::path& dir) {
  fs::path file = dir / "settings.json";
  SettingsValues v;
  if (std::optional<std::string> text = readWholeFile(file)) decodeSettings(*text, v);
  if (v.DeviceID.empty()) v.DeviceID = newDeviceID();
  if (v.Language.empty()) v.Language = "tr";
  if (v.PanelHost.empty()) v.PanelHost = "127.0.0.1";
  if (v.PanelPort == 0) v.PanelPort = 8765;
  if (v.PollActiveSeconds == 0) v.PollActiveSeconds = 2;
  if (v.PollIdleSeconds == 0) v.PollIdleSeconds = 15;
  // A code of an older, guessable form is replaced as well.
  if (v.PanelRequiresPassword() && v.PanelPasswordHash.empty() &&
      !wellFormedSetupCode(v.SetupCode)) {
    v.SetupCode = newSetupCode();
  }
  auto s = std::make_unique<Settings>(file, std::move(v));
  s->Save();
  return s;
}

// ---- Random identifiers ----------------------------------------------------

bool secureRandom(unsigned char* out, std::size_t n) {
  while (n > 0) {
    int chunk = static_cast<int>(std::min<std::size_t>(n, 1 << 20));
    if (RAND_bytes(out, chunk) != 1) return false;
    out += chunk;
    n -= static_cast<std::size_t>(chunk);
  }
  return true;
}

namespace {
// Secure bytes; should the library's generator fail, the platform's own
// random device (the kernel's source on the supported systems) fills in.
void randomBytes(unsigned char* out, std::size_t n) {
  if (secureRandom(out, n)) return;
  std::random_device rd;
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
    if (b >= kLimit) continue;
    code += kSetupCodeAlphabet[b % kSetupCodeAlphabet.size()];
  }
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

bool wellFormedSetupCode(std::string_view code) {
  if (code.size() != kSetupCodeLength) return false;
  for (char c : code) {
    if (kSetupCodeAlphabet.find(c) == std::string_view::npos) return false;
  }
  return true;
}

std::string newDeviceID() {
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
