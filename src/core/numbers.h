// Rounding of the figures the program reports (grams, metres).
#pragma once

#include <cmath>

namespace pelvu {

// Half-up rounding to n decimals (0 to 15): × 10ⁿ, + 0.5, truncate, ÷ 10ⁿ.
// A value that is not finite, or one too large to scale, gives 0: never an
// infinity or NaN in a document.
inline double roundDecimals(double v, int n) {
  if (!std::isfinite(v)) return 0;
  const double scale = std::pow(10.0, n);
  const double r = std::trunc(v * scale + 0.5) / scale;
  return std::isfinite(r) ? r : 0.0;
}

}  // namespace pelvu
