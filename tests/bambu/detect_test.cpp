// Event detection: recorded report timelines in, events out.
#include <gtest/gtest.h>

#include "bambu/detect.h"
#include "bambu/job.h"
#include "bambu/report.h"
#include "bambu_rig.h"
#include "core/runtime.h"
#include "events/event_hub.h"
#include "support/fake_account.h"
#include "support/test_support.h"

namespace pelvu {
namespace {

using namespace std::chrono_literals;
using test::BambuRig;

Value J(const char* s) { return Value::parse(s); }

const char* kKey = "bambu:01P00A123456789";

// A running job as a P1 sends it after a full-report request.
Value runningJob() {
  return J(R"({"gcode_state":"RUNNING","subtask_name":"kutu","task_id":"777",
      "gcode_file":"/data/Metadata/plate_1.gcode","mc_percent":10,"mc_remaining_time":30,
      "stg_cur":0,"hms":[],"mapping":[1]})");
}

class Detect : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.start();
    rig.connect();
  }
  std::vector<std::string> types() { return rig.hub->types(); }
  BambuRig rig;
};

TEST_F(Detect, PlainJobFinishesOnceWithItsJobRecordAndLiveJob) {
  rig.report(runningJob());
  ASSERT_EQ(rig.fetchCount(), 1u);
  EXPECT_EQ(rig.fetches[0].name, "kutu");
  EXPECT_EQ(rig.fetches[0].gcodeFile, "/data/Metadata/plate_1.gcode");
  EXPECT_EQ(rig.fetches[0].jobKey, "777|kutu|/data/Metadata/plate_1.gcode");
  EXPECT_EQ(rig.fetches[0].printer.ip, "127.0.0.5");

  // The totals arrive; the live job is refreshed with them.
  SliceInfo s;
  s.totalGrams = 41.4;
  s.filaments = {{1, "PLA", "#FF0000", 41.4, 13.9}};
  rig.dones[0]({s});
  rig.settle();
  ASSERT_EQ(rig.hub->liveJobs().size(), 1u);
  EXPECT_EQ(rig.hub->liveJobs()[0].first, "prn1");
  EXPECT_EQ(rig.monitor->Summary()["grams"], 41.4);
  EXPECT_EQ(rig.monitor->Summary()["colors"], J(R"(["#FF0000"])"));

  for (int p = 20; p <= 100; p += 20) rig.report(Value{{"mc_percent", std::to_string(p)}});
  EXPECT_TRUE(types().empty());
  rig.report(J(R"({"gcode_state":"FINISH","mc_percent":100})"));
  // P1 keeps FINISH and the name after the job; repeats raise nothing.
  rig.report(J(R"({"gcode_state":"FINISH","stg_cur":255})"));
  rig.report(J(R"({"gcode_state":"FINISH"})"));

  ASSERT_EQ(types(), std::vector<std::string>{"print_finished"});
  const Event e = rig.hub->delivered()[0];
  EXPECT_EQ(e.body, "kutu · 41 g");
  EXPECT_EQ(e.dedupKey, std::string(kKey) + "|finish|777");
  EXPECT_EQ(e.printerId, "prn1");
  EXPECT_EQ(e.printerName, "Atölye P1S");
  EXPECT_EQ(e.job["status"], "finished");
  EXPECT_EQ(e.job["usedGrams"], 41.4);
  EXPECT_EQ(e.job["filaments"][0]["slot"], "1");
  ASSERT_EQ(rig.hub->liveJobs().size(), 2u);
  EXPECT_EQ(rig.hub->liveJobs()[1].second, e.job);
  EXPECT_EQ(rig.fetchCount(), 1u);  // the same job throughout
  EXPECT_EQ(rig.monitor->Summary()["status"], "finished");
}

// Reports merged and detected as the monitor does, without a monitor: what
// each report raised, in order.
struct Replay {
  PrinterInfo p = test::testPrinter();
  Value merged = Value::object();
  BambuPrevious prev;
  std::optional<SliceInfo> slice;
  SysTime now{std::chrono::seconds(1'800'000'000)};

  BambuRaised feed(Value print) {
    const bool hms = print.contains("hms"), ams = print.contains("ams");
    deepMerge(merged, std::move(print));
    BambuRaised r = bambuDetect(p, bambuState(merged, hms, ams), slice, std::move(prev), now);
    prev = std::move(r.next);
    if (r.newJob) slice.reset();
    return r;
  }
  // The types of the events of every report, in order.
  std::vector<std::string> types(const std::vector<Value>& reports) {
    std::vector<std::string> out;
    for (const auto& r : reports) {
      for (const auto& e : feed(r).events) out.push_back(e.type);
    }
    return out;
  }
};

TEST(DetectPure, StateChangesTable) {
  struct Case {
    std::vector<const char*> states;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {{"RUNNING", "PAUSE"}, {"print_paused"}},
      {{"PAUSE", "RUNNING"}, {}},
      {{"RUNNING", "PAUSE", "RUNNING", "FINISH"}, {"print_paused", "print_finished"}},
      {{"PAUSE", "FINISH"}, {"print_finished"}},
      {{"PREPARE", "FINISH"}, {}},
      {{"IDLE", "FINISH"}, {}},
      {{"RUNNING", "FAILED"}, {"print_error"}},
      {{"IDLE", "FAILED"}, {"print_error"}},
      {{"RUNNING", "", "FINISH"}, {"print_finished"}},  // an empty state keeps the previous one
      {{"running", "finish"}, {"print_finished"}},
      {{"FINISH", "FINISH", "FAILED", "FAILED"}, {"print_error"}},
  };
  for (const auto& c : cases) {
    Replay r;
    std::string joined;
    for (const char* st : c.states) {
      joined += std::string(st) + ">";
      for (const auto& e :
           r.feed(Value{{"gcode_state", st}, {"subtask_name", "parça"}, {"task_id", "9"}}).events) {
        // A finish and a failure carry the job record; the others none.
        const bool ends = e.type == "print_finished" || e.type == "print_error";
        EXPECT_EQ(e.job.is_null(), !ends) << joined << " " << e.type;
        EXPECT_EQ(e.printerId, "prn1");
        EXPECT_EQ(e.printerName, "Atölye P1S");
      }
    }
    Replay again;
    std::vector<Value> reports;
    for (const char* st : c.states) {
      reports.push_back(Value{{"gcode_state", st}, {"subtask_name", "parça"}, {"task_id", "9"}});
    }
    EXPECT_EQ(again.types(reports), c.want) << joined;
  }
}

// What one report hands on besides its events: the live jobs (before the
// events, the finished job's record among them), and a new job's fetch with
// the totals held until then forgotten.
TEST(DetectPure, LiveJobsAndTheNewJobsFetch) {
  Replay r;
  BambuRaised first = r.feed(J(R"({"gcode_state":"RUNNING","subtask_name":"kutu","task_id":"777",
      "gcode_file":"/p.gcode","mc_percent":10,"layer_num":1,"total_layer_num":10})"));
  ASSERT_TRUE(first.newJob);
  EXPECT_EQ(first.newJob->jobKey, "777|kutu|/p.gcode");
  EXPECT_EQ(first.newJob->printer.serial, "01P00A123456789");
  EXPECT_TRUE(first.liveJobs.empty());  // no totals yet

  SliceInfo s;
  s.totalGrams = 10;
  s.filaments = {{1, "PLA", "#FF0000", 10, 3}};
  s.layers = std::make_shared<LayerGrams>();
  r.slice = s;
  // A new layer writes the live job, at most once a minute.
  EXPECT_EQ(r.feed(J(R"({"layer_num":2})")).liveJobs.size(), 1u);
  r.now += std::chrono::seconds(30);
  EXPECT_TRUE(r.feed(J(R"({"layer_num":3})")).liveJobs.empty());
  r.now += std::chrono::seconds(31);
  EXPECT_EQ(r.feed(J(R"({"layer_num":4})")).liveJobs.size(), 1u);
  EXPECT_TRUE(r.feed(J(R"({"mc_percent":50})")).liveJobs.empty());  // the same layer

  BambuRaised done = r.feed(J(R"({"gcode_state":"FINISH","mc_percent":100})"));
  ASSERT_EQ(done.events.size(), 1u);
  ASSERT_EQ(done.liveJobs.size(), 1u);
  EXPECT_EQ(done.liveJobs[0], done.events[0].job);
  EXPECT_EQ(done.events[0].job["usedGrams"], 10.0);
  EXPECT_EQ(done.events[0].body, "kutu · 10 g");
  EXPECT_FALSE(done.newJob);

  // Another job: fetched, and its failure carries none of the old totals.
  BambuRaised next =
      r.feed(J(R"({"gcode_state":"PREPARE","subtask_name":"ikinci","task_id":"8"})"));
  ASSERT_TRUE(next.newJob);
  EXPECT_FALSE(r.slice);
  BambuRaised failed = r.feed(J(R"({"gcode_state":"FAILED"})"));
  ASSERT_EQ(failed.events.size(), 1u);
  EXPECT_EQ(failed.events[0].job["totalGrams"], 0.0);
  EXPECT_EQ(failed.liveJobs.size(), 1u);
}

// The keys that tell one event from another, report by report: a real task
// id, a LAN print's own start time or the mark of when it was seen to
// start, the pause's five-minute window and the tray's minute.
TEST(DetectPure, EventKeysTable) {
  struct Step {
    int afterSeconds;
    const char* report;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    std::vector<std::string> keys;
  };
  const std::string k = kKey;
  const Case cases[] = {
      {"cloud task",
       {{0, R"({"gcode_state":"RUNNING","subtask_name":"a","task_id":"42"})"},
        {100, R"({"gcode_state":"PAUSE"})"},
        {1, R"({"stg_cur":6})"},
        {1, R"({"gcode_state":"FINISH","stg_cur":0})"}},
       {k + "|pause|42|6000000", k + "|runout|42", k + "|finish|42"}},
      {"LAN print marked when seen to start, again after it ended",
       {{0, R"({"gcode_state":"RUNNING","subtask_name":"v","task_id":"0"})"},
        {60, R"({"gcode_state":"FAILED"})"},
        {60, R"({"gcode_state":"PREPARE"})"},
        {60, R"({"gcode_state":"RUNNING"})"},
        {60, R"({"gcode_state":"FINISH"})"}},
       {k + "|failed|v|1800000000", k + "|finish|v|1800000120"}},
      {"LAN print with the printer's start time",
       {{0, R"({"gcode_state":"RUNNING","subtask_name":"v","task_id":"0",
                "gcode_start_time":"1799990000"})"},
        {10, R"({"gcode_state":"FINISH"})"}},
       {k + "|finish|v|1799990000"}},
      {"a start time of 0 is none",
       {{0, R"({"gcode_state":"RUNNING","subtask_name":"v","gcode_start_time":"0"})"},
        {10, R"({"gcode_state":"FAILED"})"}},
       {k + "|failed|v|1800000000"}},
      {"a tray filled without a tag, by the minute",
       {{0, R"({"ams":{"tray_exist_bits":"0","ams":[{"id":"0","tray":[{"id":"0"}]}]}})"},
        {90, R"({"ams":{"tray_exist_bits":"1"}})"}},
       {k + "|slot|0|30000001"}},
  };
  for (const auto& c : cases) {
    Replay r;
    std::vector<std::string> keys;
    for (const auto& step : c.steps) {
      r.now += std::chrono::seconds(step.afterSeconds);
      for (const auto& e : r.feed(J(step.report)).events) keys.push_back(e.dedupKey);
    }
    EXPECT_EQ(keys, c.keys) << c.what;
  }
}

// Health codes: the first report is the baseline; only severities 1 and 2
// are raised, each once; the memory of codes is bounded and starts afresh
// when full.
TEST(DetectPure, HealthCodesAreRememberedWithinABound) {
  Replay r;
  const auto hms = [](std::uint32_t code) {
    return Value{{"hms", Value::array({Value{{"attr", 83887360}, {"code", code}}})}};
  };
  EXPECT_TRUE(r.feed(hms(131073)).events.empty());  // present at start
  EXPECT_TRUE(r.feed(hms(131073)).events.empty());
  EXPECT_EQ(r.feed(hms(131074)).events.size(), 1u);
  EXPECT_TRUE(r.feed(hms(131074)).events.empty());
  EXPECT_TRUE(r.feed(hms(196610)).events.empty());  // severity 3
  for (std::uint32_t c = 1; c <= 300; ++c) r.feed(hms(0x10000u + 1000 + c));
  EXPECT_LE(r.prev.hmsSeen.size(), 256u);
  EXPECT_EQ(r.feed(hms(131073)).events.size(), 1u);  // forgotten with the rest
}

TEST_F(Detect, ReportWithoutStateKeepsTheMergedState) {
  rig.report(runningJob());
  rig.report(J(R"({"mc_percent":50})"));
  rig.report(J(R"({"gcode_state":"FINISH"})"));
  EXPECT_EQ(types(), std::vector<std::string>{"print_finished"});
  EXPECT_EQ(rig.hub->delivered()[0].body, "kutu");  // no totals known: the name alone
}

TEST_F(Detect, PauseKeyFollowsFiveMinuteWindows) {
  rig.clock->set(SysTime(std::chrono::seconds(1'800'000'100)));
  rig.report(runningJob());
  rig.report(J(R"({"gcode_state":"PAUSE"})"));
  rig.report(J(R"({"gcode_state":"RUNNING"})"));
  rig.clock->advance(30s);
  rig.report(J(R"({"gcode_state":"PAUSE"})"));  // same window: dropped by the hub
  rig.report(J(R"({"gcode_state":"RUNNING"})"));
  rig.clock->advance(300s);
  rig.report(J(R"({"gcode_state":"PAUSE"})"));
  ASSERT_EQ(rig.hub->offered().size(), 3u);
  EXPECT_EQ(rig.hub->offered()[0].dedupKey, std::string(kKey) + "|pause|777|6000000");
  EXPECT_EQ(types(), (std::vector<std::string>{"print_paused", "print_paused"}));
}

TEST_F(Detect, RunOutHasNoBaselineAndIsOfferedOnEveryReport) {
  Value first = runningJob();
  first["stg_cur"] = "6";
  rig.report(first);
  EXPECT_EQ(types(), std::vector<std::string>{"filament_out"});
  for (int i = 0; i < 100; ++i) rig.report(J(R"({"stg_cur":6})"));
  EXPECT_EQ(rig.hub->offered().size(), 101u);
  EXPECT_EQ(types().size(), 1u);
  EXPECT_EQ(rig.hub->delivered()[0].dedupKey, std::string(kKey) + "|runout|777");
  EXPECT_EQ(rig.hub->delivered()[0].body, "kutu");

  BambuRig prep;
  prep.start();
  prep.report(J(R"({"gcode_state":"PREPARE","stg_cur":6})"));
  prep.report(J(R"({"gcode_state":"IDLE","stg_cur":6.9})"));
  EXPECT_TRUE(prep.hub->offered().empty());
}

TEST_F(Detect, HmsCodesAfterTheFirstReportOncePerMonitor) {
  // 0x05000500 = attr; code 0x00020001 is severity 2.
  Value first = runningJob();
  first["hms"] = J(R"([{"attr":83887360,"code":196609}])");  // severity 3 at start: recorded
  rig.report(first);
  EXPECT_TRUE(types().empty());

  rig.report(J(R"({"hms":[{"attr":83887360,"code":65543},{"attr":83887360,"code":"131073"},
      {"attr":0,"code":0},"x",{"attr":83887360,"code":196610}]})"));
  rig.report(J(R"({"hms":[]})"));
  rig.report(J(R"({"hms":[{"attr":83887360,"code":131073},{"attr":83887360,"code":196610}]})"));
  rig.report(J(R"({"hms":[{"attr":83887360,"code":65543}]})"));
  ASSERT_EQ(types(), std::vector<std::string>{"hms"});
  EXPECT_EQ(rig.hub->delivered()[0].body, "HMS 0500_0500_0002_0001");
  EXPECT_EQ(rig.hub->delivered()[0].dedupKey, std::string(kKey) + "|hms|0500_0500_0002_0001|777");
  EXPECT_EQ(rig.hub->offered().size(), 1u);  // severity 3 and 0001_0007 are never offered

  // A code active when the monitor starts is never raised.
  BambuRig fresh;
  fresh.start();
  Value withHms = runningJob();
  withHms["hms"] = J(R"([{"attr":83887360,"code":131073}])");
  fresh.report(withHms);
  fresh.report(J(R"({"hms":[]})"));
  fresh.report(withHms);
  EXPECT_TRUE(fresh.hub->offered().empty());
  EXPECT_EQ(fresh.fetchCount(), 1u);
}

Value amsReport(const char* bits, const char* uuid2) {
  Value ams = J(R"({"ams":{"ams":[{"id":"0","tray":[{"id":"0","tray_uuid":"A1B2"},{"id":"1"},
      {"id":"2"},{"id":"3"}]}]}})");
  ams["ams"]["tray_exist_bits"] = bits;
  if (uuid2) ams["ams"]["ams"][0]["tray"][2]["tray_uuid"] = uuid2;
  return ams;
}

