/*
 * Checks how filament grams are taken from a job record, and how a ledger counts them over the
 * last 24 hours and 7 days, keeps them in a file and sits in front of an event hub. One table test
 * calls usageOfJob alone; the rest share a fixture with a temporary folder, a file path in it and
 * a clock set by hand. Events built by jobEvent go in through Record or the hub's Emit, and
 * results are read from Totals. A second ledger on the same path plays the part of a restart, so
 * it must come after the first one's writes.
 */
#include "events/usage_ledger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core/bounded_lane.h"
#include "core/log.h"
#include "support/fake_hub.h"
#include "support/test_support.h"

namespace pelvu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs each write at once, on the caller's thread.
const WorkLane kInline = [](Job j) { j(); };

// 1,800,000,000 is 500,000 times 3,600, so this start lies exactly on an hour. A test about window
// edges has to move the clock off it first.
const SysTime kStart = SysTime(std::chrono::seconds(1'800'000'000));

// Grams are stored as given, negative ones too, so a case can feed in bad amounts.
Value fil(std::string material, std::string color, double grams) {
  return Value{{"material", std::move(material)}, {"colorHex", std::move(color)}, {"grams", grams}};
}

// Without a time, created is the default SysTime, not the fixture's clock. Tests that leave it out
// still expect the job in the last 24 hours, so an unset time must not be read as a very old one.
Event jobEvent(std::string type, std::string key, Value job, SysTime at = {}) {
  Event e;
  e.type = std::move(type);
  e.printerId = "p1";
  e.printerName = "X1";
  e.dedupKey = std::move(key);
  e.job = std::move(job);
  e.created = at;
  return e;
}

// {material|colour: grams} of one window, for comparing in one line.
std::map<std::string, double> items(const Value& totals, const char* window) {
  std::map<std::string, double> out;
  for (const auto& it : totals[window]["items"]) {
    // Assigns instead of adding: if a window listed one material and colour twice, the later row
    // would replace the earlier and the sum would come out short.
    out[it["material"].get<std::string>() + "|" + it["colorHex"].get<std::string>()] =
        it["grams"].get<double>();
  }
  return out;
}

// The filament's own usedGrams wins, even when it is 0: in the failed job PETG drops out and does
// not fall back to its planned 10. Where only the record has usedGrams, each plan is scaled by
// used over total: 15 / 30 halves 20 and 10 to 10 and 5. Colours come out as six upper-case
// digits, so #ff0000FF and #FF0000 are one colour.
TEST(UsageOfJob, UsedGramsWherePresentElsePlannedScaledToTheRecord) {
  struct Case {
    const char* what;
    Value job;
    std::vector<std::pair<std::string, double>> want;  // "material|colour", grams
  };
  const std::vector<Case> cases = {
      {"finished Bambu Lab job: the filaments' grams",
       Value{
           {"usedGrams", 30.0},
           {"totalGrams", 30.0},
           {"filaments", Value::array({fil("PLA", "#ff0000FF", 20), fil("PETG", "#00FF00", 10)})}},
       {{"PLA|#FF0000", 20}, {"PETG|#00FF00", 10}}},
      {"failed job whose filaments say what they used",
       Value{{"usedGrams", 12.0},
             {"totalGrams", 30.0},
             {"filaments", Value::array({Value{{"material", "PLA"},
                                               {"colorHex", "#FF0000"},
                                               {"grams", 20},
                                               {"usedGrams", 9.5}},
                                         Value{{"material", "PETG"},
                                               {"colorHex", "#00FF00"},
                                               {"grams", 10},
                                               {"usedGrams", 0}}})}},
       {{"PLA|#FF0000", 9.5}}},
      {"failed job that only says what the whole job used: the plan scaled",
       Value{{"usedGrams", 15.0},
             {"totalGrams", 30.0},
             {"filaments", Value::array({fil("PLA", "#FF0000", 20), fil("PETG", "#00FF00", 10)})}},
       {{"PLA|#FF0000", 10}, {"PETG|#00FF00", 5}}},
      {"Creality job: one filament without material or colour",
       Value{{"usedGrams", 18.9},
             {"filaments", Value::array({Value{{"index", 1}, {"grams", 18.9}}})}},
       {{"|", 18.9}}},
      {"no filaments, grams on the record",
       Value{{"usedGrams", 4.0}, {"filaments", Value::array()}},
       {{"|", 4}}},
      {"the same material and colour twice count as one; a bad colour is none",
       Value{{"filaments", Value::array({fil("PLA", "#FF0000", 1.25), fil("PLA", "#ff0000", 2.5),
                                         fil("PLA", "red", 3), fil("TPU", "#F00", -2)})}},
       {{"PLA|#FF0000", 3.75}, {"PLA|", 3}}},
      {"numbers as text are numbers",
       Value{{"filaments", Value::array({Value{{"material", "ABS"}, {"grams", "7.5"}}})}},
       {{"ABS|", 7.5}}},
      {"not a record", Value("job"), {}},
      {"nothing used", Value{{"usedGrams", 0}, {"filaments", Value::array()}}, {}},
  };
  for (const auto& c : cases) {
    // A vector, not a map, so the order of the items is compared as well, and a pair that was not
    // merged shows up twice.
    std::vector<std::pair<std::string, double>> got;
    for (const auto& it : usageOfJob(c.job))
      got.emplace_back(it.material + "|" + it.colorHex, it.grams);
    EXPECT_EQ(got, c.want) << c.what;
  }
}

class UsageLedgerTest : public ::testing::Test {
 protected:
  // The log goes into the test's own folder and stays off stderr.
  void SetUp() override {
    setupLogAt(dir_ / "pelvu.log");
    setLogToStderr(false);
  }
  // Must be declared before file_, whose initialiser uses it; members are initialised in order of
  // declaration.
  test::TempDir dir_;
  fs::path file_ = dir_ / "usage.json";
  ManualClock clock_{kStart};
};

TEST_F(UsageLedgerTest, CountsFinishedAndFailedJobsOncePerKeyIn24HoursAnd7Days) {
  UsageLedger ledger(file_, kInline, clock_);
  const Value job{{"filaments", Value::array({fil("PLA", "#FF0000", 20)})}};
  ledger.Record(jobEvent("print_finished", "X1|finish|1", job, kStart - 30h));
  ledger.Record(jobEvent("print_finished", "X1|finish|1", job, kStart - 30h));  // seen again
  ledger.Record(jobEvent("print_error", "X1|error|2", job, kStart - 2h));
  ledger.Record(jobEvent("print_finished", "", job, kStart - 1h));  // no key: every time
  ledger.Record(jobEvent("print_finished", "", job, kStart - 1h));
  // One second past seven days, so it counts in neither window.
  ledger.Record(jobEvent("print_finished", "X1|finish|old", job, kStart - 7 * 24h - 1s));
  // These carry the same 20 g job under keys of their own, so only their type can keep them out.
  for (const char* other : {"print_paused", "filament_out", "hms", "spool_changed"}) {
    ledger.Record(jobEvent(other, std::string("k-") + other, job));
  }
  ledger.Record(jobEvent("print_finished", "X1|finish|nojob", Value()));

  // The last day holds the jobs aged 2 h, 1 h and 1 h: 3 x 20 = 60 g. The week adds the one aged
  // 30 h, counted once for its two events: 4 x 20 = 80 g.
  const Value t = ledger.Totals();
  EXPECT_EQ(t["last24h"]["jobs"], 3);
  EXPECT_DOUBLE_EQ(t["last24h"]["grams"].get<double>(), 60);
  EXPECT_EQ(t["last7d"]["jobs"], 4);
  EXPECT_DOUBLE_EQ(t["last7d"]["grams"].get<double>(), 80);
  EXPECT_EQ(items(t, "last7d"), (std::map<std::string, double>{{"PLA|#FF0000", 80}}));

  // Six days later the oldest job has left the week, the others the day.
  clock_.advance(145h);
  // The 30 h job is now 175 h old, past the week's 168. The other three are 146 or 147 h old,
  // inside the week but outside the day.
  const Value later = ledger.Totals();
  EXPECT_EQ(later["last24h"]["jobs"], 0);
  EXPECT_EQ(later["last7d"]["jobs"], 3);
}

TEST_F(UsageLedgerTest, AJobCountsWhileItIsYoungerThanTheWindow) {
  clock_.set(kStart + 1234s);  // not on the hour
  const SysTime now = clock_.now();
  UsageLedger ledger(file_, kInline, clock_);
  // Grams tell the jobs apart: the sum says which were counted.
  const std::vector<std::pair<std::chrono::seconds, double>> jobs = {
      {24h - 1s, 1}, {24h, 2},  {24h + 1s, 4}, {7 * 24h - 1s, 8},
      {7 * 24h, 16}, {-1h, 32},  // stamped in the future: the clock went back since
      {1h, 64},
  };
  int i = 0;
  // Every job gets a key of its own, so none is dropped as a repeat.
  for (const auto& [age, g] : jobs) {
    ledger.Record(jobEvent("print_finished", "k" + std::to_string(i++),
                           Value{{"filaments", Value::array({fil("PLA", "#FF0000", g)})}},
                           now - age));
  }
  // The grams are powers of two, so each choice of jobs has its own sum. A job aged exactly 24 h
  // (2 g) or exactly 7 days (16 g) has already left that window, while one stamped an hour ahead
  // (32 g) counts in both. That gives 97 g for the day and 111 g for the week.
  const Value t = ledger.Totals();
  EXPECT_DOUBLE_EQ(t["last24h"]["grams"].get<double>(), 1 + 32 + 64);
  EXPECT_EQ(t["last24h"]["jobs"], 3);
  EXPECT_DOUBLE_EQ(t["last7d"]["grams"].get<double>(), 1 + 2 + 4 + 8 + 32 + 64);
  EXPECT_EQ(t["last7d"]["jobs"], 6);
}

TEST_F(UsageLedgerTest, TheFileIsWrittenWholeAndReadBackAfterARestart) {
  {
    UsageLedger ledger(file_, kInline, clock_);
    ledger.Record(jobEvent("print_finished", "a",
                           Value{{"filaments", Value::array({fil("PLA", "#FF0000", 12.34)})}},
                           kStart - 1h));
    // The quote and the angle brackets in the material must survive being written and read back.
    ledger.Record(jobEvent("print_error", "b",
                           Value{{"filaments", Value::array({fil("PETG \"<b>", "#00FF00", 5)})}},
                           kStart - 3 * 24h));
  }
  // No temporary neighbour of the file may be left behind.
  EXPECT_FALSE(fs::exists(file_.string() + ".tmp"));
  UsageLedger again(file_, kInline, clock_);
  const Value t = again.Totals();
  EXPECT_EQ(items(t, "last7d"),
            (std::map<std::string, double>{{"PLA|#FF0000", 12.34}, {"PETG \"<b>|#00FF00", 5}}));
  EXPECT_EQ(items(t, "last24h"), (std::map<std::string, double>{{"PLA|#FF0000", 12.34}}));
  // The keys came back too: the same event is not counted twice over a restart.
  again.Record(jobEvent("print_finished", "a",
                        Value{{"filaments", Value::array({fil("PLA", "#FF0000", 12.34)})}}));
  // Still 2: the repeat has no time of its own and would count as recent if its key had been lost.
  EXPECT_EQ(again.Totals()["last7d"]["jobs"], 2);
}

TEST_F(UsageLedgerTest, BoundedInJobsAndItems) {
  UsageLimits limits;
  limits.maxJobs = 3;
  limits.maxItemsPerJob = 2;
  UsageLedger ledger(file_, kInline, clock_, limits);
  Value many = Value::array();
  for (int i = 0; i < 5; ++i) many.push_back(fil("M" + std::to_string(i), "#000000", 1));
  for (int i = 0; i < 5; ++i) {
    ledger.Record(jobEvent("print_finished", "k" + std::to_string(i), Value{{"filaments", many}},
                           kStart - std::chrono::minutes(10 - i)));
  }
  // Three jobs kept, with two of their five 1 g items each, make 6 g. Which jobs and items are
  // kept is not checked here.
  const Value t = ledger.Totals();
  EXPECT_EQ(t["last7d"]["jobs"], 3);
  EXPECT_DOUBLE_EQ(t["last7d"]["grams"].get<double>(), 6);
  UsageLedger again(file_, kInline, clock_, limits);
  EXPECT_EQ(again.Totals()["last7d"]["jobs"], 3);
}

TEST_F(UsageLedgerTest, ADamagedFileIsKeptAsideAndAnUnreadableOneNeverReplaced) {
  // JSON cut off in the middle of a value.
  test::writeFile(file_, "{\"jobs\": [tru");
  {
    UsageLedger ledger(file_, kInline, clock_);
    EXPECT_EQ(ledger.Totals()["last7d"]["jobs"], 0);
    ledger.Record(
        jobEvent("print_finished", "a", Value{{"filaments", Value::array({fil("PLA", "", 3)})}}));
  }
  EXPECT_EQ(test::readFile(file_.string() + ".damaged"), "{\"jobs\": [tru");
  // The new file took the old name and reads back with the one job recorded since.
  EXPECT_EQ(UsageLedger(file_, kInline, clock_).Totals()["last7d"]["jobs"], 1);

  // A folder where the file should be cannot be read: it stays as it is.
  const fs::path dirInstead = dir_ / "folder.json";
  fs::create_directories(dirInstead);
  UsageLedger ledger(dirInstead, kInline, clock_);
  ledger.Record(
      jobEvent("print_finished", "a", Value{{"filaments", Value::array({fil("PLA", "", 3)})}}));
  EXPECT_EQ(ledger.Totals()["last7d"]["jobs"], 1);  // still counted for this run
  EXPECT_TRUE(fs::is_directory(dirInstead));
}

TEST_F(UsageLedgerTest, JobsRecordedFromManyThreadsWhileTheFileIsWrittenAreAllKept) {
  // Declared outside the block so that it outlives the ledger that hands work to it.
  BoundedLane writes(2, 1000);
  {
    UsageLedger ledger(file_, writes.lane(), clock_);
    std::vector<std::thread> monitors;
    for (int t = 0; t < 4; ++t) {
      // The thread number is captured by value because the loop goes on changing it; it makes the
      // 4 x 50 keys distinct, so none of the 200 jobs is a repeat.
      monitors.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          ledger.Record(jobEvent("print_finished", std::to_string(t) + "|" + std::to_string(i),
                                 Value{{"filaments", Value::array({fil("PLA", "#FF0000", 1)})}}));
          (void)ledger.Totals();
        }
      });
    }
    for (auto& m : monitors) m.join();
    // Comes after the joins, so no Record can follow it, and before the file is read again below.
    ledger.Flush();
    EXPECT_EQ(ledger.Totals()["last24h"]["jobs"], 200);
  }
  // At 1 g a job, 200 g means that no job was lost on the way to the file.
  UsageLedger again(file_, kInline, clock_);
  EXPECT_DOUBLE_EQ(again.Totals()["last24h"]["grams"].get<double>(), 200);
}

