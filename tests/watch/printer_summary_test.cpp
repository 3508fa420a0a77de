// The published printer summary: its text, written once from the typed
// fields with "lastSeen" spliced in when it is read, is byte for byte the
// JSON writer's text of the same summary, whatever the fields hold.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "core/docvalue.h"
#include "watch/printer_summary.h"

namespace pelvu {
namespace {

// Sets neither problem nor serial, so the text expected below has no member for either. Cases that
// need them add them on top of this.
PrinterSummary base() {
  PrinterSummary s;
  s.name = "Atölye P1S";
  s.kind = "Bambu";
  s.ip = "192.168.1.20";
  s.status = "printing";
  s.progress = 42;
  s.file = "dişli kutusu";
  s.grams = 12.3;
  s.usedGrams = 6.2;
  s.colors = {"#FF0000", "#00FF00"};
  s.filaments = {{"#FF0000", "PLA", 10.1}, {"#00FF00", "PETG", 2.2}};
  s.remainingMinutes = 71;
  return s;
}

TEST(PrinterSummaryView, TextIsTheWritersTextWithTheTimeReadWhenWritten) {
  // Today's bytes, written out once: members in name order, numbers as the
  // writer writes them.
  {
    auto seen = std::make_shared<LastSeen>(1'800'000'000);
    const auto view = makeSummaryView(base(), seen);
    EXPECT_EQ(view->text(),
              R"({"colors":["#FF0000","#00FF00"],"filaments":[)"
              R"({"colorHex":"#FF0000","grams":10.1,"material":"PLA"},)"
              R"({"colorHex":"#00FF00","grams":2.2,"material":"PETG"}],"file":"dişli kutusu",)"
              R"("grams":12.3,"ip":"192.168.1.20","kind":"Bambu","lastSeen":1800000000,)"
              R"("name":"Atölye P1S","progress":42.0,"remainingMinutes":71,"status":"printing",)"
              R"("usedGrams":6.2})");
    // The view keeps a share of this same LastSeen, so a store made after the view was built shows
    // up in the next text() and value() without a new view.
    seen->store(1'800'000'007);
    EXPECT_NE(view->text().find(R"("lastSeen":1800000007,)"), std::string::npos);
    EXPECT_EQ(view->value()["lastSeen"], 1'800'000'007);
    EXPECT_EQ(view->sortKey, "atölye p1s");
    EXPECT_EQ(view->status, "printing");
  }

  struct Case {
    const char* what;
    PrinterSummary s;
    std::int64_t seen;
  };
  std::vector<Case> cases;
  // Every case starts from a fresh base(), so one case's change never leaks into the next.
  auto add = [&](const char* what, auto change, std::int64_t seen = 1'800'000'000) {
    PrinterSummary s = base();
    change(s);
    cases.push_back({what, std::move(s), seen});
  };
  add(
      "never reported", [](PrinterSummary& s) { s = PrinterSummary{}; }, 0);
  // In name order, file and ip are written before the real member and name after it, so these
  // look-alikes sit on both sides of the place where the time goes. The quotes and the closing
  // backslash also have to be escaped.
  add("the member's own text inside texts", [](PrinterSummary& s) {
    s.name = R"(A "lastSeen":0 printer)";
    s.file = R"("lastSeen":0)";
    s.ip = "\"lastSeen\":0\\";
  });
  // 0xC3 opens a two-byte character that never ends, and 0xFF and 0xFE occur nowhere in UTF-8. The
  // expected text comes from dumpJson, so the case demands equal treatment by both paths, not a
  // particular replacement.
  add("bytes that are not UTF-8", [](PrinterSummary& s) {
    s.name = std::string("ad\xc3");
    s.file = std::string("kap\xff\xfe");
  });
  add("a problem and the serial the panel sends back", [](PrinterSummary& s) {
    s.problem = "Yazıcı sertifikası değişti";
    s.serial = "01P00A123456789";
  });
  // Unset and empty are different states: base() leaves serial unset and gets no member, while ""
  // must get one.
  add("an empty serial is still written", [](PrinterSummary& s) { s.serial = ""; });
  add(
      "numbers as they come",
      [](PrinterSummary& s) {
        s.progress = -5;
        s.grams = 1e-7;
        s.remainingMinutes = -1;
      },
      -62);
  // 9223372036854775807 has 19 digits and would lose its last ones if it passed through a double.
  add(
      "the largest time", [](PrinterSummary&) {}, INT64_MAX);

  for (const auto& c : cases) {
    const auto view = makeSummaryView(c.s, std::make_shared<LastSeen>(c.seen));
    const Value want = summaryJson(c.s, c.seen);
    EXPECT_EQ(view->text(), dumpJson(want)) << c.what;
    EXPECT_EQ(view->value(), want) << c.what;
    // The bracket already in the string must survive: appendText adds to the end and does not
    // overwrite.
    std::string appended = "[";
    view->appendText(appended);
    EXPECT_EQ(appended, "[" + dumpJson(want)) << c.what;
  }
}

TEST(PrinterSummaryView, ASummaryGivenAsAMapIsWrittenWhole) {
  // No LastSeen is passed here, so the time stays the map's own 5, and a member the typed summary
  // does not have, "extra", is kept too.
  const Value v{{"name", "Beta"}, {"status", "offline"}, {"lastSeen", 5}, {"extra", {1, 2}}};
  const auto view = makeSummaryView(v);
  EXPECT_EQ(view->text(), dumpJson(v));
  EXPECT_EQ(view->value(), v);
  EXPECT_EQ(view->sortKey, "beta");
  EXPECT_EQ(view->status, "offline");
  // No name, or one that is no text: sorted by its default text form.
  EXPECT_EQ(makeSummaryView(Value{{"status", 3}})->sortKey, "<nil>");
  EXPECT_EQ(makeSummaryView(Value{{"name", 12}})->sortKey, "12");
  // Unlike name, a status that is no text is not converted: 3 gives an empty status, not "3".
  EXPECT_EQ(makeSummaryView(Value{{"status", 3}})->status, "");
}

}  // namespace
}  // namespace pelvu