TEST_F(Detect, FilledTrayWithoutATagAsksWhichSpool) {
  rig.report(runningJob());
  rig.report(amsReport("1", nullptr));  // baseline: only tray 0 filled
  EXPECT_TRUE(types().empty());
  rig.report(amsReport("5", "00000000000000000000000000000000"));  // tray 2 filled, no tag
  ASSERT_EQ(types(), std::vector<std::string>{"spool_changed"});
  const Event e = rig.hub->delivered()[0];
  EXPECT_EQ(e.slot, "2");
  EXPECT_EQ(e.body, "Atölye P1S · A3: hangi makarayı taktın? Uygulamada seç.");
  EXPECT_EQ(e.dedupKey, std::string(kKey) + "|slot|2|" + std::to_string(1'800'000'000 / 60));

  // Emptied and filled with a tagged spool: nothing.
  rig.report(amsReport("1", nullptr));
  rig.report(amsReport("5", "00FF00"));
  EXPECT_EQ(types().size(), 1u);
  // A report without exist bits keeps the previous map.
  rig.report(amsReport("1", nullptr));
  rig.report(J(R"({"ams":{"tray_exist_bits":""}})"));
  rig.clock->advance(61s);
  rig.report(amsReport("5", ""));
  EXPECT_EQ(types().size(), 2u);
}

// A printer with one AMS and two AMS HT units (128, 129): the HT trays keep
// one slot id through the unit list, the presence bits, the labels, the
// spool events and both mapping lists, and the AMS trays keep theirs.
TEST_F(Detect, AmsHtTraysKeepOneSlotIdThroughEveryPath) {
  const auto withHt = [](const char* bits, const char* uuid129) {
    Value r = J(R"({"ams":{"tray_now":"128","tray_tar":"128","ams":[
        {"id":"0","tray":[{"id":"0"},{"id":"1"},{"id":"2"},{"id":"3"}]},
        {"id":"128","tray":[{"id":"0","tray_uuid":"00000000000000000000000000000000"}]},
        {"id":"129","tray":[{"id":"0"}]}]}})");
    r["ams"]["tray_exist_bits"] = bits;
    if (uuid129) r["ams"]["ams"][2]["tray"][0]["tray_uuid"] = uuid129;
    return r;
  };
  Value job = runningJob();
  job["mapping"] = J("[32768, 1]");  // unit 128 tray 0, then AMS tray 1
  rig.report(job);
  rig.report(withHt("10002", nullptr));  // baseline: tray 1 and HT 128 (bit 16) filled
  EXPECT_TRUE(types().empty());

  // HT 129 (bit 17) filled with an untagged spool, and AMS tray 3 (bit 3).
  rig.report(withHt("3000a", nullptr));
  ASSERT_EQ(types(), (std::vector<std::string>{"spool_changed", "spool_changed"}));
  std::map<std::string, std::string> bodies;
  for (const auto& e : rig.hub->delivered()) bodies[e.slot] = e.body;
  EXPECT_EQ(bodies["129"], "Atölye P1S · HT2: hangi makarayı taktın? Uygulamada seç.");
  EXPECT_EQ(bodies["3"], "Atölye P1S · A4: hangi makarayı taktın? Uygulamada seç.");

  // Emptied and filled again with a tagged spool: nothing.
  rig.clock->advance(61s);
  rig.report(withHt("1000a", nullptr));
  rig.report(withHt("3000a", "5F3A0000000000000000000000000001"));
  EXPECT_EQ(types().size(), 2u);

  // The job's filaments name the HT tray as the unit list does, from
  // "mapping" (unit × 256 + tray) and from "ams_mapping" (the unit id).
  SliceInfo s;
  s.totalGrams = 3;
  s.filaments = {{1, "PETG-CF", "#222222", 2, 0.6}, {2, "PLA", "#FFFFFF", 1, 0.3}};
  rig.dones[0]({s});
  rig.settle();
  Value j = rig.monitor->job();
  EXPECT_EQ(j["filaments"][0]["slot"], "128");
  EXPECT_EQ(j["filaments"][1]["slot"], "1");
  rig.report(J(R"({"mapping":[],"ams_mapping":[129,3]})"));
  j = rig.monitor->job();
  EXPECT_EQ(j["filaments"][0]["slot"], "129");
  EXPECT_EQ(j["filaments"][1]["slot"], "3");
  EXPECT_EQ(
      existSlots(withHt("3000a", nullptr)["ams"]),
      (std::map<std::string, bool>{
          {"0", false}, {"1", true}, {"2", false}, {"3", true}, {"128", true}, {"129", true}}));
}

