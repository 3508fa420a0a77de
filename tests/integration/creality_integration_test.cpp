// The program against a Creality printer stand-in and the account stand-in:
// a job played to its end, the live job written while printing, one finish
// event with the right grams, heartbeats answered, dropped connections
// survived without a second finish event, and the poll pace of the settings.
#include <gtest/gtest.h>

#include "core/secrets.h"
#include "creality/creality_kind.h"
#include "peers/account_peer.h"
#include "peers/creality_sim.h"
#include "support/process.h"
#include "support/test_support.h"
#include "watch/printer_list.h"

namespace pelvu {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::readFile;
using test::waitUntil;

const std::string kUid = "Cr3aL1tyUs3rU1d0000000000001";
const std::string kEmail = "atolye@example.com";
const std::string kPath = "/usr/data/printer_data/gcodes/cube.gcode";

class CrealityIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    peers::AccountPeerOptions o;
    o.users = {{kEmail, "parola", kUid, false, ""}};
    peer_ = std::make_unique<peers::AccountPeer>(o);
    ASSERT_TRUE(peer_->Start().ok());
    std::filesystem::create_directories(data_);
    // Stored before any launch, so the program finds a session for kUid in its data folder and
    // needs no interactive sign-in.
    ASSERT_TRUE(NewSecretStore(data_)
                    ->SetSecret("firebase_refresh_token", peer_->issueRefreshToken(kUid))
                    .ok());
  }

  std::unique_ptr<test::Process> startProgram(int port) {
    // The settings must be on disk before the process starts. The short idle pace is what the test
    // measures: at 15 s, six requests would take over a minute and miss the 20 s wait.
    test::writeFile(data_ / "settings.json",
                    R"({"panelHost": "127.0.0.1", "panelPort": )" + std::to_string(port) +
                        R"(, "pollActiveSeconds": 0.25, "pollIdleSeconds": 0.4})");
    return std::make_unique<test::Process>(std::vector<std::string>{PELVU_BINARY, "--no-tray"},
                                           std::map<std::string, std::optional<std::string>>{
                                               {"PELVU_DATA_DIR", data_.string()},
                                               {"PELVU_DEV_PRINTERS_JSON", std::nullopt},
                                               {"FIREBASE_AUTH_EMULATOR_HOST", peer_->hostPort()},
                                               {"FIRESTORE_EMULATOR_HOST", peer_->hostPort()}});
  }

  std::string log() { return readFile(data_ / "pelvu.log"); }
  // Reads the log once and counts on that copy, so lines written meanwhile cannot disturb the
  // search.
  int logCount(const std::string& text) {
    const std::string l = log();
    int n = 0;
    for (auto at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
    return n;
  }
  std::optional<json> liveJob() { return peer_->document({"users", kUid, "liveJobs", "prn1"}); }
  std::vector<json> events() { return peer_->documents({"users", kUid, "events"}); }

  test::TempDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  std::filesystem::path data_ = dir_ / "data";
  std::unique_ptr<peers::AccountPeer> peer_;
};

