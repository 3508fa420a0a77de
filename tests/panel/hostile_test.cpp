// A network panel against a hostile network: rebinding Hosts, guessing the
// setup code from many addresses, an account outage during sign-in, sessions
// and a flood of log-ins.
#include <gtest/gtest.h>

#include "cloud/firebase.h"
#include "cloud/http_client.h"
#include "core/log.h"
#include "core/secrets.h"
#include "panel/password.h"
#include "panel_fixture.h"
#include "peers/account_peer.h"

namespace pelvu {
namespace {

namespace http = boost::beast::http;
using test::bodyOf;
using test::PanelFixture;
using V = http::verb;

const char* kCode = "K7M2XQ9PRT";
const Value kSetup = {{"code", kCode}, {"password", "abcdefgh"}};

TEST(NetworkPanelHost, OnlyAddressesAndTheMachinesOwnNames) {
  PanelFixture f("192.168.1.20", kCode);
  struct Case {
    const char* host;  // "-": no Host header
    int status;
  } cases[] = {
      // IP literals, with or without a port.
      {"192.168.1.20", 200},
      {"192.168.1.20:8765", 200},
      {"10.0.0.7:1", 200},
      {"127.0.0.1", 200},
      {"[fe80::1]", 200},
      {"[fe80::1]:8765", 200},
      {"[::1]:8765", 200},
      {"[::ffff:192.168.1.20]:8765", 200},
      // localhost, the machine's names with and without the domain, any case.
      {"localhost:8765", 200},
      {"LOCALHOST", 200},
      {"farm-pc", 200},
      {"FARM-PC:8765", 200},
      {"farm-pc.example.lan:8765", 200},
      // Rebinding: a page's own name that resolves to the panel.
      {"evil.example", 403},
      {"evil.example:8765", 403},
      {"localhost.evil", 403},
      {"127.0.0.1.nip.io", 403},
      {"192.168.1.20.nip.io:8765", 403},
      {"farm-pc.evil.example", 403},
      {"evil-farm-pc", 403},
      {"farm-pc.example.lan.evil", 403},
      // Malformed or disguised.
      {"", 403},
      {"-", 403},
      {"farm-pc.", 403},
      {"localhost.", 403},
      {"192.168.1.20.", 403},
      {"0x7f000001", 403},
      {"127.1", 403},
      {"::1", 403},
      {"[::1", 403},
      {"[::1]x", 403},
      {"[::1]:port", 403},
      {"[evil.example]", 403},
      {"192.168.1.20:8765:1", 403},
      {"192.168.1.20:x", 403},
      {"user@192.168.1.20", 403},
      {":8765", 403},
  };
  for (const auto& c : cases) {
    PanelReply r = f.send(test::makeRequest(V::get, "/api/panel", c.host, nullptr));
    EXPECT_EQ(r.result_int(), c.status) << c.host;
    if (c.status == 403) {
      EXPECT_EQ(r.body(), "Forbidden\n") << c.host;
    }
  }
  // Refused before any route: not even a log-in attempt is counted.
  for (int i = 0; i < 10; ++i) {
    PanelRequest r = test::makeRequest(V::post, "/api/panel/setup", "evil.example", kPanelMarker,
                                       dumpJson({{"code", "x"}, {"password", "abcdefgh"}}));
    EXPECT_EQ(f.send(r, "10.0.0.9").result_int(), 403);
  }
  EXPECT_FALSE(f.api.rateLimited("10.0.0.9"));

  // The configured panel host is accepted by name as well.
  PanelFixture named("pelvu.farm.lan", kCode);
  EXPECT_EQ(named.send(test::makeRequest(V::get, "/", "Pelvu.Farm.Lan:8765", nullptr)).result_int(),
            200);
  EXPECT_EQ(named.send(test::makeRequest(V::get, "/", "pelvu.farm.lan.evil", nullptr)).result_int(),
            403);
}

TEST(SetupCode, GlobalBudgetVoidsTheCodeUntilTheNextStart) {
  test::TempDir logDir;
  setupLogAt(logDir / "pelvu.log");
  setLogToStderr(false);
  PanelFixture f("0.0.0.0", kCode);
  ASSERT_TRUE(f.settings.trySave());
  const Value wrong = {{"code", "XXXXXXXXXX"}, {"password", "abcdefgh"}};
  // Many addresses, each below its own limit of eight.
  int sent = 0;
  for (int a = 1; sent < 20; ++a) {
    for (int i = 0; i < 7 && sent < 20; ++i, ++sent) {
      PanelReply r = f.post("/api/panel/setup", wrong, {}, "10.0.0." + std::to_string(a));
      EXPECT_EQ(r.result_int(), 401) << sent;
    }
  }
  // Now even the right code from a fresh address is refused, and says why.
  PanelReply r = f.post("/api/panel/setup", kSetup, {}, "10.9.9.9");
  EXPECT_EQ(r.result_int(), 410);
  EXPECT_NE(bodyOf(r)["error"].get<std::string>().find("yeniden başlatın"), std::string::npos);
  EXPECT_EQ(bodyOf(f.get("/api/panel"))["setupCodeVoid"], true);
  EXPECT_EQ(f.settings.get().panelPasswordHash, "");
  // Gone from the file too: the next start makes a new one.
  EXPECT_EQ(test::readFile(f.dir / "settings.json").find("setupCode"), std::string::npos);
  const std::string log = test::readFile(logDir / "pelvu.log");
  EXPECT_NE(log.find("Kurulum kodu 20 hatalı denemeden sonra geçersiz kılındı"), std::string::npos);
  EXPECT_EQ(log.find(kCode), std::string::npos);
}

TEST(SetupCode, CodeIsComparedWithoutCaseAndAfterTheChecksThatNeedNoKey) {
  PanelFixture f("0.0.0.0", kCode);
  PanelReply r = f.post("/api/panel/setup", {{"code", "k7m2xq9prt"}, {"password", "abcdefgh"}});
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(f.settings.get().setupCode, "");
}

TEST(FailureCounts, IPv6CountsPerNetworkAndTheTableIsBounded) {
  PanelFixture f("0.0.0.0", kCode);
  for (int i = 0; i < 8; ++i) {
    f.post("/api/panel/login", {{"password", "x"}}, {}, "2001:db8:1:2::" + std::to_string(i + 1));
  }
  EXPECT_TRUE(f.api.rateLimited("2001:db8:1:2:ffff:1:2:3"));  // the same /64
  EXPECT_TRUE(f.api.rateLimited("::ffff:10.0.0.1") == f.api.rateLimited("10.0.0.1"));
  EXPECT_FALSE(f.api.rateLimited("2001:db8:1:3::1"));  // the next /64
  EXPECT_EQ(addressKey("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
  EXPECT_EQ(addressKey("::ffff:192.168.1.5"), "192.168.1.5");
  EXPECT_EQ(addressKey("192.168.1.5"), "192.168.1.5");

  // Thousands of addresses with one failure each: the table stays bounded,
  // and the addresses beyond it share one count.
  for (int i = 0; i < 3000; ++i) {
    f.api.fail("10." + std::to_string(i / 250) + "." + std::to_string(i % 250) + ".1");
  }
  EXPECT_LE(f.api.trackedAddresses(), PanelLimits{}.failureTable + 1);
  EXPECT_TRUE(f.api.rateLimited("10.200.200.200"));
  EXPECT_TRUE(f.api.rateLimited("2001:db8:1:2::9"));  // kept counts stay
}

TEST(PanelSessions, LogoutAndPasswordChangeEndSessions) {
  PanelFixture f("0.0.0.0", kCode);
  PanelReply setup = f.post("/api/panel/setup", kSetup);
  ASSERT_EQ(setup.result_int(), 200);
  const std::string a = test::cookiePair(setup);
  const std::string b = test::cookiePair(f.post("/api/panel/login", {{"password", "abcdefgh"}}));
  const std::string c = test::cookiePair(f.post("/api/panel/login", {{"password", "abcdefgh"}}));
  EXPECT_EQ(f.api.sessionCount(), 3u);

  PanelReply out = f.post("/api/panel/logout", Value::object(), c);
  EXPECT_EQ(out.result_int(), 200);
  EXPECT_EQ(std::string(out[http::field::set_cookie]),
            "pelvu_session=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict");
  EXPECT_EQ(f.get("/api/status", c).result_int(), 401);
  EXPECT_EQ(f.get("/api/status", b).result_int(), 200);
  EXPECT_EQ(f.backend.signOuts.load(), 0);  // the account stays signed in

  // A wrong current password changes nothing and counts as a failure.
  EXPECT_EQ(f.post("/api/panel/password", {{"current", "nope"}, {"password", "yeni-şifre"}}, a)
                .result_int(),
            401);
  EXPECT_EQ(f.post("/api/panel/password", {{"current", "abcdefgh"}, {"password", "short"}}, a)
                .result_int(),
            400);
  PanelReply changed =
      f.post("/api/panel/password", {{"current", "abcdefgh"}, {"password", "yeni-şifre"}}, a);
  EXPECT_EQ(changed.result_int(), 200);
  EXPECT_EQ(f.get("/api/status", a).result_int(), 200);  // the caller's stays
  EXPECT_EQ(f.get("/api/status", b).result_int(), 401);  // every other one ends
  EXPECT_EQ(f.post("/api/panel/login", {{"password", "abcdefgh"}}).result_int(), 401);
  EXPECT_EQ(f.post("/api/panel/login", {{"password", "yeni-şifre"}}).result_int(), 200);
}

TEST(PanelLanes, FullHashingQueueAnswersAtOnceAndRefusalsNeverQueue) {
  PanelFixture f("0.0.0.0", kCode);
  ASSERT_EQ(f.post("/api/panel/setup", kSetup).result_int(), 200);
  auto dispatch = [&](const std::string& path, const Value& body, const std::string& ip) {
    PanelRequest r =
        test::makeRequest(V::post, path, "127.0.0.1:8765", kPanelMarker, dumpJson(body));
    std::optional<PanelReply> out;
    f.api.dispatch(r, ip, [&](PanelReply rep) { out = std::move(rep); });
    return out;
  };
  const int before = f.backend.hashingJobs.load();
  f.backend.hashingFull = true;
  auto busy = dispatch("/api/panel/login", {{"password", "abcdefgh"}}, "10.0.0.1");
  ASSERT_TRUE(busy);
  EXPECT_EQ(busy->result_int(), 503);
  EXPECT_EQ(std::string((*busy)["Cache-Control"]), "no-store");
  EXPECT_FALSE(f.api.rateLimited("10.0.0.1"));  // nothing counted
  f.backend.hashingFull = false;

  // A blocked address is refused without taking a place in the queue.
  for (int i = 0; i < 8; ++i) dispatch("/api/panel/login", {{"password", "x"}}, "10.0.0.2");
  const int afterEight = f.backend.hashingJobs.load();
  auto blocked = dispatch("/api/panel/login", {{"password", "abcdefgh"}}, "10.0.0.2");
  ASSERT_TRUE(blocked);
  EXPECT_EQ(blocked->result_int(), 429);
  EXPECT_EQ(f.backend.hashingJobs.load(), afterEight);
  EXPECT_EQ(afterEight - before, 8);

  // Routes that derive no key never reach the hashing lane.
  auto st = dispatch("/api/reload", Value::object(), "10.0.0.3");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->result_int(), 401);  // no session
  EXPECT_EQ(f.backend.hashingJobs.load(), afterEight);
}

TEST(PanelLanes, ReloadsAreCoalescedWhileOneWaits) {
  PanelFixture f;
  f.backend.holdReloads = true;
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(f.post("/api/reload", Value::object()).result_int(), 200);
  }
  EXPECT_EQ(f.backend.heldReloads.size(), 1u);
  f.backend.runHeldReloads();
  EXPECT_EQ(f.backend.reloads.load(), 1);
  // Once it ran, the next request queues a new one.
  EXPECT_EQ(f.post("/api/reload", Value::object()).result_int(), 200);
  EXPECT_EQ(f.backend.heldReloads.size(), 1u);
  f.backend.runHeldReloads();
  EXPECT_EQ(f.backend.reloads.load(), 2);
}

// The real account client against an account service that cannot be
// reached, and one that answers 503: 502, and nothing counted.
TEST(AccountSignIn, OutageAnswers502AndCountsNothing) {
  test::TempDir dir;
  peers::AccountPeer gone;
  ASSERT_TRUE(gone.Start().ok());
  const Endpoints closed = gone.endpoints();
  gone.Stop();
  peers::AccountPeerOptions o;
  o.users = {{"a@b.c", "parola123", "uid-1", false, ""}};
  peers::AccountPeer live(o);
  ASSERT_TRUE(live.Start().ok());

  CurlHttpClient http;
  auto secrets = NewSecretStore(dir.path());
  for (const bool reachable : {false, true}) {
    Firebase fb(http, *secrets, reachable ? live.endpoints() : closed, SystemClock::instance());
    PanelFixture f;
    f.backend.signInHook = [&](const std::string& e, const std::string& p) {
      return fb.SignIn(e, p);
    };
    for (int i = 0; i < 10; ++i) {
      if (reachable) live.failNext(503, "<html>down</html>");
      PanelReply r = f.post("/api/login", {{"email", "a@b.c"}, {"password", "parola123"}});
      EXPECT_EQ(r.result_int(), 502) << reachable << " " << i;
      EXPECT_EQ(bodyOf(r), (Value{{"error",
                                   "Hesap hizmetine ulaşılamadı. Biraz sonra tekrar "
                                   "deneyin."}}));
    }
    EXPECT_FALSE(f.api.rateLimited("127.0.0.1"));
    if (reachable) {
      // A refusal of the credentials still counts.
      PanelReply wrong = f.post("/api/login", {{"email", "a@b.c"}, {"password", "yanlış"}});
      EXPECT_EQ(wrong.result_int(), 401);
      EXPECT_EQ(f.post("/api/login", {{"email", "a@b.c"}, {"password", "parola123"}}).result_int(),
                200);
    }
  }
}

}  // namespace
}  // namespace pelvu
