// A printer's log budget: a burst, then a slow pace, and the lines held back
// counted once a minute at most.
#include "watch/printer_log.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "support/test_support.h"

namespace pelvu {
namespace {

using namespace std::chrono_literals;

TEST(PrinterLog, ABurstThenASlowPaceAndOneCountAMinute) {
  test::TempDir dir;
  setupLogAt(dir.path() / "pelvu.log");
  setLogToStderr(false);
  auto clock = std::make_shared<ManualClock>();
  PrinterLog log(clock);
  auto count = [&](const std::string& text) {
    const std::string s = test::readFile(dir.path() / "pelvu.log");
    int n = 0;
    for (auto at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    return n;
  };

  for (int i = 0; i < 1000; ++i) log.logf("P1S", "satır {}", i);
  EXPECT_EQ(count("satır "), 20);
  EXPECT_EQ(log.heldBack(), 980u);
  EXPECT_EQ(count("Günlük satırları sınırlandı"), 0);

  // A minute later: the count of what was held back, and two more lines.
  clock->advance(60s);
  for (int i = 0; i < 1000; ++i) log.logf("P1S", "sonra {}", i);
  EXPECT_EQ(count("Günlük satırları sınırlandı (P1S): 980 satır yazılmadı\n"), 1);
  EXPECT_EQ(count("sonra "), 2);

  // An hour of a line every second: at most two lines and a count a minute.
  for (int s = 0; s < 3600; ++s) {
    clock->advance(1s);
    log.logf("P1S", "saniye {}", s);
  }
  EXPECT_LE(count("saniye "), 2 * 60 + 1);
  EXPECT_LE(count("Günlük satırları sınırlandı"), 61);

  // A quiet printer is never held back.
  PrinterLog quiet(clock);
  for (int i = 0; i < 50; ++i) {
    clock->advance(30s);
    quiet.logf("K1", "sakin {}", i);
  }
  EXPECT_EQ(count("sakin "), 50);
  EXPECT_EQ(quiet.heldBack(), 0u);
}

}  // namespace
}  // namespace pelvu
