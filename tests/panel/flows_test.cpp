// Panel password setup and login, the account sign-in route, the failure
// limit and bodies of every shape.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <cstring>

#include "core/text.h"
#include "panel/password.h"
#include "panel_fixture.h"

namespace pelvu {
namespace {

namespace http = boost::beast::http;

using test::bodyOf;
using test::PanelFixture;

// The leading zero matters: the code is compared as text, so the JSON number 42917 and the
// shortened "04291" both count as wrong.
const char* kCode = "042917";
// The full answer text is compared, so a change of wording in the panel has to be made here as
// well.
const std::string kTooMany = "Çok fazla deneme. 5 dakika bekleyin.";

// A wrong code is answered before the password is looked at, and a refusal leaves code and
// sessions as they were. The six wrong-code rows stay under the limit of eight failures; two more
// from the same address would turn the later setup into a 429.
TEST(PanelSetup, CodeAndPasswordRules) {
  PanelFixture f("0.0.0.0", kCode);
  struct Case {
    Value body;
    int status;
    std::string error;
  } cases[] = {
      {{{"code", "000000"}, {"password", "abcdefgh"}}, 401, "Kurulum kodu hatalı."},
      {{{"code", "04291"}, {"password", "abcdefgh"}}, 401, "Kurulum kodu hatalı."},
      {{{"code", "0429170"}, {"password", "abcdefgh"}}, 401, "Kurulum kodu hatalı."},
      {{{"code", " 042917"}, {"password", "abcdefgh"}}, 401, "Kurulum kodu hatalı."},
      {{{"code", 42917}, {"password", "abcdefgh"}}, 401, "Kurulum kodu hatalı."},
      {{{"password", "abcdefgh"}}, 401, "Kurulum kodu hatalı."},
      // The right code with a seven-character password: refused, code kept.
      {{{"code", kCode}, {"password", "abcdefg"}}, 400, "Panel şifresi en az 8 karakter olmalı."},
      // Seven two-byte letters are fourteen bytes but seven characters.
      {{{"code", kCode}, {"password", "şşşşşşş"}}, 400, "Panel şifresi en az 8 karakter olmalı."},
  };
  for (const auto& c : cases) {
    PanelReply r = f.post("/api/panel/setup", c.body);
    EXPECT_EQ(r.result_int(), c.status) << c.body;
    // The extra parentheses keep the preprocessor from splitting the braced value at its comma
    // into further macro arguments.
    EXPECT_EQ(bodyOf(r), (Value{{"error", c.error}})) << c.body;
    // Reading an absent header field gives an empty string, so this asserts that a refusal hands
    // out no session cookie.
    EXPECT_EQ(r[http::field::set_cookie], "");
  }
  EXPECT_EQ(f.settings.get().setupCode, kCode);
  EXPECT_EQ(f.api.sessionCount(), 0u);

  // Eight two-byte letters are accepted.
  const std::string password = "şşşşşşşş";
  PanelReply ok = f.post("/api/panel/setup", {{"code", kCode}, {"password", password}});
  ASSERT_EQ(ok.result_int(), 200);
  EXPECT_EQ(bodyOf(ok), (Value{{"ok", true}}));
  EXPECT_FALSE(test::cookiePair(ok).empty());
  EXPECT_EQ(f.api.sessionCount(), 1u);

  // The file holds the hash and no code any more.
  Value file = Value::parse(test::readFile(f.settings.file()), nullptr, false);
  ASSERT_TRUE(file.is_object());
  EXPECT_FALSE(file.contains("setupCode"));
  const std::string stored = file.value("panelPasswordHash", "");
  EXPECT_EQ(stored, f.settings.get().panelPasswordHash);
  // 16 bytes of salt and 32 of key make 48, and base64 turns each 3 bytes into 4 characters: 48 /
  // 3 × 4 = 64.
  ASSERT_EQ(stored.size(), 64u);

  // From now on the route is closed, whatever is sent.
  PanelReply again = f.post("/api/panel/setup", {{"code", kCode}, {"password", "abcdefghij"}});
  EXPECT_EQ(again.result_int(), 400);
  EXPECT_EQ(bodyOf(again), (Value{{"error", "not_allowed"}}));
  EXPECT_EQ(f.settings.get().panelPasswordHash, stored);

  // The panel login takes the password exactly as set.
  struct Login {
    std::string password;
    int status;
  } logins[] = {{password, 200}, {password + " ", 401}, {"ŞŞŞŞŞŞŞŞ", 401}, {"", 401}};
  for (const auto& l : logins) {
    // A separate address keeps these three failures apart from the six setup failures above, since
    // login and setup count towards the same limit.
    PanelReply r = f.post("/api/panel/login", {{"password", l.password}}, {}, "10.9.9.9");
    EXPECT_EQ(r.result_int(), l.status) << l.password;
    if (l.status == 401) {
      EXPECT_EQ(bodyOf(r), (Value{{"error", "Panel şifresi hatalı."}}));
    }
  }
}

TEST(PanelSetup, StoredHashIsStandardPbkdf2) {
  PanelFixture f("0.0.0.0", kCode);
  // The explicit length is needed because the literal holds a NUL: 4 + 1 + 4 + 1 bytes, plus 2 for
  // the dotless letter, make 12. Built from the pointer alone, the string would end after "pass".
  const std::string password("pass\0word ı", 12);  // a NUL byte and a dotless ı
  Value body = {{"code", kCode}, {"password", password}};
  ASSERT_EQ(f.post("/api/panel/setup", body).result_int(), 200);
  const std::string stored = f.settings.get().panelPasswordHash;

  // Decoded with OpenSSL's own base64 reader and recomputed with its PBKDF2.
  unsigned char raw[64] = {};
  // EVP_DecodeBlock counts padding as decoded bytes, but 48 is a multiple of 3, so there is no
  // padding and the result is the exact length.
  ASSERT_EQ(EVP_DecodeBlock(raw, reinterpret_cast<const unsigned char*>(stored.data()),
                            static_cast<int>(stored.size())),
            48);
  unsigned char key[32];
  // The first 16 decoded bytes are the salt. Changing the iteration count, digest or layout in the
  // product would make hashes already stored unusable, and this recomputation would catch it.
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), raw, 16, 300000,
                              EVP_sha256(), 32, key),
            1);
  // The derived key follows the salt directly, in bytes 16 to 47.
  EXPECT_EQ(std::memcmp(key, raw + 16, 32), 0);
  // Cut at the NUL byte it is another password.
  EXPECT_EQ(f.post("/api/panel/login", {{"password", "pass"}}).result_int(), 401);
  EXPECT_EQ(f.post("/api/panel/login", {{"password", password}}).result_int(), 200);
}

