// The program itself reading a Bambu Lab job's filament totals from the
// printer's storage: a real mosquitto broker with the printer player and the
// real vsftpd on the same loopback address, and the account stand-in. The
// grams per colour show in the status while the job prints and reach the
// live job and the finish event.
#include <gtest/gtest.h>

#include <functional>

#include "bambu/ftps_test_support.h"
#include "cloud/firestore_value.h"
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
  ASSERT_TRUE(started.ok()) << started.error().detail;
  peers::VsftpdPeerOptions fo;
  fo.address = broker.address();
  fo.accessCode = broker.accessCode();
  fo.serial = broker.serial();
  peers::VsftpdPeer ftp(fo);
  auto ftpStarted = ftp.Start();
  ASSERT_TRUE(ftpStarted.ok()) << ftpStarted.error().detail;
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

// A printer, its storage and the account, with the program watching.
struct Rig {
  explicit Rig(std::string name) : name(std::move(name)) {}
  bool start(const Value& printerState = peers::idlePrinterState()) {
    if (!peers::MosquittoPeer::unavailable().empty() ||
        !peers::VsftpdPeer::unavailableReason().empty()) {
      return false;
    }
    peers::MosquittoOptions bo;
    bo.serial = "01S00C456456456";
    bo.accessCode = "13571357";
    bo.rsa = true;  // the printer's one certificate, shared with its FTPS stand-in
    broker = std::make_unique<peers::MosquittoPeer>(bo);
    EXPECT_TRUE(broker->Start().ok());
    peers::VsftpdPeerOptions fo;
    fo.address = broker->address();
    fo.accessCode = broker->accessCode();
    fo.serial = broker->serial();
    ftp = std::make_unique<peers::VsftpdPeer>(fo);
    EXPECT_TRUE(ftp->Start().ok());
    player = std::make_unique<peers::BambuPlayer>(broker->uri(), broker->serial(),
                                                  broker->accessCode(), printerState);
    EXPECT_TRUE(player->Start().ok());
    peers::AccountPeerOptions ao;
    ao.users = {{kEmail, "parola", kUid, false, ""}};
    account = std::make_unique<peers::AccountPeer>(ao);
    EXPECT_TRUE(account->Start().ok());
    account->seedDocument({"users", kUid, "printers"}, test::bambuPrinterDocument(name, *broker),
                          "p1");
    EXPECT_TRUE(test::storeSession(data(), *account, kUid));
    program = test::startProgram(data(), account->hostPort());
    EXPECT_TRUE(
        test::waitUntil([&] { return log().find("Bambu bağlandı: " + name) != std::string::npos; },
                        std::chrono::seconds(30)))
        << log();
    return !::testing::Test::HasFailure();
  }
  ~Rig() {
    if (program.process) program.process->kill();
  }
  std::filesystem::path data() const { return dir / "data"; }
  std::string log() const { return readFile(data() / "pelvu.log"); }
  // The printer's summary in /api/status once pred holds for it.
  std::optional<json> summaryWhen(const std::function<bool(const json&)>& pred) {
    json last;
    const bool ok = test::waitUntil(
        [&] {
          auto st = test::panelStatus(program.port);
          if (!st || (*st)["printers"].size() != 1) return false;
          last = (*st)["printers"][0];
          return pred(last);
        },
        std::chrono::seconds(30));
    if (!ok) {
      ADD_FAILURE() << last.dump() << log();
      return std::nullopt;
    }
    return last;
  }
  std::vector<json> events(const std::string& type) {
    std::vector<json> out;
    for (const auto& d : account->documents({"users", kUid, "events"})) {
      if (d["fields"]["type"] == json{{"stringValue", type}}) out.push_back(d["fields"]);
    }
    return out;
  }

  std::string name;
  test::TempDir dir;
  std::unique_ptr<peers::MosquittoPeer> broker;
  std::unique_ptr<peers::VsftpdPeer> ftp;
  std::unique_ptr<peers::BambuPlayer> player;
  std::unique_ptr<peers::AccountPeer> account;
  test::ProgramRun program;
};

bool startsWith(const json& v, const std::string& prefix) {
  return v.is_string() && v.get<std::string>().rfind(prefix, 0) == 0;
}

