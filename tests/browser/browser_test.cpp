// The panel page in a real browser: Debian's chromium driven by playwright-core
// (tests/browser/panel_check.mjs) against a panel served in this process, with
// the real supervisor, the account stand-in and printers whose states are
// scripted.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <tuple>
#include <vector>

#include "app/supervisor_backend.h"
#include "bambu/bambu_monitor.h"
#include "cloud/firebase.h"
#include "cloud/http_client.h"
#include "core/bounded_lane.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/secrets.h"
#include "desktop/icon.h"
#include "events/event_hub.h"
#include "events/usage_ledger.h"
#include "panel/panel_server.h"
#include "peers/account_peer.h"
#include "support/printer_kinds.h"
#include "support/process.h"
#include "support/test_support.h"
#include "watch/monitor_context.h"
#include "watch/supervisor.h"

#ifndef PELVU_BROWSER_DIR
// The fallback is relative to the working directory, so without a definition from the build the
// test finds the script only when started from the source root.
#define PELVU_BROWSER_DIR "tests/browser"
#endif

namespace pelvu {
namespace {

namespace fs = std::filesystem;

// A printer whose summary is fixed by its name.
class ScriptedMonitor final : public Monitor {
 public:
  ScriptedMonitor(PrinterInfo p, Value summary) : p_(std::move(p)), s_(std::move(summary)) {}
  PrinterInfo Printer() const override { return p_; }
  // Only the printer's details are replaced. The summary keeps the name and state it was built
  // with, even if the new details carry another name.
  void SetPrinter(const PrinterInfo& p) override { p_ = p; }
  // Start and Stop do nothing, so the supervisor can run its usual life cycle without any
  // connection being opened.
  void Start() override {}
  void Stop() override {}
  Value Summary() const override { return s_; }

