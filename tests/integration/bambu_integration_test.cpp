// The program itself watching a Bambu Lab printer: a real mosquitto broker,
// the printer player and the account stand-in. A job played to its end, a
// broker restart in the middle, one finish event and the live job in the
// account.
#include <gtest/gtest.h>

#include "core/secrets.h"
#include "integration/program_run.h"
#include "peers/account_peer.h"
#include "peers/bambu_player.h"
#include "peers/mosquitto_peer.h"
#include "support/process.h"
#include "support/test_support.h"

namespace pelvu {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::readFile;

const std::string kUid = "bambuUser000000000000000001";
const std::string kEmail = "atolye@example.com";

TEST(BambuIntegration, JobToTheEndAcrossABrokerRestartGivesOneFinishEvent) {
  if (auto why = peers::MosquittoPeer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  peers::MosquittoOptions bo;
  bo.serial = "01S00C987654321";
  bo.accessCode = "87654321";
  peers::MosquittoPeer broker(bo);
  auto started = broker.Start();
  ASSERT_TRUE(started.ok()) << started.error().detail;
  peers::BambuPlayer player(broker.uri(), broker.serial(), broker.accessCode());
  ASSERT_TRUE(player.Start().ok());

  peers::AccountPeerOptions ao;
  ao.users = {{kEmail, "parola", kUid, false, ""}};
  peers::AccountPeer account(ao);
  ASSERT_TRUE(account.Start().ok());
  account.seedDocument({"users", kUid, "printers"},
                       test::bambuPrinterDocument("Atölye P1S", broker), "p1");

  test::TempDir dir;
  const auto data = dir / "data";
  ASSERT_TRUE(test::storeSession(data, account, kUid));
  const test::ProgramRun program = test::startProgram(data, account.hostPort());
  auto log = [&] { return readFile(data / "pelvu.log"); };

  // The program connects and asks for the whole state (counted by the broker:
  // the player may still be reconnecting when the request passes).
  const std::string request = "device/" + broker.serial() + "/request";
  auto asked = [&] { return broker.publishesTo(request, "pelvu-"); };
  ASSERT_TRUE(test::waitUntil([&] { return asked() >= 1; }, 30s))
      << log() << test::readFile(broker.logFile());
  EXPECT_NE(log().find("Bambu bağlandı: Atölye P1S"), std::string::npos);

  peers::JobScript job;
  job.name = "dişli kutusu";
  job.taskId = "5150";
  const auto timeline = peers::jobTimeline(peers::PrinterStyle::P1, job);
  const auto half = static_cast<long>(timeline.size() / 2);
  player.play({timeline.begin(), timeline.begin() + half}, 50ms);

  // The broker goes away in the middle of the job and comes back.
  broker.Stop();
  ASSERT_TRUE(broker.Restart().ok());
  ASSERT_TRUE(test::waitUntil([&] { return asked() >= 2; }, 30s)) << log();

  player.play({timeline.begin() + half, timeline.end()}, 50ms);
  player.send(json{{"gcode_state", "FINISH"}});  // P1 keeps saying FINISH

  const DocPath events{"users", kUid, "events"};
  auto finishes = [&] {
    int n = 0;
    for (const auto& d : account.documents(events)) {
      n += d["fields"]["type"] == json{{"stringValue", "print_finished"}};
    }
    return n;
  };
  ASSERT_TRUE(test::waitUntil([&] { return finishes() >= 1; }, 30s)) << log();
  ASSERT_TRUE(test::waitUntil([&] {
    auto live = account.document({"users", kUid, "liveJobs", "p1"});
    return live && (*live)["fields"]["status"] == json{{"stringValue", "finished"}};
  }));

  // A later full report (and the next reconnection) repeats FINISH: nothing new.
  broker.Stop();
  ASSERT_TRUE(broker.Restart().ok());
  ASSERT_TRUE(test::waitUntil([&] { return asked() >= 3; }, 30s)) << log();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(finishes(), 1);

  const auto docs = account.documents(events);
  ASSERT_EQ(docs.size(), 1u) << json(docs).dump();
  const json& f = docs[0]["fields"];
  EXPECT_EQ(f["printerId"], json({{"stringValue", "p1"}}));
  EXPECT_EQ(f["printerName"], json({{"stringValue", "Atölye P1S"}}));
  EXPECT_EQ(f["body"], json({{"stringValue", "dişli kutusu"}}));
  EXPECT_EQ(f["job"]["mapValue"]["fields"]["name"], json({{"stringValue", "dişli kutusu"}}));

  auto live = account.document({"users", kUid, "liveJobs", "p1"});
  ASSERT_TRUE(live.has_value());
  EXPECT_EQ((*live)["fields"]["name"], json({{"stringValue", "dişli kutusu"}}));
  EXPECT_EQ(log().find(broker.accessCode()), std::string::npos);
  program.process->kill();
}

}  // namespace
}  // namespace pelvu
