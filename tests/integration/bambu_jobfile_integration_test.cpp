// The program itself reading a Bambu Lab job's filament totals from the
// printer's storage: a real mosquitto broker with the printer player and the
// real vsftpd on the same loopback address, and the account stand-in. The
// grams per colour show in the status while the job prints and reach the
// live job and the finish event.
#include <gtest/gtest.h>

#include "bambu/ftps_test_support.h"
#include "cloud/http_client.h"
#include "core/docvalue.h"
#include "core/secrets.h"
#include "integration/program_run.h"
#include "peers/account_peer.h"
#include "peers/bambu_player.h"
#include "peers/mosquitto_peer.h"
#include "peers/vsftpd_peer.h"
#include "support/process.h"
#include "support/test_support.h"

namespace pelvu {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::readFile;

const std::string kUid = "bambuFilesUser0000000000001";
const std::string kEmail = "dosya@example.com";

struct JobFileCase {
  const char* what;
  peers::JobScript job;
  std::string path;     // where the printer keeps the file
  std::string content;  // the file
  std::string color;    // the colour the totals must name
  double grams;         // their total
};

void runJobFileCase(const JobFileCase& c) {
  if (auto why = peers::MosquittoPeer::unavailable(); !why.empty()) GTEST_SKIP() << why;
  if (auto why = peers::VsftpdPeer::unavailableReason(); !why.empty()) GTEST_SKIP() << why;
  peers::MosquittoOptions bo;
  bo.serial = "01S00C123123123";
  bo.accessCode = "24682468";
  bo.rsa = true;  // the printer's one certificate, shared with its FTPS stand-in
  peers::MosquittoPeer broker(bo);
  auto started = broker.Start();
  ASSERT_TRUE(started.ok()) << started.error().text();
  peers::VsftpdPeerOptions fo;
  fo.address = broker.address();
  fo.accessCode = broker.accessCode();
  fo.serial = broker.serial();
  peers::VsftpdPeer ftp(fo);
  auto ftpStarted = ftp.Start();
  ASSERT_TRUE(ftpStarted.ok()) << ftpStarted.error().text();
  ftp.putFile(c.path, c.content);
  peers::BambuPlayer player(broker.uri(), broker.serial(), broker.accessCode());
  ASSERT_TRUE(player.Start().ok());

  peers::AccountPeerOptions ao;
  ao.users = {{kEmail, "parola", kUid, false, ""}};
  peers::AccountPeer account(ao);
  ASSERT_TRUE(account.Start().ok());
  account.seedDocument({"users", kUid, "printers"}, test::bambuPrinterDocument("Dosya P1S", broker),
                       "p1");

  test::TempDir dir;
  const auto data = dir / "data";
  ASSERT_TRUE(test::storeSession(data, account, kUid));
  const test::ProgramRun program = test::startProgram(data, account.hostPort());
  const int port = program.port;
  auto log = [&] { return readFile(data / "pelvu.log"); };
  ASSERT_TRUE(test::waitUntil(
      [&] { return log().find("Bambu bağlandı: Dosya P1S") != std::string::npos; }, 30s))
      << log();

  // The job starts and stays in the middle until its totals are read.
  const auto timeline = peers::jobTimeline(peers::PrinterStyle::P1, c.job);
  const auto half = static_cast<long>(timeline.size() / 2);
  player.play({timeline.begin(), timeline.begin() + half}, 50ms);
  json summary;
  ASSERT_TRUE(test::waitUntil(
      [&] {
        auto st = test::panelStatus(port);
        if (!st || (*st)["printers"].size() != 1) return false;
        summary = (*st)["printers"][0];
        return summary["grams"].is_number() && summary["grams"].get<double>() > 0;
      },
      30s))
      << summary.dump() << log() << ftp.log();
  EXPECT_NEAR(summary["grams"].get<double>(), c.grams, 0.05) << summary.dump();
  EXPECT_EQ(summary["status"], "printing");
  ASSERT_FALSE(summary["filaments"].empty());
  EXPECT_EQ(summary["filaments"][0]["colorHex"], c.color);

  player.play({timeline.begin() + half, timeline.end()}, 50ms);
  const DocPath events{"users", kUid, "events"};
  ASSERT_TRUE(test::waitUntil([&] { return account.documents(events).size() >= 1; }, 30s)) << log();
  const auto docs = account.documents(events);
  ASSERT_EQ(docs.size(), 1u) << json(docs).dump();
  const json& job = docs[0]["fields"]["job"]["mapValue"]["fields"];
  EXPECT_EQ(docs[0]["fields"]["type"], json({{"stringValue", "print_finished"}}));
  EXPECT_NEAR(num(decodeValue(job["totalGrams"])).first, c.grams, 0.05) << job.dump();
  const json& first = job["filaments"]["arrayValue"]["values"][0]["mapValue"]["fields"];
  EXPECT_EQ(first["colorHex"], json({{"stringValue", c.color}})) << job.dump();

  ASSERT_TRUE(test::waitUntil([&] {
    auto live = account.document({"users", kUid, "liveJobs", "p1"});
    return live && (*live)["fields"]["status"] == json{{"stringValue", "finished"}};
  }));
  auto live = account.document({"users", kUid, "liveJobs", "p1"});
  EXPECT_EQ(
      (*live)["fields"]["filaments"]["arrayValue"]["values"][0]["mapValue"]["fields"]["colorHex"],
      json({{"stringValue", c.color}}))
      << live->dump();
  EXPECT_EQ(log().find(broker.accessCode()), std::string::npos);
  program.process->kill();
}

TEST(BambuJobFileIntegration, GramsPerColourFromThe3mfOnThePrinter) {
  JobFileCase c{"3mf", {}, "cache/kutu.gcode.3mf", test::job3mf("#F500C7", 12.5), "#F500C7", 12.5};
  c.job.name = "kutu";
  c.job.taskId = "0";
  c.job.progressSteps = 6;
  runJobFileCase(c);
}

TEST(BambuJobFileIntegration, GramsPerColourFromPlainGcode) {
  JobFileCase c{"gcode", {}, "cache/gear.gcode", test::kTwoToolGcode, "#FF0000", 3.0};
  c.job.name = "gear";
  c.job.taskId = "77";
  c.job.gcodeFile = "gear.gcode";
  c.job.progressSteps = 6;
  runJobFileCase(c);
}

}  // namespace
}  // namespace pelvu
