/*
 * Checks how a Bambu printer's JSON report becomes the job record and the summary shown for it,
 * and how filament slots are numbered and labelled. jobRecord and bambuSummary combine the report
 * with an optional slice result, which supplies grams and filaments; existSlots and slotLabel work
 * on the report's "ams" part alone. Most cases are tables of JSON literals, many with wrong types
 * or unreadable numbers, because a bad field must fall back to a plain value. The tests share no
 * state and can run in any order.
 */
#include <gtest/gtest.h>

#include "bambu/job.h"

namespace pelvu {
namespace {

Value J(const char* s) { return Value::parse(s); }

SliceInfo slice(double total, std::vector<SliceFilament> f = {}) {
  SliceInfo s;
  s.totalGrams = total;
  s.filaments = std::move(f);
  return s;
}

TEST(BambuStatus, JobAndSummaryWordsFromGcodeState) {
  struct Case {
    Value state;
    const char* job;
    const char* summary;
  };
  // The two words differ only for "prepare", which is "preparing" in the summary but still "idle"
  // in the job record. An unknown word, a number and a missing field all fall back to "idle".
  const Case cases[] = {
      {J(R"({"gcode_state":"RUNNING"})"), "printing", "printing"},
      {J(R"({"gcode_state":"PAUSE"})"), "paused", "paused"},
      {J(R"({"gcode_state":"FINISH"})"), "finished", "finished"},
      {J(R"({"gcode_state":"FAILED"})"), "failed", "failed"},
      {J(R"({"gcode_state":"prepare"})"), "idle", "preparing"},
      {J(R"({"gcode_state":"IDLE"})"), "idle", "idle"},
      {J(R"({"gcode_state":"SLICING"})"), "idle", "idle"},
      {J(R"({"gcode_state":7})"), "idle", "idle"},
      {J(R"({})"), "idle", "idle"},
  };
  PrinterInfo p;
  for (const auto& c : cases) {
    EXPECT_EQ(jobRecord(c.state, std::nullopt)["status"], c.job) << c.state;
    EXPECT_EQ(bambuSummary(p, c.state, std::nullopt, true, {})["status"], c.summary) << c.state;
  }
}

TEST(BambuSummary, NeverReportedAndOffline) {
  PrinterInfo p;
  p.name = "P1";
  p.ip = "127.0.0.5";
  // An empty report still gives the full set of keys, with zeros and empty lists, and a default
  // time gives a lastSeen of 0.
  const Value fresh = bambuSummary(p, Value::object(), std::nullopt, true, {});
  EXPECT_EQ(fresh, J(R"({"name":"P1","kind":"Bambu","ip":"127.0.0.5","status":"idle","progress":0.0,
      "file":"","grams":0.0,"usedGrams":0.0,"colors":[],"filaments":[],"remainingMinutes":0,
      "lastSeen":0})"));

  // Numbers may arrive as text; "42" and "17" must read like 42 and 17.
  const Value running =
      J(R"({"gcode_state":"RUNNING","mc_remaining_time":"42","mc_percent":"17"})");
  // Being offline overrides the RUNNING state and clears the remaining minutes, while lastSeen is
  // given in seconds since the epoch.
  const Value off =
      bambuSummary(p, running, std::nullopt, false, SysTime(std::chrono::seconds(90)));
  EXPECT_EQ(off["status"], "offline");
  EXPECT_EQ(off["remainingMinutes"], 0);
  EXPECT_EQ(off["lastSeen"], 90);
  const Value on = bambuSummary(p, running, std::nullopt, true, {});
  EXPECT_EQ(on["remainingMinutes"], 42);
  EXPECT_EQ(on["progress"], 17.0);
}

TEST(BambuJob, GramsRoundHalfUpFromTheUnroundedTotal) {
  // Half of 12.345 is 6.1725, which rounds to 6.17; starting from the rounded 12.35 would give
  // 6.175 and so 6.18. The summary's single decimal has the same trap: 12.345 gives 12.3, but
  // 12.35 would give 12.4.
  const SliceInfo s = slice(12.345, {{1, "PLA", "#FF0000", 12.345, 4.1}});
  const Value running = J(R"({"gcode_state":"RUNNING","mc_percent":50,"subtask_name":"kutu"})");
  const Value job = jobRecord(running, s);
  EXPECT_DOUBLE_EQ(job["totalGrams"].get<double>(), 12.35);
  EXPECT_DOUBLE_EQ(job["usedGrams"].get<double>(), 6.17);
  EXPECT_EQ(job["name"], "kutu");
  EXPECT_DOUBLE_EQ(bambuSummary({}, running, s, true, {})["grams"].get<double>(), 12.3);

  // A finished job counts its whole total as used, whatever percentage the report still holds; 3
  // percent would give 0.37.
  const Value finished = J(R"({"gcode_state":"FINISH","mc_percent":3})");
  EXPECT_DOUBLE_EQ(jobRecord(finished, s)["usedGrams"].get<double>(), 12.35);
  EXPECT_EQ(jobRecord(finished, std::nullopt)["usedGrams"], 0.0);
}

TEST(BambuJob, SlotsFromMappingThenAmsMapping) {
  std::vector<SliceFilament> six;
  for (int i = 1; i <= 6; ++i) six.push_back({i, "PLA", "#000000", 1, 1});
  struct Case {
    const char* state;
    std::vector<std::string> slots;
  };
  // Entry i belongs to filament i + 1, and a list that is too short leaves the rest without a
  // slot. A "mapping" value holds the unit in its high byte and the tray in its low one: 513 is 2
  // * 256 + 1, so slot 2 * 4 + 1 = 9, and 32768 is 128 * 256, the single tray of unit 128. An
  // empty "mapping", or one that is no list, gives way to "ams_mapping", where 255 means the
  // external holder. Unreadable numbers there count as 0.
  const Case cases[] = {
      // -1: fed from an external holder (H2S, H2D); 65535: no tray.
      {R"({"mapping":[-1,2,65535,513,254]})", {"ext254", "2", "", "9", "ext254", ""}},
      // AMS HT: the same tray in both lists gets the same slot id.
      {R"({"mapping":[32768,1,33024,65280,255,65535]})",
       {"128", "1", "129", "ext254", "ext254", ""}},
      {R"({"ams_mapping":[128,1,129,254,255,255]})",
       {"128", "1", "129", "ext254", "ext254", "ext254"}},
      // Two external holders (vir_slot 254 and 255): the right one is its own slot.
      {R"({"vir_slot":[{"id":"254"},{"id":"255"}],"mapping":[65024,65280,32768,255,65535,0]})",
       {"ext254", "ext255", "128", "ext255", "", "0"}},
      // One holder named in vir_slot: as before.
      {R"({"vir_slot":[{"id":"254"}],"mapping":[65024,65280,255,254,3,65535]})",
       {"ext254", "ext254", "ext254", "ext254", "3", ""}},
      {R"({"mapping":[],"ams_mapping":[3]})", {"3", "", "", "", "", ""}},
      {R"({"mapping":"x","ams_mapping":["1","nan",1e300]})", {"1", "0", "0", "", "", ""}},
      {R"({})", {"", "", "", "", "", ""}},
  };
  for (const auto& c : cases) {
    const Value job = jobRecord(J(c.state), slice(6, six));
    ASSERT_EQ(job["filaments"].size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
      EXPECT_EQ(job["filaments"][i]["slot"], c.slots[i]) << c.state << " index " << i + 1;
    }
  }
}

// What is read of a report stays what it was when the merged state changes
// afterwards (the monitor keeps it beside the state and merges the next
// report into that).
TEST(BambuState, KeepsWhatWasReadWhenTheMergedStateChanges) {
  std::vector<SliceFilament> two{{1, "PLA", "#000000", 1, 1}, {2, "PLA", "#000000", 1, 1}};
  Value merged = J(R"({"vir_slot":[{"id":254},{"id":255}],"mapping":[65280,1],
      "ams":{"tray_now":"1","ams":[{"id":1,"tray":[{"id":1,"tray_type":"PLA"}]}]}})");
  const BambuState st = bambuState(merged, false, true);
  // Replaces the whole value, so anything in st that still pointed into the old report would now
  // be dangling or read the new mapping of 7.
  merged = J(R"({"mapping":[7,7],"ams":{"ams":[{"id":0,"tray":[]}]}})");
  const Value job = jobRecord(st, slice(2, two));
  ASSERT_EQ(job["filaments"].size(), 2u);
  // 65280 is 255 * 256, which names the second holder only because vir_slot listed two; with one
  // it would be ext254.
  EXPECT_EQ(job["filaments"][0]["slot"], "ext255");
  EXPECT_EQ(job["filaments"][1]["slot"], "1");
  EXPECT_TRUE(st.twoHolders);
  EXPECT_EQ(st.ams.trayNow, 1);
  // Slot 5 is tray 1 of unit 1. That unit stands first in the list, hence the letter A, and trays
  // are labelled from 1, hence the 2.
  EXPECT_EQ(slotLabel("5", st.ams), "A2");
  ASSERT_EQ(st.ams.units.size(), 1u);
  ASSERT_EQ(st.ams.units[0].trays.size(), 1u);
  EXPECT_EQ(st.ams.units[0].trays[0].material, "PLA");
}

TEST(BambuJob, HostileNumbersReadAsZero) {
  // nan, infinity and huge texts must neither crash nor turn the maps into
  // something the panel cannot serialise.
  const Value state = J(R"({"gcode_state":"RUNNING","mc_percent":"nan",
      "mc_remaining_time":"1e309","subtask_name":"x"})");
  // 1e309 is beyond the range of a double and must end as 0, just like "nan". With progress at 0,
  // none of the 10 grams count as used.
  const Value job = jobRecord(state, slice(10));
  EXPECT_EQ(job["progress"], 0.0);
  EXPECT_EQ(job["remainingMinutes"], 0);
  EXPECT_EQ(job["usedGrams"], 0.0);
  const Value sum = bambuSummary({}, state, slice(10), true, {});
  EXPECT_EQ(sum["progress"], 0.0);
  EXPECT_EQ(sum["remainingMinutes"], 0);
  EXPECT_NO_THROW((void)dumpJson(sum));
  // Negative progress is shown as it came.
  EXPECT_EQ(jobRecord(J(R"({"mc_percent":-5})"), std::nullopt)["progress"], -5.0);
}

