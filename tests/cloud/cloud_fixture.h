// A signed-out account session talking real HTTP (libcurl) to the account
// stand-in on 127.0.0.1, with a settable clock and an in-memory secret store.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "cloud/cloud_timings.h"
#include "cloud/firebase.h"
#include "cloud/http_client.h"
#include "core/clock.h"
#include "core/log.h"
#include "fake_secrets.h"
#include "peers/account_peer.h"
#include "support/test_support.h"

namespace pelvu::test {

// 28 characters, like the identity service's user ids.
inline const std::string kUid = "Kq3vT8xYzA1bC2dE3fG4hI5jW9rZ";
// Listed as a user in the constructor's peer options, and the account signIn uses.
inline const std::string kEmail = "ayse@example.com";
inline const std::string kPassword = "doğru-şifre";

class CloudTest : public ::testing::Test {
 protected:
  // Timeout and accounts are set before SetUp runs, since it builds the client from timings_ and
  // starts peer_.
  CloudTest() {
    timings_.httpTimeout = std::chrono::milliseconds(2000);
    peers::AccountPeerOptions o;
    o.users = {{kEmail, kPassword, kUid, false, ""},
               {"kapali@example.com", "pw", "disabledUid", true, ""}};
    peer_ = std::make_unique<peers::AccountPeer>(o);
  }

  void SetUp() override {
    // A fatal failure here ends SetUp and keeps the test body from running, so no test meets a
    // null http_ or fb_.
    ASSERT_TRUE(peer_->Start().ok());
    setupLogAt(logFile());
    setLogToStderr(false);
    http_ = std::make_unique<CurlHttpClient>(timings_);
    fb_ = std::make_unique<Firebase>(*http_, secrets_, peer_->endpoints(), clock_);
  }

  // Forgets the sign-in's own requests at the end, so reqs[0] in a test is the first request made
  // after it.
  void signIn() {
    auto st = fb_->SignIn(kEmail, kPassword);
    ASSERT_TRUE(st.ok()) << st.error().detail;
    peer_->clearRequests();
  }

  std::filesystem::path logFile() const { return dir_ / "pelvu.log"; }
  std::string logText() const { return readFile(logFile()); }
  std::string storedRefreshToken() { return secrets_.GetSecret(kRefreshTokenSecret); }

  // Endpoints on a port where nothing listens.
  static Endpoints closedPortEndpoints() {
    // The peer is started to get a port, and the endpoints are copied out before Stop gives it up.
    peers::AccountPeer gone;
    EXPECT_TRUE(gone.Start().ok());
    Endpoints e = gone.endpoints();
    gone.Stop();
    return e;
  }

  // Members die in reverse order: fb_ goes before http_, secrets_ and clock_, which it was built
  // from.
  TempDir dir_;
  CloudTimings timings_;
  ManualClock clock_;
  FakeSecrets secrets_;
  std::unique_ptr<peers::AccountPeer> peer_;
  std::unique_ptr<CurlHttpClient> http_;
  std::unique_ptr<Firebase> fb_;
};

}  // namespace pelvu::test
