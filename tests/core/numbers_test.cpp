// Half-up rounding of the reported figures, and what it makes of values that
// do not fit.
#include "core/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace pelvu {
namespace {

TEST(Numbers, RoundsHalfUpAndNeverGivesInfinityOrNaN) {
  constexpr double inf = std::numeric_limits<double>::infinity();
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  constexpr double max = std::numeric_limits<double>::max();
  struct Case {
    double v;
    int n;
    double want;
  } cases[] = {
      {2.125, 2, 2.13},  // half up
      {2.95, 1, 3.0},   {29.704, 2, 29.70}, {1234.5, 0, 1235},
      {-1.25, 1, -1.2},  // half up is toward +infinity
      {0, 2, 0},        {inf, 2, 0},        {-inf, 1, 0},
      {nan, 2, 0},      {1e307, 2, 0},  // too large to scale
      {-1e307, 2, 0},   {max, 0, max},  // whole already: scaling by 1 fits
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.v << " to " << c.n);
    const double r = roundDecimals(c.v, c.n);
    EXPECT_TRUE(std::isfinite(r));
    EXPECT_EQ(r, c.want);
  }
}

}  // namespace
}  // namespace pelvu
