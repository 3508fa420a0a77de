// The account session against the stand-in: sign-in, token lifetime and
// refresh, restore and sign-out.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <condition_variable>
#include <future>
#include <mutex>

#include "cloud/account_errors.h"
#include "cloud_fixture.h"

namespace pelvu::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

TEST(AccountAnswerCode, MapsTheFirstWordOfTheMessage) {
  struct Case {
    std::string body;
    ErrorCode want;
  };
  const Case cases[] = {
      {R"({"error":{"message":"EMAIL_NOT_FOUND"}})", ErrorCode::EmailNotFound},
      {R"({"error":{"message":"INVALID_PASSWORD"}})", ErrorCode::WrongPassword},
      {R"({"error":{"message":"INVALID_LOGIN_CREDENTIALS"}})", ErrorCode::WrongCredentials},
      {R"({"error":{"message":"USER_DISABLED"}})", ErrorCode::AccountDisabled},
      {R"({"error":{"code":400,"message":"TOO_MANY_ATTEMPTS_TRY_LATER : Access to this account has been temporarily disabled."}})",
       ErrorCode::TooManyAttempts},
      {R"({"error":{"message":"TOKEN_EXPIRED"}})", ErrorCode::SessionExpired},
      {R"({"error":{"message":"\t INVALID_REFRESH_TOKEN\nmore"}})", ErrorCode::SessionInvalid},
      {R"({"error":{"message":"WEAK_PASSWORD : x"}})", ErrorCode::SignInRefused},
      {R"({"error":{"message":"INVALID_PASSWORDX"}})", ErrorCode::SignInRefused},
      {R"({"error":{"message":"   "}})", ErrorCode::SignInRefused},
      {R"({"error":{"message":42}})", ErrorCode::SignInRefused},
      {R"({"error":"INVALID_PASSWORD"})", ErrorCode::SignInRefused},
      {R"({"message":"INVALID_PASSWORD"})", ErrorCode::SignInRefused},
      {R"([1,2])", ErrorCode::SignInRefused},
      {"<html><body>502 Bad Gateway</body></html>", ErrorCode::SignInRefused},
      {"", ErrorCode::SignInRefused},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(accountAnswerCode(c.body), c.want) << c.body;
    EXPECT_TRUE(isAccountRefusal(accountAnswerCode(c.body))) << c.body;
  }
}

TEST(AccountErrorText, EveryAccountCodeHasItsText) {
  // The texts the panel and the log show; other failures show their detail.
  const std::pair<ErrorCode, std::string> cases[] = {
      {ErrorCode::EmailNotFound, "Bu e-posta ile kayıtlı hesap yok."},
      {ErrorCode::WrongPassword, "Şifre hatalı."},
      {ErrorCode::WrongCredentials, "E-posta veya şifre hatalı."},
      {ErrorCode::AccountDisabled, "Bu hesap devre dışı."},
      {ErrorCode::TooManyAttempts, "Çok fazla deneme. Biraz sonra tekrar deneyin."},
      {ErrorCode::SessionExpired, "Oturumun süresi doldu, tekrar giriş yapın."},
      {ErrorCode::SessionInvalid, "Oturum geçersiz, tekrar giriş yapın."},
      {ErrorCode::SignInRefused, "Giriş yapılamadı."},
      {ErrorCode::SignInRequired, "Giriş gerekli."},
      {ErrorCode::Unreachable, "the detail"},
      {ErrorCode::Refused, "the detail"},
  };
  for (const auto& [code, want] : cases) {
    EXPECT_EQ(accountErrorText(Error{code, "the detail"}), want) << static_cast<int>(code);
  }
}

TEST(Tail, LastFourCharacters) {
  EXPECT_EQ(tail(kUid), "W9rZ");
  EXPECT_EQ(tail("abc"), "abc");
  EXPECT_EQ(tail(""), "");
  // Each of these four letters takes two bytes in UTF-8, so a cut at four bytes would leave only
  // the last two.
  EXPECT_EQ(tail("xxüğış"), "üğış");  // characters, not bytes
}

