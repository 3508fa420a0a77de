// What a start shows while nobody is signed in, and the balloons the running
// program feeds the tray.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "app/desktop_notices.h"
#include "app/first_start.h"
#include "support/test_support.h"

namespace pelvu {
namespace {

using namespace std::chrono_literals;

TEST(FirstStart, ByHandOpensThePanelAtSignInOnlyTheBalloon) {
  struct Case {
    const char* what;
    StartFacts facts;
    StartView view;
  } cases[] = {
      {"by hand, nobody signed in", {true, false, false, false, false}, {true, false}},
      {"installer's last page (by hand)", {true, false, true, false, false}, {true, false}},
      {"at sign-in, nobody signed in", {true, true, false, false, false}, {false, true}},
      {"first start after install is at sign-in", {true, true, true, false, false}, {true, false}},
      {"by hand, signed in", {true, false, false, true, false}, {false, false}},
      {"at sign-in, signed in", {true, true, false, true, false}, {false, false}},
      {"network panel waiting for its password", {true, false, false, false, true}, {false, false}},
      {"at sign-in, password pending", {true, true, false, false, true}, {false, false}},
      {"no desktop (service, -no-tray)", {false, false, true, false, false}, {false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(startView(c.facts), c.view) << c.what;
}

class Notices : public ::testing::Test {
 protected:
  Notices() : settings_(dir_ / "settings.json", values()) {}

  static SettingsValues values() {
    SettingsValues v;
    v.language = "tr";
    v.notify = "problems";
    return v;
  }

  std::unique_ptr<DesktopNotices> make() {
    auto n = std::make_unique<DesktopNotices>(settings_, dir_ / "notified_problems.json");
    n->setShow([this](const Balloon& b) { shown_.push_back(b); });
    return n;
  }

  static Event event(const std::string& type, const std::string& printer, const std::string& key) {
    Event e;
    e.type = type;
    e.printerId = printer;
    e.printerName = "Yazıcı " + printer;
    e.body = "ayrıntı";
    e.dedupKey = key;
    return e;
  }

  static std::vector<PrinterCheck> status(const std::string& problem, bool connected = false) {
    return {{"bambu", "127.0.190.5", "X1", problem, connected}};
  }

  test::TempDir dir_;
  Settings settings_;
  std::vector<Balloon> shown_;
  const NoticeQueue::Clock::time_point t0_ = NoticeQueue::Clock::time_point{} + 1h;
};

TEST_F(Notices, AFailedPrintIsOneBalloonAndTheSettingDecides) {
  auto n = make();
  n->onEvent(event("print_error", "p1", "p1|err|1"), t0_);
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].title, "Baskı hata verdi — Yazıcı p1");
  EXPECT_EQ(shown_[0].text, "ayrıntı");
  // A finished print is not a problem; with "all" it is told too.
  n->onEvent(event("print_finished", "p1", "p1|fin|1"), t0_ + 1min);
  EXPECT_EQ(shown_.size(), 1u);
  n->setLevel(NotifyLevel::All);
  EXPECT_EQ(settings_.get().notify, "all");
  n->onEvent(event("print_finished", "p1", "p1|fin|2"), t0_ + 2min);
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_EQ(shown_[1].title, "Baskı bitti — Yazıcı p1");
  n->setLevel(NotifyLevel::None);
  n->onEvent(event("print_error", "p2", "p2|err|1"), t0_ + 3min);
  EXPECT_EQ(shown_.size(), 2u);
}

TEST_F(Notices, EventsBeforeTheTrayAndTheStartHintWaitForIt) {
  DesktopNotices n(settings_, dir_ / "notified_problems.json");
  n.hintSignIn();
  n.onEvent(event("filament_out", "p1", "p1|out|1"), t0_);
  n.setShow([this](const Balloon& b) { shown_.push_back(b); });
  ASSERT_EQ(shown_.size(), 1u);
  EXPECT_EQ(shown_[0].title, "Tallymere Pelvü");
  EXPECT_EQ(shown_[0].text, "Pelvü çalışıyor — yazıcılarınızı izlemek için oturum açın");
  // The event comes at the tray's next look.
  n.look({}, t0_ + 10s);
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_EQ(shown_[1].title, "Filament bitti — Yazıcı p1");
}

TEST_F(Notices, AProblemIsToldOnceAlsoAcrossARestart) {
  {
    auto n = make();
    n->look(status(""), t0_);
    n->look(status("Erişim kodu reddedildi"), t0_ + 5s);
    n->look(status("Erişim kodu reddedildi"), t0_ + 10s);
    ASSERT_EQ(shown_.size(), 1u);
    EXPECT_EQ(shown_[0].title, "X1 — sorun");
    EXPECT_EQ(shown_[0].text, "Erişim kodu reddedildi");
  }
  // Started again: the printer is offline at first, then shows the same
  // problem; nobody is told again.
  auto n = make();
  n->look(status(""), t0_);
  n->look(status("Erişim kodu reddedildi"), t0_ + 20s);
  EXPECT_EQ(shown_.size(), 1u);
  // A file that does not read is no memory at all, not a failure.
  test::writeFile(dir_ / "notified_problems.json", "{oops");
  EXPECT_TRUE(readToldProblems(dir_ / "notified_problems.json").empty());
}

// In a farm only the printers with something to say are looked at; a
// printer whose told problem is gone still is, so that after two minutes
// connected without it the problem is forgotten and told again when it
// comes back.
TEST_F(Notices, AProblemGoneForTwoMinutesIsToldAgainAmongManyPrinters) {
  auto n = make();
  std::vector<PrinterCheck> farm;
  for (int i = 0; i < 50; ++i) {
    farm.push_back(
        {"Bambu", "127.0.190." + std::to_string(i + 10), "P" + std::to_string(i), "", true});
  }
  const auto withX1 = [&farm](const std::string& problem, bool connected) {
    std::vector<PrinterCheck> all = farm;
    all.insert(all.begin() + 20, {"Bambu", "127.0.190.5", "X1", problem, connected});
    return all;
  };
  n->look(withX1("Erişim kodu reddedildi", false), t0_);
  ASSERT_EQ(shown_.size(), 1u);
  // Offline without it: not mended yet, whatever the time.
  n->look(withX1("", false), t0_ + 10s);
  n->look(withX1("", false), t0_ + 10min);
  n->look(withX1("Erişim kodu reddedildi", false), t0_ + 11min);
  EXPECT_EQ(shown_.size(), 1u);
  // Connected without it for two minutes: mended.
  n->look(withX1("", true), t0_ + 12min);
  n->look(withX1("", true), t0_ + 14min);
  n->look(withX1("Erişim kodu reddedildi", true), t0_ + 15min);
  ASSERT_EQ(shown_.size(), 2u);
  EXPECT_EQ(shown_[1].title, "X1 — sorun");
  EXPECT_EQ(shown_[1].text, "Erişim kodu reddedildi");
}

}  // namespace
}  // namespace pelvu
