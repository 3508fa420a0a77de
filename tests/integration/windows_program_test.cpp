// The Windows program (pelvu.exe, cross-built by scripts/windows/build) run
// under Wine against the stand-ins on loopback: the account, a Bambu Lab
// printer (MQTT over TLS, job files over FTPS) and a Creality printer. No
// display and no tray; the data folder is the Windows one (PELVU_DATA_DIR
// unset) and the stored sign-in lives in Credential Manager.
//
// Runs when PELVU_WINDOWS_PROGRAM names pelvu.exe (scripts/windows/test sets
// it); PELVU_WINE may name the Wine loader (default: wine64 on the PATH).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "cloud/http_client.h"
#include "core/docvalue.h"
#include "integration/program_run.h"
#include "peers/account_peer.h"
#include "peers/farm.h"
#include "support/process.h"
#include "support/test_support.h"

namespace pelvu {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Env = std::map<std::string, std::optional<std::string>>;

std::string envOr(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

using test::FinishEvent;
using test::finishEvents;
using test::sameJob;

class WindowsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    exe_ = envOr("PELVU_WINDOWS_PROGRAM", "");
    if (exe_.empty())
      GTEST_SKIP() << "PELVU_WINDOWS_PROGRAM is not set (scripts/windows/test sets it)";
    if (!fs::exists(exe_)) GTEST_SKIP() << exe_ << " does not exist";
    wine_ = envOr("PELVU_WINE", "wine64");
    if (auto why = peers::Farm::unavailable(); !why.empty()) GTEST_SKIP() << why;
    prefix_ = dir_ / "wine";
  }

  void TearDown() override {
    if (!prefix_.empty() && fs::exists(prefix_)) {
      test::runProcess({envOr("PELVU_WINESERVER", "wineserver"), "-k"}, wineEnv(), 30s);
    }
  }

  Env wineEnv() const {
    return {{"WINEPREFIX", prefix_.string()},
            {"WINEDEBUG", "-all"},
            // No Mono or Gecko prompts, and no browser started on this machine:
            // opening the panel in the browser fails quietly under Wine.
            {"WINEDLLOVERRIDES", "mscoree,mshtml=;winebrowser.exe=d"},
            {"DISPLAY", std::nullopt},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"PELVU_DATA_DIR", std::nullopt},
            {"PELVU_DEV_PRINTERS_JSON", std::nullopt}};
  }

  // The Windows data folder of the prefix's user (LOCALAPPDATA\TallymerePelvu).
  fs::path dataDir() const {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(prefix_ / "drive_c" / "users", ec)) {
      if (e.path().filename() == "Public") continue;
      const auto local = e.path() / "AppData" / "Local";
      if (fs::is_directory(local)) return local / "TallymerePelvu";
    }
    return {};
  }

  std::unique_ptr<test::Process> start(const std::string& accountHostPort) {
    Env env = wineEnv();
    env["FIREBASE_AUTH_EMULATOR_HOST"] = accountHostPort;
    env["FIRESTORE_EMULATOR_HOST"] = accountHostPort;
    return std::make_unique<test::Process>(std::vector<std::string>{wine_, exe_, "-no-tray"}, env);
  }

  std::optional<json> post(const std::string& path, const json& body = json::object()) {
    CurlHttpClient http;
    auto r = http.Do({"POST",
                      "http://127.0.0.1:" + std::to_string(port_) + path,
                      {{"X-Pelvu", "1"}, {"Content-Type", "application/json"}},
                      body.dump()});
    if (!r) return std::nullopt;
    auto j = json::parse(r.value().body, nullptr, false);
    if (r.value().status != 200) return std::nullopt;
    return j.is_discarded() ? json::object() : j;
  }

  bool answers() { return test::panelStatus(port_).has_value(); }
  std::optional<bool> signedIn() {
    auto st = test::panelStatus(port_);
    if (!st) return std::nullopt;
    return st->value("signedIn", false);
  }
  std::string log() const { return test::readFile(dataDir() / "pelvu.log"); }
  int count(const std::string& text, const std::string& what) const {
    int n = 0;
    for (std::size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
    return n;
  }

  test::TempDir dir_;
  std::string exe_, wine_;
  fs::path prefix_;
  int port_ = 0;
};

