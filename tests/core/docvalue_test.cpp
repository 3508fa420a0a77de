#include "core/docvalue.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

#include "support/test_support.h"

namespace pelvu {
namespace {

using nlohmann::json;

SysTime at(std::int64_t secs, std::int64_t nanos = 0) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) +
                                                               std::chrono::nanoseconds(nanos)));
}

TEST(DocValue, NumReadsNumbersAndNumericText) {
  struct Case {
    json v;
    double want;
    bool ok;
  } cases[] = {
      {3, 3, true},
      {2.5, 2.5, true},
      {" 12.5 ", 12.5, true},
      {"\u00a01.31", 1.31, true},        // NBSP before, as some apps pad
      {"\u30001.31\u2003", 1.31, true},  // ideographic and em space
      {"\u200b1.31", 0, false},          // zero width is no white space
      {"1.31", 1.31, true},
      {"+4", 4, true},
      {"1e3", 1000, true},
      {"0x1p-2", 0.25, true},
      {"abc", 0, false},
      {"", 0, false},
      {"1.2.3", 0, false},
      {true, 0, false},
      {nullptr, 0, false},
      {json::object(), 0, false},
      {json::array({1}), 0, false},
  };
  for (const auto& c : cases) {
    auto [d, ok] = num(c.v);
    EXPECT_EQ(ok, c.ok) << c.v.dump();
    EXPECT_DOUBLE_EQ(d, c.want) << c.v.dump();
  }
  auto [inf, ok] = num(json("Infinity"));
  EXPECT_TRUE(ok);
  EXPECT_TRUE(std::isinf(inf));
  EXPECT_TRUE(std::isnan(num(json(" nan ")).first));
}

TEST(DocValue, RepairedJsonSpoilsOnlyTheBadValue) {
  struct {
    std::string in;
    json want;  // null: a syntax error
  } cases[] = {
      {"[\"a\xFF\"]", json({"a\xEF\xBF\xBD"})},
      {R"(["\ud800x", "\ud83d\ude00"])", json({"\xEF\xBF\xBDx", "\xF0\x9F\x98\x80"})},
      {R"({"a":1e400,"b":2})", json({{"a", nullptr}, {"b", 2}})},
      {R"({"a":1e-400})", json({{"a", 0.0}})},
      {"[1,", nullptr},
      {"\xFF", nullptr},
  };
  for (const auto& c : cases) {
    Value got = parseJson(c.in);
    if (c.want.is_null()) {
      EXPECT_TRUE(got.is_discarded()) << c.in;
    } else {
      EXPECT_EQ(got, c.want) << c.in;
    }
  }
}

// A printer's message: too deep is refused before the reader recurses, a
// bad byte costs only itself, anything else that is not JSON is discarded.
TEST(DocValue, PrinterJsonIsParsedSafely) {
  EXPECT_EQ(parsePrinterJson(R"({"a":[1,{"b":2}]})", 3), json::parse(R"({"a":[1,{"b":2}]})"));
  EXPECT_TRUE(parsePrinterJson(R"({"a":[1,{"b":2}]})", 2).is_discarded());
  EXPECT_TRUE(
      parsePrinterJson(std::string(100000, '[') + std::string(100000, ']'), 64).is_discarded());
  EXPECT_EQ(parsePrinterJson("{\"n\":\"ka\xfe\"}", 64)["n"], "ka\xEF\xBF\xBD");
  for (const char* bad : {"", "{", "{\"a\":}", "nope", "{} {}"}) {
    EXPECT_TRUE(parsePrinterJson(bad, 64).is_discarded()) << bad;
  }
}

TEST(DocValue, TimesFormatAndParse) {
  EXPECT_EQ(formatRFC3339UTC(at(0)), "1970-01-01T00:00:00Z");
  EXPECT_EQ(formatRFC3339UTC(at(1740821400, 123'000'000)), "2025-03-01T09:30:00.123Z");
  EXPECT_EQ(formatRFC3339UTC(at(1740821400, 1)), "2025-03-01T09:30:00.000000001Z");
  {
    // A zone three hours east of UTC: 12:00 local is 09:00Z.
    test::ScopedEnv tz("TZ", test::kTzPlus3);
    EXPECT_EQ(formatRFC3339Local(at(1740819600)), "2025-03-01T12:00:00+03:00");
    EXPECT_EQ(formatRFC3339UTC(at(1740819600)), "2025-03-01T09:00:00Z");
  }
  SysTime t;
  ASSERT_TRUE(parseRFC3339("2025-03-01T12:00:00.5+03:00", t));
  EXPECT_EQ(t, at(1740819600, 500'000'000));
  ASSERT_TRUE(parseRFC3339("1969-12-31T23:59:59Z", t));
  EXPECT_EQ(t, at(-1));
  for (const char* bad : {"", "2025-03-01", "2025-03-01T12:00:00", "2025-13-01T00:00:00Z",
                          "2025-03-01T12:00:00.Z", "2025-03-01T12:00:00Zjunk"}) {
    EXPECT_FALSE(parseRFC3339(bad, t)) << bad;
  }
  Value v = makeTime(at(5, 7));
  EXPECT_TRUE(isTime(v));
  EXPECT_EQ(timeOf(v), at(5, 7));
  EXPECT_FALSE(isTime(json("2025-03-01T09:30:00Z")));
}

TEST(DocValue, ReadersTolerateWrongTypes) {
  json doc = {{"s", "x"}, {"n", 1}, {"b", true}, {"bs", "true"}};
  EXPECT_EQ(str(doc, "s"), "x");
  EXPECT_EQ(str(doc, "n"), "");
  EXPECT_EQ(str(doc, "missing"), "");
  EXPECT_EQ(str(json::array(), "s"), "");
  EXPECT_TRUE(boolv(doc, "b"));
  EXPECT_FALSE(boolv(doc, "bs"));
  EXPECT_EQ(dumpJson(json("a\xff")), "\"a\xEF\xBF\xBD\"");
}

// The printers' numbers: a value that is no number reads 0 everywhere; beyond
// the 64-bit range intOr0 gives 0 and clampedInt the end of the range.
TEST(DocValue, NumberReadersOfPrinterFields) {
  constexpr std::int64_t kEnd = 9'200'000'000'000'000'000;
  const struct {
    json v;
    double num;
    std::int64_t zeroed, clamped;
  } cases[] = {
      {5.9, 5.9, 5, 5},
      {-2.7, -2.7, -2, -2},
      {" 12 ", 12, 12, 12},
      {"1e300", 1e300, 0, kEnd},
      {-1e300, -1e300, 0, -kEnd},
      {std::numeric_limits<double>::quiet_NaN(), 0, 0, 0},
      {std::numeric_limits<double>::infinity(), 0, 0, 0},
      {"x", 0, 0, 0},
      {true, 0, 0, 0},
      {nullptr, 0, 0, 0},
      {json::array({1}), 0, 0, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(numOr0(c.v), c.num) << c.v.dump();
    EXPECT_EQ(intOr0(c.v), c.zeroed) << c.v.dump();
    EXPECT_EQ(clampedInt(c.v), c.clamped) << c.v.dump();
  }
  const json obj = {{"a", 3}};
  EXPECT_EQ(member(obj, "a"), 3);
  EXPECT_TRUE(member(obj, "b").is_null());
  EXPECT_TRUE(member(json::array({obj}), "a").is_null());
}

}  // namespace
}  // namespace pelvu