TEST(BambuJob, NamesThatAreNotUtf8StillSerialise) {
  Value state = Value::object();
  // The bytes ff and fe never occur in UTF-8, and the c3 below starts a two-byte character that is
  // cut off. Neither name may stop the record from being written as JSON.
  state["subtask_name"] = std::string("kap\xff\xfe");
  PrinterInfo p;
  p.name = std::string("ad\xc3");
  const std::string text = dumpJson(bambuSummary(p, state, std::nullopt, true, {}));
  EXPECT_NE(text.find("\"file\""), std::string::npos);
  EXPECT_FALSE(dumpJson(jobRecord(state, std::nullopt)).empty());
}

TEST(ExistSlots, ReadsTheExistBitsPerUnitAndTray) {
  struct Case {
    const char* ams;
    std::map<std::string, bool> want;
  };
  // The bits are hexadecimal text: "0005" sets bits 0 and 2, so trays 0 and 2 of unit 0 are
  // present. "50001" sets bits 0, 16 and 18, the last two for units 128 and 130. Tray 0 of unit
  // 135 has the key "135", but a tray 1 there gets 135 * 4 + 1 = 541.
  const Case cases[] = {
      {R"({"tray_exist_bits":"0005","ams":[{"id":"0","tray":[{"id":"0"},{"id":"1"},{"id":"2"},{"id":"3"}]}]})",
       {{"0", true}, {"1", false}, {"2", true}, {"3", false}}},
      {R"({"tray_exist_bits":"1000000","ams":[{"id":16,"tray":[{"id":0}]}]})", {{"64", true}}},
      // AMS HT units: the tray of unit u at bit 16 + (u - 128), beside four-tray units.
      {R"({"tray_exist_bits":"50001","ams":[{"id":"0","tray":[{"id":"0"},{"id":"1"}]},
          {"id":"128","tray":[{"id":"0"}]},{"id":"129","tray":[{"id":"0"}]},
          {"id":"130","tray":[{"id":"0"}]},{"id":"135","tray":[{"id":"0"}]}]})",
       {{"0", true}, {"1", false}, {"128", true}, {"129", false}, {"130", true}, {"135", false}}},
      {R"({"tray_exist_bits":"800000","ams":[{"id":135,"tray":[{"id":0},{"id":1}]}]})",
       {{"135", true}, {"541", false}}},
      {R"({"tray_exist_bits":"zz","ams":[{"id":0,"tray":[{"id":0}]}]})", {}},
      {R"({"tray_exist_bits":"","ams":[{"id":0,"tray":[{"id":0}]}]})", {}},
      {R"({"tray_exist_bits":5,"ams":[{"id":0,"tray":[{"id":0}]}]})", {}},
      {R"({"tray_exist_bits":"10000000000000000","ams":[{"id":0,"tray":[{"id":0}]}]})", {}},
      {R"({"tray_exist_bits":"1","ams":["x",{"tray":[{"id":0}]},{"id":"0","tray":[{"id":"?"},{"id":0}]}]})",
       {{"0", true}}},
  };
  // Bits that are unreadable, no text or wider than 64 bits must give an empty map, not false
  // entries: unknown is kept apart from empty. Units and trays without a usable id are left out.
  for (const auto& c : cases) EXPECT_EQ(existSlots(J(c.ams)), c.want) << c.ams;
}