TEST_F(CloudTest, SignInStartsTheSessionStoresTheTokenAndLogs) {
  ASSERT_TRUE(fb_->SignIn(kEmail, kPassword).ok());
  EXPECT_TRUE(fb_->SignedIn());
  EXPECT_EQ(fb_->Uid(), kUid);
  EXPECT_EQ(fb_->Email(), kEmail);
  EXPECT_EQ(storedRefreshToken().rfind("AMf-", 0), 0u);
  EXPECT_EQ(fb_->expiresAt(), clock_.now() + 3480s);
  EXPECT_NE(logText().find("Giriş yapıldı (uid …W9rZ)"), std::string::npos) << logText();

  const auto reqs = peer_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].target,
            "/identitytoolkit.googleapis.com/v1/accounts:signInWithPassword?key=test-api-key");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
  EXPECT_EQ(json::parse(reqs[0].body),
            (json{{"email", kEmail}, {"password", kPassword}, {"returnSecureToken", true}}));
}

TEST_F(CloudTest, LifetimeIsTwoMinutesShortOfExpiresIn) {
  struct Case {
    json expiresIn;  // null: member left out
    std::chrono::seconds want;
  };
  // Whole seconds in a string are used: "7200" gives 7200 - 120 = 7080 and "+600" gives 480. A
  // missing, empty, fractional or unreadable value does not fail the sign-in; it counts as an
  // hour, hence 3480.
  const Case cases[] = {
      {"3600", 3480s}, {nullptr, 3480s}, {"soon", 3480s}, {3600, 3480s},
      {"", 3480s},     {"7200", 7080s},  {"36.5", 3480s}, {"+600", 480s},
  };
  for (const auto& c : cases) {
    peer_->setExpiresInOverride(c.expiresIn);
    // Signing in again without signing out replaces the expiry. The clock stands still, so the
    // expected time is exact.
    ASSERT_TRUE(fb_->SignIn(kEmail, kPassword).ok());
    EXPECT_EQ(fb_->expiresAt(), clock_.now() + c.want) << c.expiresIn.dump();
  }
}

TEST_F(CloudTest, SignInFailuresCarryTheAccountsVerdict) {
  // A refusal of the credentials names its reason (a caller may count it);
  // otherwise the service was not reached or did not answer as itself.
  const ErrorCode unreachable = ErrorCode::Unreachable;
  struct Case {
    std::string email, password;
    std::function<void(peers::AccountPeer&)> fault;
    ErrorCode want;
  };
  const Case cases[] = {
      {kEmail, "yanlış", nullptr, ErrorCode::WrongPassword},
      {"kimse@example.com", "x", nullptr, ErrorCode::EmailNotFound},
      {"kapali@example.com", "pw", nullptr, ErrorCode::AccountDisabled},
      {kEmail, kPassword,
       [](peers::AccountPeer& p) {
         p.failNext(400, R"({"error":{"message":"TOO_MANY_ATTEMPTS_TRY_LATER : later"}})");
       },
       ErrorCode::TooManyAttempts},
      {kEmail, kPassword, [](peers::AccountPeer& p) { p.failNext(503, "<html>down</html>"); },
       unreachable},
      {kEmail, kPassword, [](peers::AccountPeer& p) { p.failNext(500, "{}"); }, unreachable},
      {kEmail, kPassword,
       [](peers::AccountPeer& p) {
         p.failNext(429, R"({"error":{"message":"INVALID_PASSWORD"}})");
       },
       unreachable},
      // A 200 that is not the service's answer (a captive portal) signs nobody in.
      {kEmail, kPassword, [](peers::AccountPeer& p) { p.failNext(200, "<html>Wi-Fi</html>"); },
       unreachable},
      // Dropped on the kept-alive connection and again on a new one.
      {kEmail, kPassword, [](peers::AccountPeer& p) { p.dropNext(2); }, unreachable},
  };
  for (const auto& c : cases) {
    if (c.fault) c.fault(*peer_);
    auto st = fb_->SignIn(c.email, c.password);
    ASSERT_FALSE(st.ok()) << static_cast<int>(c.want);
    EXPECT_EQ(st.error().code, c.want) << st.error().detail;
    EXPECT_FALSE(fb_->SignedIn());
    EXPECT_EQ(storedRefreshToken(), "");
  }
  EXPECT_EQ(logText(), "");
}

TEST_F(CloudTest, SignInWithoutNetwork) {
  Firebase offline(*http_, secrets_, closedPortEndpoints(), clock_);
  auto st = offline.SignIn(kEmail, kPassword);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, ErrorCode::Unreachable);
  // The detail names the request, never the query with the API key.
  EXPECT_EQ(st.error().detail.find("key="), std::string::npos) << st.error().detail;
}

