/*
 * Decodes, checks, trims, lower-cases and cuts UTF-8 text, and reads numbers from it. The UTF-8
 * work rests on utf8SeqLen: the loops that walk a text step by its result and treat a 0 as one bad
 * byte, so they always move forward. White space is matched on raw bytes, from the front by
 * spaceAt and from the back by spaceBefore, which reuses it. The number readers wrap
 * std::from_chars and add the sign and range rules it lacks. Nothing here keeps state between
 * calls.
 */
#include "core/text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <system_error>

namespace pelvu {

// The caller must ensure i < s.size(), as the lead byte is read unchecked. On a 0 result *cp is
// left untouched. Example: E2 82 AC starts with r = 2, then 2 * 64 + 2 = 130, then 130 * 64 + 44 =
// 8364, which is U+20AC.
std::size_t utf8SeqLen(std::string_view s, std::size_t i, char32_t* cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  }
  std::size_t n;
  char32_t r;
  // Range allowed for the second byte only. Four lead bytes narrow it, which rejects overlong
  // forms, surrogates and too large values before the code point is complete; later bytes take the
  // full 80 to BF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    r = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    r = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    r = c & 0x07;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    // Stray continuation bytes, C0 and C1 (which could only start overlong forms) and F5 upwards.
    return 0;
  }
  // Must come before the loop, which reads up to s[i + n - 1].
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const unsigned char cc = b(i + k);
    if (k == 1 ? (cc < lo || cc > hi) : (cc < 0x80 || cc > 0xBF)) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  if (cp) *cp = r;
  return n;
}