TEST(PanelSetup, UnwritableSettingsLeaveThePasswordUnset) {
  test::TempDir dir;
  test::writeFile(dir / "blocker", "a file where a folder should be");
  // The settings path runs through a regular file used as if it were a folder, so neither the
  // folder nor the file can be created and saving has to fail.
  PanelFixture f("0.0.0.0", kCode, dir / "blocker" / "settings.json");
  PanelReply r = f.post("/api/panel/setup", {{"code", kCode}, {"password", "abcdefgh"}});
  EXPECT_EQ(r.result_int(), 500);
  EXPECT_EQ(bodyOf(r), (Value{{"error", "Panel şifresi kaydedilemedi."}}));
  EXPECT_EQ(r[http::field::set_cookie], "");
  EXPECT_EQ(f.api.sessionCount(), 0u);
  // Memory must agree with the disk after the failed save. If the hash stayed in memory alone, the
  // panel would accept a password that is gone after a restart.
  EXPECT_EQ(bodyOf(f.get("/api/panel"))["passwordSet"], false);
  EXPECT_EQ(f.settings.get().setupCode, kCode);  // the code still works later
  EXPECT_EQ(f.post("/api/panel/login", {{"password", "abcdefgh"}}).result_int(), 401);
}

// Failures are counted per client address and shared by setup, panel login and account login. The
// fixture's clock moves only when advanced, so all eight failures carry the same time and expire
// together.
TEST(PanelLimit, EightFailuresBlockTheAddressOnAllThreeRoutes) {
  PanelFixture f("0.0.0.0", kCode);
  const Value wrong = {{"code", "999999"}, {"password", "abcdefgh"}};
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(f.post("/api/panel/setup", wrong, {}, "10.0.0.1").result_int(), 401) << i;
  }
  // Even the right code is refused now, on every rate-limited route.
  const Value right = {{"code", kCode}, {"password", "abcdefgh"}};
  // The ninth request is refused although its code is right, so the limit is checked ahead of the
  // code.
  PanelReply blocked = f.post("/api/panel/setup", right, {}, "10.0.0.1");
  EXPECT_EQ(blocked.result_int(), 429);
  EXPECT_EQ(bodyOf(blocked), (Value{{"error", kTooMany}}));
  EXPECT_EQ(f.post("/api/panel/login", {{"password", "x"}}, {}, "10.0.0.1").result_int(), 429);
  // The account route needs a session first on a network panel: log in from
  // another address, then try from the blocked one with that session.
  PanelReply other = f.post("/api/panel/setup", right, {}, "10.0.0.2");
  ASSERT_EQ(other.result_int(), 200);
  const std::string cookie = test::cookiePair(other);
  EXPECT_EQ(f.post("/api/login", {{"email", "a@b.c"}, {"password", "p"}}, cookie, "10.0.0.1")
                .result_int(),
            429);
  // The refused sign-in must not reach the account service, or the limit would not hold back
  // password guessing there.
  EXPECT_TRUE(f.backend.signIns.empty());
  // Refused requests are not counted: the block ends five minutes after the
  // oldest failure.
  f.clock.advance(std::chrono::seconds(299));
  EXPECT_EQ(f.post("/api/panel/login", {{"password", "abcdefgh"}}, {}, "10.0.0.1").result_int(),
            429);
  f.clock.advance(std::chrono::seconds(1));
  EXPECT_EQ(f.post("/api/panel/login", {{"password", "abcdefgh"}}, {}, "10.0.0.1").result_int(),
            200);
}

