// Which events become balloons, one per printer and event, bursts folded into
// one balloon, and problems told once when they appear.
#include "desktop/notices.h"

#include <gtest/gtest.h>

#include "desktop/repeat_gate.h"

namespace pelvu {
namespace {

using namespace std::chrono_literals;
using Clock = NoticeQueue::Clock;

TEST(Notices, WhichEventsEachSettingReports) {
  struct Case {
    const char* setting;
    NotifyLevel level;
    bool finished, failed, runOut, warning, paused, spool;
  } cases[] = {
      {"all", NotifyLevel::All, true, true, true, true, false, false},
      {"problems", NotifyLevel::Problems, false, true, true, true, false, false},
      {"", NotifyLevel::Problems, false, true, true, true, false, false},
      {"bogus", NotifyLevel::Problems, false, true, true, true, false, false},
      {"none", NotifyLevel::None, false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    const NotifyLevel l = notifyLevel(c.setting);
    EXPECT_EQ(l, c.level);
    EXPECT_EQ(reported(l, "print_finished"), c.finished);
    EXPECT_EQ(reported(l, "print_error"), c.failed);
    EXPECT_EQ(reported(l, "filament_out"), c.runOut);
    EXPECT_EQ(reported(l, "hms"), c.warning);
    EXPECT_EQ(reported(l, "print_paused"), c.paused);
    EXPECT_EQ(reported(l, "spool_changed"), c.spool);
    // The setting's text reads back as the same level.
    EXPECT_EQ(notifyLevel(notifySetting(l)), l);
  }
}

TEST(Notices, OneBalloonPerKeyAndBurstsFoldedIntoOne) {
  NoticeQueue q(5s, 4);
  const auto t0 = Clock::time_point{} + 1h;
  EXPECT_FALSE(q.take(t0));

  q.add({"a|print_error|k1", "Baskı hata verdi — A", "Nozzle"});
  EXPECT_EQ(q.take(t0), (Balloon{"Baskı hata verdi — A", "Nozzle"}));
  // The same key again (the printer reconnected and said it again) is not
  // told twice, now or later.
  q.add({"a|print_error|k1", "Baskı hata verdi — A", "Nozzle"});
  EXPECT_FALSE(q.take(t0 + 1min));

  // Within the gap notices wait; then one balloon counts and names them.
  q.add({"b|filament_out|k", "Filament bitti — B", ""});
  EXPECT_FALSE(q.take(t0 + 1s));
  for (const char* p : {"c", "d", "e"}) {
    q.add({std::string(p) + "|hms|k", std::string("Yazıcı uyarısı — ") + p, ""});
  }
  const auto b = q.take(t0 + 5s);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->title, "Pelvü: 4 yeni bildirim");
  EXPECT_EQ(b->text,
            "Filament bitti — B\nYazıcı uyarısı — c\nYazıcı uyarısı — d\n… ve 1 bildirim daha");
  EXPECT_FALSE(q.take(t0 + 1h));

  // The memory of keys is bounded: the oldest is forgotten first.
  q.add({"f|hms|k", "F", ""});
  EXPECT_TRUE(q.take(t0 + 2h));
  q.add({"a|print_error|k1", "Baskı hata verdi — A", "Nozzle"});
  EXPECT_TRUE(q.take(t0 + 3h));
}

TEST(Notices, ABigBurstIsOneBalloonWithItsCount) {
  NoticeQueue q(5s);
  for (int i = 0; i < 1000; ++i) q.add({"p" + std::to_string(i) + "|hms|k", "T", ""});
  const auto b = q.take(Clock::time_point{} + 1h);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->title, "Pelvü: 1000 yeni bildirim");
  EXPECT_NE(b->text.find("… ve 997 bildirim daha"), std::string::npos);
}

TEST(Notices, AProblemIsToldOnceWhenItAppearsAndAgainOnlyAfterItWasMended) {
  const auto t0 = Clock::time_point{} + 1h;
  ProblemMemory m(2min);
  auto look = [&](std::string problem, bool online, Clock::time_point at) {
    return m.look({{"bambu|10.0.0.5|X1", {"X1", std::move(problem), online}}}, at);
  };
  EXPECT_TRUE(look("", true, t0).empty());
  auto told = look("Erişim kodu reddedildi", false, t0 + 5s);
  ASSERT_EQ(told.size(), 1u);
  EXPECT_EQ(told[0].title, "X1 — sorun");
  EXPECT_EQ(told[0].text, "Erişim kodu reddedildi");
  EXPECT_TRUE(m.takeChanged());
  // Still there, or gone while the printer is offline: nothing new.
  EXPECT_TRUE(look("Erişim kodu reddedildi", false, t0 + 10s).empty());
  EXPECT_TRUE(look("", false, t0 + 1h).empty());
  EXPECT_TRUE(look("Erişim kodu reddedildi", false, t0 + 2h).empty());
  EXPECT_FALSE(m.takeChanged());
  // Another problem is told.
  EXPECT_EQ(look("Dosya bulunamadı", true, t0 + 3h).size(), 1u);
  // A short spell online without it is not a mend; a long one is.
  EXPECT_TRUE(look("", true, t0 + 4h).empty());
  EXPECT_TRUE(look("Dosya bulunamadı", true, t0 + 4h + 1min).empty());
  EXPECT_TRUE(look("", true, t0 + 5h).empty());
  EXPECT_TRUE(look("", true, t0 + 5h + 2min).empty());
  EXPECT_TRUE(m.told().empty());
  const auto again = look("Dosya bulunamadı", true, t0 + 6h);
  ASSERT_EQ(again.size(), 1u);
  // Two appearances of one problem are two notices for the queue.
  EXPECT_NE(again[0].key, told[0].key);

  // What was told survives a restart: the same problem is not told again.
  ProblemMemory restarted(2min, m.told());
  EXPECT_TRUE(
      restarted.look({{"bambu|10.0.0.5|X1", {"X1", "Dosya bulunamadı", true}}}, t0).empty());
}

TEST(RepeatGate, OneRequestThroughPerWindow) {
  RepeatGate g(5s);
  const auto t0 = RepeatGate::Clock::time_point{} + 1h;
  EXPECT_TRUE(g.pass(t0));
  EXPECT_FALSE(g.pass(t0));  // a double click
  EXPECT_FALSE(g.pass(t0 + 4900ms));
  EXPECT_TRUE(g.pass(t0 + 5s));
  EXPECT_FALSE(g.pass(t0 + 6s));
  EXPECT_TRUE(g.pass(t0 + 1min));
}

}  // namespace
}  // namespace pelvu