void appendUtf8(std::string& out, char32_t cp) {
  if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // U+20AC as an example: the top four bits give E2, the middle six 82 and the last six AC.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool isValidUtf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    // Runs of ASCII, which is nearly all a printer sends, eight bytes at a time.
    std::uint64_t word;
    if (i + sizeof word <= s.size()) {
      // memcpy because s.data() + i may not be aligned for a 64-bit read. The mask tests the top
      // bit of each byte, so byte order does not matter. A block with a non-ASCII byte falls
      // through and advances by one character before the next try.
      std::memcpy(&word, s.data() + i, sizeof word);
      if ((word & 0x8080808080808080ull) == 0) {
        i += sizeof word;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    const std::size_t n = utf8SeqLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string toValidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = utf8SeqLen(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Only one byte is skipped, so a good character right after a broken sequence survives: E2
      // 82 41 gives two U+FFFD and then "A".
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool isSpace(char32_t cp) {
  return cp == ' ' || (cp >= 0x09 && cp <= 0x0D) || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// The same set as isSpace, matched on the UTF-8 bytes directly: the job-file
// readers call this for every separator, so it decodes nothing.
std::size_t spaceAt(const char* p, std::size_t n) {
  if (n == 0) return 0;
  const auto c = static_cast<unsigned char>(p[0]);
  if (c < 0x80) return isAsciiSpace(c) ? 1 : 0;
  // Reads past the n bytes give 0, which matches no continuation byte, so a space cut short counts
  // as no space.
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
  // Looking back two or three bytes cannot split a valid character: the bytes spaceAt accepts
  // first here are lead bytes, which never occur inside a sequence.
  if (n >= 2 && spaceAt(s.data() + n - 2, 2) == 2) return 2;
  if (n >= 3 && spaceAt(s.data() + n - 3, 3) == 3) return 3;
  return 0;
}

std::string_view trimSpaceView(std::string_view s) {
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

namespace {

struct LowerPair {
  char32_t from;
  char32_t to;
};
// Unicode's simple lower-case mapping, generated at build time from
// UnicodeData.txt, in code point order.
constexpr LowerPair kLower[] = {
#include "core/lower_table.inc"
};

char32_t lowerCodePoint(char32_t cp) {
  const auto* end = std::end(kLower);
  // The binary search depends on the table being sorted by from. A code point without an entry is
  // returned unchanged.
  const auto* it = std::lower_bound(std::begin(kLower), end, cp,
                                    [](const LowerPair& p, char32_t c) { return p.from < c; });
  return it != end && it->from == cp ? it->to : cp;
}

}  // namespace

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t n = utf8SeqLen(s, i, &cp);
    if (n == 0) {
      out += s[i];
      ++i;
      continue;
    }
    // Encoded anew because the lower-case form may differ in length: "İ" takes two bytes and "i"
    // one. Byte offsets into s therefore do not hold for the result.
    appendUtf8(out, lowerCodePoint(cp));
    i += n;
  }
  return out;
}

namespace {

// Rough decimal magnitude of a mantissa/exponent text, used only to tell an
// underflow from an overflow when the conversion reports the value out of range.
bool looksTiny(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  while (i < s.size() && s[i] == '0') ++i;
  // Digits before the point, or minus the zeros right after it when there are none. The value is
  // below 10^(mag + exp): "0.001e-400" gives -2 - 400 = -402, an underflow, and "123e400" gives 3
  // + 400 = 403, an overflow.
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
      // Stops growing at ten digits, so a very long exponent cannot overflow the integer and flip
      // the answer.
      if (exp < 1'000'000'000) exp = exp * 10 + (s[i] - '0');
      ++i;
    }
    if (neg) exp = -exp;
  }
  return mag + exp <= 0;
}

// Only a is folded, and only its ASCII letters; lowerWord must already be lower-case.
bool equalsNoCase(std::string_view a, std::string_view lowerWord) {
  if (a.size() != lowerWord.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    if (c != lowerWord[i]) return false;
  }
  return true;
}

bool isDecimalChar(char c) {
  return (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-';
}

}  // namespace

bool parseDecimal(std::string_view s, double& out, bool* tooLarge) {
  if (tooLarge) *tooLarge = false;
  const char* first = s.data();
  const char* last = first + s.size();
  if (first != last && *first == '+') {
    ++first;
    // from_chars accepts a minus but no plus, so the plus is dropped by hand. Without this test
    // "+-5" would read as -5.
    if (first != last && (*first == '-' || *first == '+')) return false;
  }
  if (first == last) return false;
  // from_chars would also take "inf", "nan" and "nan(...)": only digits here.
  for (const char* p = first; p != last; ++p) {
    if (!isDecimalChar(*p)) return false;
  }
  double v = 0;
  const auto r = std::from_chars(first, last, v, std::chars_format::general);
  // Catches what the character filter lets through, such as "1.2.3" or "1e". It also holds for an
  // out-of-range value, where ptr still marks the end of the number.
  if (r.ptr != last) return false;
  if (r.ec == std::errc::result_out_of_range) {
    if (!looksTiny(std::string_view(first, static_cast<std::size_t>(last - first)))) {
      if (tooLarge) *tooLarge = true;
      return false;
    }
    out = 0;
    return true;
  }
  if (r.ec != std::errc() || !std::isfinite(v)) return false;
  out = v;
  return true;
}

bool parseFloatText(std::string_view s, double& out) {
  std::string_view body = s;
  bool neg = false;
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equalsNoCase(body, "nan")) {
    out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (equalsNoCase(body, "inf") || equalsNoCase(body, "infinity")) {
    out = neg ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    return true;
  }
  if (body.size() > 2 && body[0] == '0' && (body[1] == 'x' || body[1] == 'X')) {
    // A hexadecimal float needs its binary exponent ("0x1.8p1").
    const std::string_view h = body.substr(2);
    // from_chars takes neither the "0x" prefix nor a sign after it as part of this format, so the
    // prefix is cut off and a sign here is refused; the outer sign is applied below. "-0x1.8p1"
    // becomes 1.5 * 2 = 3, then -3.
    if (h.empty() || h.front() == '+' || h.front() == '-' ||
        h.find_first_of("pP") == std::string_view::npos) {
      return false;
    }
    double v = 0;
    const auto r = std::from_chars(h.data(), h.data() + h.size(), v, std::chars_format::hex);
    if (r.ec != std::errc() || r.ptr != h.data() + h.size()) return false;
    out = neg ? -v : v;
    return true;
  }
  // Passes s rather than body, so parseDecimal sees the sign.
  return parseDecimal(s, out);
}

std::optional<std::int64_t> parseInteger(std::string_view s) {
  const char* first = s.data();
  const char* last = first + s.size();
  if (first != last && *first == '+') {
    ++first;
    // Only the minus needs a test: from_chars itself refuses a second plus.
    if (first != last && *first == '-') return std::nullopt;
  }
  if (first == last) return std::nullopt;
  std::int64_t v = 0;
  const auto r = std::from_chars(first, last, v, 10);
  if (r.ec != std::errc() || r.ptr != last) return std::nullopt;
  return v;
}

std::string_view baseName(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

bool hasLineBreak(std::string_view s) {
  // The length is given because the literal holds a NUL, where a plain C string would end.
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

std::string capText(std::string_view s, std::size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  std::size_t end = 0;
  while (end < maxBytes) {
    // A bad byte counts as one; a step of 0 would loop forever. As s is longer than maxBytes here,
    // end stays inside it.
    const std::size_t n = std::max<std::size_t>(utf8SeqLen(s, end), 1);
    // "aé" capped at 2 bytes gives "a", since 1 + 2 is over the cap.
    if (end + n > maxBytes) break;
    end += n;
  }
  return std::string(s.substr(0, end));
}

}  // namespace pelvu