TEST(PanelLimit, AccountFailuresCountOnlyWhenTheAccountRefuses) {
  PanelFixture f;
  // The password chooses the outcome: "auth" is a refusal by the account, "net" an unreachable
  // service, "other" any further error, and anything else succeeds. The route answers these with
  // 401, 502, 500 and 200.
  f.backend.signInHook = [](const std::string&, const std::string& pw) -> Result<void> {
    if (pw == "auth") return Error{ErrorCode::WrongCredentials, "INVALID_LOGIN_CREDENTIALS"};
    if (pw == "net") return Error{ErrorCode::Unreachable, "connection refused"};
    if (pw == "other") return Error{ErrorCode::Cancelled, "signed out meanwhile"};
    return {};
  };
  // Missing members, an unreachable account and other errors never count.
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(f.post("/api/login", {{"email", "a@b.c"}}).result_int(), 400);
    PanelReply net = f.post("/api/login", {{"email", "a@b.c"}, {"password", "net"}});
    EXPECT_EQ(net.result_int(), 502);
    EXPECT_EQ(bodyOf(net),
              (Value{{"error", "Hesap hizmetine ulaşılamadı. Biraz sonra tekrar deneyin."}}));
    PanelReply other = f.post("/api/login", {{"email", "a@b.c"}, {"password", "other"}});
    EXPECT_EQ(other.result_int(), 500);
    EXPECT_EQ(bodyOf(other), (Value{{"error", "Giriş yapılamadı."}}));
  }
  for (int i = 0; i < 8; ++i) {
    PanelReply r = f.post("/api/login", {{"email", "a@b.c"}, {"password", "auth"}});
    EXPECT_EQ(r.result_int(), 401);
    EXPECT_EQ(bodyOf(r), (Value{{"error", "E-posta veya şifre hatalı."}}));
  }
  // The right password is refused too once eight refusals stand, while the same sign-in from
  // another address goes through.
  EXPECT_EQ(f.post("/api/login", {{"email", "a@b.c"}, {"password", "ok"}}).result_int(), 429);
  EXPECT_EQ(f.post("/api/login", {{"email", "a@b.c"}, {"password", "ok"}}, {}, "::1").result_int(),
            200);
}