 private:
  PrinterInfo p_;
  Value s_;
};

Value summary(const PrinterInfo& p, const std::string& status, double progress,
              const std::string& file, double grams, Value filaments, double remaining) {
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Every kind other than "creality" is shown as Bambu. An offline printer gets 0 as its last
  // contact, the others a time 90 seconds ago.
  return Value{{"name", p.name},
               {"kind", p.kind == "creality" ? "Creality" : "Bambu"},
               {"ip", p.ip},
               {"status", status},
               {"progress", progress},
               {"file", file},
               {"grams", grams},
               {"colors", Value::array()},
               {"filaments", std::move(filaments)},
               {"remainingMinutes", remaining},
               {"lastSeen", status == "offline" ? 0 : now - 90}};
}

// The start of the name picks the state, so a test scripts a printer just by naming it. A name
// with none of the known beginnings is offline without a problem.
MonitorFactory scriptedFactory() {
  return [](const PrinterInfo& p, const MonitorContext&) -> std::shared_ptr<Monitor> {
    Value s;
    // A number at the end of a printing printer's name is its time left.
    double left = 125;
    // Finds the last character that is not a digit; what follows it is the number. "Baskıda 007
    // 260" gives 260, "Baskıda Hesap X1" gives 1, and "Baskıda X1C" ends in a letter and keeps
    // 125. The size check keeps stod from being called on an empty string, which would throw.
    const auto digits = p.name.find_last_not_of("0123456789");
    if (digits != std::string::npos && digits + 1 < p.name.size()) {
      left = std::stod(p.name.substr(digits + 1));
    }
    if (p.name.rfind("Baskıda", 0) == 0) {
      // The two filaments add up to the job's weight: 120.04 + 33.36 = 153.4. Their colours are
      // deliberately uneven input for the page, one with eight hex digits and one a plain word.
      s = summary(p, "printing", 42.6, "benchy.gcode.3mf", 153.4,
                  Value::array({{{"material", "PLA"}, {"colorHex", "#FF0000AA"}, {"grams", 120.04}},
                                {{"material", "PETG"}, {"colorHex", "red"}, {"grams", 33.36}}}),
                  left);
    } else if (p.name.rfind("Duraklatıldı", 0) == 0) {
      s = summary(p, "paused", 61, "vazo.3mf", 40, Value::array(), left);
    } else if (p.name.rfind("Boşta", 0) == 0) {
      s = summary(p, "idle", 0, "", 0, Value::array(), 0);
    } else if (p.name.rfind("Kopuk", 0) == 0) {
      s = summary(p, "offline", 0, "", 0, Value::array(), 0);
      s["problem"] = "Yazıcı erişim kodunu reddetti";
    } else if (p.name.rfind("Bitti", 0) == 0) {
      s = summary(p, "finished", 100, "kutu.3mf", 0, Value::array(), 0);
      // The job file was on none of the paths the printer serves.
      s["problem"] = std::string(kJobFileMissingProblem);
    } else if (p.name.rfind("Hata", 0) == 0) {
      s = summary(p, "failed", 37, "", 0, Value::array(), 0);
    } else {
      s = summary(p, "offline", 0, "", 0, Value::array(), 0);
    }
    return std::make_shared<ScriptedMonitor>(p, std::move(s));
  };
}

// All three parts are needed, since the check is a node script that loads playwright-core and
// drives chromium.
bool haveBrowser() {
  return fs::exists("/usr/bin/chromium") && fs::exists("/usr/bin/node") &&
         fs::exists(fs::path(PELVU_BROWSER_DIR) / "node_modules" / "playwright-core");
}

// The whole program but the tray, in this process.
struct Panel {
  Panel(const std::string& host, const std::string& code, peers::AccountPeer& peer,
        const fs::path& data) {
    SettingsValues v;
    v.deviceId = "watcher-0123456789ab";
    v.language = "tr";
    v.panelHost = host;
    // Port 0 is also what listen() is given below: the system picks a free port, and the URL is
    // built from the one the server reports.
    v.panelPort = 0;
    v.setupCode = code;
    v.pollActiveSeconds = 2;
    v.pollIdleSeconds = 15;
    settings = std::make_unique<Settings>(data / "settings.json", v);
    secrets = NewSecretStore(data);
    fb = std::make_shared<Firebase>(http, *secrets, peer.endpoints(), SystemClock::instance());
    hub = NewEventHub(*fb, v.deviceId, v.language, data / "seen_events.json", rt.lane());
    usage = std::make_shared<UsageLedger>(data / "usage.json", rt.lane());
    // The hub is replaced by the one joined to the ledger before the supervisor and the backend
    // receive it. Events emitted through the hub member by a test therefore take the same way as
    // the supervisor's own.
    hub = withUsageLedger(hub, usage);
    // The scripted factory takes the place of the real monitors, so the addresses in the printer
    // lists are never dialled by them.
    sup = std::make_unique<Supervisor>(*settings, fb, fb, hub, defaultMonitorContext(rt, hub),
                                       test::printerKinds(scriptedFactory()), rt.lane());
    sup->Start();
    const Bytes icon = iconPNG(64, IconState::Active);
    // The last callback captures this and reads the ledger when called, so the backend must not
    // outlive the Panel.
    backend = NewPanelBackend(PanelWiring{
        *sup, *hub, *settings, rt.lane(), hashing, reloads, [](const std::string&) {}, [] {},
        std::string(icon.begin(), icon.end()), [this] { return usage->Totals(); }});
    api = std::make_unique<PanelApi>(*backend, SteadyClock::instance());
    server = std::make_unique<PanelServer>(rt.io(), *api);
    const std::string listenOn = host == "127.0.0.1" ? host : "127.0.0.2";
    EXPECT_TRUE(server->listen(listenOn, 0).ok());
    url = "http://" + listenOn + ":" + std::to_string(server->port()) + "/";
  }
  ~Panel() {
    // The server stops first so that no new request reaches the supervisor while it shuts down.
    // The runtime stops last because both of them use its threads.
    server->stop();
    sup->Shutdown();
    rt.stop();
  }