// A newer printer keeps the job sent from the slicer where FTPS does not
// serve it: the printer's summary says so and what to do, the grams stay 0,
// and the next job (whose file is served) clears it.
TEST(BambuJobFileIntegration, AJobFileThePrinterDoesNotServeIsAProblemUntilTheNextJob) {
  Rig rig("Gizli H2D");
  if (!rig.start()) {
    if (!::testing::Test::HasFailure()) GTEST_SKIP() << "mosquitto or vsftpd not available here";
    return;
  }
  peers::JobScript hidden;
  hidden.name = "gizli kutu";
  hidden.taskId = "9001";
  const auto first = peers::jobTimeline(peers::PrinterStyle::P1, hidden);
  rig.player->play({first.begin(), first.begin() + 3}, std::chrono::milliseconds(50));
  auto s = rig.summaryWhen([](const json& p) { return p.contains("problem"); });
  ASSERT_TRUE(s);
  EXPECT_TRUE(startsWith((*s)["problem"], "İş dosyası yazıcıda bulunamadı")) << s->dump();
  EXPECT_NE((*s)["problem"].get<std::string>().find("SD kart veya USB bellek"), std::string::npos);
  EXPECT_EQ((*s)["grams"], 0.0);
  EXPECT_EQ((*s)["status"], "printing");
  EXPECT_NE(rig.log().find("İş dosyası yerel ağdan okunamadı (Gizli H2D): gizli kutu"),
            std::string::npos);
  rig.player->play({first.begin() + 3, first.end()}, std::chrono::milliseconds(50));
  s = rig.summaryWhen([](const json& p) { return p["status"] == "finished"; });
  ASSERT_TRUE(s);
  EXPECT_TRUE(startsWith((*s)["problem"], "İş dosyası yazıcıda bulunamadı"));

  // The next job's file is on the storage: totals, and no problem.
  rig.ftp->putFile("cache/kapak.gcode.3mf", test::job3mf("#00AE42", 7.5));
  peers::JobScript next;
  next.name = "kapak";
  next.taskId = "9002";
  const auto second = peers::jobTimeline(peers::PrinterStyle::P1, next);
  rig.player->play({second.begin(), second.begin() + 3}, std::chrono::milliseconds(50));
  s = rig.summaryWhen([](const json& p) { return p["grams"] == 7.5; });
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->contains("problem")) << s->dump();
}

