// The curl client's own rules and the account URLs.
#include <gtest/gtest.h>

#include "cloud/endpoints.h"
#include "cloud/http_client.h"
#include "peers/account_peer.h"
#include "support/test_support.h"

namespace pelvu::test {
namespace {

TEST(Endpoints, RealServicesAndEmulators) {
  EndpointSettings s;
  s.projectID = "tallymere-cloud";
  s.apiKey = "AIza_key 1&2";
  s.identityHost = "identitytoolkit.googleapis.com";
  s.tokenHost = "securetoken.googleapis.com";
  s.firestoreHost = "firestore.googleapis.com";
  Endpoints real = makeEndpoints(s);
  EXPECT_EQ(real.signInURL,
            "https://identitytoolkit.googleapis.com/v1/"
            "accounts:signInWithPassword?key=AIza_key%201%262");
  EXPECT_EQ(real.tokenURL, "https://securetoken.googleapis.com/v1/token?key=AIza_key%201%262");
  EXPECT_EQ(real.fsBase,
            "https://firestore.googleapis.com/v1/projects/tallymere-cloud/databases/(default)/"
            "documents");

  s.apiKey = "k";
  s.authEmulatorHost = "127.0.0.1:9099";
  s.firestoreEmulatorHost = " 127.0.0.1:8080/ ";
  Endpoints emu = makeEndpoints(s);
  EXPECT_EQ(emu.signInURL,
            "http://127.0.0.1:9099/identitytoolkit.googleapis.com/v1/"
            "accounts:signInWithPassword?key=k");
  EXPECT_EQ(emu.tokenURL, "http://127.0.0.1:9099/securetoken.googleapis.com/v1/token?key=k");
  EXPECT_EQ(emu.fsBase,
            "http://127.0.0.1:8080/v1/projects/tallymere-cloud/databases/(default)/documents");
}

TEST(Endpoints, EmulatorVariablesOfTheEnvironment) {
  ScopedEnv auth("FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.9:9099");
  ScopedEnv fs("FIRESTORE_EMULATOR_HOST", std::nullopt);
  Endpoints e = defaultEndpoints();
  EXPECT_EQ(e.signInURL.rfind("http://127.0.0.9:9099/identitytoolkit.googleapis.com/v1/", 0), 0u);
  EXPECT_EQ(e.fsBase.rfind("https://", 0), 0u);
}

TEST(Escaping, QueryFormAndPathSegments) {
  EXPECT_EQ(escapeQueryComponent("a+b/c=d&e f~-._"), "a%2Bb%2Fc%3Dd%26e%20f~-._");
  EXPECT_EQ(escapeFormValue("AMf-a+b/c d"), "AMf-a%2Bb%2Fc+d");
  EXPECT_EQ(escapePathSegment("a/b%c").value(), "a%2Fb%25c");
  EXPECT_EQ(escapePathSegment("(x):y").value(), "%28x%29%3Ay");
  for (const char* bad : {"", ".", ".."}) EXPECT_FALSE(escapePathSegment(bad).ok()) << bad;
}

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer_.Start().ok()); }
  std::string url(const std::string& path) const { return "http://" + peer_.hostPort() + path; }
  peers::AccountPeer peer_;
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBody) {
  CurlHttpClient http;
  peer_.failNext(418, "teapot");
  auto res = http.Do(
      {"PATCH", url("/x?q=1"), {{"X-Test", "yes"}, {"Content-Type", "text/plain"}}, "body bytes"});
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res.value().status, 418);
  EXPECT_EQ(res.value().body, "teapot");
  const auto r = peer_.requests().at(0);
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.target, "/x?q=1");
  EXPECT_EQ(r.header("X-Test"), "yes");
  EXPECT_EQ(r.header("Expect"), "");
  EXPECT_EQ(r.body, "body bytes");
}

TEST_F(HttpClientTest, RefusesOversizedAnswersAndBadHeaders) {
  CurlHttpClient small(Timings::defaults(), 1024);
  peer_.failNext(200, std::string(1025, 'x'));
  auto big = small.Do({"GET", url("/big"), {}, ""});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().kind, Error::Kind::Transport);
  peer_.failNext(200, std::string(1024, 'x'));
  EXPECT_TRUE(small.Do({"GET", url("/fits"), {}, ""}).ok());

  peer_.clearRequests();
  EXPECT_FALSE(small.Do({"GET", url("/"), {{"Authorization", "Bearer a\r\nX-Evil: 1"}}, ""}).ok());
  EXPECT_FALSE(small.Do({"GET\r\n", url("/"), {}, ""}).ok());
  EXPECT_FALSE(small.Do({"GET", "file:///etc/passwd", {}, ""}).ok());
  EXPECT_TRUE(peer_.requests().empty());
}

}  // namespace
}  // namespace pelvu::test