TEST_F(CloudTest, TokenIsRefreshedOnceWhenDue) {
  signIn();
  const std::string first = storedRefreshToken();
  auto t1 = fb_->token();
  ASSERT_TRUE(t1.ok());

  clock_.advance(3479s);
  ASSERT_TRUE(fb_->token().ok());
  EXPECT_EQ(fb_->token().value(), t1.value());
  EXPECT_EQ(peer_->refreshes(), 0);

  clock_.advance(2s);
  auto t2 = fb_->token();
  ASSERT_TRUE(t2.ok()) << t2.error().detail;
  EXPECT_NE(t2.value(), t1.value());
  EXPECT_EQ(fb_->token().value(), t2.value());
  EXPECT_EQ(peer_->refreshes(), 1);
  EXPECT_EQ(fb_->expiresAt(), clock_.now() + 3480s);

  // The refresh token is rotated and stored; the session keeps its e-mail.
  const std::string second = storedRefreshToken();
  EXPECT_NE(second, first);
  EXPECT_EQ(second.rfind("AMf-", 0), 0u);
  EXPECT_EQ(fb_->Uid(), kUid);
  EXPECT_EQ(fb_->Email(), kEmail);

  const auto reqs = peer_->requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/securetoken.googleapis.com/v1/token?key=test-api-key");
  EXPECT_EQ(reqs[0].header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[0].body, "grant_type=refresh_token&refresh_token=" + escapeFormValue(first));
}

TEST_F(CloudTest, RefusedRefreshKeepsTheSessionAsItWas) {
  signIn();
  const std::string rt = storedRefreshToken();
  peer_->refuseRefreshToken(rt);
  clock_.advance(3481s);
  for (int i = 0; i < 2; ++i) {  // every later request tries again
    auto t = fb_->token();
    ASSERT_FALSE(t.ok());
    EXPECT_EQ(t.error().code, ErrorCode::SessionInvalid);
  }
  EXPECT_TRUE(fb_->SignedIn());
  EXPECT_EQ(storedRefreshToken(), rt);
  EXPECT_EQ(peer_->requests().size(), 2u);
}

TEST_F(CloudTest, RefreshTransportFailureIsNotAnAuthError) {
  signIn();
  clock_.advance(3481s);
  peer_->dropNext(2);  // the kept-alive connection and the new one
  auto t = fb_->token();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().code, ErrorCode::Unreachable);
}

TEST_F(CloudTest, RestoreFromTheStoredToken) {
  EXPECT_FALSE(fb_->Restore());  // nothing stored: no request
  EXPECT_TRUE(peer_->requests().empty());

  ASSERT_TRUE(secrets_.SetSecret(kRefreshTokenSecret, peer_->issueRefreshToken(kUid)).ok());
  EXPECT_TRUE(fb_->Restore());
  EXPECT_TRUE(fb_->SignedIn());
  EXPECT_EQ(fb_->Uid(), kUid);
  // The address comes from the renewed ID token's "email" claim.
  EXPECT_EQ(fb_->Email(), kEmail);
  EXPECT_EQ(logText(), "");
}

TEST_F(CloudTest, RestoreWithoutNetworkKeepsTheToken) {
  ASSERT_TRUE(secrets_.SetSecret(kRefreshTokenSecret, "AMf-kept").ok());
  Firebase offline(*http_, secrets_, closedPortEndpoints(), clock_);
  EXPECT_TRUE(offline.Restore().unreachable());
  EXPECT_FALSE(offline.SignedIn());
  EXPECT_EQ(storedRefreshToken(), "AMf-kept");
  EXPECT_EQ(logText(), "");
}

TEST_F(CloudTest, RestoreThroughAServerFailureKeepsTheToken) {
  // A 5xx, a rate limit or a time-out from the token service is an outage,
  // not a refusal of the token: worth another try, and nothing logged.
  const std::string token = peer_->issueRefreshToken(kUid);
  ASSERT_TRUE(secrets_.SetSecret(kRefreshTokenSecret, token).ok());
  for (int status : {503, 429, 408}) {
    peer_->failNext(status, R"({"error": {"message": "TOO_MANY_ATTEMPTS_TRY_LATER"}})");
    const RestoreResult r = fb_->Restore();
    EXPECT_FALSE(r);
    EXPECT_TRUE(r.unreachable()) << status;
    EXPECT_NE(r.reason.find(std::to_string(status)), std::string::npos) << r.reason;
    EXPECT_EQ(storedRefreshToken(), token);
  }
  EXPECT_EQ(logText(), "");
  EXPECT_TRUE(fb_->Restore());
}