  // Declared first and so destroyed last: the hub, the ledger, the supervisor and the server are
  // all built on its lanes or its io context. The members below follow the same rule, each
  // standing after the ones it uses.
  Runtime rt{2, 2};
  BoundedLane hashing{1, 4};
  BoundedLane reloads{1, 2};
  CurlHttpClient http;
  std::unique_ptr<SecretStore> secrets;
  std::shared_ptr<Firebase> fb;
  std::shared_ptr<UsageLedger> usage;
  std::shared_ptr<EventHub> hub;
  std::unique_ptr<Settings> settings;
  std::unique_ptr<Supervisor> sup;
  std::unique_ptr<PanelBackend> backend;
  std::unique_ptr<PanelApi> api;
  std::unique_ptr<PanelServer> server;
  std::string url;
};

class PanelBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!haveBrowser()) {
      GTEST_SKIP() << "chromium, node or tests/browser/node_modules missing (scripts/test "
                      "installs them)";
    }
    setupLogAt(dir_ / "pelvu.log");
    setLogToStderr(false);
    peers::AccountPeerOptions o;
    // The user id here has to match the one in the seeded path below, or the signed-in account
    // would have no printers.
    o.users = {{"ciftlik@example.com", "parola123", "uid-ciftlik", false, ""}};
    peer_ = std::make_unique<peers::AccountPeer>(o);
    ASSERT_TRUE(peer_->Start().ok());
    // The names also script the states: "Baskıda Hesap X1" is printing with 1 minute left, from
    // its final digit, and "Hesap K1" has no known beginning and is offline.
    ASSERT_TRUE(
        peer_
            ->seedJson({{"users/uid-ciftlik/printers",
                         Value::array({{{"_id", "p1"},
                                        {"isInFarm", true},
                                        {"isMonitored", true},
                                        {"networkType", "Bambu Lab (MQTT)"},
                                        {"customName", "Baskıda Hesap X1"},
                                        {"ipAddress", "127.0.0.31"},
                                        {"serialNumber", "00M000000000031"},
                                        {"accessCode", "12345678"}},
                                       {{"_id", "p2"},
                                        {"isInFarm", true},
                                        {"isMonitored", true},
                                        {"networkType", "Creality (K1, K1 Max, Ender-3 V3)"},
                                        {"customName", "Hesap K1"},
                                        {"ipAddress", "127.0.0.32"}}})}})
            .ok());
    // The Panel puts its settings, secrets, seen events and usage here, so each test starts with
    // empty stores.
    fs::create_directories(dir_ / "data");
  }

  // Runs the page check; true when every step held.
  void check(const std::string& scenario, const std::string& url,
             std::map<std::string, std::optional<std::string>> env = {}) {
    // These four keys are written over the caller's map, so a scenario cannot replace them.
    env["PANEL_URL"] = url;
    env["SCENARIO"] = scenario;
    // The screenshot goes to the working directory, not the temporary one, so that it is still
    // there after the test. The browser profile is temporary, and no cookie or stored setting
    // carries over to the next run.
    env["SHOT"] = (fs::current_path() / ("panel-" + scenario + ".png")).string();
    env["PROFILE"] = (dir_ / ("profile-" + scenario)).string();
    auto r = test::runProcess(
        {"/usr/bin/node", (fs::path(PELVU_BROWSER_DIR) / "panel_check.mjs").string()}, env,
        std::chrono::seconds(120));
    // The script's exit code is the whole verdict; its output is shown only when that code is not
    // 0.
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  }

  // The account server and this directory belong to the fixture and outlive the Panel, which is a
  // local of the test body.
  test::TempDir dir_;
  std::unique_ptr<peers::AccountPeer> peer_;
};

