// The life every monitor shares: start and stop once each, the connection's
// log lines under the kind's label, and the summary readers get, in the
// order the monitor took it.
#include "watch/monitor_common.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "support/manual_time.h"

namespace pelvu {
namespace {

class MonitorCommonTest : public ::testing::Test {
 protected:
  MonitorCommonTest() {
    ctx_.io = io_.get_executor();
    ctx_.clock = time_.clock;
    ctx_.timers = time_.timers;
    ctx_.jitter = [] { return 0.5; };
  }
  static PrinterSummary summary(std::string status) {
    PrinterSummary s;
    s.name = "K1";
    s.status = std::move(status);
    return s;
  }
  std::string shownStatus(const MonitorCommon& c) { return c.view()->summary->status; }

  test::TestLog log_;
  test::ManualTime time_;
  boost::asio::io_context io_;
  MonitorContext ctx_;
};

TEST_F(MonitorCommonTest, StartsAndStopsOnceAndNeverStartsAfterAStop) {
  MonitorCommon c(ctx_, "Creality", ConnectionTimings::creality());
  EXPECT_TRUE(c.start());
  EXPECT_FALSE(c.start());
  EXPECT_TRUE(c.stop());
  EXPECT_FALSE(c.stop());
  EXPECT_TRUE(c.stopped());

  MonitorCommon never(ctx_, "Creality", ConnectionTimings::creality());
  EXPECT_TRUE(never.stop());
  EXPECT_FALSE(never.start());
  EXPECT_FALSE(never.started());
}

TEST_F(MonitorCommonTest, SummariesReachReadersInTheOrderTheyWereTaken) {
  MonitorCommon c(ctx_, "Bambu", ConnectionTimings::bambu());
  EXPECT_EQ(c.view(), nullptr);
  EXPECT_TRUE(c.publish(c.draft(summary("idle"))));
  const auto first = c.view();
  // The same summary again: nothing new for readers.
  EXPECT_FALSE(c.publish(c.draft(summary("idle"))));
  EXPECT_EQ(c.view(), first);

  // Two drafts taken one after the other and published the other way round
  // (two threads leaving the monitor's lock): the older one never replaces
  // the newer.
  auto older = c.draft(summary("printing"));
  auto newer = c.draft(summary("offline"));
  EXPECT_TRUE(c.publish(std::move(newer)));
  EXPECT_FALSE(c.publish(std::move(older)));
  EXPECT_EQ(shownStatus(c), "offline");

  // The time of the last report is read when an answer is written.
  c.seen(test::kTestStart);
  EXPECT_EQ(c.view()->value()["lastSeen"], 1'800'000'000);
}

TEST_F(MonitorCommonTest, ConnectionLinesNameTheKind) {
  MonitorCommon c(ctx_, "Creality", ConnectionTimings::creality());
  const ConnectionFailure refused{ConnFailure::NoAnswer, "Connection refused"};
  EXPECT_EQ(c.failed(refused, "K1"), std::chrono::seconds(1));
  EXPECT_EQ(c.problem(), "");
  c.failed(refused, "K1");
  EXPECT_EQ(c.problem(), std::string(kNoAnswerProblem));
  c.connected("K1");
  EXPECT_EQ(c.problem(), "");
  EXPECT_EQ(log_.count("Creality bağlantısı yok (K1): Connection refused\n"), 1);
  EXPECT_EQ(log_.count("Creality bağlandı: K1\n"), 1);
}

}  // namespace
}  // namespace pelvu