TEST_F(CloudTest, RestoreWithRevokedTokenDeletesIt) {
  ASSERT_TRUE(secrets_.SetSecret(kRefreshTokenSecret, "AMf-revoked").ok());
  EXPECT_EQ(fb_->Restore().outcome, RestoreResult::Outcome::Refused);
  EXPECT_FALSE(fb_->SignedIn());
  EXPECT_EQ(storedRefreshToken(), "");
  EXPECT_NE(logText().find("Oturum geri yüklenemedi: Oturum geçersiz, tekrar giriş yapın."),
            std::string::npos)
      << logText();
}

TEST_F(CloudTest, SignOutForgetsEverything) {
  signIn();
  fb_->SignOut();
  EXPECT_FALSE(fb_->SignedIn());
  EXPECT_EQ(fb_->Uid(), "");
  EXPECT_EQ(fb_->Email(), "");
  EXPECT_EQ(storedRefreshToken(), "");
  auto t = fb_->token();
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error().code, ErrorCode::SignInRequired);
  EXPECT_TRUE(peer_->requests().empty());
}

// Passes requests through to a real client; while closed, the answers to
// requests whose URL contains `match` are held back after they arrived, as if
// they were slow on the way.
class HeldAnswers final : public HttpClient {
 public:
  // Keeps a reference to the inner client, which must outlive this object.
  HeldAnswers(HttpClient& inner, std::string match) : inner_(inner), match_(std::move(match)) {}

  // The request is sent and answered before the gate is looked at, so the peer has already done
  // its part while the caller still waits. The mutex is not held during the inner call, so other
  // requests can pass meanwhile. The wait gives up after ten seconds, which lets a broken test
  // fail instead of hang.
  Result<HttpResponse> Do(const HttpRequest& req) override {
    auto res = inner_.Do(req);
    if (req.url.find(match_) == std::string::npos) return res;
    std::unique_lock lk(mu_);
    // Counted even while the gate is open, and never lowered, so waitHeld sees the total of
    // matching answers since construction.
    ++held_;
    cv_.notify_all();
    cv_.wait_for(lk, std::chrono::seconds(10), [&] { return open_; });
    return res;
  }
  void close() {
    std::lock_guard lk(mu_);
    open_ = false;
  }
  void open() {
    {
      std::lock_guard lk(mu_);
      open_ = true;
    }
    // Gate and counter share one condition variable, so every waiter must be woken to check its
    // own condition.
    cv_.notify_all();
  }
  // Returns false when fewer than n matching answers have arrived within ten seconds.
  bool waitHeld(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::seconds(10), [&] { return held_ >= n; });
  }

 private:
  HttpClient& inner_;
  const std::string match_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = true;
  int held_ = 0;
};

class SessionRaceTest : public CloudTest {
 protected:
  // The base part runs first because it provides the peer and the client used here. Only token
  // URLs are held, so a sign-in gets through while a refresh is stuck.
  void SetUp() override {
    CloudTest::SetUp();
    peer_->addUser({"b@example.com", "pw-b", "uidB", false, ""});
    held_ = std::make_unique<HeldAnswers>(*http_, "/v1/token");
    session_ = std::make_unique<Firebase>(*held_, secrets_, peer_->endpoints(), clock_);
  }
  void TearDown() override {
    if (held_) held_->open();
  }

  std::unique_ptr<HeldAnswers> held_;
  // Declared after held_ and therefore destroyed first, while the client it was given still
  // exists.
  std::unique_ptr<Firebase> session_;
};

// A refresh answer that arrives after the user acted belongs to a session
// that no longer exists: it must neither sign the user in again nor bring
// back (or delete) the stored refresh token.
TEST_F(SessionRaceTest, LateRefreshAnswerAfterSignOutOrNewSignIn) {
  enum class Then { SignOut, SignInAsB };
  for (Then then : {Then::SignOut, Then::SignInAsB}) {
    SCOPED_TRACE(then == Then::SignOut ? "sign-out" : "sign-in as B");
    ASSERT_TRUE(session_->SignIn(kEmail, kPassword).ok());
    clock_.advance(3481s);  // the ID token is due
    held_->close();
    const int heldBefore = peer_->refreshes();
    auto pending = std::async(std::launch::async, [&] { return session_->token(); });
    ASSERT_TRUE(test::waitUntil([&] { return peer_->refreshes() > heldBefore; }));

    std::string bToken;
    if (then == Then::SignOut) {
      session_->SignOut();
    } else {
      ASSERT_TRUE(session_->SignIn("b@example.com", "pw-b").ok());
      bToken = storedRefreshToken();
      ASSERT_FALSE(bToken.empty());
    }
    held_->open();
    auto tok = pending.get();

    if (then == Then::SignOut) {
      ASSERT_FALSE(tok.ok());
      EXPECT_EQ(tok.error().code, ErrorCode::SignInRequired);
      EXPECT_FALSE(session_->SignedIn());
      EXPECT_EQ(session_->Uid(), "");
      EXPECT_EQ(storedRefreshToken(), "");
    } else {
      EXPECT_EQ(session_->Uid(), "uidB");
      EXPECT_EQ(session_->Email(), "b@example.com");
      EXPECT_EQ(storedRefreshToken(), bToken);
      EXPECT_EQ(session_->expiresAt(), clock_.now() + 3480s);
      // The caller gets the session that stands, B's.
      ASSERT_TRUE(tok.ok()) << tok.error().detail;
      EXPECT_EQ(tok.value(), session_->token().value());
      session_->SignOut();
    }
  }
}

