#include "watch/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <latch>

#include "core/log.h"
#include "core/runtime.h"
#include "support/fake_account.h"
#include "support/fake_hub.h"
#include "support/fake_monitor.h"
#include "support/printer_kinds.h"
#include "support/test_support.h"
#include "watch/printer_list.h"

namespace pelvu {
namespace {

using nlohmann::json;

using test::FakeMonitor;
using test::Journal;

json printerDoc(std::string name, std::string serial, std::string ip, std::string code = "c") {
  return {{"isInFarm", true},   {"isMonitored", true},    {"networkType", test::kBambuNetwork},
          {"customName", name}, {"serialNumber", serial}, {"ipAddress", ip},
          {"accessCode", code}};
}

class SupervisorTest : public ::testing::Test {
 protected:
  // The development printer variable is given no value, so a path set in the surrounding shell
  // does not switch these tests to the printer file.
  SupervisorTest()
      : env_("PELVU_DATA_DIR", dir_.path().string()),
        dev_("PELVU_DEV_PRINTERS_JSON", std::nullopt),
        settings_(LoadSettings()),
        rt_(1, 2) {
    setupLogAt(dir_ / "pelvu.log");
    setLogToStderr(false);
    // Short enough for a test to see the ticker's reload without a long wait.
    timings_.reloadInterval = std::chrono::milliseconds(20);
  }

  MonitorContext context() {
    MonitorContext ctx = defaultMonitorContext(rt_, hub_);
    return ctx;
  }

  std::unique_ptr<Supervisor> make(MonitorFactory factory = nullptr) {
    if (!factory) {
      factory = [this](const PrinterInfo& p, const MonitorContext& ctx) {
        params_ = ctx.params;
        std::string status = p.name == "Off" ? "offline" : "idle";
        return std::make_shared<FakeMonitor>(p, journal_, status);
      };
    }
    return std::make_unique<Supervisor>(*settings_, session_, docs_, hub_, context(),
                                        test::printerKinds(factory), rt_.lane(), timings_);
  }

  std::string log() { return test::readFile(dir_ / "pelvu.log"); }