TEST(PanelBodies, AnythingButAnObjectReadsAsEmpty) {
  PanelFixture f;
  // The rows cover text that does not parse, JSON that is not an object, members of the wrong
  // type, an e-mail of blanks alone, an unclosed object and trailing text after a lone surrogate.
  // All twelve must read as missing input.
  const char* bodies[] = {"",
                          "not json",
                          "null",
                          "[\"a@b.c\",\"pw\"]",
                          "\"a@b.c\"",
                          "42",
                          "{\"email\":5,\"password\":\"pw\"}",
                          "{\"email\":\"a@b.c\",\"password\":null}",
                          "{\"email\":\"a@b.c\",\"password\":[\"pw\"]}",
                          "{\"email\":\" \\t\\n\",\"password\":\"pw\"}",
                          "{\"email\":\"a@b.c\",\"password\":\"pw\"",
                          "{\"email\":\"\\ud800\",\"password\":\"pw\"}x"};
  for (const char* b : bodies) {
    // The request is built by hand because post takes a JSON value and could not send text that is
    // not JSON.
    PanelRequest req =
        test::makeRequest(http::verb::post, "/api/login", "127.0.0.1", kPanelMarker, b);
    PanelReply r = f.send(req);
    // Twelve refusals in a row stay at 400 and do not become 429, so missing input is not counted
    // as a failed sign-in.
    EXPECT_EQ(r.result_int(), 400) << b;
    EXPECT_EQ(bodyOf(r), (Value{{"error", "E-posta ve şifre gerekli."}})) << b;
  }
  EXPECT_TRUE(f.backend.signIns.empty());

  // The e-mail is trimmed, the password passed on as sent.
  ASSERT_EQ(f.post("/api/login", {{"email", "  a@b.c\t"}, {"password", " p w "}}).result_int(),
            200);
  ASSERT_EQ(f.backend.signIns.size(), 1u);
  EXPECT_EQ(f.backend.signIns[0], std::make_pair(std::string("a@b.c"), std::string(" p w ")));

  // Panel login and setup with odd bodies: a wrong password or code, no crash.
  PanelFixture n("0.0.0.0", kCode);
  for (const char* b : {"null", "[]", "\"x\"", "{\"password\":{\"a\":1}}", "\x01\x02"}) {
    for (const char* path : {"/api/panel/login", "/api/panel/setup"}) {
      PanelRequest req = test::makeRequest(http::verb::post, path, "127.0.0.1", kPanelMarker, b);
      EXPECT_EQ(n.send(req, std::string("10.1.1.") + std::to_string(std::strlen(b))).result_int(),
                401)
          << path << " " << b;
    }
  }
}

TEST(PanelPassword, HashAndVerify) {
  // Hashing the same password twice must give different text and still verify both times, so the
  // salt has to be read back from the stored value rather than computed again.
  const std::string a = HashPassword("correct horse").value();
  const std::string b = HashPassword("correct horse").value();
  EXPECT_EQ(a.size(), 64u);
  EXPECT_NE(a, b);  // fresh salt
  EXPECT_TRUE(VerifyPassword("correct horse", a));
  EXPECT_TRUE(VerifyPassword("correct horse", b));
  EXPECT_EQ(HashPassword("").value().size(), 64u);

  const std::string raw = base64Decode(a).value();
  // 47 bytes also encode to 64 characters, the last one padding, so a check of the text length
  // alone would let this value pass. 49 bytes need 68 characters. The decoded length has to be
  // exactly 48.
  const std::string s47 = base64Encode(raw.substr(0, 47));
  const std::string s49 = base64Encode(raw + "x");
  // A damaged or empty stored value must verify as false for any password. The row with both
  // strings empty matters most: with no password set, an empty login must not succeed.
  struct Case {
    std::string password, stored;
    bool ok;
  } cases[] = {
      {"correct horse", a, true},
      {"correct horse ", a, false},
      {"Correct horse", a, false},
      {"", "", false},
      {"anything", "", false},
      {"correct horse", s47, false},
      {"correct horse", s49, false},
      {"correct horse", a.substr(0, 63) + "!", false},
      {"correct horse", a.substr(0, 60), false},
      {"correct horse", " " + a.substr(1), false},
      {"correct horse", a + "====", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VerifyPassword(c.password, c.stored), c.ok) << c.password << " / " << c.stored;
  }
}