TEST_F(Detect, NewUnitRaisesNothingAndFirstAmsReportIsBaseline) {
  rig.report(amsReport("5", nullptr));
  Value two = amsReport("35", nullptr);  // unit 1 appears with tray 4 (bit 4) and 5 (bit 5)
  two["ams"]["ams"].push_back(J(R"({"id":"1","tray":[{"id":"0"},{"id":"1"}]})"));
  rig.report(two);
  EXPECT_TRUE(types().empty());
}

TEST_F(Detect, TaskIdFallsBackToTheName) {
  rig.report(
      J(R"({"gcode_state":"RUNNING","subtask_name":"vida","task_id":"0","gcode_file":"a.gcode"})"));
  rig.report(J(R"({"gcode_state":"FINISH"})"));
  ASSERT_EQ(rig.fetchCount(), 1u);
  EXPECT_EQ(rig.fetches[0].jobKey, "0|vida|a.gcode");
  // A LAN job: the name and the time the monitor saw the print start.
  EXPECT_EQ(rig.hub->delivered().at(0).dedupKey, std::string(kKey) + "|finish|vida|1800000000");

  BambuRig noSerial([] {
    auto p = test::testPrinter();
    p.serial = "";
    return p;
  }());
  noSerial.start();
  noSerial.report(J(R"({"gcode_state":"RUNNING","subtask_name":"vida","gcode_file":"a.gcode"})"));
  noSerial.report(J(R"({"gcode_state":"FAILED"})"));
  EXPECT_EQ(noSerial.fetches.at(0).jobKey, "|vida|a.gcode");
  EXPECT_EQ(noSerial.hub->delivered().at(0).dedupKey, "bambu:127.0.0.5|failed|vida|1800000000");
}