TEST(SlotLabel, UnitLetterByPositionAndTrayNumber) {
  struct Case {
    const char* slot;
    const char* ams;
    const char* want;
  };
  // The letter follows the unit's place in the list, so slot 5, in unit 1, is B2 or A2 depending
  // on what stands before it; an entry that is no object still takes up a place. Slot 17 is tray 1
  // of unit 4, which is not listed, and shows the numbers 5 and 2. For slots 128 to 135 the HT
  // number is the slot less 127.
  const Case cases[] = {
      {"5", R"({"ams":[{"id":0},{"id":1}]})", "B2"},
      {"5", R"({"ams":[{"id":"1"}]})", "A2"},
      {"17", R"({"ams":[{"id":0}]})", "52"},
      {"2", R"({})", "A3"},
      {"ext254", R"({"ams":[]})", "Harici"},
      {"", R"({})", "Harici"},
      {"5", R"({"ams":["x",{"id":1}]})", "B2"},
      // AMS HT trays by their own unit, wherever the unit stands in the list.
      {"128", R"({"ams":[{"id":0},{"id":128}]})", "HT1"},
      {"129", R"({"ams":[{"id":129},{"id":0}]})", "HT2"},
      {"135", R"({})", "HT8"},
      {"ext255", R"({})", "Harici"},
  };
  for (const auto& c : cases) EXPECT_EQ(slotLabel(c.slot, J(c.ams)), c.want) << c.slot << c.ams;
}

}  // namespace
}  // namespace pelvu
