// A printer that changes its job in every report: one fetch per job, a
// bounded number per window, one note in the log, and the printer's own log
// lines held to a budget.
#include <gtest/gtest.h>

#include "bambu_rig.h"
#include "support/manual_time.h"

namespace pelvu {
namespace {

using namespace std::chrono_literals;
using test::BambuRig;

Value jobReport(int n) {
  return Value{{"gcode_state", "RUNNING"},
               {"subtask_name", "iş " + std::to_string(n)},
               {"task_id", std::to_string(1000 + n)},
               {"gcode_file", "/data/Metadata/plate_1.gcode"}};
}

class Flood : public ::testing::Test {
 protected:
  void SetUp() override {
    rig.start();
    rig.connect();
  }
  int logCount(const std::string& text) { return log_.count(text); }
  test::TestLog log_;
  BambuRig rig;
};

TEST_F(Flood, AJobInEveryReportGetsSixFetchesAWindowAndTheNewestWaits) {
  for (int n = 0; n < 200; ++n) rig.report(jobReport(n));
  EXPECT_EQ(rig.fetchCount(), 6u);
  EXPECT_EQ(logCount("Atölye P1S çok sık iş değiştiriyor: iş dosyası 10 dakikada en çok 6 kez "
                     "okunur, sıradaki okuma bekliyor\n"),
            1);

  // When the window has room, the job shown then is fetched, not a stale one.
  rig.timers->advance(10min);
  rig.settle();
  ASSERT_EQ(rig.fetchCount(), 7u);
  EXPECT_EQ(rig.fetches[6].name, "iş 199");
  // The flood goes on: still six in the next window, noted no more.
  for (int n = 200; n < 400; ++n) rig.report(jobReport(n));
  EXPECT_EQ(rig.fetchCount(), 12u);
  rig.timers->advance(10min);
  rig.settle();
  EXPECT_EQ(rig.fetchCount(), 13u);
  EXPECT_EQ(logCount("çok sık iş değiştiriyor"), 1);

  // A job that disappears before the window has room is not fetched at all.
  for (int n = 400; n < 420; ++n) rig.report(jobReport(n));
  rig.report(Value{{"gcode_state", "IDLE"}, {"subtask_name", "boşta"}});
  const auto before = rig.fetchCount();
  rig.report(Value{{"gcode_state", "RUNNING"}, {"subtask_name", "sonraki"}});
  EXPECT_EQ(rig.fetchCount(), before);
}

TEST_F(Flood, AJobSeenAgainIsNotFetchedAgainAndGetsItsTotalsBack) {
  rig.report(jobReport(1));
  rig.report(jobReport(2));
  ASSERT_EQ(rig.fetchCount(), 2u);
  SliceInfo first;
  first.totalGrams = 12.5;
  first.filaments = {{1, "PLA", "#00FF00", 12.5, 4.2}};
  rig.dones[0]({first});  // arrives while job 2 is shown: not shown
  rig.settle();
  EXPECT_EQ(rig.monitor->Summary()["grams"], 0.0);

  for (int i = 0; i < 20; ++i) {
    rig.report(jobReport(1));
    EXPECT_EQ(rig.monitor->Summary()["grams"], 12.5);
    rig.report(jobReport(2));
  }
  EXPECT_EQ(rig.fetchCount(), 2u);
}

TEST_F(Flood, AFloodingPrinterWritesAFewLinesAMinute) {
  // Jobs whose totals arrive at once log a line each.
  std::size_t done = 0;
  for (int minute = 0; minute < 30; ++minute) {
    for (int n = 0; n < 100; ++n) {
      rig.report(jobReport(minute * 100 + n));
      while (done < rig.fetchCount()) {
        SliceInfo s;
        s.totalGrams = 1;
        rig.dones[done++]({s});
      }
      rig.settle();
    }
    rig.timers->advance(1min);
  }
  // 3,000 jobs in 30 minutes: a few dozen lines, not thousands.
  EXPECT_LE(logCount("\n"), 20 + 30 * 2 + 30) << log_.text();
  // Six a window, and the one that waited for the fourth window to open.
  EXPECT_EQ(rig.fetchCount(), 3 * 6u + 1);
}

}  // namespace
}  // namespace pelvu