// A farm prints one LAN file (task id "0") again and again: each print ends
// with its own event, a reconnection in the middle of the second changes
// nothing, and the printer's own start time, when it reports one, is what
// tells the prints apart. Failures and run-outs follow the same rule.
TEST_F(Detect, RepeatedPrintsOfOneFileEachGiveTheirOwnEvents) {
  const char* running =
      R"({"gcode_state":"RUNNING","subtask_name":"vida","task_id":"0","gcode_file":"a.gcode"})";
  rig.report(J(running));
  rig.report(J(R"({"gcode_state":"FINISH"})"));
  rig.clock->advance(2h);
  rig.report(J(R"({"gcode_state":"PREPARE"})"));
  rig.report(J(R"({"gcode_state":"RUNNING","stg_cur":6})"));  // runs out
  rig.clock->advance(30min);
  rig.mqtt->h.connectionLost({});
  rig.settle();
  rig.connect();
  rig.report(J(running));
  rig.report(J(R"({"stg_cur":0})"));
  rig.report(J(R"({"gcode_state":"FINISH"})"));
  rig.report(J(R"({"gcode_state":"FINISH"})"));
  rig.clock->advance(2h);
  rig.report(J(R"({"gcode_state":"RUNNING","gcode_start_time":"1800009000"})"));
  rig.report(J(R"({"gcode_state":"FAILED"})"));
  rig.report(J(R"({"gcode_state":"RUNNING","gcode_start_time":"1800019000"})"));
  rig.report(J(R"({"gcode_state":"FAILED"})"));
  EXPECT_EQ(types(), (std::vector<std::string>{"print_finished", "filament_out", "print_finished",
                                               "print_error", "print_error"}));
  std::vector<std::string> keys;
  for (const auto& e : rig.hub->delivered()) keys.push_back(e.dedupKey);
  const std::string k = kKey;
  EXPECT_EQ(keys,
            (std::vector<std::string>{k + "|finish|vida|1800000000", k + "|runout|vida|1800007200",
                                      k + "|finish|vida|1800007200", k + "|failed|vida|1800009000",
                                      k + "|failed|vida|1800019000"}));
}