TEST_F(WindowsProgram, SignsInWatchesBothKindsStopsInOrderAndKeepsTheSessionInCredentialManager) {
  peers::FarmOptions o;
  o.bambu = 1;
  o.creality = 1;
  o.subnet = 232;  // clear of the addresses other tests pick
  o.reportMin = 300ms;
  o.reportMax = 700ms;
  o.jobMin = 10s;
  o.jobMax = 14s;
  o.idleMin = 1s;
  o.idleMax = 2s;
  o.account = true;
  o.seed = 11;
  peers::Farm farm(o);
  auto started = farm.Start();
  ASSERT_TRUE(started.ok()) << started.error().detail;
  auto& account = *farm.account();
  const std::string hostPort = account.hostPort();

  // A fresh prefix; the settings put the panel on a free port.
  auto boot = test::runProcess({wine_, "wineboot", "-i"}, wineEnv(), 300s);
  ASSERT_EQ(boot.exitCode, 0) << boot.err;
  // Without a display Wine makes no window unless it is given its null
  // graphics driver; the program's hidden stop window (which taskkill's
  // WM_CLOSE reaches) needs one, as on every Windows desktop. The driver is
  // read when the prefix's server starts, so that server is let end first.
  auto nullDriver = test::runProcess(
      {wine_, "reg", "add", "HKCU\\Software\\Wine\\Drivers", "/v", "Graphics", "/d", "null", "/f"},
      wineEnv(), 120s);
  ASSERT_EQ(nullDriver.exitCode, 0) << nullDriver.err;
  test::runProcess({envOr("PELVU_WINESERVER", "wineserver"), "-w"}, wineEnv(), 60s);
  const fs::path data = dataDir();
  ASSERT_FALSE(data.empty()) << "no user folder in " << prefix_;
  fs::create_directories(data);
  port_ = test::freeLoopbackPort();
  test::writeFile(data / "settings.json",
                  R"({"panelHost": "127.0.0.1", "panelPort": )" + std::to_string(port_) + "}");

  // First run: signed out; signing in through the panel.
  auto first = start(hostPort);
  ASSERT_TRUE(test::waitUntil([&] { return answers(); }, 120s)) << log();
  EXPECT_EQ(signedIn(), false);
  ASSERT_TRUE(post("/api/login", {{"email", farm.email()}, {"password", farm.password()}}))
      << log();
  EXPECT_EQ(signedIn(), true);

  // Both printers connected.
  std::set<std::string> names;
  for (const auto& p : farm.printers()) names.insert(p.name);
  json shown;
  ASSERT_TRUE(test::waitAllOnline(port_, names, 60s, shown)) << shown.dump() << log();
  const auto since = std::chrono::system_clock::now();

  // A job that starts and ends under the program's eyes on each printer gives
  // exactly one event; the Bambu Lab one has the grams of its job file.
  auto watched = [&] {
    std::map<std::string, peers::FarmJob> out;  // the first per printer
    for (const auto& j : farm.jobs()) {
      if (j.started > since + 1s && j.ended && !j.failed && !out.count(j.printerId)) {
        out[j.printerId] = j;
      }
    }
    return out;
  };
  ASSERT_TRUE(test::waitUntil([&] { return watched().size() == 2; }, 90s));
  const auto jobs = watched();
  auto eventsFor = [&](const peers::FarmJob& j) {
    std::vector<FinishEvent> out;
    for (const auto& e : finishEvents(account, farm.uid())) {
      if (e.printerId == j.printerId && sameJob(e.job, j.name)) out.push_back(e);
    }
    return out;
  };
  ASSERT_TRUE(test::waitUntil(
      [&] {
        for (const auto& [id, j] : jobs) {
          if (eventsFor(j).empty()) return false;
        }
        return true;
      },
      30s))
      << log();
  std::this_thread::sleep_for(2s);  // a repeat would have arrived by now
  for (const auto& [id, j] : jobs) {
    const auto events = eventsFor(j);
    ASSERT_EQ(events.size(), 1u) << id << " " << j.name;
    if (j.printerId.rfind("farm-b", 0) == 0) {
      ASSERT_TRUE(farm.jobFilesServed()) << farm.jobFilesProblem();
      EXPECT_NEAR(events[0].totalGrams, j.grams, 0.05) << j.name;
    }
  }

  // A second start hands over to the first and ends with 0.
  {
    auto second = start(hostPort);
    EXPECT_EQ(second->wait(120s).exitCode, 0);
    EXPECT_TRUE(answers());
  }

  // The panel's quit request: the orderly stop, exit code 0.
  ASSERT_TRUE(post("/api/quit"));
  const auto firstEnd = first->wait(60s);
  EXPECT_EQ(firstEnd.exitCode, 0) << firstEnd.err;
  EXPECT_EQ(count(log(), "Tallymere Pelvü durdu"), 1) << log();

  // The session is in Credential Manager, and in no file of the data folder.
  EXPECT_FALSE(fs::exists(data / "secrets"));
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(data, ec)) {
    if (e.is_regular_file()) {
      EXPECT_EQ(test::readFile(e.path()).find("AMf-"), std::string::npos) << e.path();
    }
  }

  // Started again it is signed in from Credential Manager; taskkill without
  // /F (WM_CLOSE) ends it in order with 0.
  {
    auto again = start(hostPort);
    ASSERT_TRUE(test::waitUntil([&] { return signedIn() == true; }, 120s)) << log();
    auto kill = test::runProcess({wine_, "taskkill", "/IM", "pelvu.exe"}, wineEnv(), 60s);
    EXPECT_EQ(kill.exitCode, 0) << kill.out << kill.err;
    const auto end = again->wait(60s);
    EXPECT_EQ(end.exitCode, 0) << end.err;
    EXPECT_EQ(count(log(), "Kapatma isteği alındı (WM_CLOSE)"), 1) << log();
    EXPECT_EQ(count(log(), "Tallymere Pelvü durdu"), 2) << log();
  }
  // Wine keeps the stored credential in the user's registry.
  test::runProcess({envOr("PELVU_WINESERVER", "wineserver"), "-w"}, wineEnv(), 60s);
  EXPECT_NE(test::readFile(prefix_ / "user.reg").find("TallymerePelvu/firebase_refresh_token"),
            std::string::npos);

  // Signed out through the panel, and still signed out after a restart.
  {
    auto third = start(hostPort);
    ASSERT_TRUE(test::waitUntil([&] { return signedIn() == true; }, 120s)) << log();
    ASSERT_TRUE(post("/api/logout"));
    EXPECT_EQ(signedIn(), false);
    ASSERT_TRUE(post("/api/quit"));
    EXPECT_EQ(third->wait(60s).exitCode, 0);
  }
  {
    auto fourth = start(hostPort);
    ASSERT_TRUE(test::waitUntil([&] { return answers(); }, 120s)) << log();
    EXPECT_EQ(signedIn(), false);
    ASSERT_TRUE(post("/api/quit"));
    EXPECT_EQ(fourth->wait(60s).exitCode, 0);
  }
}

}  // namespace
}  // namespace pelvu