  test::TempDir dir_;
  test::ScopedEnv env_, dev_;
  std::unique_ptr<Settings> settings_;
  Runtime rt_;
  WatchTimings timings_;
  // Signed out at first; a sign-in (or the test) signs in "user-1".
  std::shared_ptr<test::FakeSession> session_ =
      std::make_shared<test::FakeSession>(false, "user-1");
  std::shared_ptr<test::FakeDocuments> docs_ = std::make_shared<test::FakeDocuments>();
  std::shared_ptr<test::RecordingHub> hub_ = std::make_shared<test::RecordingHub>();
  Journal journal_;
  MonitorParams params_;
};

// Makes a comparison independent of the order in which monitors are handled. It also means that
// such a comparison does not check order, for instance that a restart stops the old monitor before
// it starts the new one.
std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(SupervisorTest, ReconcilesMonitorsWithTheList) {
  auto sup = make();
  PrinterInfo a{"1", "A", "bambu", "10.0.0.1", "c", "SA"};
  PrinterInfo b{"2", "B", "creality", "10.0.0.2", "", ""};
  PrinterInfo c{"3", "C", "bambu", "10.0.0.4", "c", "SC"};
  sup->apply({a, b, c});
  EXPECT_EQ(sorted(journal_.take()),
            sorted({"start bambu:SA", "start creality:10.0.0.2", "start bambu:SC"}));
  EXPECT_NE(log().find("İzlenen yazıcı: 3 (A, B, C)\n"), std::string::npos);

  // Renamed: handed over, not restarted. New address (and so a new key for a
  // printer without serial): restarted. New access code: restarted. Gone: stopped.
  PrinterInfo a2 = a;
  a2.name = "A2";
  PrinterInfo b2 = b;
  b2.ip = "10.0.0.3";
  PrinterInfo a3 = a;  // same key later in the list wins
  a3.name = "A3";
  sup->apply({a2, b2, a3});
  EXPECT_EQ(sorted(journal_.take()), sorted({"set bambu:SA A3", "stop creality:10.0.0.2",
                                             "start creality:10.0.0.3", "stop bambu:SC"}));
  EXPECT_NE(log().find("İzlenen yazıcı: 2 (A2, B, A3)\n"), std::string::npos);

  PrinterInfo a4 = a3;
  a4.accessCode = "new";
  sup->apply({a4, b2});
  EXPECT_EQ(sorted(journal_.take()),
            sorted({"stop bambu:SA", "start bambu:SA", "set creality:10.0.0.3 B"}));

  sup->apply({});
  EXPECT_EQ(sorted(journal_.take()), sorted({"stop bambu:SA", "stop creality:10.0.0.3"}));
  EXPECT_NE(log().find("İzlenen yazıcı: 0 ()\n"), std::string::npos);
}

// A certificate accepted in the panel is trusted by the kind of the printers
// with that serial, and only those printers connect again; a kind without
// certificates (Creality) is never asked, even for the same serial.
TEST_F(SupervisorTest, TrustGoesToTheKindOfThePrinter) {
  std::vector<std::string> trusted;
  auto sup = std::make_unique<Supervisor>(
      *settings_, session_, docs_, hub_, context(),
      test::printerKinds(
          [this](const PrinterInfo& p, const MonitorContext&) {
            return std::make_shared<FakeMonitor>(p, journal_, "idle");
          },
          [&trusted](const std::string& serial) { trusted.push_back(serial); }),
      rt_.lane(), timings_);
  sup->apply({{"1", "A", "bambu", "10.0.0.1", "c", "S1"},
              {"2", "B", "creality", "10.0.0.2", "", "S1"},
              {"3", "C", "creality", "10.0.0.3", "", "S2"},
              {"4", "D", "bambu", "10.0.0.4", "c", "S4"}});
  journal_.take();

  EXPECT_EQ(sup->TrustPrinter("S1"), TrustAnswer::Trusted);
  EXPECT_EQ(trusted, std::vector<std::string>{"S1"});
  EXPECT_EQ(journal_.take(), std::vector<std::string>{"retry bambu:S1"});

  for (const char* serial : {"S2", "S9", ""}) {
    EXPECT_EQ(sup->TrustPrinter(serial), TrustAnswer::NoPrinter) << serial;
  }
  EXPECT_EQ(trusted.size(), 1u);
  EXPECT_TRUE(journal_.take().empty());
}

TEST_F(SupervisorTest, StatusSortsPrintersAndListsEvents) {
  settings_->update([](SettingsValues& v) {
    v.email = "last@example.com";
    v.language = "en";
  });
  auto sup = make();
  Value empty = sup->Status();
  EXPECT_EQ(empty["printers"], json::array());
  EXPECT_EQ(empty["events"], json::array());
  EXPECT_EQ(empty["signedIn"], false);
  EXPECT_EQ(empty["email"], "last@example.com");
  EXPECT_EQ(empty["version"], "0.4.0");
  EXPECT_EQ(empty["pendingEvents"], 0);
  EXPECT_EQ(empty["refusedEvents"], 0);
  EXPECT_EQ(sup->StatusText(), dumpJson(empty));

  sup->apply({{"1", "beta", "bambu", "10.0.0.1", "c", "S1"},
              {"2", "Alpha", "bambu", "10.0.0.2", "c", "S2"},
              {"3", "Off", "bambu", "10.0.0.3", "c", "S3"}});
  Event e;
  e.type = "print_paused";
  e.printerName = "X1";
  e.body = "b";
  e.created = SysTime(std::chrono::milliseconds(1'700'000'000'900));
  hub_->Emit(e);
  Value st = sup->Status();
  ASSERT_EQ(st["printers"].size(), 3u);
  EXPECT_EQ(st["printers"][0]["name"], "Alpha");
  EXPECT_EQ(st["printers"][1]["name"], "beta");
  EXPECT_EQ(st["printers"][2]["name"], "Off");
  ASSERT_EQ(st["events"].size(), 1u);
  // The printer's name beside its title: the panel finds the printer by it.
  EXPECT_EQ(st["events"][0], json({{"type", "print_paused"},
                                   {"printerName", "X1"},
                                   {"title", "Print paused — X1"},
                                   {"body", "b"},
                                   {"created", 1'700'000'000}}));
  EXPECT_EQ(sup->PrinterCounts(), std::make_pair(3, 2));

  // The panel's text answer is the same JSON byte for byte, also when other
  // texts hold the printer list's own member text and names sort by their
  // lower-cased form.
  EXPECT_EQ(sup->StatusText(), dumpJson(st));
  e.body = R"("printers":[] )";
  hub_->Emit(e);
  sup->apply({{"1", "beta", "bambu", "10.0.0.1", "c", "S1"},
              {"2", "Alpha", "bambu", "10.0.0.2", "c", "S2"},
              {"3", "Off", "bambu", "10.0.0.3", "c", "S3"},
              {"4", R"("printers":[])", "bambu", "10.0.0.4", "c", "S4"},
              {"5", "İzmir", "bambu", "10.0.0.5", "c", "S5"}});
  const Value again = sup->Status();
  ASSERT_EQ(again["printers"].size(), 5u);
  EXPECT_EQ(sup->StatusText(), dumpJson(again));
}

TEST_F(SupervisorTest, ReloadReadsTheAccountAndKeepsMonitorsOnFailure) {
  session_->setSignedIn(true);
  auto p = printerDoc("P", "S1", "10.0.0.1");
  p["loadedSpoolId"] = "sp";
  docs_->setListing("printers", {p});
  docs_->setListing("spools", {json{{"id", "sp"}, {"filamentTypeId", "t"}}});
  docs_->setListing("filamentTypes", {json{{"id", "t"}, {"density", 1.27}}});
  auto sup = make();
  sup->ReloadPrinters();
  EXPECT_EQ(journal_.take(), std::vector<std::string>{"start bambu:S1"});
  EXPECT_EQ(docs_->listed(), (std::vector<DocPath>{{"users", "user-1", "printers"},
                                                   {"users", "user-1", "filamentTypes"},
                                                   {"users", "user-1", "spools"}}));

  docs_->failListing("spools", "Firestore okuma hatası 403");  // ignored: defaults
  sup->ReloadPrinters();
  EXPECT_EQ(journal_.take(), std::vector<std::string>{"set bambu:S1 P"});

  docs_->failListing("printers", "Firestore okuma hatası 500");
  sup->ReloadPrinters();
  EXPECT_TRUE(journal_.take().empty());
  EXPECT_NE(log().find("Yazıcı listesi alınamadı: Firestore okuma hatası 500"), std::string::npos);

  session_->setSignedIn(false);  // signed out: nothing is read
  docs_->clearListed();
  sup->ReloadPrinters();
  EXPECT_TRUE(docs_->listed().empty());
}

TEST_F(SupervisorTest, SignInAndSignOut) {
  docs_->setListing("printers", {printerDoc("P", "S1", "10.0.0.1")});
  auto sup = make();
  session_->refuseSignIn(Error{ErrorCode::WrongPassword, "INVALID_PASSWORD"});
  auto bad = sup->SignIn("a@b.c", "x");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, ErrorCode::WrongPassword);
  EXPECT_EQ(settings_->get().email, "");

  session_->refuseSignIn(std::nullopt);
  ASSERT_TRUE(sup->SignIn("a@b.c", "pw").ok());
  EXPECT_EQ(settings_->get().email, "a@b.c");
  EXPECT_EQ(settings_->get().uid, "user-1");
  EXPECT_NE(test::readFile(settingsPath()).find("\"uid\": \"user-1\""), std::string::npos);
  EXPECT_EQ(journal_.take(), std::vector<std::string>{"start bambu:S1"});
  EXPECT_EQ(sup->Status()["signedIn"], true);

  sup->SignOut();
  EXPECT_EQ(journal_.take(), std::vector<std::string>{"stop bambu:S1"});
  EXPECT_EQ(settings_->get().uid, "");
  EXPECT_EQ(settings_->get().email, "a@b.c");
  Value st = sup->Status();
  EXPECT_EQ(st["signedIn"], false);
  EXPECT_EQ(st["printers"], json::array());
  EXPECT_EQ(st["email"], "a@b.c");
}

TEST_F(SupervisorTest, StartRestoresSessionAndReloadsPeriodically) {
  session_->answerRestore(true);
  session_->setSignedIn(true);
  docs_->setListing("printers", {printerDoc("P", "S1", "10.0.0.1")});
  settings_->update([](SettingsValues& v) {
    v.pollActiveSeconds = 0.5;
    v.pollIdleSeconds = 1e-10;
  });
  auto sup = make();
  sup->Start();
  // The restore runs in the background.
  ASSERT_TRUE(test::waitUntil([&] { return settings_->get().uid == "user-1"; }));
  ASSERT_TRUE(test::waitUntil([&] {
    std::lock_guard l(journal_.mu);
    return !journal_.lines.empty();
  }));
  EXPECT_EQ(journal_.take(), std::vector<std::string>{"start bambu:S1"});
  EXPECT_EQ(params_.pollActive, std::chrono::milliseconds(500));
  EXPECT_EQ(params_.pollIdle, std::chrono::nanoseconds(0));
  // The reload ticker hands the running monitor its record again.
  EXPECT_TRUE(test::waitUntil([&] {
    std::lock_guard l(journal_.mu);
    return !journal_.lines.empty();
  }));
  EXPECT_EQ(journal_.take().front(), "set bambu:S1 P");
}

// The account does not answer at start: the status says "connecting", the
// restore is tried again with growing waits and at once when asked (the
// panel's reload), the log names each new reason once; then the session is
// restored and the printers listed without a restart.
TEST_F(SupervisorTest, RestoreWaitsForTheAccountInTheBackground) {
  using Outcome = RestoreResult::Outcome;
  // Far longer than the test: only the reload request brings the next try.
  timings_.restoreRetryFirst = std::chrono::hours(1);
  docs_->setListing("printers", {printerDoc("P", "S1", "10.0.0.1")});
  std::mutex mu;
  std::condition_variable cv;
  int tries = 0;
  const std::vector<RestoreResult> answers = {
      {Outcome::Unreachable, "Failed to connect after 3 ms"},
      {Outcome::Unreachable, "Failed to connect after 12 ms"},  // the same reason
      {Outcome::Unreachable, "hesap hizmeti HTTP 503 yanıtı verdi"},
  };
  session_->scriptRestore([&]() -> RestoreResult {
    std::lock_guard l(mu);
    const int n = tries++;
    cv.notify_all();
    if (n < static_cast<int>(answers.size())) return answers[n];
    session_->setSignedIn(true);
    return true;
  });
  auto waitTries = [&](int n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, std::chrono::seconds(10), [&] { return tries >= n; });
  };
  auto sup = make();
  sup->Start();
  for (int n = 1; n <= 3; ++n) {
    ASSERT_TRUE(waitTries(n));
    Value st = sup->Status();
    EXPECT_EQ(st["account"], "connecting");
    EXPECT_EQ(st["signedIn"], false);
    EXPECT_EQ(sup->PrinterCounts().first, 0);
    sup->ReloadPrinters();
  }
  ASSERT_TRUE(test::waitUntil([&] { return sup->PrinterCounts().first == 1; }));
  EXPECT_EQ(sup->Status()["account"], "signedIn");
  EXPECT_EQ(settings_->get().uid, "user-1");
  const std::string text = log();
  auto count = [&](const std::string& needle) {
    std::size_t n = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Hesaba bağlanılamadı ("), 2u) << text;
  EXPECT_EQ(count("Hesaba bağlanılamadı (hesap hizmeti HTTP 503 yanıtı verdi); oturum arka planda "
                  "yeniden denenecek"),
            1u)
      << text;
  EXPECT_EQ(count("Hesaba bağlanıldı; oturum geri yüklendi"), 1u) << text;
}

// 5 s, doubled after every failure, 5 minutes at most, each wait ±20 %.
TEST(RestoreRetryWait, GrowsFromFiveSecondsToFiveMinutes) {
  const WatchTimings t;
  using std::chrono::seconds;
  struct Case {
    int failures;
    double jitter;
    std::chrono::milliseconds want;
  } cases[] = {
      {1, 1.0, seconds(5)},      {2, 1.0, seconds(10)},  {3, 1.0, seconds(20)},
      {6, 1.0, seconds(160)},    {7, 1.0, seconds(300)}, {8, 1.0, seconds(300)},
      {1000, 1.0, seconds(300)}, {1, 0.8, seconds(4)},   {1, 1.2, seconds(6)},
      {9, 0.8, seconds(240)},    {9, 1.2, seconds(360)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(restoreRetryWait(c.failures, t, c.jitter), c.want) << c.failures << " " << c.jitter;
  }
}

// A sign-in while the restore waits for the account ends the restore: the
// user's session stands, and a late answer to the restore changes nothing.
TEST_F(SupervisorTest, ASignInEndsARestoreThatWaits) {
  timings_.restoreRetryFirst = std::chrono::hours(1);
  std::atomic<int> tries{0};
  session_->scriptRestore([&] {
    ++tries;
    return RestoreResult(RestoreResult::Outcome::Unreachable, "Failed to connect");
  });
  auto sup = make();
  sup->Start();
  ASSERT_TRUE(test::waitUntil([&] { return tries.load() == 1; }));
  EXPECT_EQ(sup->AccountState(), "connecting");
  ASSERT_TRUE(sup->SignIn("a@b.c", "pw").ok());
  EXPECT_EQ(sup->AccountState(), "signedIn");
  sup->RetryAccountNow();
  sup.reset();  // joins the restore, which gave up
  EXPECT_EQ(tries.load(), 1);
}

// A refused token, or none stored, ends the restore at once: signed out.
TEST_F(SupervisorTest, RestoreRefusedOrAbsentIsSignedOut) {
  using Outcome = RestoreResult::Outcome;
  for (const RestoreResult& r :
       {RestoreResult(false), RestoreResult(Outcome::Refused, "Oturum geçersiz")}) {
    std::atomic<int> tries{0};
    session_->scriptRestore([&] {
      ++tries;
      return r;
    });
    auto sup = make();
    sup->Start();
    ASSERT_TRUE(test::waitUntil([&] { return sup->AccountState() == "signedOut"; }));
    sup->RetryAccountNow();
    sup.reset();
    EXPECT_EQ(tries.load(), 1);
  }
  EXPECT_EQ(log().find("Hesaba bağlanılamadı"), std::string::npos);
}

TEST_F(SupervisorTest, DevelopmentPrinterFile) {
  struct Case {
    std::string content;
    std::vector<std::string> keys;
  } cases[] = {
      {json::array({printerDoc("b", "S2", "10.0.0.2"), printerDoc("A", "S1", "10.0.0.1"),
                    printerDoc("off", "S3", "")})
           .dump(),
       {"start bambu:S1", "start bambu:S2"}},
      {"not json", {}},
      {R"([{"customName": 5}, 7])", {}},
      {R"({"a": 1})", {}},
  };
  for (const auto& c : cases) {
    auto file = dir_ / "dev.json";
    test::writeFile(file, c.content);
    test::ScopedEnv dev("PELVU_DEV_PRINTERS_JSON", file.string());
    session_->answerRestore(true);  // never consulted in development mode
    session_->setSignedIn(false);
    journal_.take();  // the previous supervisor stopped its monitors
    auto sup = make();
    sup->Start();
    EXPECT_EQ(sorted(journal_.take()), sorted(c.keys)) << c.content;
    EXPECT_EQ(sup->Status()["signedIn"], true);
    EXPECT_EQ(settings_->get().uid, "");
  }
  test::ScopedEnv missing("PELVU_DEV_PRINTERS_JSON", (dir_ / "absent.json").string());
  journal_.take();
  auto sup = make();
  sup->Start();
  EXPECT_TRUE(journal_.take().empty());
  EXPECT_NE(log().find("İzlenen yazıcı: 2 (A, b)\n"), std::string::npos);
}

TEST_F(SupervisorTest, SupervisorsComeAndGoWhileTheTickerRuns) {
  // A zero interval keeps the ticker firing while the supervisor is destroyed:
  // no handler may use it afterwards (checked by the sanitizer builds).
  timings_.reloadInterval = std::chrono::milliseconds(0);
  session_->setSignedIn(true);
  docs_->setListing("printers", {printerDoc("P", "S1", "10.0.0.1")});
  for (int i = 0; i < 200; ++i) {
    auto sup = make();
    sup->Start();
    if (i % 2 == 0) std::this_thread::yield();
  }
  SUCCEED();
}

TEST_F(SupervisorTest, ALateListingAfterSignOutStartsNothing) {
  docs_->setListing("printers", {printerDoc("P", "S1", "10.0.0.1")});
  auto sup = make();
  ASSERT_TRUE(sup->SignIn("a@b.c", "pw").ok());
  EXPECT_EQ(journal_.take(), std::vector<std::string>{"start bambu:S1"});
  sup->SignOut();
  journal_.take();

  // Signed in again; a reload's listing is held until after the sign-out.
  session_->setSignedIn(true);
  std::promise<void> listing, gate;
  auto gateF = gate.get_future().share();
  docs_->beforeListing("printers", [&listing, gateF] {
    listing.set_value();
    gateF.wait();
  });
  auto reload = std::async(std::launch::async, [&] { sup->ReloadPrinters(); });
  ASSERT_EQ(listing.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  sup->SignOut();
  gate.set_value();
  ASSERT_EQ(reload.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  docs_->beforeListing("printers", nullptr);
  EXPECT_TRUE(journal_.take().empty());
  EXPECT_EQ(sup->PrinterCounts(), std::make_pair(0, 0));
}

// The orderly stop never waits for the network: a reload the ticker started
// is held in its account listing, and the stop (then the settings flush)
// still ends at once; the listing, when it ends, applies nothing.
TEST_F(SupervisorTest, StopDuringASlowListingEndsInOrder) {
  session_->setSignedIn(true);
  docs_->setListing("printers", {printerDoc("P", "S1", "10.0.0.1")});
  std::promise<void> listing, gate;
  auto gateF = gate.get_future().share();
  std::atomic<bool> first{true};
  docs_->beforeListing("printers", [&listing, &first, gateF] {
    if (first.exchange(false)) listing.set_value();
    gateF.wait();
  });
  auto sup = make();
  sup->Start();
  ASSERT_EQ(listing.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto stop = std::async(std::launch::async, [&] {
    sup->Shutdown();
    settings_->Flush();
  });
  const auto stopped = stop.wait_for(std::chrono::seconds(10));
  gate.set_value();
  ASSERT_EQ(stopped, std::future_status::ready) << "the stop waited for the listing";
  sup.reset();  // waits for the reload to end
  docs_->beforeListing("printers", nullptr);
  EXPECT_TRUE(journal_.take().empty());
}

TEST_F(SupervisorTest, OneBadPrinterDoesNotStopTheOthers) {
  auto sup = make([this](const PrinterInfo& p, const MonitorContext&) -> std::shared_ptr<Monitor> {
    if (p.name == "bad") throw std::runtime_error("no socket");
    return std::make_shared<FakeMonitor>(p, journal_, "idle");
  });
  sup->apply({{"1", "A", "bambu", "10.0.0.1", "c", "S1"},
              {"2", "bad", "bambu", "10.0.0.2", "c", "S2"},
              {"3", "C", "bambu", "10.0.0.3", "c", "S3"}});
  EXPECT_EQ(sorted(journal_.take()), sorted({"start bambu:S1", "start bambu:S3"}));
  EXPECT_EQ(sup->PrinterCounts(), std::make_pair(2, 2));
  EXPECT_NE(log().find("Yazıcı izlenemiyor: bad: no socket"), std::string::npos);
}

// The tray's look at the farm reads each printer's published summary as the
// status answer shows it, typed or not, without building the status; a
// printer whose connection is up but has not reported yet ("connecting")
// counts as connected, as everything but "offline" does.
TEST_F(SupervisorTest, PrinterChecksSayWhatTheStatusSays) {
  const auto typed = [](std::string name, std::string status, std::string problem) {
    PrinterSummary s;
    s.name = std::move(name);
    s.kind = "Bambu";
    s.ip = "10.0.0.1";
    s.status = std::move(status);
    s.problem = std::move(problem);
    return makeSummaryView(std::move(s), std::make_shared<LastSeen>(0));
  };
  std::map<std::string, std::shared_ptr<const SummaryView>> views = {
      {"Basıyor", typed("Basıyor", "printing", "")},
      {"Sorunlu", typed("Sorunlu", "offline", "Erişim kodu reddedildi")},
      {"Bağlanıyor", typed("Bağlanıyor", "connecting", "")},
      {"Eski", makeSummaryView(Value{{"name", "Eski"},
                                     {"kind", "Creality"},
                                     {"ip", "10.0.0.4"},
                                     {"status", "idle"},
                                     {"problem", "Yazıcı bu adreste yanıt vermiyor"}})},
      {"Durumsuz", makeSummaryView(Value{{"name", "Durumsuz"}, {"problem", 7}})},
  };
  struct Published : FakeMonitor {
    Published(PrinterInfo p, Journal& j, std::shared_ptr<const SummaryView> v)
        : FakeMonitor(std::move(p), j, ""), view(std::move(v)) {}
    Value Summary() const override { return view->value(); }
    std::shared_ptr<const SummaryView> SummaryShared() const override { return view; }
    std::shared_ptr<const SummaryView> view;
  };
  auto sup = make([&](const PrinterInfo& p, const MonitorContext&) -> std::shared_ptr<Monitor> {
    return std::make_shared<Published>(p, journal_, views.at(p.name));
  });
  std::vector<PrinterInfo> list;
  int n = 0;
  for (const auto& [name, view] : views) {
    ++n;
    list.push_back({std::to_string(n), name, "bambu", "10.0.1." + std::to_string(n), "c",
                    "S" + std::to_string(n)});
  }
  sup->apply(list);

  std::map<std::string, PrinterCheck> checks;
  for (const PrinterCheck& c : sup->PrinterChecks()) checks[c.name] = c;
  const Value st = sup->Status();
  ASSERT_EQ(checks.size(), views.size());
  ASSERT_EQ(st["printers"].size(), views.size());
  const auto text = [](const Value& p, const char* key) {
    return p.contains(key) && p[key].is_string() ? p[key].get<std::string>() : std::string();
  };
  for (const Value& p : st["printers"]) {
    SCOPED_TRACE(text(p, "name"));
    ASSERT_TRUE(checks.count(text(p, "name")));
    const PrinterCheck& c = checks[text(p, "name")];
    EXPECT_EQ(c, (PrinterCheck{text(p, "kind"), text(p, "ip"), text(p, "name"), text(p, "problem"),
                               text(p, "status") != "offline"}));
  }
  EXPECT_EQ(checks["Sorunlu"].problem, "Erişim kodu reddedildi");
  EXPECT_EQ(checks["Eski"].kind, "Creality");
  EXPECT_TRUE(checks["Bağlanıyor"].connected);
  EXPECT_TRUE(checks["Durumsuz"].connected);  // no status word: not "offline"
  EXPECT_FALSE(checks["Sorunlu"].connected);
  EXPECT_EQ(sup->PrinterCounts(), std::make_pair(5, 4));
}

// A monitor removed from the set is released outside the supervisor's lock
// and stays alive while something else (a pending handler) holds it.
TEST_F(SupervisorTest, RemovedMonitorsAreReleasedOutsideTheLock) {
  struct Probe : FakeMonitor {
    using FakeMonitor::FakeMonitor;
    std::function<void()> onDestroy;
    ~Probe() override {
      if (onDestroy) onDestroy();
    }
  };
  std::shared_ptr<Probe> held;
  std::atomic<bool> lockFree{false}, destroyed{false};
  Supervisor* supPtr = nullptr;
  auto sup = make([&](const PrinterInfo& p, const MonitorContext&) -> std::shared_ptr<Monitor> {
    auto m = std::make_shared<Probe>(p, journal_, "idle");
    // Captures the test's locals by reference. They are declared before sup, so they are still
    // there when the supervisor releases its monitors.
    m->onDestroy = [&] {
      // Another thread can take the supervisor's lock while we are destroyed.
      auto f = std::async(std::launch::async, [&] { return supPtr->PrinterCounts(); });
      lockFree = f.wait_for(std::chrono::seconds(5)) == std::future_status::ready;
      destroyed = true;
    };
    // Keeps an outside owner of the newest monitor, so the test must reset held before the
    // supervisor can be the last one.
    held = m;
    return m;
  });
  // The factory was built before the supervisor existed, so the pointer has to be set before the
  // first apply() creates a monitor.
  supPtr = sup.get();
  sup->apply({{"1", "A", "bambu", "10.0.0.1", "c", "S1"}});
  std::weak_ptr<Probe> weak = held;
  auto pending = held;  // stands for a handler still in flight
  held.reset();
  // The supervisor gives up its share, but pending still owns the monitor, so the destructor must
  // not have run yet.
  sup->apply({});
  EXPECT_FALSE(destroyed);
  EXPECT_FALSE(weak.expired());
  pending.reset();
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(lockFree);

  // Now without an outside holder: the supervisor's own release.
  lockFree = destroyed = false;
  sup->apply({{"1", "A", "bambu", "10.0.0.1", "c", "S1"}});
  // Leaves the supervisor as the sole owner, so the destructor runs inside the next apply(), where
  // releasing under the lock would show.
  held.reset();
  sup->apply({});
  EXPECT_TRUE(destroyed);
  EXPECT_TRUE(lockFree);
}

}  // namespace
}  // namespace pelvu

namespace pelvu {
namespace {

// A certificate that does not name the printer is trusted only with the
// serial typed in; a changed one with the button alone; never a Creality
// printer's, nor an unknown serial.
TEST_F(SupervisorTest, TrustingACertificateThatDoesNotNameThePrinterTakesTheTypedSerial) {
  struct Refused final : FakeMonitor {
    using FakeMonitor::FakeMonitor;
    Value Summary() const override {
      Value s = FakeMonitor::Summary();
      s["trust"] = p_.name == "Yabancı" ? "confirm" : "accept";
      return s;
    }
    void RetryNow() override { j_.add("retry " + p_.Key()); }
  };
  auto sup = make([this](const PrinterInfo& p, const MonitorContext&) {
    return std::make_shared<Refused>(p, journal_, "offline");
  });
  PrinterInfo changed{"1", "Değişen", "bambu", "10.0.0.1", "c", "SA"};
  PrinterInfo foreign{"2", "Yabancı", "bambu", "10.0.0.2", "c", "SB"};
  PrinterInfo k1{"3", "K1", "creality", "10.0.0.3", "", "SC"};
  sup->apply({changed, foreign, k1});
  journal_.take();

  const struct {
    std::string serial, confirm;
    TrustAnswer answer;
  } cases[] = {
      {"SA", "", TrustAnswer::Trusted},         {"SB", "", TrustAnswer::ConfirmNeeded},
      {"SB", "sb", TrustAnswer::ConfirmNeeded}, {"SB", "SB ", TrustAnswer::ConfirmNeeded},
      {"SB", "SB", TrustAnswer::Trusted},       {"SC", "SC", TrustAnswer::NoPrinter},
      {"SX", "SX", TrustAnswer::NoPrinter},     {"", "", TrustAnswer::NoPrinter},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sup->TrustPrinter(c.serial, c.confirm), c.answer) << c.serial << "/" << c.confirm;
  }
  // Only the two that were trusted were asked to connect again.
  EXPECT_EQ(journal_.take(), (std::vector<std::string>{"retry bambu:SA", "retry bambu:SB"}));
}

}  // namespace
}  // namespace pelvu
