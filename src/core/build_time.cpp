#include <chrono>
#include <cstring>

#include "core/build_time.h"

namespace pelvu {

SysTime buildTime() {
  // __DATE__ is "Mmm dd yyyy".
  static constexpr const char* kMonths = "JanFebMarAprMayJunJulAugSepOctNovDec";
  const char* date = __DATE__;
  unsigned month = 1;
  for (unsigned m = 0; m < 12; ++m) {
    if (std::strncmp(kMonths + 3 * m, date, 3) == 0) month = m + 1;
  }
  // A day below 10 is padded with a space, so "Jan  5 2025" gives 0 * 10 + 5 = 5.
  const int day = (date[4] == ' ' ? 0 : date[4] - '0') * 10 + (date[5] - '0');
  const int year =
      (date[7] - '0') * 1000 + (date[8] - '0') * 100 + (date[9] - '0') * 10 + (date[10] - '0');
  const std::chrono::year_month_day ymd{std::chrono::year(year), std::chrono::month(month),
                                        std::chrono::day(static_cast<unsigned>(day))};
  return std::chrono::sys_days(ymd);
}

}  // namespace pelvu
