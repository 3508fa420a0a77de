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

TEST(DocValue, EncodesEachKind) {
  Value m = Value::object();
  m["n"] = 42;
  m["f"] = 42.0;
  m["neg"] = -7;
  m["s"] = "x";
  m["b"] = true;
  m["null"] = nullptr;
  m["t"] = makeTime(at(1740821400, 500'000'000));  // 2025-03-01T09:30:00.5Z
  m["list"] = json::array({json{{"colorHex", "#FFF"}}, 1});
  m["empty"] = json::array();
  m["nested"] = json{{"k", json::object()}};
  json enc = encodeFields(m);
  EXPECT_EQ(enc["n"], json({{"integerValue", "42"}}));
  EXPECT_EQ(enc["neg"], json({{"integerValue", "-7"}}));
  EXPECT_EQ(enc["f"], json({{"doubleValue", 42.0}}));
  EXPECT_EQ(dumpJson(enc["f"]), R"({"doubleValue":42.0})");
  EXPECT_EQ(enc["s"], json({{"stringValue", "x"}}));
  EXPECT_EQ(enc["b"], json({{"booleanValue", true}}));
  EXPECT_EQ(enc["null"], json({{"nullValue", nullptr}}));
  EXPECT_EQ(enc["t"], json({{"timestampValue", "2025-03-01T09:30:00.5Z"}}));
  EXPECT_EQ(enc["list"]["arrayValue"]["values"][0]["mapValue"]["fields"]["colorHex"],
            json({{"stringValue", "#FFF"}}));
  EXPECT_EQ(enc["empty"], json::parse(R"({"arrayValue":{"values":[]}})"));
  EXPECT_EQ(enc["nested"],
            json::parse(R"({"mapValue":{"fields":{"k":{"mapValue":{"fields":{}}}}}})"));
}

TEST(DocValue, DecodesTypedValues) {
  struct Case {
    const char* raw;
    json want;
  } cases[] = {
      {R"({"integerValue":"7"})", 7.0},
      {R"({"integerValue":"x"})", 0.0},
      {R"({"doubleValue":1.5})", 1.5},
      {R"({"doubleValue":"NaN"})", 0.0},
      {R"({"stringValue":"a"})", "a"},
      {R"({"timestampValue":"2025-03-01T09:30:00Z"})", "2025-03-01T09:30:00Z"},
      {R"({"referenceValue":"projects/p/x"})", "projects/p/x"},
      {R"({"booleanValue":true})", true},
      {R"({"booleanValue":"true"})", false},
      {R"({"nullValue":null})", nullptr},
      {R"({"geoPointValue":{}})", nullptr},
      {R"({"mapValue":{}})", json::object()},
      {R"({"arrayValue":{}})", json::array()},
      {R"({"arrayValue":{"values":[{"integerValue":"1"},{"stringValue":"b"}]}})", json({1.0, "b"})},
      {R"({"mapValue":{"fields":{"a":{"mapValue":{"fields":{"b":{"booleanValue":false}}}}}}})",
       json({{"a", {{"b", false}}}})},
      {"[1]", nullptr},
      {"not json", nullptr},
  };
  for (const auto& c : cases) {
    Value got = decodeValue(std::string_view(c.raw));
    EXPECT_EQ(got, c.want) << c.raw;
    if (c.want.is_number()) {
      EXPECT_TRUE(got.is_number_float()) << c.raw;
    }
  }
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

TEST(DocValue, NumberTypesInDocuments) {
  // Values of a printer's message are read as floats: one type per field,
  // whatever this message carried.
  for (const char* msg : {R"({"p":50})", R"({"p":50.5})", R"({"p":-1})", R"({"p":[7]})"}) {
    Value m = parseJson(msg, JsonNumbers::Floats);
    ASSERT_TRUE(m.is_object()) << msg;
    const Value& p = m["p"].is_array() ? m["p"][0] : m["p"];
    EXPECT_TRUE(encodeValue(p).contains("doubleValue")) << msg;
  }
  // As written, a whole number stays an integer.
  EXPECT_TRUE(parseJson(R"({"p":50})")["p"].is_number_integer());
  // Counts the program makes itself, signed or unsigned, are integers.
  Value m = Value::object();
  m["minutes"] = 42;
  m["count"] = std::size_t{3};
  m["huge"] = std::numeric_limits<std::uint64_t>::max();
  m["grams"] = 12.0;
  const json enc = encodeFields(m);
  EXPECT_EQ(enc["minutes"], json({{"integerValue", "42"}}));
  EXPECT_EQ(enc["count"], json({{"integerValue", "3"}}));
  EXPECT_EQ(enc["huge"], json({{"stringValue", "18446744073709551615"}}));
  EXPECT_EQ(enc["grams"], json({{"doubleValue", 12.0}}));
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

}  // namespace
}  // namespace pelvu