TEST_F(PanelBrowser, DevelopmentPrintersStatusTextsAndFilter) {
  const fs::path dev = dir_ / "printers.json";
  // One printer each for printing, finished, failed and offline. The failed one carries markup in
  // its name, and "Uzak A1" reaches the offline fallback.
  test::writeFile(dev, R"json([
    {"id": "a", "isInFarm": true, "isMonitored": true, "networkType": "Bambu Lab (MQTT)",
     "customName": "Baskıda X1C", "ipAddress": "127.0.0.21", "serialNumber": "S1",
     "accessCode": "1"},
    {"id": "b", "isInFarm": true, "isMonitored": true, "networkType": "Bambu Lab (MQTT)",
     "customName": "Bitti P1S", "ipAddress": "127.0.0.22", "serialNumber": "S2",
     "accessCode": "1"},
    {"id": "c", "isInFarm": true, "isMonitored": true,
     "networkType": "Creality (K1, K1 Max, Ender-3 V3)", "customName": "Hata <b>K1</b>",
     "ipAddress": "127.0.0.23"},
    {"id": "d", "isInFarm": true, "isMonitored": true, "networkType": "Bambu Lab (MQTT)",
     "customName": "Uzak A1", "ipAddress": "127.0.0.24", "serialNumber": "S4",
     "accessCode": "1"}
  ])json");
  // Set before the Panel is built, because its constructor already starts the supervisor. As an
  // earlier local it is also undone only after the Panel is gone.
  test::ScopedEnv env("PELVU_DEV_PRINTERS_JSON", dev.string());
  Panel p("127.0.0.1", "", *peer_, dir_ / "data");
  Event e;
  e.type = "print_finished";
  e.printerName = "Bitti P1S";
  e.body = "Bitti P1S: kutu.3mf";
  p.hub->Emit(e);
  check("dev", p.url);
}

// Every fourth printer, starting with the first, is a Creality: 1, 5, 9 and so on, which makes 50
// out of 200. Those get no serial number or access code. The number is also the last part of the
// address, so it must stay at 255 or below.
Value printerDoc(int i, const std::string& name) {
  const bool creality = i % 4 == 1;
  Value d{{"id", "f" + std::to_string(i)},
          {"isInFarm", true},
          {"isMonitored", true},
          {"networkType", creality ? "Creality (K1, K1 Max, Ender-3 V3)" : "Bambu Lab (MQTT)"},
          {"customName", name},
          {"ipAddress", "127.0.1." + std::to_string(i)}};
  if (!creality) {
    d["serialNumber"] = "F" + std::to_string(i);
    d["accessCode"] = "1";
  }
  return d;
}

// The printer's name serves as its id as well. Without an age the event keeps its default creation
// time; otherwise it is moved back by that much.
Event jobEvent(const char* type, const std::string& printer, const std::string& key, Value job,
               std::chrono::system_clock::duration ago = {}) {
  Event e;
  e.type = type;
  e.printerId = printer;
  e.printerName = printer;
  e.body = printer + ": iş";
  e.dedupKey = key;
  e.job = std::move(job);
  if (ago.count() != 0) e.created = std::chrono::system_clock::now() - ago;
  return e;
}