TEST_F(Detect, JobChangeWaitsForAnActiveStateAndLateTotalsAreDropped) {
  rig.report(runningJob());
  rig.report(J(R"({"gcode_state":"IDLE","subtask_name":"ikinci","task_id":"778"})"));
  EXPECT_EQ(rig.fetchCount(), 1u);
  rig.report(J(R"({"gcode_state":"PREPARE"})"));
  ASSERT_EQ(rig.fetchCount(), 2u);
  EXPECT_EQ(rig.fetches[1].jobKey, "778|ikinci|/data/Metadata/plate_1.gcode");

  // The first job's totals arrive late: dropped. The second's are kept.
  SliceInfo old;
  old.totalGrams = 99;
  rig.dones[0]({old});
  rig.settle();
  EXPECT_EQ(rig.monitor->Summary()["grams"], 0.0);
  EXPECT_TRUE(rig.hub->liveJobs().empty());
  rig.dones[1]({std::nullopt});
  rig.settle();
  EXPECT_TRUE(rig.hub->liveJobs().empty());
  SliceInfo cur;
  cur.totalGrams = 5.55;
  rig.dones[1]({cur});
  rig.settle();
  EXPECT_EQ(rig.monitor->Summary()["grams"], 5.6);
  EXPECT_EQ(rig.hub->liveJobs().size(), 1u);

  // A job first seen in FINISH (ended while the program was away) still gets its totals.
  BambuRig late;
  late.start();
  late.report(J(R"({"gcode_state":"FINISH","subtask_name":"eski","task_id":"5"})"));
  EXPECT_EQ(late.fetchCount(), 1u);
  EXPECT_TRUE(late.hub->offered().empty());
}

