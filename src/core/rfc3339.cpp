/*
 * Turns time points into RFC 3339 text and back, with its own calendar arithmetic on days counted
 * from 1970-01-01. Formatting adds the zone offset first and then splits the sum into days,
 * seconds of the day and a fraction. Parsing goes the other way: it checks the text at fixed
 * positions, rebuilds the day count and takes the offset off again. Only the local form asks the
 * platform for anything, namely the offset at that instant.
 */
#include "core/rfc3339.h"

#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "core/platform.h"

namespace pelvu {

namespace {

// Rounds down where C++ division rounds toward zero, so that times before 1970 land on the right
// day: second -1 gives day -1 and leaves second 86399, not day 0 with a negative rest.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 to a civil date and back (proleptic Gregorian).
void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  // Moves the start to 0000-03-01, which makes a leap day the last day of its year. The calendar
  // repeats every 400 years, or 146097 days.
  z += 719468;
  const std::int64_t era = floorDiv(z, 146097);
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and each five from there take 153 days. For 1970-01-01 doy is
  // 306 and mp 10, which gives day 1 and month 1, and the year then goes up by one.
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  if (m <= 2) ++y;
}

std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // January and February belong to the year before in this count: 2000-02-29 is day 365, the last,
  // of the year begun in March 1999.
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::int64_t nanosOf(SysTime t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::string formatWithOffset(SysTime t, long offsetSeconds) {
  const std::int64_t ns = nanosOf(t) + static_cast<std::int64_t>(offsetSeconds) * 1'000'000'000;
  const std::int64_t secs = floorDiv(ns, 1'000'000'000);
  std::int64_t frac = ns - secs * 1'000'000'000;
  const std::int64_t days = floorDiv(secs, 86400);
  const std::int64_t sod = secs - days * 86400;
  std::int64_t y;
  unsigned mo, d;
  civilFromDays(days, y, mo, d);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y, mo, d, sod / 3600,
                                (sod / 60) % 60, sod % 60);
  if (frac != 0) {
    // Nine digits with leading zeros keep the place value: 50 ms is 050000000 and ends as ".05".
    std::string digits = fmt::format("{:09}", frac);
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += '.';
    out += digits;
  }
  if (offsetSeconds == 0) {
    out += 'Z';
  } else {
    // The sign is written once, apart from the parts: -5400 gives "-01:30".
    const long a = offsetSeconds < 0 ? -offsetSeconds : offsetSeconds;
    out += fmt::format("{}{:02}:{:02}", offsetSeconds < 0 ? '-' : '+', a / 3600, (a / 60) % 60);
  }
  return out;
}

}  // namespace

std::string formatRFC3339UTC(SysTime t) { return formatWithOffset(t, 0); }

std::string formatRFC3339Local(SysTime t) {
  std::time_t secs = static_cast<std::time_t>(floorDiv(nanosOf(t), 1'000'000'000));
  return formatWithOffset(t, platform::localOffsetSeconds(secs));
}

bool parseRFC3339(std::string_view s, SysTime& out) {
  auto digits = [&](std::size_t pos, std::size_t n, int& v) {
    if (pos + n > s.size()) return false;
    v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, se;
  // The length is tested before any separator is indexed; 20 is the shortest form, a whole second
  // with "Z".
  if (!digits(0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' ||
      !digits(8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(11, 2, h) || s[13] != ':' ||
      !digits(14, 2, mi) || s[16] != ':' || !digits(17, 2, se)) {
    return false;
  }
  // Second 60 is let in for leap seconds and counts as the first second of the next minute.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return false;
  std::size_t pos = 19;
  std::int64_t frac = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    int n = 0;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      // Digits after the ninth are read but dropped, without rounding.
      if (n < 9) {
        frac = frac * 10 + (s[pos] - '0');
        ++n;
      }
      ++pos;
    }
    if (n == 0) return false;
    // Scales a short fraction to nanoseconds: ".5" becomes 500000000.
    for (; n < 9; ++n) frac *= 10;
  }
  long off = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, om)) {
      return false;
    }
    off = (oh * 3600L + om * 60L) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return false;
  }
  if (pos != s.size()) return false;
  const std::int64_t days = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d));
  // The offset is subtracted to reach UTC: 12:00 at +03:00 is 09:00Z.
  const std::int64_t secs = days * 86400 + h * 3600 + mi * 60 + se - off;
  out = SysTime(std::chrono::duration_cast<SysTime::duration>(
      std::chrono::nanoseconds(secs * 1'000'000'000 + frac)));
  return true;
}

}  // namespace pelvu