TEST_F(CrealityIntegration, AJobPlayedToItsEndGivesOneFinishEventAcrossDroppedConnections) {
  // The id prn1 is what liveJob() and the event's printerId look for. The grams depend on a chain
  // of documents: loadedSpoolId sp1 leads to the spool, whose filamentTypeId t1 leads to density
  // and diameter.
  peer_->seedDocument({"users", kUid, "printers"},
                      {{"isInFarm", true},
                       {"isMonitored", true},
                       {"networkType", kNetworkCreality},
                       {"customName", "K1 Max"},
                       {"ipAddress", "127.0.91.1"},
                       {"loadedSpoolId", "sp1"}},
                      "prn1");
  peer_->seedDocument({"users", kUid, "spools"}, {{"id", "sp1"}, {"filamentTypeId", "t1"}});
  peer_->seedDocument({"users", kUid, "filamentTypes"},
                      {{"id", "t1"}, {"density", 1.24}, {"diameter", 1.75}});

  peers::CrealitySimOptions o;
  // Must equal the ipAddress of the seeded printer document.
  o.address = "127.0.91.1";
  o.fields = {
      {"state", 0}, {"hostname", "K1Max-0A1B"}, {"printFileName", ""}, {"materialStatus", 0}};
  o.history = {{{"filename", kPath}, {"usagematerial", "5000"}}};
  // The name is the last part of kPath. The three weights add up to the 23.07 g expected as
  // estimatedGrams.
  o.files = {{{"name", "cube.gcode"}, {"filamentWeight", "18.90, 0.71, 3.46"}}};
  o.heartbeatEvery = 300ms;
  peers::CrealitySim sim(o);
  ASSERT_TRUE(sim.Start().ok());

  const int port = test::freeLoopbackPort();
  auto p = startProgram(port);
  ASSERT_TRUE(waitUntil([&] { return logCount("Creality bağlandı: K1 Max\n") == 1; }, 20s))
      << log();

  // Idle: a request every 0.4 s instead of every 15 s; heartbeats answered.
  ASSERT_TRUE(waitUntil([&] { return sim.requests("ReqPrinterPara") >= 6; }, 20s));
  ASSERT_TRUE(waitUntil([&] { return sim.count("ok") >= 2; }, 20s));

  // Printing: the live job is written.
  auto steps = peers::crealityJobTimeline(kPath, 5000, 5, 3000);
  // Copied out before pop_back() removes it. Holding the finish back keeps the job printing
  // through the first drop.
  const json finish = steps.back();
  steps.pop_back();
  sim.play(steps, 250ms);
  ASSERT_TRUE(waitUntil(
      [&] {
        auto d = liveJob();
        return d && (*d)["fields"]["status"]["stringValue"] == "printing";
      },
      20s));
  // Waits for the last step, so no state change is still being played when the connection is cut.
  ASSERT_TRUE(waitUntil([&] { return !sim.playing(); }, 20s));

  // The connection drops in the middle of the print and comes back.
  sim.dropAll();
  // One open connection alone could still be the old one; the total of 2 proves a reconnect.
  ASSERT_TRUE(waitUntil([&] { return sim.openConnections() == 1 && sim.connections() == 2; }, 20s));
  EXPECT_EQ(logCount("Creality bağlantısı yok (K1 Max): "), 1) << log();

  sim.set(finish);
  ASSERT_TRUE(waitUntil([&] { return events().size() == 1; }, 20s)) << log();

  // Dropped again after the finish: no second event.
  sim.dropAll();
  ASSERT_TRUE(waitUntil([&] { return sim.openConnections() == 1 && sim.connections() == 3; }, 20s));
  // Three more requests after the reconnect let the program meet the finished state again, so a
  // repeated event would have time to appear.
  const int before = sim.requests("ReqPrinterPara");
  ASSERT_TRUE(waitUntil([&] { return sim.requests("ReqPrinterPara") >= before + 3; }, 20s));

  // Read again after those polls; the earlier wait only showed that a first event arrived.
  const auto docs = events();
  ASSERT_EQ(docs.size(), 1u);
  const json& f = docs[0]["fields"];
  // Comparing the whole wrapper checks the stored value type as well as the value.
  EXPECT_EQ(f["type"], json({{"stringValue", "print_finished"}}));
  EXPECT_EQ(f["printerId"], json({{"stringValue", "prn1"}}));
  EXPECT_EQ(f["title"], json({{"stringValue", "Baskı bitti — K1 Max"}}));
  EXPECT_EQ(f["body"], json({{"stringValue", "cube.gcode · 15 g"}}));
  const json& job = f["job"]["mapValue"]["fields"];
  // 5000 mm of 1.75 mm filament is about 12.026 cm³; times 1.24 that gives 14.91 g, shown as 15 g
  // in the body.
  EXPECT_EQ(job["usedGrams"], json({{"doubleValue", 14.91}}));
  // Compared with a tolerance because it is a floating-point sum.
  EXPECT_NEAR(job["estimatedGrams"]["doubleValue"].get<double>(), 23.07, 1e-9);
  EXPECT_EQ(job["status"], json({{"stringValue", "finished"}}));
  EXPECT_EQ(job["name"], json({{"stringValue", "cube.gcode"}}));

  auto live = liveJob();
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ((*live)["fields"]["status"], json({{"stringValue", "finished"}}));
  EXPECT_EQ((*live)["fields"]["usedGrams"], json({{"doubleValue", 14.91}}));

  // The monitor only asked and answered.
  for (const auto& m : sim.received()) {
    ASSERT_TRUE(m.text);
    EXPECT_TRUE(m.payload == "ok" ||
                m.payload == R"({"method":"get","params":{"ReqPrinterPara":1}})" ||
                m.payload == R"({"method":"get","params":{"reqHistory":1}})" ||
                m.payload == R"({"method":"get","params":{"reqGcodeFile":1}})")
        << m.payload;
  }
  p->kill();
}

}  // namespace
}  // namespace pelvu
