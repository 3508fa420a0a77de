/*
 * Checks both directions between the program's JSON values and Firestore's typed form, in which
 * every value is wrapped in an object naming its type. encodeFields turns a map into such
 * wrappers, and decodeValue reads one back, falling to a default where the content can't be used.
 * The trip is not symmetric: whole numbers go out as integerValue text but come back as floats.
 * The last test covers the step before encoding, where parseJson decides whether a number read
 * from a message counts as an integer or a float.
 */
#include "cloud/firestore_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace pelvu {
namespace {

using nlohmann::json;

// Builds a time from seconds and nanoseconds; the cast cuts off whatever is finer than the clock's
// own tick.
SysTime at(std::int64_t secs, std::int64_t nanos = 0) {
  return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::seconds(secs) +
                                                               std::chrono::nanoseconds(nanos)));
}

TEST(FirestoreValue, EncodesEachKind) {
  Value m = Value::object();
  m["n"] = 42;
  // The same number as "n" but held as a float: the C++ type picks the wrapper, not the value.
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
  // nlohmann treats 42 and 42.0 as equal, so only the written text shows that the fraction mark is
  // kept.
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

TEST(FirestoreValue, DecodesTypedValues) {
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
    // Equality would accept an integer 7 for 7.0, so the type is checked separately.
    if (c.want.is_number()) {
      EXPECT_TRUE(got.is_number_float()) << c.raw;
    }
  }
}

TEST(FirestoreValue, NumberTypesInDocuments) {
  // Values of a printer's message are read as floats: one type per field,
  // whatever this message carried.
  for (const char* msg : {R"({"p":50})", R"({"p":50.5})", R"({"p":-1})", R"({"p":[7]})"}) {
    Value m = parseJson(msg, JsonNumbers::Floats);
    ASSERT_TRUE(m.is_object()) << msg;
    // For a list the number inside is looked at, since Floats has to reach nested values too.
    const Value& p = m["p"].is_array() ? m["p"][0] : m["p"];
    EXPECT_TRUE(encodeValue(p).contains("doubleValue")) << msg;
  }
  // As written, a whole number stays an integer.
  EXPECT_TRUE(parseJson(R"({"p":50})")["p"].is_number_integer());
  // Counts the program makes itself, signed or unsigned, are integers.
  Value m = Value::object();
  m["minutes"] = 42;
  m["count"] = std::size_t{3};
  // Too big for a signed 64-bit integer, so it is sent as text with all its digits.
  m["huge"] = std::numeric_limits<std::uint64_t>::max();
  m["grams"] = 12.0;
  const json enc = encodeFields(m);
  EXPECT_EQ(enc["minutes"], json({{"integerValue", "42"}}));
  EXPECT_EQ(enc["count"], json({{"integerValue", "3"}}));
  EXPECT_EQ(enc["huge"], json({{"stringValue", "18446744073709551615"}}));
  EXPECT_EQ(enc["grams"], json({{"doubleValue", 12.0}}));
}

}  // namespace
}  // namespace pelvu