TEST_F(UsageLedgerTest, TheHubInFrontCountsAndPassesEveryEventOn) {
  // The hub behind the ledger sees every event as it was.
  auto inner = std::make_shared<test::RecordingHub>();
  auto ledger = std::make_shared<UsageLedger>(file_, kInline, clock_);
  std::shared_ptr<EventHub> hub = withUsageLedger(inner, ledger);
  hub->Emit(jobEvent("print_finished", "a",
                     Value{{"filaments", Value::array({fil("PLA", "#FFFFFF", 8)})}}));
  // An event the ledger does not count must still reach the inner hub.
  hub->Emit(jobEvent("hms", "b", Value()));
  ASSERT_EQ(inner->offered().size(), 2u);
  EXPECT_EQ(inner->offered()[0].dedupKey, "a");
  EXPECT_EQ(hub->Recent().size(), 2u);
  EXPECT_EQ(items(ledger->Totals(), "last24h"),
            (std::map<std::string, double>{{"PLA|#FFFFFF", 8}}));
  // Whoever listens to the hub's accepted events (the tray's balloons) is
  // handed to the hub behind it, which alone knows what it accepted: a
  // repeat it drops is not heard.
  std::vector<std::string> heard;
  // Registered after the first two events, so neither of them is in the list; the second "b" is
  // the repeat.
  hub->OnAccepted([&heard](const Event& e) { heard.push_back(e.dedupKey); });
  hub->Emit(jobEvent("hms", "b", Value()));
  hub->Emit(jobEvent("hms", "c", Value()));
  EXPECT_EQ(heard, std::vector<std::string>{"c"});
}

}  // namespace
}  // namespace pelvu
