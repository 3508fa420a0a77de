#include <gtest/gtest.h>

#include <fmt/format.h>

#include "bambu/report.h"
#include "core/text.h"

namespace pelvu {
namespace {

Value J(const char* s) { return Value::parse(s); }

TEST(DeepMerge, MergesObjectsAndReplacesEverythingElse) {
  struct Case {
    const char* name;
    const char* dst;
    const char* src;
    const char* want;
  };
  const Case cases[] = {
      {"one member inside a stored object changes alone",
       R"({"ams":{"tray_exist_bits":"f","ams":[{"id":"0"}]}})",
       R"({"ams":{"tray_exist_bits":"3"}})",
       R"({"ams":{"tray_exist_bits":"3","ams":[{"id":"0"}]}})"},
      {"an empty list empties the stored list", R"({"hms":[{"attr":1,"code":2}]})", R"({"hms":[]})",
       R"({"hms":[]})"},
      {"lists are replaced whole, not element by element", R"({"m":[1,2,3]})", R"({"m":[9]})",
       R"({"m":[9]})"},
      {"null replaces the stored value", R"({"a":{"b":1}})", R"({"a":null})", R"({"a":null})"},
      {"an object replaces a scalar", R"({"a":5})", R"({"a":{"b":1}})", R"({"a":{"b":1}})"},
      {"a scalar replaces an object", R"({"a":{"b":1}})", R"({"a":"x"})", R"({"a":"x"})"},
      {"new members are added, old ones kept", R"({"a":1})", R"({"b":2})", R"({"a":1,"b":2})"},
      {"deep merge three levels", R"({"a":{"b":{"c":1,"d":2}}})", R"({"a":{"b":{"c":3}}})",
       R"({"a":{"b":{"c":3,"d":2}}})"},
  };
  for (const auto& c : cases) {
    // A fresh parse for each case is needed because deepMerge changes its first argument in place.
    // Comparing parsed values keeps spacing in the literals out of the result.
    Value dst = J(c.dst);
    deepMerge(dst, J(c.src));
    EXPECT_EQ(dst, J(c.want)) << c.name;
  }
}

// A delta and a full report merged by moving give what the copying merge
// gives, and a capped object takes new members in key order until it is full.
TEST(DeepMerge, DeltasAndFullReportsMergeAlike) {
  Value state = Value::object();
  for (int i = 0; i < 100; i += 2) {
    const std::string key = fmt::format("k{:03}", i);
    state[key] = i % 10 == 0 ? Value{{"x", i}, {"y", "keep"}} : Value(i);
  }
  Value delta = {{"k004", 40}, {"k010", {{"x", -1}}}, {"k051", "new"}};
  Value full = Value::object();
  for (int i = 0; i < 100; ++i) {
    const std::string key = fmt::format("k{:03}", i);
    full[key] = i % 10 == 0 ? Value{{"x", -i}, {"z", true}} : Value(std::to_string(i));
  }
  full["a"] = 1;    // before every stored member
  full["zzz"] = 2;  // after every stored member
  for (const Value& src : {delta, full}) {
    Value want = state;
    deepMerge(want, src);  // the copying merge
    Value got = state;
    deepMerge(got, Value(src));
    EXPECT_EQ(got, want) << src.size() << " members";
  }
  // Room for five more: the first five absent ones in key order come in,
  // the members already there still change.
  Value capped = state;
  deepMerge(capped, Value(full), state.size() + 5);
  EXPECT_EQ(capped.size(), state.size() + 5);
  EXPECT_TRUE(capped.contains("a"));
  for (const char* k : {"k001", "k003", "k005", "k007"}) EXPECT_TRUE(capped.contains(k)) << k;
  EXPECT_FALSE(capped.contains("k009"));
  EXPECT_FALSE(capped.contains("zzz"));
  EXPECT_EQ(capped["k002"], "2");
  EXPECT_EQ(capped["k010"], (Value{{"x", -10}, {"y", "keep"}, {"z", true}}));
}

TEST(ReportPrint, KeepsOnlyObjectsWithAPrintObject) {
  struct Case {
    std::string payload;
    bool kept;
  };
  // An empty print object is kept, but a print member that is a string or a list is not. The bare
  // nan is no JSON token, so it costs the whole payload, while bad bytes inside a string do not.
  const Case cases[] = {
      {R"({"print":{"gcode_state":"RUNNING"}})", true},
      {R"({"print":{}})", true},
      {"not json", false},
      {"", false},
      {"[1,2]", false},
      {"42", false},
      {R"({"print":"RUNNING"})", false},
      {R"({"print":[1]})", false},
      {R"({"info":{"a":1}})", false},
      {R"({"print":{"mc_percent":nan}})", false},
      {std::string(R"({"print":{"a":"x)") + "\xff\xfe" + R"("}})", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reportPrint(c.payload).has_value(), c.kept) << c.payload;
  }
}

TEST(ReportPrint, InvalidUtf8InNamesBecomesReplacementCharacters) {
  // Latin-1 "Ç", a lone continuation byte, a truncated sequence, an encoded
  // surrogate and an overlong slash; valid Turkish letters stay as they are.
  const std::string payload = std::string("{\"print\":{\"subtask_name\":\"") +
                              "\xc7"
                              "ark\x80 ğ\xe2\x82 \xed\xa0\x80\xc0\xaf" +
                              "\"}}";
  auto print = reportPrint(payload);
  ASSERT_TRUE(print.has_value());
  const std::string r = "\xEF\xBF\xBD";
  // Each bad byte gets its own replacement character: one for c7, one for 80, two for e2 82, three
  // for ed a0 80 and two for c0 af, nine in all.
  EXPECT_EQ((*print)["subtask_name"], r + "ark" + r + " ğ" + r + r + " " + r + r + r + r + r);
  EXPECT_TRUE(isValidUtf8("Atölye · yazıcı"));
}

TEST(ReportPrint, RefusesDeepNestingWithoutRecursing) {
  // A million levels would overflow the stack of a recursive reader.
  const std::size_t depth = 1'000'000;
  std::string deep = R"({"print":{"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}}";
  EXPECT_FALSE(reportPrint(deep).has_value());

  std::string fine = R"({"print":{"a":)" + std::string(20, '[') + std::string(20, ']') + "}}";
  EXPECT_TRUE(reportPrint(fine).has_value());
  // The limit itself, and one level over it.
  auto nested = [](std::size_t lists) {
    return R"({"print":{"a":)" + std::string(lists, '[') + std::string(lists, ']') + "}}";
  };
  EXPECT_TRUE(reportPrint(nested(kMaxReportDepth - 2)).has_value());
  EXPECT_FALSE(reportPrint(nested(kMaxReportDepth - 1)).has_value());
  // Many lists side by side are no nesting.
  std::string wide = R"({"print":{"a":[)";
  for (int i = 0; i < 200; ++i) wide += i == 0 ? "[{}]" : ",[{}]";
  EXPECT_TRUE(reportPrint(wide + "]}}").has_value());
  // Brackets inside strings do not count.
  std::string inString = R"({"print":{"a":")" + std::string(500, '[') + R"(\"x"}})";
  EXPECT_TRUE(reportPrint(inString).has_value());
}

}  // namespace
}  // namespace pelvu