// AMS HT units as the printer numbers them (128 and 129 in the unit list,
// tray_now and ams_mapping; 128 × 256 in mapping; presence at bit 16 and 17):
// the job's filament, the finish event and a spool put into HT 129 all name
// one slot per HT tray.
TEST(BambuJobFileIntegration, AmsHtTraysThroughEveryPath) {
  Value state = peers::idlePrinterState();
  state["ams"] = Value::parse(R"({"tray_exist_bits":"10001","tray_now":"255","tray_tar":"255",
    "ams":[{"id":"0","tray":[{"id":"0","tray_uuid":"00000000000000000000000000000000"},
                             {"id":"1"},{"id":"2"},{"id":"3"}]},
           {"id":"128","tray":[{"id":"0","tray_uuid":"00000000000000000000000000000000",
                                "tray_type":"PETG-CF","tray_color":"2B2B2BFF"}]},
           {"id":"129","tray":[{"id":"0"}]}]})");
  Rig rig("HT X1C");
  if (!rig.start(state)) {
    if (!::testing::Test::HasFailure()) GTEST_SKIP() << "mosquitto or vsftpd not available here";
    return;
  }
  rig.ftp->putFile("cache/ht kutu.gcode.3mf", test::job3mf("#2B2B2B", 9.25));
  peers::JobScript job;
  job.name = "ht kutu";
  job.taskId = "4242";
  auto timeline = peers::jobTimeline(peers::PrinterStyle::P1, job);
  // The printer feeds the job from HT 128.
  timeline[0]["mapping"] = Value::array({128 * 256});
  timeline[0]["ams_mapping"] = Value::array({128});
  timeline[1]["ams"] = Value{{"tray_now", "128"}, {"tray_tar", "128"}};
  rig.player->play({timeline.begin(), timeline.begin() + 3}, std::chrono::milliseconds(50));
  ASSERT_TRUE(rig.summaryWhen([](const json& p) { return p["grams"] == 9.3; }));

  // A spool without a tag goes into HT 129 (bit 17).
  rig.player->send(Value{
      {"ams", {{"tray_exist_bits", "30001"}, {"ams", Value::parse(R"([{"id":"0","tray":[{"id":"0"},
      {"id":"1"},{"id":"2"},{"id":"3"}]},{"id":"128","tray":[{"id":"0"}]},
      {"id":"129","tray":[{"id":"0","tray_uuid":"00000000000000000000000000000000"}]}])")}}}});
  ASSERT_TRUE(test::waitUntil([&] { return !rig.events("spool_changed").empty(); },
                              std::chrono::seconds(30)))
      << rig.log();
  const json spool = rig.events("spool_changed").front();
  EXPECT_EQ(spool["slot"], json({{"stringValue", "129"}})) << spool.dump();
  EXPECT_EQ(spool["body"],
            json({{"stringValue", "HT X1C · HT2: hangi makarayı taktın? Uygulamada seç."}}));

  // The job ends; its filament names HT 128 by the same slot id as the unit
  // list does.
  rig.player->play({timeline.begin() + 3, timeline.end()}, std::chrono::milliseconds(50));
  ASSERT_TRUE(test::waitUntil([&] { return !rig.events("print_finished").empty(); },
                              std::chrono::seconds(30)))
      << rig.log();
  const json done = rig.events("print_finished").front();
  const json fil =
      done.value("/job/mapValue/fields/filaments/arrayValue/values/0/mapValue/fields"_json_pointer,
                 json::object());
  EXPECT_EQ(fil.value("slot", json()), json({{"stringValue", "128"}})) << done.dump();
  EXPECT_EQ(fil.value("colorHex", json()), json({{"stringValue", "#2B2B2B"}}));
}

// A two-colour job cancelled during layer 3 of 4, its totals and its grams
// by layer read from the 3MF on the printer's storage (the slice metadata
// and the plate's G-code beside it). Filament 1 prints in layers 1 and 2
// only (4 g each), filament 2 in every layer (1 g each): the failure charges
// 8 g and 3 g, not 70 % of each.
TEST(BambuJobFileIntegration, ACancelledMultiColourPrintChargesTheGramsOfItsLayer) {
  Rig rig("Katman X1C");
  if (!rig.start()) {
    if (!::testing::Test::HasFailure()) GTEST_SKIP() << "mosquitto or vsftpd not available here";
    return;
  }
  std::string plate = "M83\nT0\nG1 E40 ; purge\n";
  for (int l = 1; l <= 4; ++l) {
    plate += "; CHANGE_LAYER\n; layer num/total_layer_count: " + std::to_string(l) + "/4\nM73 L" +
             std::to_string(l) + "\n";
    if (l <= 2) plate += "T0\nG1 X1 E10\n";
    plate += "T1\nG1 X2 E10\n";
  }
  const std::string slice =
      "<config><plate><metadata key=\"index\" value=\"1\"/><metadata key=\"weight\" "
      "value=\"12\"/><filament id=\"1\" type=\"PLA\" color=\"#FF0000\" used_m=\"2\" "
      "used_g=\"8\"/><filament id=\"2\" type=\"PLA\" color=\"#FFFFFF\" used_m=\"1\" "
      "used_g=\"4\"/></plate></config>";
  rig.ftp->putFile("cache/katman.gcode.3mf", test::makeZip({{"Metadata/slice_info.config", slice},
                                                            {"Metadata/plate_1.gcode", plate}}));
  const Value job{{"subtask_name", "katman"},
                  {"task_id", "5150"},
                  {"gcode_file", "/data/Metadata/plate_1.gcode"},
                  {"mapping", Value::array({0, 1})}};
  Value r = job;
  r["gcode_state"] = "PREPARE";
  rig.player->send(r);
  r = job;
  r["gcode_state"] = "RUNNING";
  r["layer_num"] = 1;
  r["total_layer_num"] = 4;
  r["mc_percent"] = 10;
  rig.player->send(r);
  ASSERT_TRUE(rig.summaryWhen([](const json& p) { return p["grams"] == 12.0; }));
  r["layer_num"] = 3;
  r["mc_percent"] = 70;
  rig.player->send(r);
  ASSERT_TRUE(rig.summaryWhen([](const json& p) { return p["usedGrams"] == 11.0; }));
  // Cancelled: the printer reports FAILED and goes back to layer 0.
  rig.player->send(Value{{"gcode_state", "FAILED"}, {"layer_num", 0}, {"print_error", 50348044}});
  ASSERT_TRUE(
      test::waitUntil([&] { return !rig.events("print_error").empty(); }, std::chrono::seconds(30)))
      << rig.log();
  const json failed = rig.events("print_error").front();
  EXPECT_EQ(failed["body"], json({{"stringValue", "katman"}}));
  const json fields = failed.value("/job/mapValue/fields"_json_pointer, json::object());
  EXPECT_EQ(fields.value("status", json()), json({{"stringValue", "failed"}})) << failed.dump();
  EXPECT_NEAR(num(decodeValue(fields["usedGrams"])).first, 11.0, 1e-9) << failed.dump();
  const json& list = fields["filaments"]["arrayValue"]["values"];
  ASSERT_EQ(list.size(), 2u) << failed.dump();
  // Each filament's grams lie within its grams by the end of layers 2 and 3.
  const double within[2][2] = {{8, 8}, {2, 3}};
  for (std::size_t i = 0; i < 2; ++i) {
    const double used = num(decodeValue(list[i]["mapValue"]["fields"]["usedGrams"])).first;
    EXPECT_GE(used, within[i][0]) << failed.dump();
    EXPECT_LE(used, within[i][1]) << failed.dump();
  }
  ASSERT_TRUE(test::waitUntil([&] {
    auto live = rig.account->document({"users", kUid, "liveJobs", "p1"});
    return live && (*live)["fields"]["status"] == json{{"stringValue", "failed"}};
  }));
  auto live = rig.account->document({"users", kUid, "liveJobs", "p1"});
  EXPECT_NEAR(num(decodeValue((*live)["fields"]["usedGrams"])).first, 11.0, 1e-9) << live->dump();
}

}  // namespace
}  // namespace pelvu