// A farm of 200 printers: the list by default, search, sort, filters with
// their counts, the band of printers that need a hand, the usage chart
// against the events raised here, a hostile name in the list.
TEST_F(PanelBrowser, FarmOfTwoHundredInTheListAndTheCards) {
  Value docs = Value::array();
  std::map<std::string, int> groups;
  // Adds the printer and counts its group in one step, so the expected filter counts cannot drift
  // from the list. The group is given by hand and has to agree with the state that the name's
  // beginning selects.
  auto add = [&](const std::string& name, const char* grp) {
    docs.push_back(printerDoc(static_cast<int>(docs.size()) + 1, name));
    ++groups[grp];
  };
  add("Hata <img src=x onerror=alert(1)> K1", "ready");
  // A paused printer counts as printing, and its name gives it 30 minutes left.
  add("Duraklatıldı P1S 30", "printing");
  add("Bitti P1S", "ready");   // finished, with a problem
  add("Kopuk A1", "offline");  // offline, with a problem: not in the band
  add("Baskıda Makara 7", "printing");
  char name[64];
  // Numbers 6 to 200 are shared out evenly, 65 to each group. With the five above that makes 67
  // printing, 67 ready and 66 offline.
  while (docs.size() < 200) {
    const int i = static_cast<int>(docs.size()) + 1;
    if (i % 3 == 0) {
      std::snprintf(name, sizeof name, "Boşta %03d", i);
      add(name, "ready");
    } else if (i % 3 == 1) {
      // Times left that differ from the order of the names.
      std::snprintf(name, sizeof name, "Baskıda %03d %d", i, (i * 37) % 400 + 1);
      // The time left is between 1 and 400 and jumps about as the names go up: 007 gets 260, 010
      // gets 371 and 013 gets 82. A list sorted by time therefore cannot pass for one sorted by
      // name.
      add(name, "printing");
    } else {
      std::snprintf(name, sizeof name, "Yazıcı %03d", i);
      add(name, "offline");
    }
  }
  const fs::path dev = dir_ / "farm.json";
  test::writeFile(dev, dumpJson(docs));
  test::ScopedEnv env("PELVU_DEV_PRINTERS_JSON", dev.string());
  Panel p("127.0.0.1", "", *peer_, dir_ / "data");

  using namespace std::chrono_literals;
  auto fils = [](std::vector<std::tuple<const char*, const char*, double>> list) {
    Value out = Value::array();
    for (const auto& [m, c, g] : list)
      out.push_back({{"material", m}, {"colorHex", c}, {"grams", g}});
    return out;
  };
  // With the repeated event counted once and the stopped job at 6/12 of its 12 g, the red PLA
  // comes to 20.5 + 6 = 26.5 g, next to 10 g of PETG.
  p.hub->Emit(
      jobEvent("print_finished", "Bitti P1S", "farm|finish|1",
               {{"filaments", fils({{"PLA", "#FF0000", 20.5}, {"PETG", "#00ff00FF", 10}})}}));
  // Seen again: counted once.
  p.hub->Emit(
      jobEvent("print_finished", "Bitti P1S", "farm|finish|1",
               {{"filaments", fils({{"PLA", "#FF0000", 20.5}, {"PETG", "#00ff00FF", 10}})}}));
  // Stopped half-way: half of what was planned.
  p.hub->Emit(jobEvent(
      "print_error", "Hata K1", "farm|error|2",
      {{"usedGrams", 6.0}, {"totalGrams", 12.0}, {"filaments", fils({{"PLA", "#FF0000", 12}})}}));
  // Three days back, so this 40 g belongs to an earlier day than the other jobs.
  p.hub->Emit(jobEvent("print_finished", "Boşta 003", "farm|finish|3",
                       {{"filaments", fils({{"ABS", "#000000", 40}})}}, 72h));
  // This event is fresh, while the same type for "Boşta 006" is two hours old; the pair tests the
  // age limit from both sides.
  p.hub->Emit(jobEvent("filament_out", "Baskıda Makara 7", "farm|out|4", nullptr));
  p.hub->Emit(jobEvent("filament_out", "Boşta 006", "farm|out|5", nullptr, 2h));  // too long ago
  check("farm", p.url,
        {{"PRINTING", std::to_string(groups["printing"])},
         {"READY", std::to_string(groups["ready"])},
         {"OFFLINE", std::to_string(groups["offline"])}});
}

TEST_F(PanelBrowser, AccountSignInShowsTheAccountsPrinters) {
  // No development list is set here, so the printers have to come from the account.
  test::ScopedEnv env("PELVU_DEV_PRINTERS_JSON", std::nullopt);
  Panel p("127.0.0.1", "", *peer_, dir_ / "data");
  // The address is typed with a space on either side, and the settings must hold it without them.
  check("account", p.url, {{"EMAIL", " ciftlik@example.com "}, {"PASSWORD", "parola123"}});
  EXPECT_EQ(p.settings->get().email, "ciftlik@example.com");
}

TEST_F(PanelBrowser, NetworkPanelPasswordSetupAndLogin) {
  test::ScopedEnv env("PELVU_DEV_PRINTERS_JSON", std::nullopt);
  Panel p("127.0.0.2", "K7M2XQ9PRT", *peer_, dir_ / "data");
  // The script types the same setup code that the Panel was given. The password has letters
  // outside ASCII, 10 characters in 12 bytes of UTF-8, so it also tests the encoding on the way to
  // the server.
  check("network", p.url, {{"SETUP_CODE", "K7M2XQ9PRT"}, {"PANEL_PASSWORD", "şifreşifre"}});
  // What is stored is a 64-character hash and not the password. The setup code is emptied once
  // used, so it cannot set a password a second time.
  EXPECT_EQ(p.settings->get().panelPasswordHash.size(), 64u);
  EXPECT_EQ(p.settings->get().setupCode, "");
}

}  // namespace
}  // namespace pelvu