TEST(DetectPure, FinishBodyRoundsHalfToEven) {
  struct Case {
    double grams;
    const char* body;
  };
  const Case cases[] = {
      {41.4, "n · 41 g"}, {41.6, "n · 42 g"}, {40.5, "n · 40 g"}, {41.5, "n · 42 g"}, {0, "n"}};
  for (const auto& c : cases) {
    Replay r;
    r.feed(J(R"({"gcode_state":"RUNNING","subtask_name":"n","task_id":"1"})"));
    SliceInfo s;
    s.totalGrams = c.grams;
    r.slice = s;
    const auto events = r.feed(J(R"({"gcode_state":"FINISH"})")).events;
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].body, c.body) << c.grams;
  }
}

TEST(DetectRestart, FinishedJobSeenAgainAfterARestartIsNotReportedTwice) {
  test::TempDir dir;
  // Never signed in: the hub keeps its events local.
  test::FakeSession session(false);
  test::FakeDocuments docs;
  Runtime rt(1, 1);
  const auto seen = dir / "seen_events.json";
  auto finishedTypes = [](EventHub& hub) {
    int n = 0;
    for (const auto& e : hub.Recent()) n += e.type == "print_finished";
    return n;
  };
  {
    std::shared_ptr<EventHub> hub = NewEventHub(session, docs, "dev", "tr", seen, rt.lane());
    BambuRig rig(test::testPrinter(), hub);
    rig.start();
    rig.connect();
    rig.report(runningJob());
    rig.report(J(R"({"gcode_state":"FINISH"})"));
    EXPECT_EQ(finishedTypes(*hub), 1);
    hub->Flush();
  }
  // The program starts again; the printer first sends a stale RUNNING delta,
  // then the finished state of the same task.
  std::shared_ptr<EventHub> hub = NewEventHub(session, docs, "dev", "tr", seen, rt.lane());
  BambuRig rig(test::testPrinter(), hub);
  rig.start();
  rig.connect();
  rig.report(runningJob());
  rig.report(J(R"({"gcode_state":"FINISH"})"));
  EXPECT_EQ(finishedTypes(*hub), 0);
}

}  // namespace
}  // namespace pelvu
