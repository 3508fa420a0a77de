/*
 * Recognises white space in UTF-8 text and converts whole strings to numbers. spaceAt defines what
 * counts as a blank and spaceBefore reuses it to look backwards, so trimSpaceSlow strips the same
 * characters from both ends. The number functions skip no blanks and must consume the entire text,
 * so callers trim first.
 */
#include "jobfile/text_scan.h"

#include <charconv>
#include <cmath>
#include <system_error>

namespace pelvu::textscan {

std::size_t spaceAt(const char* p, std::size_t n) {
  if (n == 0) return 0;
  const auto c = static_cast<unsigned char>(p[0]);
  if (c < 0x80) return isAsciiSpace(c) ? 1 : 0;
  // Positions past the end read as 0, which matches no continuation byte, so a cut-off sequence is
  // not a blank.
  const auto at = [&](std::size_t i) { return i < n ? static_cast<unsigned char>(p[i]) : 0u; };
  switch (c) {
    case 0xC2:  // U+0085, U+00A0
      return (at(1) == 0x85 || at(1) == 0xA0) ? 2 : 0;
    case 0xE1:  // U+1680
      return (at(1) == 0x9A && at(2) == 0x80) ? 3 : 0;
    case 0xE2: {
      const unsigned b1 = at(1), b2 = at(2);
      if (b1 == 0x80) {  // U+2000..U+200A, U+2028, U+2029, U+202F
        if ((b2 >= 0x80 && b2 <= 0x8A) || b2 == 0xA8 || b2 == 0xA9 || b2 == 0xAF) return 3;
        return 0;
      }
      return (b1 == 0x81 && b2 == 0x9F) ? 3 : 0;  // U+205F
    }
    case 0xE3:  // U+3000
      return (at(1) == 0x80 && at(2) == 0x80) ? 3 : 0;
    default:
      return 0;
  }
}

std::size_t spaceBefore(std::string_view s) {
  const std::size_t n = s.size();
  if (n == 0) return 0;
  if (static_cast<unsigned char>(s[n - 1]) < 0x80) {
    return isAsciiSpace(static_cast<unsigned char>(s[n - 1])) ? 1 : 0;
  }
  if (n >= 2 && spaceAt(s.data() + n - 2, 2) == 2) return 2;
  if (n >= 3 && spaceAt(s.data() + n - 3, 3) == 3) return 3;
  return 0;
}

namespace {

// Rough decimal magnitude of a mantissa/exponent text, used only to tell an
// underflow from an overflow when the conversion reports the value out of range.
bool looksTiny(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  while (i < s.size() && s[i] == '0') ++i;
  // Decimal position of the first significant digit: 3 for "123", 0 for "0.5", -2 for "0.001".
  std::int64_t mag = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
    ++mag;
    ++i;
  }
  if (i < s.size() && s[i] == '.') {
    ++i;
    if (mag == 0) {
      while (i < s.size() && s[i] == '0') {
        --mag;
        ++i;
      }
    }
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  std::int64_t exp = 0;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    bool neg = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) neg = s[i++] == '-';
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // The limit keeps long exponents from overflowing, while the remaining digits are still
      // consumed.
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  // "1e-400" gives 1 - 400 = -399, an underflow; "1e400" gives 401, an overflow.
  return mag + exp <= 0;
}

}  // namespace

std::string_view trimSpaceSlow(std::string_view s) {
  while (!s.empty()) {
    const std::size_t k = spaceAt(s.data(), s.size());
    if (k == 0) break;
    s.remove_prefix(k);
  }
  while (!s.empty()) {
    const std::size_t k = spaceBefore(s);
    if (k == 0) break;
    s.remove_suffix(k);
  }
  return s;
}

bool parseNumberSlow(std::string_view s, double& out) {
  const char* first = s.data();
  const char* last = first + s.size();
  // from_chars rejects a leading '+', so it is skipped here; a second sign must then be refused,
  // or "+-5" would pass as -5.
  if (first != last && *first == '+') {
    ++first;
    if (first != last && (*first == '-' || *first == '+')) return false;
  }
  if (first == last) return false;
  double v = 0;
  const auto r = std::from_chars(first, last, v, std::chars_format::general);
  if (r.ptr != last) return false;
  if (r.ec == std::errc::result_out_of_range) {
    // Too small a number counts as 0, also when negative; too large a one fails and leaves out
    // untouched.
    if (!looksTiny(std::string_view(first, static_cast<std::size_t>(last - first)))) return false;
    out = 0;
    return true;
  }
  // from_chars also accepts "inf" and "nan", which the finite test turns away.
  if (r.ec != std::errc() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

std::optional<std::int64_t> parseInteger(std::string_view s) {
  const char* first = s.data();
  const char* last = first + s.size();
  if (first != last && *first == '+') {
    ++first;
    if (first != last && *first == '-') return std::nullopt;
  }
  if (first == last) return std::nullopt;
  std::int64_t v = 0;
  const auto r = std::from_chars(first, last, v, 10);
  // Overflow, trailing characters and text without digits all end here with no value.
  if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
  return v;
}

}  // namespace pelvu::textscan
