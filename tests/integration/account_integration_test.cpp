// The program and the event hub against the account stand-in over real HTTP:
// session restore at start-up, a two-page printer listing, a revoked session,
// and events and live jobs written into the account.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>

#include <algorithm>

#include <fstream>

#include "cloud/firebase.h"
#include "cloud/http_client.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/secrets.h"
#include "events/event_hub.h"
#include "peers/account_peer.h"
#include "support/process.h"
#include "support/test_support.h"

namespace pelvu {
namespace {

using nlohmann::json;
using test::readFile;

const std::string kUid = "Z9yX8wV7uT6sR5qP4oN3mL2kJ1iH";
const std::string kEmail = "ciftlik@example.com";

class AccountIntegration : public ::testing::Test {
 protected:
  void SetUp() override {
    peers::AccountPeerOptions o;
    o.users = {{kEmail, "parola", kUid, false, ""}};
    peer_ = std::make_unique<peers::AccountPeer>(o);
    ASSERT_TRUE(peer_->Start().ok());
    std::filesystem::create_directories(data_);
  }

  // The stored refresh token, as the secret store keeps it on this platform.
  void storeRefreshToken(const std::string& token) {
    auto store = NewSecretStore(data_);
    ASSERT_TRUE(store->SetSecret("firebase_refresh_token", token).ok());
  }
  std::string storedRefreshToken() {
    return NewSecretStore(data_)->GetSecret("firebase_refresh_token");
  }

  std::unique_ptr<test::Process> startProgram(int port, std::string account = {}) {
    if (account.empty()) account = peer_->hostPort();
    test::writeFile(data_ / "settings.json",
                    R"({"panelHost": "127.0.0.1", "panelPort": )" + std::to_string(port) + "}");
    return std::make_unique<test::Process>(
        std::vector<std::string>{PELVU_BINARY, "--no-tray"},
        std::map<std::string, std::optional<std::string>>{{"PELVU_DATA_DIR", data_.string()},
                                                          {"PELVU_DEV_PRINTERS_JSON", std::nullopt},
                                                          {"FIREBASE_AUTH_EMULATOR_HOST", account},
                                                          {"FIRESTORE_EMULATOR_HOST", account}});
  }

  bool logHas(const std::string& text) {
    return test::waitUntil(
        [&] { return readFile(data_ / "pelvu.log").find(text) != std::string::npos; });
  }

  json status(int port) {
    CurlHttpClient http;
    auto r = http.Do({"GET", "http://127.0.0.1:" + std::to_string(port) + "/api/status", {}, ""});
    if (!r || r.value().status != 200) return nullptr;
    return json::parse(r.value().body, nullptr, false);
  }

  // An in-process session signed in to the stand-in, logging to the test's
  // folder; its clock is clock_.
  std::unique_ptr<Firebase> signedInSession() {
    setupLogAt(dir_ / "pelvu.log");
    setLogToStderr(false);
    secrets_ = NewSecretStore(data_);
    auto fb = std::make_unique<Firebase>(http_, *secrets_, peer_->endpoints(), clock_);
    EXPECT_TRUE(fb->SignIn(kEmail, "parola").ok());
    return fb;
  }