// Decoding takes whole groups of four with padding at the end, in the standard alphabet. Missing
// padding, blanks, a trailing newline and the URL letters are errors and not skipped over, so a
// stored text with stray characters is refused.
TEST(PanelPassword, StrictBase64) {
  struct Case {
    const char* text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},      {"YQ==", true, "a"},   {"YWI=", true, "ab"}, {"YWJj", true, "abc"},
      {"YQ", false, ""},   {"Y===", false, ""},   {"YQ=a", false, ""},  {"=YWJ", false, ""},
      {"YW J", false, ""}, {"YWJj\n", false, ""}, {"YW-_", false, ""},
  };
  for (const auto& c : cases) {
    const Result<std::string> out = base64Decode(c.text);
    EXPECT_EQ(out.ok(), c.ok) << c.text;
    if (out) {
      EXPECT_EQ(out.value(), c.bytes) << c.text;
    } else {
      EXPECT_EQ(out.error().code, ErrorCode::InvalidInput) << c.text;
    }
  }
  // The bits of FB FF split into 111110, 111111 and 1111 filled up to 111100, which are 62, 63 and
  // 60: "-", "_" and "8". The URL form leaves out the padding that would fill the fourth place.
  EXPECT_EQ(base64UrlEncode(std::string("\xfb\xff", 2)), "-_8");
}

// With a reuse time of an hour and a clock that stands still, a cached status cannot expire by
// age, so each fresh answer must come from logout, login or reload dropping it.
TEST(PanelStatus, ReusedAnswerIsDroppedByTheAccountActions) {
  test::TempDir dir;
  SettingsValues v = test::PanelFixture::values("127.0.0.1", "");
  Settings settings(dir / "settings.json", v);
  test::FakeBackend backend(settings);
  ManualSteadyClock clock;
  PanelLimits limits;
  limits.statusReuse = std::chrono::hours(1);
  PanelApi api(backend, clock, limits);
  auto status = [&] {
    // A GET for the status is answered without the panel marker; the POST requests below carry it.
    PanelRequest r = test::makeRequest(http::verb::get, "/api/status", "127.0.0.1", nullptr);
    return Value::parse(api.handle(r, "127.0.0.1").body(), nullptr, false);
  };
  auto post = [&](const char* path, const Value& body) {
    PanelRequest r =
        test::makeRequest(http::verb::post, path, "127.0.0.1", kPanelMarker, dumpJson(body));
    return api.handle(r, "127.0.0.1").result_int();
  };
  EXPECT_EQ(status()["signedIn"], true);
  // Changing the backend directly goes unnoticed by the panel, which makes the cached answer
  // visible in the next check.
  backend.status["signedIn"] = false;
  EXPECT_EQ(status()["signedIn"], true);  // within the reuse time
  EXPECT_EQ(post("/api/logout", Value::object()), 200);
  EXPECT_EQ(status()["signedIn"], false);
  backend.status["signedIn"] = true;
  EXPECT_EQ(post("/api/login", {{"email", "a@b.c"}, {"password", "p"}}), 200);
  EXPECT_EQ(status()["signedIn"], true);
  backend.status["email"] = "x@y.z";
  EXPECT_EQ(post("/api/reload", Value::object()), 200);
  EXPECT_EQ(status()["email"], "x@y.z");
  // Four backend calls: the first status and one after each of the three actions. The repeated
  // request in between was served from the cache.
  EXPECT_EQ(backend.statusCalls.load(), 4);
}

// A change to what the monitors show ends the reuse at once: a report shows
// in the very next answer, however soon it is asked for.
TEST(PanelStatus, ReusedAnswerLastsOnlyWhileNothingChanges) {
  test::TempDir dir;
  Settings settings(dir / "settings.json", test::PanelFixture::values("127.0.0.1", ""));
  test::FakeBackend backend(settings);
  // Sets the change counter that the panel compares with the one its cached answer was made under.
  backend.changes = 0;
  ManualSteadyClock clock;
  PanelLimits limits;
  limits.statusReuse = std::chrono::hours(1);
  PanelApi api(backend, clock, limits);
  auto email = [&] {
    PanelRequest r = test::makeRequest(http::verb::get, "/api/status", "127.0.0.1", nullptr);
    return Value::parse(api.handle(r, "127.0.0.1").body(), nullptr, false)["email"];
  };
  EXPECT_EQ(email(), "a@b.c");
  {
    // The status is edited under the backend's mutex while the counter is left alone, so the next
    // request should still see the old e-mail.
    std::lock_guard l(backend.mu);
    backend.status["email"] = "x@y.z";
  }
  EXPECT_EQ(email(), "a@b.c");  // nothing counted: reused
  backend.changes = 1;
  EXPECT_EQ(email(), "x@y.z");
  EXPECT_EQ(email(), "x@y.z");
  // One call for the first answer and one after the counter moved; the answer made under the new
  // count is reused in its turn.
  EXPECT_EQ(backend.statusCalls.load(), 2);
}

}  // namespace
}  // namespace pelvu

