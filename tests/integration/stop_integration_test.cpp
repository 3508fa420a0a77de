// The real program asked to stop the way a service manager does: SIGTERM or
// SIGINT, in either mode, during start-up and while it runs. It ends with
// status 0 after its orderly stop, and its files are whole.
#include <signal.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstring>
#include <thread>

#include "support/process.h"
#include "support/test_support.h"

namespace pelvu {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::readFile;

class StopIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = test::freeLoopbackPort();
    ASSERT_GT(port_, 0);
    std::filesystem::create_directories(data_);
    test::writeFile(data_ / "settings.json",
                    R"({"panelHost": "127.0.0.1", "panelPort": )" + std::to_string(port_) + "}");
    // Keys remembered from an earlier run must survive the stop.
    test::writeFile(data_ / "seen_events.json",
                    json{{"bambu:01P00A000000001|finish|42", "2099-01-01T10:00:00+03:00"}}.dump());
    const json printers = json::array({
        {{"isInFarm", true},
         {"isMonitored", true},
         {"networkType", "Creality (K1, K1 Max, Ender-3 V3)"},
         {"customName", "K1"},
         {"ipAddress", "127.0.0.10"}},
    });
    test::writeFile(dir_ / "printers.json", printers.dump());
  }

  std::unique_ptr<test::Process> start(bool noTray) {
    std::vector<std::string> argv{PELVU_BINARY};
    if (noTray) argv.push_back("--no-tray");
    return std::make_unique<test::Process>(
        argv, std::map<std::string, std::optional<std::string>>{
                  {"PELVU_DATA_DIR", data_.string()},
                  {"PELVU_DEV_PRINTERS_JSON", (dir_ / "printers.json").string()},
                  {"FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:9"},
                  {"FIRESTORE_EMULATOR_HOST", "127.0.0.1:9"}});
  }

  std::string log() { return readFile(data_ / "pelvu.log"); }

  // The program's files after it ended.
  void expectWhole() {
    const json settings = json::parse(readFile(data_ / "settings.json"), nullptr, false);
    ASSERT_TRUE(settings.is_object()) << readFile(data_ / "settings.json");
    EXPECT_EQ(settings.value("panelPort", 0), port_);
    const json seen = json::parse(readFile(data_ / "seen_events.json"), nullptr, false);
    ASSERT_TRUE(seen.is_object());
    EXPECT_TRUE(seen.contains("bambu:01P00A000000001|finish|42"));
  }

  test::TempDir dir_;
  std::filesystem::path data_ = dir_ / "data";
  int port_ = 0;
};

TEST_F(StopIntegration, SignalsWhileRunningEndInAnOrderlyStop) {
  struct Case {
    bool noTray;
    int sig;
  } cases[] = {{true, SIGTERM}, {false, SIGTERM}, {true, SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.noTray ? "no tray, " : "tray, ") + strsignal(c.sig));
    auto p = start(c.noTray);
    ASSERT_TRUE(p->started());
    ASSERT_TRUE(test::waitUntil([&] { return log().find("Panel: http://") != std::string::npos; }))
        << log();
    p->signal(c.sig);
    const auto r = p->wait(20s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::string text = log();
    const auto stopping = text.find("Tallymere Pelvü kapanıyor\n");
    const auto stopped = text.find("Tallymere Pelvü durdu\n");
    EXPECT_NE(stopping, std::string::npos) << text;
    EXPECT_NE(stopped, std::string::npos) << text;
    EXPECT_LT(stopping, stopped);
    EXPECT_EQ(text.find("Kapanış süresi aşıldı"), std::string::npos);
    expectWhole();
    std::filesystem::remove(data_ / "pelvu.log");
  }
}

TEST_F(StopIntegration, SigtermDuringStartUpWhileTheSettingsAreWritten) {
  // Start-up writes the settings back; the signal comes at growing moments
  // after the program began to write them. A signal that arrives before the
  // program could take it over is not counted (the kernel's default ends it).
  for (int delayMs : {0, 1, 3, 10, 30, 100}) {
    SCOPED_TRACE(delayMs);
    std::filesystem::remove(data_ / "settings.json");
    test::writeFile(data_ / "settings.json",
                    R"({"panelHost": "127.0.0.1", "panelPort": )" + std::to_string(port_) + "}");
    // Back-dated, so that a rewrite within the file system's clock tick
    // still shows as a change.
    std::filesystem::last_write_time(
        data_ / "settings.json",
        std::filesystem::last_write_time(data_ / "settings.json") - std::chrono::seconds(10));
    const auto before = std::filesystem::last_write_time(data_ / "settings.json");
    auto p = start(true);
    ASSERT_TRUE(p->started());
    ASSERT_TRUE(test::waitUntil([&] {
      std::error_code ec;
      return std::filesystem::last_write_time(data_ / "settings.json", ec) != before;
    }));
    std::this_thread::sleep_for(std::chrono::milliseconds(delayMs));
    p->signal(SIGTERM);
    const auto r = p->wait(20s);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    expectWhole();
    std::filesystem::remove(data_ / "pelvu.log");
  }
}

}  // namespace
}  // namespace pelvu
