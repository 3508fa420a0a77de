// Used grams of a running, failed or cancelled job from the job file's grams
// by layer, and the trays that fed each filament when the AMS switches to a
// backup spool.
#include <gtest/gtest.h>

#include "bambu/job.h"
#include "bambu_rig.h"
#include "jobfile/gcode_stats.h"

namespace pelvu::test {
namespace {

// Two filaments over four layers. Filament 1 (T0): 10 mm per layer in
// layers 1 and 2, nothing later; filament 2 (T1): 10 mm per layer in every
// layer. Stated 8 g and 4 g: filament 1 has 4, 8, 8, 8 g by the end of
// layers 1 to 4; filament 2 1, 2, 3, 4 g.
SliceInfo twoColours() {
  GcodeParser parser(true);
  parser.push("; total filament weight [g] : 8,4\nM83\nT0\nG1 E50\n");  // purge, left out
  for (int l = 1; l <= 4; ++l) {
    parser.push("; CHANGE_LAYER\nM73 L" + std::to_string(l) + "\n");
    if (l <= 2) parser.push("T0\nG1 X1 E10\n");
    parser.push("T1\nG1 X2 E10\n");
  }
  parser.finish();
  auto info = toSliceInfo(parser.stats());
  EXPECT_TRUE(info && info->layers);
  info->filaments[0].colorHex = "#FF0000";
  info->filaments[1].colorHex = "#FFFFFF";
  return *info;
}

Value J(const char* s) { return Value::parse(s); }

Value amsWith(int trayNow, const char* existBits) {
  return Value{
      {"tray_now", std::to_string(trayNow)},
      {"tray_exist_bits", existBits},
      {"ams", Value::array({Value{
                  {"id", "0"},
                  {"tray", Value::array({
                               Value{{"id", "0"}, {"tray_type", "PLA"}, {"tray_color", "FF0000FF"}},
                               Value{{"id", "1"}, {"tray_type", "PLA"}, {"tray_color", "FFFFFFFF"}},
                               Value{{"id", "2"}, {"tray_type", "PLA"}, {"tray_color", "FFFFFFFF"}},
                           })}}})}};
}

Value running(int layer, double percent) {
  return Value{{"gcode_state", "RUNNING"},
               {"subtask_name", "küp"},
               {"task_id", "41"},
               {"gcode_file", "/sdcard/küp.gcode"},
               {"mapping", Value::array({0, 1})},
               {"layer_num", layer},
               {"total_layer_num", 4},
               {"mc_percent", percent}};
}

void deliver(BambuRig& rig, SliceInfo info) {
  ASSERT_EQ(rig.dones.size(), 1u);
  rig.dones[0](FetchResult{std::move(info), false});
  rig.settle();
}

TEST(UsedGrams, FailedAtALayerCarriesTheGramsOfThatLayer) {
  // Cancelled during layer 3 (the printer then reports layer 0): the event
  // and the live job say 8 g + 3 g, not (8 + 4) × 70 %.
  const struct {
    const char* end;
    std::int64_t layerAtEnd;
  } rows[] = {{"FAILED", 0}, {"FAILED", 3}};
  for (const auto& row : rows) {
    BambuRig rig;
    rig.start();
    rig.connect();
    rig.report(running(1, 10));
    deliver(rig, twoColours());
    rig.report(running(3, 70));
    rig.hub->clear();
    Value end = running(row.layerAtEnd, 70);
    end["gcode_state"] = row.end;
    rig.report(end);
    ASSERT_EQ(rig.hub->types(), std::vector<std::string>{"print_error"}) << row.layerAtEnd;
    const Value job = rig.hub->delivered()[0].job;
    EXPECT_EQ(job["status"], "failed");
    EXPECT_DOUBLE_EQ(job["usedGrams"].get<double>(), 11.0);
    EXPECT_DOUBLE_EQ(job["totalGrams"].get<double>(), 12.0);
    EXPECT_DOUBLE_EQ(job["filaments"][0]["usedGrams"].get<double>(), 8.0);
    EXPECT_DOUBLE_EQ(job["filaments"][1]["usedGrams"].get<double>(), 3.0);
    EXPECT_DOUBLE_EQ(job["filaments"][1]["grams"].get<double>(), 4.0);  // the slicer's, as before
    EXPECT_EQ(job["filaments"][1]["slots"], J(R"([{"slot":"1","grams":3.0}])"));
    ASSERT_EQ(rig.hub->liveJobs().size(), 1u);
    EXPECT_EQ(rig.hub->liveJobs()[0].second, job);
    EXPECT_DOUBLE_EQ(rig.monitor->Summary()["usedGrams"].get<double>(), 11.0);
  }
}

TEST(UsedGrams, AFailureOfAJobNeverSeenRunningCarriesNoOtherJobsGrams) {
  BambuRig rig;
  rig.start();
  rig.connect();
  rig.report(running(1, 10));
  deliver(rig, twoColours());
  Value done = running(4, 100);
  done["gcode_state"] = "FINISH";
  rig.report(done);
  rig.report(Value{{"gcode_state", "IDLE"}});
  // Another job fails before it was ever reported running.
  rig.report(Value{{"gcode_state", "FAILED"}, {"subtask_name", "başka"}, {"task_id", "42"}});
  ASSERT_EQ(rig.hub->types(), (std::vector<std::string>{"print_finished", "print_error"}));
  const Value job = rig.hub->delivered()[1].job;
  EXPECT_EQ(job["name"], "başka");
  EXPECT_EQ(job["usedGrams"], 0.0);
  EXPECT_EQ(job["filaments"], Value::array());
}

TEST(UsedGrams, APrintOfTheSameFileAgainStartsFromLayerZero) {
  // A LAN print has task id 0: printing the file again is the same job to
  // the printer's report, but a new print whose layers start again.
  BambuRig rig;
  rig.start();
  rig.connect();
  Value r = running(1, 10);
  r["task_id"] = "0";
  rig.report(r);
  deliver(rig, twoColours());
  r["layer_num"] = 4;
  r["mc_percent"] = 100;
  r["gcode_state"] = "FINISH";
  rig.report(r);
  r["gcode_state"] = "PREPARE";
  r["layer_num"] = 0;
  r["mc_percent"] = 0;
  rig.report(r);
  r["gcode_state"] = "RUNNING";
  r["layer_num"] = 1;
  r["mc_percent"] = 5;
  rig.report(r);
  r["gcode_state"] = "FAILED";
  r["layer_num"] = 0;
  rig.report(r);
  const auto events = rig.hub->delivered();
  ASSERT_EQ(rig.hub->types(), (std::vector<std::string>{"print_finished", "print_error"}));
  EXPECT_EQ(events[1].job["usedGrams"], 5.0);  // layer 1: 4 g + 1 g, not the last print's 12 g
}

TEST(UsedGrams, FinishedKeepsTheSlicersTotalsAndWithoutLayersTheProgressCounts) {
  SliceInfo info = twoColours();
  Value finish = running(4, 100);
  finish["gcode_state"] = "FINISH";
  const Value done = jobRecord(finish, info);
  EXPECT_DOUBLE_EQ(done["usedGrams"].get<double>(), 12.0);
  EXPECT_DOUBLE_EQ(done["filaments"][0]["usedGrams"].get<double>(), 8.0);
  // No layer reported: the progress share, as before.
  Value noLayer = running(0, 50);
  noLayer.erase("layer_num");
  EXPECT_DOUBLE_EQ(jobRecord(noLayer, info)["usedGrams"].get<double>(), 6.0);
  // A table-less job file: likewise, even with a layer.
  info.layers.reset();
  EXPECT_DOUBLE_EQ(jobRecord(running(1, 50), info)["usedGrams"].get<double>(), 6.0);
}

TEST(UsedGrams, BackupSpoolTakesOverMidPrint) {
  // Filament 2 (white) starts on tray 1; during layer 3 tray 1 runs out and
  // the AMS feeds on from tray 2 (also white PLA). Tray 1 gave 2 g (layers
  // 1 and 2), tray 2 the rest.
  BambuRig rig;
  rig.start();
  rig.connect();
  Value r = running(1, 10);
  r["ams"] = amsWith(1, "7");
  rig.report(r);
  deliver(rig, twoColours());
  r = running(2, 40);
  r["ams"] = amsWith(1, "7");
  rig.report(r);
  r = running(3, 60);
  r["ams"] = amsWith(255, "5");  // between two trays; tray 1 empty
  rig.report(r);
  r = running(3, 62);
  r["ams"] = amsWith(2, "5");
  rig.report(r);
  r = running(4, 90);
  r["ams"] = amsWith(2, "7");  // the user refills tray 1 (no identifier)
  rig.report(r);
  r["gcode_state"] = "FINISH";
  r["mc_percent"] = 100;
  rig.report(r);
  // The refilled tray raises its spool change; the switch itself raises none.
  std::vector<std::string> slots;
  for (const auto& e : rig.hub->delivered()) {
    if (e.type == "spool_changed") slots.push_back(e.slot);
  }
  EXPECT_EQ(slots, std::vector<std::string>{"1"});
  const Value job = rig.monitor->job();
  EXPECT_EQ(job["filaments"][1]["slot"], "1");
  EXPECT_EQ(job["filaments"][1]["slots"],
            J(R"([{"slot":"1","grams":2.0},{"slot":"2","grams":2.0}])"));
  EXPECT_EQ(job["filaments"][0]["slots"], J(R"([{"slot":"0","grams":8.0}])"));
}

TEST(UsedGrams, ATakeOverReportedBeforeTheJobFileIsSeenByTheNextReportWithoutAms) {
  // Tray 1 runs out and tray 2 feeds on while the job's file is still being
  // fetched; the report after it carries no "ams": the trays are the ones
  // the report before gave.
  BambuRig rig;
  rig.start();
  rig.connect();
  Value r = running(1, 10);
  r["ams"] = amsWith(1, "7");
  rig.report(r);
  r = running(3, 60);
  r["ams"] = amsWith(2, "5");
  rig.report(r);
  deliver(rig, twoColours());
  rig.report(running(4, 90));
  const Value job = rig.monitor->job();
  ASSERT_EQ(job["filaments"][1]["slots"].size(), 2u);
  EXPECT_EQ(job["filaments"][1]["slots"][0]["slot"], "1");
  EXPECT_EQ(job["filaments"][1]["slots"][1]["slot"], "2");
}

TEST(UsedGrams, SplitBySlotNeverGoesBackwards) {
  const struct {
    std::vector<std::string> slots;
    std::vector<double> at;
    double used;
    std::vector<double> want;
  } rows[] = {
      {{"1"}, {}, 5, {5}},
      {{"1", "2"}, {2}, 5, {2, 3}},
      {{"1", "2", "6"}, {2, 1}, 5, {2, 0, 3}},  // a switch reported before the last one
      {{"1", "2"}, {9}, 5, {5, 0}},             // a switch past what was used
  };
  for (const auto& row : rows) {
    const auto got = splitBySlot(row.slots, row.at, row.used);
    ASSERT_EQ(got.size(), row.want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].slot, row.slots[i]);
      EXPECT_DOUBLE_EQ(got[i].grams, row.want[i]);
    }
  }
}

}  // namespace
}  // namespace pelvu::test
