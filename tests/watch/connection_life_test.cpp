// The connection life cycle both printer kinds share: the waits and their
// spread, when they start again, when the user is told, and the log.
#include "watch/connection_life.h"

#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>

#include "support/manual_time.h"

namespace pelvu {
namespace {

using namespace std::chrono_literals;

class ConnectionLifeTest : public ::testing::Test {
 protected:
  int logCount(const std::string& text) { return log_.count(text); }
  test::TestLog log_;
  SteadyTime now_ = SteadyTime(std::chrono::hours(1000));
};

const ConnectionFailure kRefused{ConnFailure::NoAnswer, "Connection refused"};

TEST_F(ConnectionLifeTest, WaitsDoubleToTwoMinutesWithinTheirSpread) {
  // The drawn number at its lowest, in the middle and at its highest.
  struct Case {
    double u;
    double factor;
  };
  for (const Case c : {Case{0.0, 0.8}, Case{0.5, 1.0}, Case{0.999999, 1.2}}) {
    ConnectionLife life("Bambu", ConnectionTimings::bambu(), [&] { return c.u; });
    const std::chrono::seconds nominal[] = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 120s, 120s, 120s};
    for (int n = 1; n <= 10; ++n) {
      const auto w = life.failed(kRefused, now_, "P1S");
      const auto want = std::chrono::duration<double>(nominal[n - 1]) * c.factor;
      // Never beyond the longest wait, whatever the spread.
      const auto expected = std::min<std::chrono::duration<double>>(want, 120s);
      EXPECT_NEAR(std::chrono::duration<double>(w).count(), expected.count(), 0.001)
          << "u " << c.u << " failure " << n;
      EXPECT_LE(w, 120s);
    }
  }
  // Out-of-range numbers from a broken source stay inside the spread.
  for (double u : {-3.0, 7.0, std::numeric_limits<double>::quiet_NaN()}) {
    ConnectionLife life("Bambu", ConnectionTimings::bambu(), [u] { return u; });
    const auto w = life.failed(kRefused, now_, "P1S");
    EXPECT_GE(w, 800ms) << u;
    EXPECT_LE(w, 1200ms) << u;
  }
  // The program's own source: every draw within the bounds, and not all alike.
  std::set<std::int64_t> seen;
  for (int i = 0; i < 200; ++i) {
    ConnectionLife fresh("Bambu", ConnectionTimings::bambu());
    const auto w = fresh.failed(kRefused, now_, "P1S");
    ASSERT_GE(w, 800ms);
    ASSERT_LE(w, 1200ms);
    seen.insert(w.count());
  }
  EXPECT_GT(seen.size(), 10u);
}

TEST_F(ConnectionLifeTest, OnlyAConnectionThatLastedStartsTheWaitsAgain) {
  ConnectionLife life("Bambu", ConnectionTimings::bambu(), [] { return 0.5; });
  for (int i = 0; i < 5; ++i) life.failed(kRefused, now_, "P1S");
  EXPECT_EQ(life.failuresInRow(), 5);

  // Accepted, then dropped after 59 s: a failure like the others.
  life.connected(now_, "P1S");
  EXPECT_TRUE(life.up());
  now_ += 59s;
  EXPECT_EQ(life.failed({ConnFailure::Lost, "yazıcı bağlantıyı kapattı"}, now_, "P1S"), 32s);
  EXPECT_EQ(life.failuresInRow(), 6);

  // A broker that accepts and kicks at once, again and again: no storm.
  for (int i = 0; i < 4; ++i) {
    life.connected(now_, "P1S");
    life.failed({ConnFailure::Lost, "yazıcı bağlantıyı kapattı"}, now_, "P1S");
  }
  EXPECT_EQ(life.failed(kRefused, now_, "P1S"), 120s);

  // A minute up: the loss that ends it is the first of a new count.
  life.connected(now_, "P1S");
  now_ += 60s;
  EXPECT_EQ(life.failed({ConnFailure::Lost, "yazıcı bağlantıyı kapattı"}, now_, "P1S"), 1s);
  EXPECT_EQ(life.failuresInRow(), 1);
  EXPECT_EQ(life.failed(kRefused, now_, "P1S"), 2s);
}

TEST_F(ConnectionLifeTest, TheProblemShowsFromTheSecondFailureAndGoesWithTheNextSuccess) {
  struct Case {
    ConnectionFailure f;
    std::string problem;
    bool atOnce;
  };
  const Case cases[] = {
      {{ConnFailure::AccessRefused, "CONNACK 5"}, std::string(kAccessRefusedProblem), false},
      {{ConnFailure::NoAnswer, "Connection refused"}, std::string(kNoAnswerProblem), false},
      {{ConnFailure::TimedOut, "zaman aşımı"}, std::string(kNoAnswerProblem), false},
      {{ConnFailure::TlsRefused, "wrong version number"}, std::string(kTlsRefusedProblem), false},
      {{ConnFailure::Lost, "ikinci CONNACK geldi"}, std::string(kUnstableProblem), false},
      {{ConnFailure::CertNotPrinter, "başka seri"}, std::string(kCertNotPrinterProblem), true},
      {{ConnFailure::CertChanged, "değişti"}, connectionProblem(ConnFailure::CertChanged), true},
  };
  for (const Case& c : cases) {
    ConnectionLife life("Bambu", ConnectionTimings::bambu(), [] { return 0.5; });
    life.failed(c.f, now_, "P1S");
    EXPECT_EQ(life.problem(), c.atOnce ? c.problem : "") << c.f.detail;
    life.failed(c.f, now_, "P1S");
    EXPECT_EQ(life.problem(), c.problem) << c.f.detail;
    EXPECT_EQ(life.lastFailure().detail, c.f.detail);
    life.connected(now_, "P1S");
    EXPECT_EQ(life.problem(), "") << c.f.detail;
  }
  // The certificate texts say what they are, and only the changed one
  // speaks of accepting.
  EXPECT_NE(std::string(kCertNotPrinterProblem).find("yazıcının sertifikası değil"),
            std::string::npos);
  EXPECT_EQ(std::string(kCertNotPrinterProblem).find("kabul et"), std::string::npos);
}

TEST_F(ConnectionLifeTest, IdenticalFailuresAreLoggedOncePerChangeWithTheirCount) {
  ConnectionLife life("Bambu", ConnectionTimings::bambu(), [] { return 0.5; });
  for (int i = 0; i < 50; ++i) life.failed(kRefused, now_, "P1S");
  EXPECT_EQ(logCount("Bambu bağlantısı yok (P1S): Connection refused\n"), 1);

  // Another reason: the count of the old one, then the new one.
  life.failed({ConnFailure::AccessRefused, "CONNACK 5"}, now_, "P1S");
  EXPECT_EQ(logCount("Bambu bağlantı hatası 49 kez daha yinelendi (P1S): Connection refused\n"), 1);
  EXPECT_EQ(logCount("Bambu bağlantısı yok (P1S): CONNACK 5\n"), 1);
  life.failed({ConnFailure::AccessRefused, "CONNACK 5"}, now_, "P1S");
  life.failed({ConnFailure::AccessRefused, "CONNACK 5"}, now_, "P1S");

  // A success ends the run: its count is written when it clears.
  life.connected(now_, "P1S");
  EXPECT_EQ(logCount("Bambu bağlantı hatası 2 kez daha yinelendi (P1S): CONNACK 5\n"), 1);

  // A lost connection is logged with its reason.
  now_ += 2h;
  life.failed({ConnFailure::Lost, "PINGRESP gelmedi"}, now_, "P1S");
  EXPECT_EQ(logCount("Bambu bağlantısı yok (P1S): PINGRESP gelmedi\n"), 1);
  EXPECT_EQ(logCount("Bambu bağlantı"), 5);
}

}  // namespace
}  // namespace pelvu
