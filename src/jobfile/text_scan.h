// The job-file readers' text helpers: the shared ones of core/text.h, with
// inline fast paths in front of them. The G-code reader calls these for every
// value of multi-megabyte files (bench/gcode), so the common cases (a short
// ASCII decimal, a field without surrounding white space) are decided here
// without a call; everything else goes to the shared code and means the same.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "core/text.h"

namespace pelvu::textscan {

using pelvu::isAsciiSpace;
using pelvu::parseInteger;
using pelvu::spaceAt;
using pelvu::spaceBefore;

inline std::string_view trimSpace(std::string_view s) {
  if (!s.empty()) {
    const auto first = static_cast<unsigned char>(s.front());
    const auto last = static_cast<unsigned char>(s.back());
    if (first < 0x80 && last < 0x80 && !isAsciiSpace(first) && !isAsciiSpace(last)) return s;
  }
  return trimSpaceView(s);
}

// Exact powers of ten that a double holds.
inline constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                    1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                    1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

inline bool parseNumberTo(std::string_view s, double& out) {
  // Fast path for the short decimals G-code is made of ("12.345", "-.8"): with
  // at most 15 digits the digits form an exact integer and one division by an
  // exact power of ten rounds correctly. Everything else goes the long way.
  const char* p = s.data();
  const char* const end = p + s.size();
  bool neg = false;
  if (p != end && (*p == '-' || *p == '+')) neg = *p++ == '-';
  std::uint64_t m = 0;
  int digits = 0;
  int frac = 0;
  bool point = false;
  for (; p != end; ++p) {
    const unsigned d = static_cast<unsigned char>(*p) - '0';
    if (d < 10) {
      m = m * 10 + d;
      ++digits;
      frac += point ? 1 : 0;
    } else if (*p == '.' && !point) {
      point = true;
    } else {
      return parseDecimal(s, out);
    }
  }
  if (digits == 0 || digits > 15) return parseDecimal(s, out);
  const double v = static_cast<double>(m) / kPow10[frac];
  out = neg ? -v : v;
  return true;
}

inline std::optional<double> parseNumber(std::string_view s) {
  double v = 0;
  if (!parseNumberTo(s, v)) return std::nullopt;
  return v;
}

}  // namespace pelvu::textscan