  test::TempDir dir_;
  std::filesystem::path data_ = dir_ / "data";
  std::unique_ptr<peers::AccountPeer> peer_;
  ManualClock clock_;
  CurlHttpClient http_;
  std::unique_ptr<SecretStore> secrets_;
};

json printer(int i, bool monitored) {
  return {{"isInFarm", true},
          {"isMonitored", monitored},
          {"networkType", "Bambu Lab (MQTT)"},
          {"customName", "Yazıcı " + std::to_string(i)},
          {"ipAddress", "127.0.0." + std::to_string(20 + i % 200)},
          {"serialNumber", "SN" + std::to_string(i)},
          {"accessCode", "12345678"},
          {"loadedSpoolId", "sp1"}};
}

TEST_F(AccountIntegration, StartUpRenewsTheStoredSessionAndWatchesATwoPageListing) {
  // 305 printers: one more page than the 300 a request asks for; the watched
  // ones sit on both pages.
  for (int i = 0; i < 305; ++i) {
    char id[8];
    std::snprintf(id, sizeof id, "p%03d", i);
    peer_->seedDocument({"users", kUid, "printers"}, printer(i, i == 0 || i == 150 || i == 304),
                        id);
  }
  peer_->seedDocument({"users", kUid, "spools"}, {{"id", "sp1"}, {"filamentTypeId", "t1"}});
  peer_->seedDocument({"users", kUid, "filamentTypes"}, {{"id", "t1"}, {"density", 1.27}});
  const std::string token = peer_->issueRefreshToken(kUid);
  storeRefreshToken(token);

  const int port = test::freeLoopbackPort();
  auto p = startProgram(port);
  ASSERT_TRUE(logHas("İzlenen yazıcı: 3 (Yazıcı 0, Yazıcı 150, Yazıcı 304)\n"))
      << readFile(data_ / "pelvu.log");
  ASSERT_TRUE(logHas("Panel: "));

  // The renewed refresh token replaced the stored one.
  EXPECT_NE(storedRefreshToken(), token);
  EXPECT_FALSE(storedRefreshToken().empty());
  EXPECT_EQ(readFile(data_ / "pelvu.log").find(token), std::string::npos);

  std::vector<std::string> printerPages;
  for (const auto& r : peer_->requests()) {
    if (r.target.find("/printers?") == std::string::npos) continue;
    printerPages.push_back(r.target);
    EXPECT_EQ(r.header("Authorization").rfind("Bearer eyJ", 0), 0u) << r.target;
  }
  ASSERT_EQ(printerPages.size(), 2u);
  EXPECT_NE(printerPages[0].find("pageSize=300"), std::string::npos);
  EXPECT_NE(printerPages[1].find("&pageToken=%2B"), std::string::npos) << printerPages[1];

  json st;
  ASSERT_TRUE(test::waitUntil([&] { return (st = status(port)).is_object(); }));
  EXPECT_EQ(st["signedIn"], true);
  EXPECT_EQ(st["printers"].size(), 3u);
  p->kill();
}

TEST_F(AccountIntegration, ARevokedSessionIsForgottenAndTheProgramRunsWithoutPrinters) {
  peer_->seedDocument({"users", kUid, "printers"}, printer(1, true), "p1");
  storeRefreshToken("AMf-revoked-by-the-service-000000000000");
  const int port = test::freeLoopbackPort();
  auto p = startProgram(port);
  ASSERT_TRUE(logHas("Oturum geri yüklenemedi: Oturum geçersiz, tekrar giriş yapın.\n"))
      << readFile(data_ / "pelvu.log");
  ASSERT_TRUE(logHas("Panel: "));
  EXPECT_EQ(storedRefreshToken(), "");
  json st;
  ASSERT_TRUE(test::waitUntil([&] { return (st = status(port)).is_object(); }));
  EXPECT_EQ(st["signedIn"], false);
  EXPECT_EQ(st["printers"], json::array());
  EXPECT_EQ(readFile(data_ / "pelvu.log").find("İzlenen yazıcı"), std::string::npos);
  p->kill();
}

// The account cannot be reached when the program starts (Wi-Fi not up yet):
// the panel answers at once and says "connecting"; once the account answers,
// the stored session is restored and the printers watched, without a restart.
TEST_F(AccountIntegration, AnAccountClosedAtStartIsReachedLaterWithoutARestart) {
  peers::AccountPeerOptions o;
  o.address = "127.0.160.1";
  o.port = 9099;
  o.users = {{kEmail, "parola", kUid, false, ""}};
  peers::AccountPeer later(o);
  later.seedDocument({"users", kUid, "printers"}, printer(1, true), "p1");
  storeRefreshToken(later.issueRefreshToken(kUid));

  const int port = test::freeLoopbackPort();
  auto p = startProgram(port, "127.0.160.1:9099");
  json st;
  ASSERT_TRUE(test::waitUntil([&] { return (st = status(port)).is_object(); }));
  EXPECT_EQ(st["signedIn"], false);
  EXPECT_EQ(st["account"], "connecting");
  ASSERT_TRUE(logHas("Hesaba bağlanılamadı (")) << readFile(data_ / "pelvu.log");

  ASSERT_TRUE(later.Start().ok());
  // The next try comes by itself within the first wait (5 s, ±20 %).
  ASSERT_TRUE(test::waitUntil(
      [&] {
        st = status(port);
        return st.is_object() && st["signedIn"] == true && st["printers"].size() == 1;
      },
      std::chrono::seconds(30)))
      << st.dump() << readFile(data_ / "pelvu.log");
  EXPECT_EQ(st["account"], "signedIn");
  const std::string log = readFile(data_ / "pelvu.log");
  EXPECT_NE(log.find("Hesaba bağlanıldı; oturum geri yüklendi\n"), std::string::npos) << log;
  EXPECT_NE(log.find("İzlenen yazıcı: 1 (Yazıcı 1)\n"), std::string::npos) << log;
  p->kill();
}

// An account that takes the connection and never answers holds nothing up:
// the panel answers while the restore waits, and the reload request is taken.
TEST_F(AccountIntegration, ThePanelAnswersWhileTheAccountHangs) {
  // A listener that never accepts: the system completes the connections and
  // no answer ever comes.
  const int silent = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.160.2", &a.sin_addr);
  a.sin_port = htons(9099);
  int one = 1;
  setsockopt(silent, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  ASSERT_EQ(bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(silent, 16), 0);
  storeRefreshToken("AMf-stored-before-the-account-hung");

  const int port = test::freeLoopbackPort();
  auto p = startProgram(port, "127.0.160.2:9099");
  json st;
  ASSERT_TRUE(test::waitUntil([&] { return (st = status(port)).is_object(); }));
  EXPECT_EQ(st["account"], "connecting");
  EXPECT_EQ(st["signedIn"], false);
  CurlHttpClient http;
  auto r = http.Do(
      {"POST", "http://127.0.0.1:" + std::to_string(port) + "/api/reload", {{"X-Pelvu", "1"}}, ""});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value().status, 200);
  EXPECT_EQ(status(port)["account"], "connecting");
  // The stop does not wait for the hanging request either.
  p->signal(SIGTERM);
  EXPECT_EQ(p->wait(std::chrono::seconds(10)).exitCode, 0);
  EXPECT_EQ(storedRefreshToken(), "AMf-stored-before-the-account-hung");
  close(silent);
}

// Two starts at once on a folder whose outbox holds an event: one watcher
// remains, and it is the one whose outbox reaches the account (the event
// stored once, by its id).
TEST_F(AccountIntegration, TwoStartsAtOnceDeliverTheOutboxOnce) {
  storeRefreshToken(peer_->issueRefreshToken(kUid));
  const std::string id(64, 'a');
  const json line = {{"op", "add"},
                     {"id", id},
                     {"uid", kUid},
                     {"key", "bambu:S1|finish|7"},
                     {"at", 1767000000000000000LL},
                     {"event",
                      {{"type", "print_finished"},
                       {"printerId", "p1"},
                       {"printerName", "P1"},
                       {"body", "kutu.3mf"},
                       {"slot", ""},
                       {"created", 1767000000000000000LL}}}};
  test::writeFile(data_ / "outbox.jsonl", line.dump() + "\n");
  const int port = test::freeLoopbackPort();
  auto first = startProgram(port);
  auto second = startProgram(port);
  ASSERT_TRUE(test::waitUntil([&] { return first->ended() || second->ended(); }));
  auto& left = first->ended() ? second : first;
  auto& gone = first->ended() ? first : second;
  EXPECT_EQ(gone->wait().exitCode, 0);
  ASSERT_TRUE(test::waitUntil([&] {
    return peer_->documents({"users", kUid, "events"}).size() == 1;
  })) << readFile(data_ / "pelvu.log");
  const auto docs = peer_->documents({"users", kUid, "events"});
  EXPECT_NE(docs[0]["name"].get<std::string>().find(id), std::string::npos) << docs[0].dump();
  EXPECT_FALSE(left->ended());
  left->signal(SIGTERM);
  EXPECT_EQ(left->wait().exitCode, 0);
  EXPECT_EQ(peer_->documents({"users", kUid, "events"}).size(), 1u);
}

TEST_F(AccountIntegration, HubWritesEventsAndLiveJobsIntoTheAccount) {
  Runtime rt(1, 2);
  auto session = signedInSession();
  Firebase& fb = *session;
  const auto seen = data_ / "seen_events.json";
  const DocPath events{"users", kUid, "events"};

  Event e;
  e.type = "print_finished";
  e.printerId = "p1";
  e.printerName = "X1C";
  e.body = "benchy.3mf · 12.5 g";
  e.job = {{"file", "benchy.3mf"}, {"grams", 12.5}};
  e.dedupKey = "bambu:SN1|finish|42";
  {
    auto hub = NewEventHub(fb, "watcher-0123456789ab", "tr", seen, rt.lane());
    hub->Emit(e);
    hub->Emit(e);  // a repeat leaves no trace
    ASSERT_TRUE(test::waitUntil([&] { return !peer_->documents(events).empty(); }));

    hub->UpdateLiveJob("p1", {{"file", "a.3mf"}, {"source", "mine"}, {"stage", 1}});
    ASSERT_TRUE(test::waitUntil([&] {
      return peer_->document({"users", kUid, "liveJobs", "p1"}).has_value();
    }));
    hub->UpdateLiveJob("p1", {{"file", "b.3mf"}});
    ASSERT_TRUE(test::waitUntil([&] {
      auto d = peer_->document({"users", kUid, "liveJobs", "p1"});
      return d && (*d)["fields"]["file"]["stringValue"] == "b.3mf";
    }));
  }
  {
    // After a restart the same key is still known.
    auto hub = NewEventHub(fb, "watcher-0123456789ab", "tr", seen, rt.lane());
    hub->Emit(e);
    EXPECT_TRUE(hub->Recent().empty());
  }

  auto docs = peer_->documents(events);
  ASSERT_EQ(docs.size(), 1u);
  const json& f = docs[0]["fields"];
  EXPECT_EQ(f["type"], json({{"stringValue", "print_finished"}}));
  EXPECT_EQ(f["title"], json({{"stringValue", "Baskı bitti — X1C"}}));
  EXPECT_EQ(f["body"], json({{"stringValue", "benchy.3mf · 12.5 g"}}));
  EXPECT_EQ(f["printerId"], json({{"stringValue", "p1"}}));
  EXPECT_EQ(f["printerName"], json({{"stringValue", "X1C"}}));
  EXPECT_EQ(f["originDeviceId"], json({{"stringValue", "watcher-0123456789ab"}}));
  EXPECT_TRUE(f["createdAt"].contains("timestampValue"));
  EXPECT_EQ(f["job"]["mapValue"]["fields"]["grams"], json({{"doubleValue", 12.5}}));
  EXPECT_FALSE(f.contains("slot"));

  auto live = peer_->document({"users", kUid, "liveJobs", "p1"});
  ASSERT_TRUE(live.has_value());
  const json& lf = (*live)["fields"];
  EXPECT_EQ(lf.size(), 3u) << lf.dump();  // replaced whole: file, updatedAt, source
  EXPECT_EQ(lf["source"], json({{"stringValue", "watcher-0123456789ab"}}));
  EXPECT_TRUE(lf["updatedAt"].contains("timestampValue"));
}

// An event is no longer dropped after its sixth refused try: it stays in the
// outbox, is tried at the capped pace, and arrives (before the next one) once
// the user has signed in again.
TEST_F(AccountIntegration, AnEventOutlastsRefusedTriesAndArrivesAfterTheNextSignIn) {
  Runtime rt(1, 2);
  auto session = signedInSession();
  Firebase& fb = *session;
  ManualClock& clock = clock_;
  EventTimings t;
  t.publishBackoffBase = std::chrono::milliseconds(1);
  t.publishRetryCap = std::chrono::milliseconds(5);
  auto hub = NewEventHub(fb, "watcher-0123456789ab", "en", data_ / "seen_events.json", rt.lane(),
                         clock, t);

  // The ID token is due and the service refuses the stored refresh token.
  clock.advance(std::chrono::hours(2));
  peer_->refuseRefreshToken(secrets_->GetSecret("firebase_refresh_token"));

  Event e;
  e.type = "filament_out";
  e.printerName = "P1S";
  e.body = "AMS 1";
  hub->Emit(e);
  const std::string line =
      "Olay hesaba yazılamadı (Oturum geçersiz, tekrar giriş yapın.), tekrar denenecek\n";
  auto failures = [&] {
    const std::string log = readFile(dir_ / "pelvu.log");
    int n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(test::waitUntil([&] { return failures() >= 8; })) << readFile(dir_ / "pelvu.log");
  EXPECT_EQ(hub->Pending(), 1u);

  // Signed in again: the waiting event goes through, then the next one.
  ASSERT_TRUE(fb.SignIn(kEmail, "parola").ok());
  e.body = "AMS 2";
  hub->Emit(e);
  const DocPath events{"users", kUid, "events"};
  ASSERT_TRUE(test::waitUntil([&] { return hub->Pending() == 0; }));
  auto docs = peer_->documents(events);
  ASSERT_EQ(docs.size(), 2u);
  std::sort(docs.begin(), docs.end(), [](const json& a, const json& b) {
    return a["createTime"].get<std::string>() < b["createTime"].get<std::string>();
  });
  EXPECT_EQ(docs[0]["fields"]["body"], json({{"stringValue", "AMS 1"}}));
  EXPECT_EQ(docs[1]["fields"]["body"], json({{"stringValue", "AMS 2"}}));
  EXPECT_EQ(docs[0]["fields"]["title"], json({{"stringValue", "Filament ran out — P1S"}}));
}

}  // namespace
}  // namespace pelvu