namespace pelvu {
namespace {

// Accepting a printer's new certificate: the serial goes to the backend as
// sent; a missing or empty serial, or one no printer has, is refused.
TEST(PanelTrust, AcceptsTheCertificateOfAWatchedPrinter) {
  test::PanelFixture f;
  // The marker can be replaced by nullptr to send the same request without it.
  auto post = [&](const std::string& body, const char* marker = kPanelMarker) {
    PanelRequest r =
        test::makeRequest(http::verb::post, "/api/printers/trust", "127.0.0.1:8765", marker, body);
    return f.api.handle(r, "127.0.0.1");
  };
  const struct {
    std::string body;
    int status;
  } cases[] = {
      {R"({"serial":"01P00A123456789"})", 200},
      {R"({"serial":"01P00A000000000"})", 404},
      {R"({"serial":""})", 400},
      {R"({"serial":5})", 400},
      {"not json", 400},
  };
  for (const auto& c : cases) EXPECT_EQ(post(c.body).result_int(), c.status) << c.body;
  // Without the marker even a known serial is refused with 403, and the list checked below holds
  // no second entry for it, so the request ended before the backend.
  EXPECT_EQ(post(R"({"serial":"01P00A123456789"})", nullptr).result_int(), 403);
  {
    std::lock_guard l(f.backend.mu);
    // The unknown serial is in the list too: the 404 is the backend's own answer, whereas empty,
    // numeric and unparsable bodies were turned away before it.
    EXPECT_EQ(f.backend.trusted, (std::vector<std::string>{"01P00A123456789", "01P00A000000000"}));
  }

  // A certificate that does not name the printer: only the serial typed in
  // by the user trusts it.
  f.backend.certNotThePrinters = true;
  // The confirmation must equal the serial character by character. A missing or empty one, one
  // digit short, lower-case letters or a JSON number all leave the answer at 409.
  const struct {
    std::string body;
    int status;
  } confirmCases[] = {
      {R"({"serial":"01P00A123456789"})", 409},
      {R"({"serial":"01P00A123456789","confirm":""})", 409},
      {R"({"serial":"01P00A123456789","confirm":"01P00A12345678"})", 409},
      {R"({"serial":"01P00A123456789","confirm":"01p00a123456789"})", 409},
      {R"({"serial":"01P00A123456789","confirm":123456789})", 409},
      {R"({"serial":"01P00A123456789","confirm":"01P00A123456789"})", 200},
  };
  for (const auto& c : confirmCases) EXPECT_EQ(post(c.body).result_int(), c.status) << c.body;
}

// The ledger's totals are passed on unchanged as JSON. A null ledger means there is none, and the
// same request then gets 404 at once although the clock has not moved, so the earlier answer is
// not reused as a status would be.
TEST(PanelFlows, UsageAnswersTheLedgersTotalsOrNotFoundWithoutOne) {
  test::TempDir dir;
  SettingsValues v = test::PanelFixture::values("127.0.0.1", "");
  Settings settings(dir / "settings.json", v);
  test::FakeBackend backend(settings);
  ManualSteadyClock clock;
  PanelApi api(backend, clock);
  PanelRequest r = test::makeRequest(http::verb::get, "/api/usage", "127.0.0.1", nullptr);
  PanelReply got = api.handle(r, "127.0.0.1");
  EXPECT_EQ(got.result_int(), 200);
  EXPECT_EQ(got[http::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(Value::parse(got.body(), nullptr, false), backend.usage);
  backend.usage = nullptr;
  EXPECT_EQ(api.handle(r, "127.0.0.1").result_int(), 404);
}

}  // namespace
}  // namespace pelvu
