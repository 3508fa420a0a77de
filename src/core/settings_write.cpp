#include "core/settings_format.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string_view>

#include "core/text.h"

namespace pelvu {

namespace {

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
      // Each bad byte becomes its own escape, so such a text reads back with U+FFFD in place of
      // the original bytes.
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
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(x)) return false;
  double a = std::fabs(x);
  bool expForm = a != 0 && (a < 1e-6 || a >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x,
                           expForm ? std::chars_format::scientific : std::chars_format::fixed);
  std::string t(buf, res.ptr);
  if (expForm) {
    std::size_t n = t.size();
    // to_chars writes at least two exponent digits, so "1e-07" loses its zero here and "1e-10"
    // stays. Positive exponents start at 21 and have none to lose.
    if (n >= 4 && t[n - 4] == 'e' && t[n - 3] == '-' && t[n - 2] == '0') {
      t.erase(n - 2, 1);
    }
  }
  out += t;
  return true;
}

Error notFinite(std::string_view key) {
  return Error{ErrorCode::InvalidInput, std::string(key) + ": sonlu olmayan sayı"};
}

}  // namespace

Result<std::string> encodeSettings(const SettingsValues& v) {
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
  text("email", v.email);
  text("uid", v.uid);
  text("deviceId", v.deviceId);
  text("language", v.language);
  text("panelHost", v.panelHost);
  member("panelPort");
  out += std::to_string(v.panelPort);
  text("panelPasswordHash", v.panelPasswordHash);
  if (!v.setupCode.empty()) text("setupCode", v.setupCode);
  member("pollActiveSeconds");
  if (!appendFloat(out, v.pollActiveSeconds)) return notFinite("pollActiveSeconds");
  member("pollIdleSeconds");
  if (!appendFloat(out, v.pollIdleSeconds)) return notFinite("pollIdleSeconds");
  if (!v.notify.empty() && v.notify != kNotifyDefault) text("notify", v.notify);
  out += "\n}";
  return out;
}

}  // namespace pelvu
