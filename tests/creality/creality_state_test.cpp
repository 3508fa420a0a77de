// Creality messages, merging, grams, job record, summary and event detection,
// driven by timelines of the printer's messages.
#include <gtest/gtest.h>

#include "jobfile/gcode_stats.h"

#include "core/text.h"

#include <string>
#include <vector>

#include "creality/creality_job.h"
#include "creality/creality_messages.h"
#include "support/fake_hub.h"

namespace pelvu {
namespace {

using nlohmann::json;
using Kind = CrealityText::Kind;

// The request texts are compared byte for byte, so spacing and member order are fixed too. The
// monitor tests check the first messages on the wire against the same function, which makes these
// literals the one place where the wire form itself is pinned down.
TEST(CrealityMessages, RequestsAreGetRequestsWithMethodFirst) {
  EXPECT_EQ(crealityRequest(kReqPrinterPara), R"({"method":"get","params":{"ReqPrinterPara":1}})");
  EXPECT_EQ(crealityRequest(kReqHistory), R"({"method":"get","params":{"reqHistory":1}})");
  EXPECT_EQ(crealityRequest(kReqGcodeFile), R"({"method":"get","params":{"reqGcodeFile":1}})");
}

// Covers how raw text is sorted before any field is read. A heartbeat marker wins even when a
// state field stands beside it, while a marker with another text or a number leaves the message an
// ordinary State, as does an empty object.
TEST(CrealityMessages, IncomingTextIsSortedIntoHeartbeatStateOrNoise) {
  // These texts bracket the nesting limit from both sides: deepObject has 81 levels (the object
  // plus 80 lists) and is ignored, shallow has 61 and passes. The object wrapper matters, since a
  // bare list such as deep could also be ignored for not being a file list.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  const std::string deepObject = R"({"a":)" + std::string(80, '[') + std::string(80, ']') + "}";
  const std::string shallow = R"({"a":)" + std::string(60, '[') + std::string(60, ']') + "}";
  // Brackets inside a string must not count as nesting. The escaped quote near the end checks that
  // an escape does not close the string, because the brace after it would then be taken as
  // structure.
  const std::string bracketsInText =
      R"({"printFileName":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"{"})";
  struct Case {
    std::string text;
    Kind want;
  } cases[] = {
      {"ok", Kind::Ignore},
      {" \r\n ok\t", Kind::Ignore},
      {"", Kind::Ignore},
      {"   ", Kind::Ignore},
      {"not json", Kind::Ignore},
      {"[1,2,3]", Kind::Ignore},
      {"\"text\"", Kind::Ignore},
      {"42", Kind::Ignore},
      {"{\"state\":1", Kind::Ignore},  // cut short
      {deep, Kind::Ignore},
      {deepObject, Kind::Ignore},
      {shallow, Kind::State},
      {bracketsInText, Kind::State},
      {R"({"ModeCode":"heart_beat"})", Kind::Heartbeat},
      {R"(  {"ModeCode":"heart_beat","state":1}  )", Kind::Heartbeat},
      {R"({"ModeCode":"heartbeat"})", Kind::State},
      {R"({"ModeCode":1})", Kind::State},
      {R"({})", Kind::State},
      {"{\"printFileName\":\"k\xff\xfe.gcode\"}", Kind::State},  // not UTF-8
  };
  // The label is cut to 80 bytes so that a failure on one of the deeply nested texts stays
  // readable.
  for (const auto& c : cases) {
    EXPECT_EQ(classifyCrealityText(c.text).kind, c.want) << c.text.substr(0, 80);
  }
}

// Invalid bytes are repaired instead of making the whole message unreadable, so a file name in
// another code page still arrives as a usable string.
TEST(CrealityMessages, BytesThatAreNotUtf8BecomeReplacementCharacters) {
  // The literal is split after \xff because a hex escape takes in all hex digits that follow, and
  // the 1 would become part of it.
  auto t = classifyCrealityText(
      "{\"printFileName\":\"k\xff"
      "1\xc3\xa7\xe2\x82.gcode\"}");
  ASSERT_EQ(t.kind, Kind::State);
  // One replacement character stands for each bad byte, not for each bad sequence: \xff gives one,
  // the cut-short pair \xe2\x82 gives two, and the valid two-byte letter between them is
  // untouched.
  EXPECT_EQ(t.msg["printFileName"],
            "k\xEF\xBF\xBD"
            "1\xc3\xa7\xEF\xBF\xBD\xEF\xBF\xBD.gcode");
  // Overlong forms, surrogates and code points above U+10FFFF are not UTF-8 either.
  for (std::string bad : {"\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xe0\x80\xaf"}) {
    // The first check shows that the sample really is invalid; without it the second would pass
    // even if the repair did nothing.
    EXPECT_FALSE(isValidUtf8(bad));
    EXPECT_TRUE(isValidUtf8(toValidUtf8(bad)));
  }
  EXPECT_TRUE(isValidUtf8("Kırmızı PLA · 𝄞"));
}

TEST(CrealityMessages, SlicerWeightsCountAsTheirSum) {
  struct Case {
    json value;
    double want;
  } cases[] = {
      {"18.90, 0.71, 3.46", 23.07},
      {"8.84,1.31", 10.15},
      {" 12.5 ", 12.5},
      {7, 7},
      {3.25, 3.25},
      {"abc", 0},
      {"1,,2", 0},
      {"1, x", 0},
      {json::array({1, 2}), 0},
      {nullptr, 0},
      {true, 0},
      {"", 0},
  };
  // The tolerance absorbs the binary rounding of sums such as 8.84 + 1.31, which need not equal
  // the literal 10.15 exactly.
  for (const auto& c : cases) EXPECT_NEAR(crealityWeight(c.value), c.want, 1e-9) << c.value;
}

// An entry needs a non-empty text name and a number above zero; anything else in the list is
// passed over without spoiling its neighbours.
TEST(CrealityMessages, HistoryAndFileListEntriesAreTakenOnlyWhenUsable) {
  CrealityState st;
  // a.gcode appears twice in the history with 1500.5 and then 1600, so the later entry must win.
  // The other history entries each fail in one way: zero, negative or unreadable length, a
  // missing, empty or non-text name, or not being an object.
  const json msg = {
      {"historyList",
       {{{"filename", "/usr/data/a.gcode"}, {"usagematerial", "1500.5"}},
        {{"filename", "/usr/data/b.gcode"}, {"usagematerial", 0}},
        {{"usagematerial", 300}},
        {{"filename", ""}, {"usagematerial", 300}},
        {{"filename", 5}, {"usagematerial", 300}},
        {{"filename", "/usr/data/c.gcode"}, {"usagematerial", "lots"}},
        {{"filename", "/usr/data/d.gcode"}, {"usagematerial", -4}},
        "not an object",
        {{"filename", "/usr/data/a.gcode"}, {"usagematerial", 1600}}}},
      {"retGcodeFileInfo2",
       {{{"name", "a.gcode"}, {"filamentWeight", "18.90, 0.71, 3.46"}},
        {{"name", "b.gcode"}, {"filamentWeight", 0}},
        {{"name", "c.gcode"}, {"filamentWeight", "12.5"}},
        {{"filamentWeight", 4}},
        {{"name", "e.gcode"}}}},
      // Lists inside "params" are not read.
      {"params", {{"historyList", {{{"filename", "/p.gcode"}, {"usagematerial", 9}}}}}}};
  EXPECT_FALSE(mergeCrealityMessage(st, msg));  // no kept field
  // Comparing the whole map also proves that the entry nested in "params" left no trace, since
  // /p.gcode would show up here. Names are kept with their full path.
  EXPECT_EQ(st.historyMM, (std::map<std::string, double>{{"/usr/data/a.gcode", 1600}}));
  // Of the five file entries, the zero weight, the nameless one and the one without a weight drop
  // out, which leaves a.gcode and c.gcode.
  ASSERT_EQ(st.estimateG.size(), 2u);
  EXPECT_NEAR(st.estimateG["a.gcode"], 23.07, 1e-9);
  EXPECT_EQ(st.estimateG["c.gcode"], 12.5);

  // A history string "1500.5" alone.
  mergeCrealityMessage(st, {{"historyList", {{{"filename", "x"}, {"usagematerial", "1500.5"}}}}});
  EXPECT_EQ(st.historyMM["x"], 1500.5);
  // A list that is not a list changes nothing.
  mergeCrealityMessage(st, {{"historyList", {{"filename", "y"}}}, {"retGcodeFileInfo2", "z"}});
  // The two names are a.gcode from the first message and x from the second: a new list adds to
  // what is remembered instead of replacing it.
  EXPECT_EQ(st.historyMM.size(), 2u);
}

// A value may come at the top level or inside "params". When both carry the same field, the one in
// "params" is taken, so state 1 beside a nested state 2 reads as 2.
TEST(CrealityMessages, KeptFieldsAreReadWithParamsWinning) {
  CrealityState st;
  EXPECT_TRUE(mergeCrealityMessage(st, {{"state", 1}, {"params", {{"state", 2}}}}));
  EXPECT_EQ(st.fields.state, 2);
  EXPECT_TRUE(mergeCrealityMessage(st, {{"hostname", "K1"}, {"other", 5}}));
  // Built from defaults plus the two fields set so far, so the comparison also fails if the
  // unknown member "other" or the merge itself touched something else.
  CrealityFields want;
  want.state = 2;  // a field the message lacks keeps its value
  want.hostname = "K1";
  EXPECT_EQ(st.fields, want);
  // "params" that is not an object is only a top-level member.
  EXPECT_FALSE(mergeCrealityMessage(st, {{"params", "state"}}));
  EXPECT_EQ(st.fields, want);
  // The error code is read from inside the err object, and a number sent as text counts like a
  // number.
  EXPECT_TRUE(mergeCrealityMessage(st, {{"err", {{"errcode", 3}}}, {"printProgress", "40"}}));
  EXPECT_EQ(st.fields.errCode, 3);
  EXPECT_EQ(st.fields.printProgress, 40);
}

// Each message merged into the state the one before left; what it reads and
// whether it counts as a change.
TEST(CrealityMessages, MergesReadEachFieldOnceAndTellAChange) {
  const std::string longName(kPrinterTextLimit + 100, 'k');
  const std::string capped = capText(longName, kPrinterTextLimit);
  // The cap is applied before the number is parsed. The digits lie beyond the limit, so only
  // spaces remain and the progress reads as 0, not 40.
  const std::string padded = std::string(kPrinterTextLimit, ' ') + "40";  // cut to spaces
  // The default json object keeps its members sorted by name, so a100 to a169 all come before
  // errcode. If the cut were missing, the code would read as 9 and the step using this object
  // would report a change.
  json manyMembers = json::object();
  for (int i = 0; i < 70; ++i) manyMembers["a" + std::to_string(100 + i)] = 0;
  manyMembers["errcode"] = 9;  // sorts after the first 64 members and is cut away
  // Builds an expected value from defaults with just the named fields set, so whatever is not
  // mentioned is expected to be at its default.
  auto fields = [](auto&& set) {
    CrealityFields f;
    set(f);
    return f;
  };
  // The job time is 3599 although the first step sends "3599.9": fractions of a second are
  // dropped, not rounded. That also lets the second step, which sends 3599, count as no change.
  const CrealityFields printing = fields([](CrealityFields& f) {
    f.state = 1, f.printProgress = 42.5, f.printJobTime = 3599, f.printLeftTime = 7259;
    f.printFileName = "/d/a.gcode";
  });
  // This can start from defaults because the step before it sends wrong types for the fields set
  // so far, which puts them back to 0 and empty.
  const CrealityFields erred = fields([](CrealityFields& f) {
    f.errCode = 12, f.usedMaterialLength = 1000, f.deviceState = 1, f.hostname = "K1";
  });
  // From here each expectation is copied from the one before, mirroring the steps, which all merge
  // into one state. A field set in an earlier step must still be there in the later ones.
  CrealityFields cleared = erred;
  cleared.errCode = 0;
  CrealityFields named = cleared;
  named.printFileName = named.hostname = capped;
  CrealityFields huge = named;
  // The ends used for clamping are plus and minus 9.2e18, slightly inside the signed 64-bit range
  // of about 9.223e18, so 1e300 becomes a large but valid integer.
  huge.printJobTime = 9'200'000'000'000'000'000;
  huge.materialStatus = -9'200'000'000'000'000'000;
  // Two separate answers are expected: kept says that the message carried at least one field that
  // is stored, changed says that a stored value differs afterwards. A repeated message is kept but
  // not changed.
  struct Step {
    const char* name;
    json msg;
    bool kept, changed;
    CrealityFields want;  // the whole of the fields after the merge
  };
  // The order matters, since each step starts from the fields the previous one left. Adding or
  // moving a step can alter both the changed flag and the expected fields of those after it.
  const Step steps[] = {
      {"numbers as texts",
       {{"state", " 1 "},
        {"printProgress", "42.5"},
        {"printJobTime", "3599.9"},
        {"printLeftTime", "7259"},
        {"materialStatus", "0"},
        {"printFileName", "/d/a.gcode"}},
       true,
       true,
       printing},
      {"the same numbers as numbers",
       {{"state", 1},
        {"printProgress", 42.5},
        {"printJobTime", 3599},
        {"printLeftTime", 7259.0},
        {"materialStatus", 0},
        {"printFileName", "/d/a.gcode"}},
       true,
       false,
       printing},
      {"no kept field", {{"other", 1}, {"params", {{"other", 2}}}}, false, false, printing},
      {"wrong types read as 0 and empty",
       {{"state", json::array({1})},
        {"printFileName", 42},
        {"printProgress", "x"},
        {"printJobTime", nullptr},
        {"printLeftTime", "1e999"}},
       true,
       true,
       CrealityFields{}},
      {"an err object, a length, a host",
       {{"err", {{"errcode", "12"}}},
        {"usedMaterialLength", 1000},
        {"hostname", "K1"},
        {"deviceState", 1}},
       true,
       true,
       erred},
      {"the same again, the err code as a number",
       {{"err", {{"errcode", 12}, {"key", 1}}},
        {"usedMaterialLength", "1000"},
        {"hostname", "K1"},
        {"deviceState", 1}},
       true,
       false,
       erred},
      {"an err that is no object", {{"err", 12}}, true, true, cleared},
      {"an err whose code is cut away with its members",
       {{"err", manyMembers}},
       true,
       false,
       cleared},
      {"a long name and a padded number, capped",
       {{"printFileName", longName},
        {"printProgress", padded},
        {"params", {{"hostname", longName}}},
        {"hostname", "K2"}},
       true,
       true,
       named},
      {"the long name again", {{"printFileName", longName}}, true, false, named},
      {"numbers beyond the 64-bit range held at its ends",
       {{"printJobTime", 1e300}, {"materialStatus", "-1e300"}},
       true,
       true,
       huge},
  };
  CrealityState st;
  for (const Step& step : steps) {
    // Starts as the opposite of the expected answer, so the merge must write the flag in both
    // cases; leaving it untouched fails the step.
    bool changed = !step.changed;
    EXPECT_EQ(mergeCrealityMessage(st, step.msg, &changed), step.kept) << step.name;
    EXPECT_EQ(changed, step.changed) << step.name;
    EXPECT_EQ(st.fields, step.want) << step.name;
  }
  // The repeated letter is one byte long, so the cut falls exactly on the limit. This confirms
  // that the long name was really shortened and that the steps above tested the cap.
  EXPECT_EQ(capped.size(), kPrinterTextLimit);
}

// Two needs pull against each other here: a long history must be kept whole, yet a printer that
// keeps sending new names must not make the map grow without end.
TEST(CrealityMessages, ALongHistoryIsKeptAndTheRememberedNamesStayBounded) {
  CrealityState st;
  json list = json::array();
  for (int i = 0; i < 10'000; ++i) {
    list.push_back({{"filename", "/usr/data/gcodes/job" + std::to_string(i) + ".gcode"},
                    {"usagematerial", std::to_string(100 + i)}});
  }
  // The list is turned into text and classified first, so the size and nesting checks on incoming
  // text must let a real history of this length through.
  auto t = classifyCrealityText(dumpJson({{"historyList", list}, {"totalCount", 10'000}}));
  ASSERT_EQ(t.kind, Kind::State);
  mergeCrealityMessage(st, t.msg);
  ASSERT_EQ(st.historyMM.size(), 10'000u);
  // The lengths are texts from 100 upwards, so the last entry, number 9999, holds 100 + 9999 =
  // 10099.
  EXPECT_EQ(st.historyMM["/usr/data/gcodes/job9999.gcode"], 10'099);

  // Lists with ever new names: the map never outgrows its cap, and it always
  // holds the names of the latest list.
  for (int round = 0; round < 8; ++round) {
    // Eight rounds of 10,000 fresh names follow the first 10,000, so 90,000 distinct names pass
    // through the same state. The bound is checked after each round, not just at the end.
    json fresh = json::array();
    for (int i = 0; i < 10'000; ++i) {
      fresh.push_back({{"filename", "r" + std::to_string(round) + "-" + std::to_string(i)},
                       {"usagematerial", 1}});
    }
    mergeCrealityMessage(st, {{"historyList", fresh}});
    ASSERT_LE(st.historyMM.size(), kCrealityMaxRemembered);
    // Looks up the last entry of the list just merged, which would be missing if the cap were kept
    // by refusing new names once the map is full.
    EXPECT_EQ(st.historyMM.count("r" + std::to_string(round) + "-9999"), 1u);
  }
}

// ---- grams, job record and summary

PrinterInfo k1() {
  // Density and diameter stay at their defaults, under which 1000 mm weighs 2.98 g in the tests
  // below. The address matters as well: it forms the start of the event keys, creality:127.0.0.9.
  PrinterInfo p;
  p.id = "prn1";
  p.name = "K1 Max";
  p.kind = "creality";
  p.ip = "127.0.0.9";
  return p;
}

// Grams are the filament's cross-section times length times density. For 1000 mm at 1.75 mm, the
// area of 2.40528 mm² gives 2.40528 cm³, and times 1.24 that is 2.98255 g. The history steps in
// when the used length is 0 and progress is at 100, and it is searched by the whole path.
TEST(CrealityJob, GramsFromTheUsedLengthOrTheHistory) {
  struct Case {
    const char* name;
    json state;
    std::map<std::string, double> history;
    double density, diameter;
    double want;
  } cases[] = {
      {"1 m of 1.75 mm PLA", {{"usedMaterialLength", 1000}}, {}, 1.24, 1.75, 2.98255},
      {"length as text", {{"usedMaterialLength", " 1000 "}}, {}, 1.24, 1.75, 2.98255},
      {"2.85 mm PETG", {{"usedMaterialLength", 1000}}, {}, 1.27, 2.85, 8.10183},
      {"history at 100 %",
       {{"usedMaterialLength", 0}, {"printProgress", 100}, {"printFileName", "/d/a.gcode"}},
       {{"/d/a.gcode", 5000}},
       1.24,
       1.75,
       14.91275},
      {"history looked up by the whole path",
       {{"usedMaterialLength", 0}, {"printProgress", 100}, {"printFileName", "/d/a.gcode"}},
       {{"a.gcode", 5000}},
       1.24,
       1.75,
       0},
      {"no history before 100 %",
       {{"usedMaterialLength", 0}, {"printProgress", 99.9}, {"printFileName", "/d/a.gcode"}},
       {{"/d/a.gcode", 5000}},
       1.24,
       1.75,
       0},
      {"negative length", {{"usedMaterialLength", -50}}, {}, 1.24, 1.75, 0},
      {"wrong type", {{"usedMaterialLength", {{"mm", 3}}}}, {}, 1.24, 1.75, 0},
      {"length beyond any number", {{"usedMaterialLength", "1e999"}}, {}, 1.24, 1.75, 0},
      {"nothing", json::object(), {}, 1.24, 1.75, 0},
  };
  for (const auto& c : cases) {
    CrealityModel m;
    m.p = k1();
    m.p.density = c.density;
    m.p.diameter = c.diameter;
    mergeCrealityMessage(m.st, c.state);
    m.st.historyMM = c.history;
    // The expected weights are written to five decimals, so the comparison allows for their
    // rounding.
    EXPECT_NEAR(crealityUsedGrams(m), c.want, 1e-4) << c.name;
  }
}

// The same model gives two views with different rounding: the job record keeps hundredths of a
// gram, the summary tenths.
TEST(CrealityJob, JobRecordAndSummary) {
  CrealityModel m;
  m.p = k1();
  m.connected = true;
  m.lastSeen = SysTime(std::chrono::milliseconds(1'765'800'000'900));
  // Estimates are stored under the bare file name while the printer reports a full path, so the
  // job must strip the directories to find this one. The history, in contrast, is searched by full
  // path.
  m.st.estimateG["cube.gcode"] = 23.07;
  mergeCrealityMessage(m.st, {{"state", 1},
                              {"printFileName", "/usr/data/printer_data/gcodes/cube.gcode"},
                              {"printProgress", "42.5"},
                              {"printJobTime", 3599.9},
                              {"printLeftTime", 7259},
                              {"usedMaterialLength", 1000}});
  // With no list of filaments known, the job reports a single one, fed from the slot "main", which
  // carries all the used grams. 2.98255 g becomes 2.98, and the job time of 3599.9 s is cut to
  // 3599.
  EXPECT_EQ(crealityJob(m), json({{"name", "cube.gcode"},
                                  {"status", "printing"},
                                  {"progress", 42.5},
                                  {"usedGrams", 2.98},
                                  {"estimatedGrams", 23.07},
                                  {"filaments",
                                   {{{"index", 1},
                                     {"grams", 2.98},
                                     {"slot", "main"},
                                     {"usedGrams", 2.98},
                                     {"slots", {{{"slot", "main"}, {"grams", 2.98}}}}}}},
                                  {"printSeconds", 3599}}));
  // Here 2.98255 g shows as 3.0. The remaining 7259 s are 120.98 minutes and are cut to 120, and
  // the last-seen time drops its 900 ms.
  EXPECT_EQ(crealitySummary(m),
            json({{"name", "K1 Max"},
                  {"kind", "Creality"},
                  {"ip", "127.0.0.9"},
                  {"status", "printing"},
                  {"progress", 42.5},
                  {"file", "cube.gcode"},
                  {"grams", 3.0},
                  {"usedGrams", 3.0},
                  {"colors", json::array()},
                  {"filaments", {{{"colorHex", ""}, {"material", ""}, {"grams", 3.0}}}},
                  {"remainingMinutes", 120},
                  {"lastSeen", 1'765'800'000}}));

  // Finished: no remaining minutes whatever the printer says.
  m.st.fields.state = 2;
  EXPECT_EQ(crealitySummary(m)["remainingMinutes"], 0);
  EXPECT_EQ(crealityJob(m)["status"], "finished");
  // Any other state is idle; without a connection the summary says offline.
  m.st.fields.state = 7;
  EXPECT_EQ(crealityJob(m)["status"], "idle");
  m.st.fields.state = 1;
  m.connected = false;
  // The connection affects the summary but not the job record: the summary goes offline with no
  // time left, while the job still says printing, as the last known state.
  EXPECT_EQ(crealitySummary(m)["status"], "offline");
  EXPECT_EQ(crealitySummary(m)["remainingMinutes"], 0);
  EXPECT_EQ(crealityJob(m)["status"], "printing");
}

TEST(CrealityJob, ANeverConnectedPrinterAndWrongTypes) {
  CrealityModel m;
  m.p = k1();
  const json s = crealitySummary(m);
  EXPECT_EQ(s["status"], "offline");
  EXPECT_EQ(s["grams"], 0.0);
  EXPECT_EQ(s["filaments"], json::array());
  EXPECT_EQ(s["lastSeen"], 0);
  EXPECT_EQ(s["usedGrams"], 0.0);
  // The exact count guards the shape of the answer: a printer that has never connected still has
  // all twelve members, with empty or zero values, and no extra one.
  EXPECT_EQ(s.size(), 12u);

  m.connected = true;
  // Each field gets a type or size it cannot use. The message must still merge, leaving neutral
  // values, so that the job below can be built without an exception.
  mergeCrealityMessage(m.st, {{"state", json::array({1})},
                              {"printFileName", 42},
                              {"printProgress", "x"},
                              {"printJobTime", 1e300},
                              {"printLeftTime", nullptr},
                              {"err", "12"}});
  const json j = crealityJob(m);
  EXPECT_EQ(j["name"], "");
  EXPECT_EQ(j["status"], "idle");
  EXPECT_EQ(j["progress"], 0.0);
  EXPECT_EQ(j["filaments"], json::array());
  EXPECT_EQ(m.st.fields.errCode, 0);
  EXPECT_EQ(j["printSeconds"], 9'200'000'000'000'000'000);
  // A code given as text inside an object is read, whereas the bare text "12" sent as err above
  // left the stored code at 0.
  EXPECT_EQ(crealityErrCode(json({{"errcode", "12"}})), 12);
  // The fraction is cut towards zero, so -2.7 gives -2, not the -3 that rounding down would give.
  EXPECT_EQ(clampedInt(-2.7), -2);
}

// ---- detection over timelines

struct Step {
  std::string message;   // one incoming text message
  // The wait is added before the message is handled, for the first step too, so a timeline's first
  // message arrives at start + 1 s. The time marks in the expected keys build on this.
  int afterSeconds = 1;  // time passing before it arrives
};

// What a timeline produced, in a form that is easy to compare: events flattened to text, and the
// job records sent for the running print in the order they came.
struct Outcome {
  std::vector<std::string> events;  // "type|body|slot|key"
  std::vector<Value> live;
};

// Replays messages on an invented clock through classifying, merging, detection and delivery to a
// recording hub. The model is passed by reference and keeps its final state, so a caller can go on
// to check it.
Outcome play(const std::vector<Step>& steps, CrealityModel& m, SysTime start) {
  test::RecordingHub hub;
  SysTime now = start;
  for (const auto& s : steps) {
    now += std::chrono::seconds(s.afterSeconds);
    auto t = classifyCrealityText(s.message);
    // Heartbeats and noise leave the model alone and run no detection, but the clock has already
    // moved on by their wait.
    if (t.kind != Kind::State) continue;
    m.lastSeen = now;
    // The merge returns true when a stored field was present, even with an unchanged value, so
    // detection also runs on repeated messages. The 60 seconds are the least spacing between live
    // job records during a print.
    if (mergeCrealityMessage(m.st, t.msg)) {
      crealityRaise(hub, m.p.id, crealityDetect(m, now, std::chrono::seconds(60)));
    }
  }
  Outcome out;
  for (const auto& e : hub.delivered()) {
    out.events.push_back(e.type + "|" + e.body + "|" + e.slot + "|" + e.dedupKey);
    EXPECT_EQ(e.printerId, "prn1");
    EXPECT_EQ(e.printerName, "K1 Max");
    // Detection leaves the creation time at its default, so in these tests time shows up only in
    // the event keys.
    EXPECT_EQ(e.created, SysTime{});
    // A finish and a stop carry the job record; an error code does not.
    const bool ends = e.type == "print_finished" || e.body.starts_with("Baskı durduruldu");
    EXPECT_EQ(e.job.is_null(), !ends) << e.type;
  }
  for (const auto& [id, job] : hub.liveJobs()) {
    EXPECT_EQ(id, "prn1");
    out.live.push_back(job);
  }
  return out;
}

// Each case gives a series of messages and the exact events expected from it. Events come from
// transitions, not from states: a first message that already says finished raises nothing, and
// neither does going from idle straight to finished.
TEST(CrealityDetection, TimelinesOfMessagesGiveTheirEvents) {
  // 2026-12-15 12:00:00 UTC.
  const SysTime start = SysTime(std::chrono::seconds(1'797'336'000));
  // Spells out the start of each event key as the printer kind and its address, matching the
  // printer built by k1().
  const std::string kp = "creality:127.0.0.9";
  const std::string cube = "/usr/data/printer_data/gcodes/cube.gcode";
  const std::string printing =
      R"({"state":1,"printFileName":")" + cube +
      R"(","printJobTime":3700,"usedMaterialLength":5000,"materialStatus":0})";
  // A print is marked with the time it was first seen printing: start+1s.
  const std::string mark1 = std::to_string(1'797'336'001);
  // Used by timelines whose first message carries only a history or file list: the print is then
  // first seen in the second message, at start + 2 s.
  const std::string mark2 = std::to_string(1'797'336'002);
  // The key holds the full path and the time the print was first seen. A finish repeated after a
  // reconnection therefore gets the same key, while the same file printed an hour later gets a new
  // one.
  const std::string finishKey = kp + "|finish|" + cube + "|" + mark1;
  // Besides the events, the number of live job records is checked: a short print that finishes
  // gives 2, one when it is first seen and one at the end. Some keys use a time slot instead of
  // the print's mark: a runout at start + 601 s divides by 600 to 2995561, so its slot is ten
  // minutes wide, and a spool change uses one-minute slots.
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> want;
    std::size_t wantLive;
  } cases[] = {
      {"a job that finishes",
       {{printing}, {R"({"state":2})"}},
       {"print_finished|cube.gcode · 15 g||" + finishKey},
       2},
      {"the first message raises nothing, even finished",
       {{R"({"state":2,"printFileName":"a.gcode"})"}},
       {},
       0},
      {"finished without any grams: the file name alone",
       {{R"({"state":1,"printFileName":"/d/e.gcode","printJobTime":59})"},
        {R"({"params":{"state":"2"}})"}},
       {"print_finished|e.gcode||" + kp + "|finish|/d/e.gcode|" + mark1},
       2},
      {"finished with only the slicer's estimate, a weight list",
       {{R"({"retGcodeFileInfo2":[{"name":"e.gcode","filamentWeight":"18.90, 0.71, 3.46"}]})"},
        {R"({"state":1,"printFileName":"/d/e.gcode","printJobTime":120})"},
        {R"({"state":2})"}},
       {"print_finished|e.gcode · 23 g||" + kp + "|finish|/d/e.gcode|" + mark2},
       2},
      {"finished with the length gone, from the history",
       {{R"({"historyList":[{"filename":"/d/h.gcode","usagematerial":"5000"}]})"},
        {R"({"state":1,"printFileName":"/d/h.gcode","printProgress":99,"usedMaterialLength":4900})"},
        {R"({"state":2,"printProgress":100,"usedMaterialLength":0})"}},
       {"print_finished|h.gcode · 15 g||" + kp + "|finish|/d/h.gcode|" + mark2},
       2},
      {"the same finish again after a reconnection",
       {{printing}, {R"({"state":2})"}, {printing}, {R"({"state":2})"}},
       {"print_finished|cube.gcode · 15 g||" + finishKey},
       3},
      {"the same file printed again: its own finish, also through a reconnection",
       {{printing},
        {R"({"state":2})"},
        {R"({"state":1,"printJobTime":5,"usedMaterialLength":10})", 3600},
        {R"({"printJobTime":1800,"usedMaterialLength":2500})", 1800},
        {R"({"printJobTime":1800})", 60},  // sent again after a reconnection
        {R"({"state":2,"printJobTime":3700,"usedMaterialLength":5000})", 1900}},
       {"print_finished|cube.gcode · 15 g||" + finishKey,
        "print_finished|cube.gcode · 15 g||" + kp + "|finish|" + cube + "|" +
            std::to_string(1'797'336'000 + 1 + 1 + 3600)},
       5},
      {"from idle to finished is no finish", {{R"({"state":0})"}, {R"({"state":2})"}}, {}, 0},
      {"paused twice and resumed: one pause event each time, then the finish",
       {{printing},
        {R"({"state":5})"},
        {R"({"state":5})"},  // still paused: nothing new
        {R"({"state":1})"},  // resumed: nothing
        {R"({"state":5})"},
        {R"({"state":1})"},
        {R"({"state":2})"}},
       {"print_paused|cube.gcode||" + kp + "|pause|" + cube + "|" + mark1 + "|1",
        "print_paused|cube.gcode||" + kp + "|pause|" + cube + "|" + mark1 + "|2",
        "print_finished|cube.gcode · 15 g||" + finishKey},
       2},
      {"stopped: a failure with the grams of the last length seen, then a new print",
       {{printing},
        {R"({"state":4,"usedMaterialLength":0})"},  // the printer resets the length
        {R"({"state":4})"},
        {R"({"state":1,"printJobTime":3,"usedMaterialLength":1})", 60},
        {R"({"state":4,"printJobTime":4})"}},
       {"print_error|Baskı durduruldu — cube.gcode||" + kp + "|stopped|" + cube + "|" + mark1,
        "print_error|Baskı durduruldu — cube.gcode||" + kp + "|stopped|" + cube + "|" +
            std::to_string(1'797'336'000 + 1 + 1 + 1 + 60)},
       4},
      {"stopped while paused",
       {{printing}, {R"({"state":5})"}, {R"({"state":4})"}},
       {"print_paused|cube.gcode||" + kp + "|pause|" + cube + "|" + mark1 + "|1",
        "print_error|Baskı durduruldu — cube.gcode||" + kp + "|stopped|" + cube + "|" + mark1},
       2},
      {"filament runs out while printing",
       {{printing}, {R"({"materialStatus":"1"})", 600}},
       {"filament_out|cube.gcode||" + kp + "|runout|" + cube + "|" +
        std::to_string((1'797'336'000 + 601) / 600)},
       2},
      {"filament runs out while idle",
       {{R"({"state":0,"materialStatus":0})"}, {R"({"materialStatus":1})"}},
       {},
       0},
      {"a spool goes in, in any state",
       {{R"({"state":0,"materialStatus":1})"}, {R"({"materialStatus":0})", 59}},
       {"spool_changed|K1 Max: hangi makarayı taktın? Uygulamada seç.|main|" + kp + "|swap|" +
        std::to_string((1'797'336'000 + 60) / 60)},
       0},
      {"an error code: once per code and file",
       {{R"({"state":1,"printFileName":"a.gcode","err":{"errcode":0}})"},
        {R"({"err":{"errcode":12}})"},
        {R"({"err":{"errcode":"12"}})"},
        {R"({"err":{"errcode":0}})"},
        {R"({"err":{"errcode":12}})"},
        {R"({"err":{"errcode":7}})"}},
       {"print_error|Hata kodu 12||" + kp + "|err|12|a.gcode|" + mark1,
        "print_error|Hata kodu 7||" + kp + "|err|7|a.gcode|" + mark1},
       1},
      {"an error that is not an object",
       {{R"({"state":0,"err":0})"}, {R"({"err":12})"}, {R"({"err":[12]})"}},
       {},
       0},
      {"heartbeats and noise run no detection",
       {{R"({"ModeCode":"heart_beat","state":1})"}, {"ok"}, {"{broken"}},
       {},
       0},
  };
  for (const auto& c : cases) {
    // A fresh model for each case, since detection compares with the codes it remembered and would
    // otherwise see a transition from the previous timeline.
    CrealityModel m;
    m.p = k1();
    m.connected = true;
    const Outcome got = play(c.steps, m, start);
    EXPECT_EQ(got.events, c.want) << c.name;
    EXPECT_EQ(got.live.size(), c.wantLive) << c.name;
  }
}

// The printer sets its used length back to 0 when a print is stopped. The grams of the failed job
// must come from the last length seen before that: 1000 mm, which is 2.98 g.
TEST(CrealityDetection, AStoppedPrintCarriesItsGramsAndStatus) {
  CrealityModel m;
  m.p = k1();
  m.connected = true;
  const Outcome got = play({{R"({"state":1,"printFileName":"a.gcode","usedMaterialLength":1000})"},
                            {R"({"state":5})"},
                            {R"({"state":4,"usedMaterialLength":0})"}},
                           m, SysTime(std::chrono::seconds(1'797'336'000)));
  EXPECT_EQ(crealitySummary(m)["status"], "failed");
  ASSERT_EQ(got.live.size(), 2u);  // printing, then the stop
  EXPECT_EQ(got.live[1]["status"], "failed");
  EXPECT_EQ(got.live[1]["usedGrams"], 2.98);
  // The per-filament figure must follow the same remembered length as the total, or the two would
  // disagree in a stopped job.
  EXPECT_EQ(got.live[1]["filaments"][0]["usedGrams"], 2.98);
  // Setting the state by hand checks how state 5 is named in both views without replaying another
  // timeline.
  m.st.fields.state = 5;
  EXPECT_EQ(crealitySummary(m)["status"], "paused");
  EXPECT_EQ(crealityJob(m)["status"], "paused");
}

TEST(CrealityMessages, MultiFilamentFileListsInEveryShape) {
  // One K2-style entry of three filaments fed from box slots; the file list
  // as each firmware answers it.
  const std::string entry =
      R"({"name":"kedi.gcode","filamentWeight":"18.90, 0.71, 3.46","material":"PLA;PLA;PETG",)"
      R"("materialColors":"#ffffff;#00ff00;#000000","match":"T1A;T1D;"})";
  // The same entry arrives under either list name, inside an object that wraps the list, or as a
  // bare list with no object around it. All four must lead to the same job.
  const std::string shapes[] = {
      R"({"retGcodeFileInfo2":[)" + entry + "]}",
      R"({"retGcodeFileInfo":[)" + entry + "]}",
      R"({"retGcodeFileInfo":{"totalNum":1,"fileInfo":[)" + entry + "]}}",
      "[" + entry + "]",
  };
  for (const std::string& shape : shapes) {
    CrealityModel m;
    m.p = k1();
    m.connected = true;
    const auto t = classifyCrealityText(shape);
    // A bare list normally counts as noise; this one is accepted because it holds file entries.
    ASSERT_EQ(t.kind, Kind::State) << shape;
    mergeCrealityMessage(m.st, t.msg);
    EXPECT_NEAR(m.st.estimateG["kedi.gcode"], 23.07, 1e-9) << shape;
    // 2000 mm used of 1.75 mm at 1.24 g/cm³: 5.97 g, shared 18.90 : 0.71 : 3.46.
    mergeCrealityMessage(
        m.st, {{"state", 1}, {"printFileName", "/d/kedi.gcode"}, {"usedMaterialLength", 2000}});
    const Value job = crealityJob(m);
    EXPECT_NEAR(job["estimatedGrams"].get<double>(), 23.07, 1e-9) << shape;
    EXPECT_EQ(job["usedGrams"], 5.97) << shape;
    ASSERT_EQ(job["filaments"].size(), 3u) << shape;
    const double used = 5.97;
    // Materials, colours and slots are matched to the weights by position. The slot text
    // "T1A;T1D;" names two slots for three filaments, so the third gets an empty slot instead of
    // borrowing a neighbour's.
    const struct {
      const char *material, *colour, *slot;
      double estimate;
    } want[] = {{"PLA", "#ffffff", "T1A", 18.90},
                {"PLA", "#00ff00", "T1D", 0.71},
                {"PETG", "#000000", "", 3.46}};
    double sum = 0;
    for (std::size_t i = 0; i < 3; ++i) {
      const Value& f = job["filaments"][i];
      EXPECT_EQ(f["index"], i + 1);
      EXPECT_EQ(f["material"], want[i].material);
      EXPECT_EQ(f["colorHex"], want[i].colour);
      EXPECT_EQ(f["slot"], want[i].slot);
      EXPECT_DOUBLE_EQ(f["estimatedGrams"].get<double>(), want[i].estimate);
      // The used grams are shared in proportion to the estimates: 5.97 × 18.90 / 23.07 = 4.891,
      // 5.97 × 0.71 / 23.07 = 0.184 and 5.97 × 3.46 / 23.07 = 0.895. The margin of 0.005 is what
      // rounding to hundredths can cost.
      EXPECT_NEAR(f["usedGrams"].get<double>(), used * want[i].estimate / 23.07, 0.005);
      sum += f["usedGrams"].get<double>();
    }
    // The shares must add up to the reported total; here 4.89 + 0.18 + 0.90 = 5.97.
    EXPECT_NEAR(sum, 5.97, 1e-9) << shape;
    const Value summary = crealitySummary(m);
    EXPECT_EQ(summary["colors"], json({"#ffffff", "#00ff00", "#000000"})) << shape;
    EXPECT_EQ(summary["filaments"][2]["material"], "PETG") << shape;
  }
  // A bare list that is not a file list is noise.
  EXPECT_EQ(classifyCrealityText("[1,2]").kind, Kind::Ignore);
}

TEST(CrealityDetection, LiveJobsWhilePrintingAtMostOncePerMinuteAndAtTheFinish) {
  // The model is left unconnected on purpose of no check here: live records depend on the reported
  // state, not on the connection flag.
  CrealityModel m;
  m.p = k1();
  const SysTime start = SysTime(std::chrono::seconds(1'797'336'000));
  std::vector<Step> steps = {{R"({"state":1,"printFileName":"a.gcode","usedMaterialLength":100})"}};
  // A message every 20 s for three minutes; "hostname" alone also runs detection.
  for (int i = 0; i < 9; ++i) steps.push_back({R"({"hostname":"K1"})", 20});
  steps.push_back({R"({"state":2,"usedMaterialLength":1000})", 1});
  const Outcome got = play(steps, m, start);
  // At 1 s, at 81 s (more than 60 s later), at 161 s, and with the finish.
  ASSERT_EQ(got.live.size(), 4u);
  EXPECT_EQ(got.live[0]["status"], "printing");
  EXPECT_EQ(got.live[3]["status"], "finished");
  EXPECT_EQ(got.live[3]["usedGrams"], 2.98);
  ASSERT_EQ(got.events.size(), 1u);
  // Tests just the start of the event text, leaving its key to the timelines above. The event body
  // shows whole grams, so 2.98 g reads as 3 g.
  EXPECT_EQ(got.events[0].rfind("print_finished|a.gcode · 3 g|", 0), 0u) << got.events[0];
  // Detection keeps the codes it compares, as they stood at the finish.
  EXPECT_EQ(m.prev, (CrealityCodes{2, 0, 0}));
}

}  // namespace
}  // namespace pelvu