// Restore's refusal arrives after the user signed in anew: the new session's
// token stays where it is.
TEST_F(SessionRaceTest, LateRestoreRefusalKeepsANewSignIn) {
  ASSERT_TRUE(secrets_.SetSecret(kRefreshTokenSecret, "AMf-revoked").ok());
  held_->close();
  auto restored = std::async(std::launch::async, [&] { return session_->Restore(); });
  ASSERT_TRUE(held_->waitHeld(1));
  ASSERT_TRUE(session_->SignIn(kEmail, kPassword).ok());
  const std::string fresh = storedRefreshToken();
  held_->open();
  EXPECT_FALSE(restored.get());
  EXPECT_TRUE(session_->SignedIn());
  EXPECT_EQ(session_->Uid(), kUid);
  EXPECT_EQ(storedRefreshToken(), fresh);
}

// A sign-in whose answer arrives after a sign-out leaves the user signed out.
TEST_F(SessionRaceTest, LateSignInAnswerAfterSignOut) {
  // Holds the sign-in answer instead of the refresh, so this test needs a gate and a session of
  // its own.
  HeldAnswers slowSignIn(*http_, "signInWithPassword");
  Firebase session(slowSignIn, secrets_, peer_->endpoints(), clock_);
  slowSignIn.close();
  auto signedIn = std::async(std::launch::async, [&] { return session.SignIn(kEmail, kPassword); });
  ASSERT_TRUE(slowSignIn.waitHeld(1));
  // No session exists yet, but the sign-out must still cancel the sign-in under way, whose
  // accepted answer is waiting at the gate.
  session.SignOut();
  slowSignIn.open();
  EXPECT_FALSE(signedIn.get().ok());
  EXPECT_FALSE(session.SignedIn());
  EXPECT_EQ(storedRefreshToken(), "");
}

// Only the token service's word that the refresh token itself is dead removes
// it at restore; rate limits, time-outs, proxies and other refusals keep it.
TEST_F(CloudTest, RestoreDeletesTheTokenOnlyWhenTheServiceSaysItIsDead) {
  struct Case {
    int status;
    std::string message;
    bool deleted;
  };
  // Status and message must both fit: a 400 with one of the first four codes deletes the token,
  // while INVALID_REFRESH_TOKEN under 403 or 503 keeps it. The other 400s complain about the grant
  // type or the API key, not about the token.
  const Case cases[] = {
      {400, "INVALID_REFRESH_TOKEN", true},
      {400, "TOKEN_EXPIRED", true},
      {400, "USER_DISABLED", true},
      {400, "USER_NOT_FOUND", true},
      {400, "INVALID_GRANT_TYPE", false},
      {400, "API key not valid. Please pass a valid API key.", false},
      {429, "TOO_MANY_ATTEMPTS_TRY_LATER", false},
      {408, "", false},
      {407, "", false},
      {403, "INVALID_REFRESH_TOKEN", false},
      {503, "INVALID_REFRESH_TOKEN", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.message);
    // A new token for each case, so the result does not depend on whether the case before deleted
    // its own.
    const std::string token = peer_->issueRefreshToken(kUid);
    ASSERT_TRUE(secrets_.SetSecret(kRefreshTokenSecret, token).ok());
    peer_->failNext(c.status, json{{"error", {{"code", c.status}, {"message", c.message}}}}.dump(),
                    1, "/v1/token", "application/json");
    // Restore fails in every case; only the store shows whether the token was judged dead.
    EXPECT_FALSE(fb_->Restore());
    EXPECT_FALSE(fb_->SignedIn());
    EXPECT_EQ(storedRefreshToken(), c.deleted ? "" : token);
  }
}

}  // namespace
}  // namespace pelvu::test
