// The curl client's own rules and the account URLs.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "cloud/endpoints.h"
#include "cloud/http_client.h"
#include "peers/account_peer.h"
#include "support/test_support.h"

namespace pelvu::test {
namespace {

TEST(Endpoints, RealServicesAndEmulators) {
  EndpointSettings s;
  s.projectId = "tallymere-cloud";
  // The space and the "&" must arrive as %20 and %26; a bare "&" would end the key and begin
  // another parameter.
  s.apiKey = "AIza_key 1&2";
  s.identityHost = "identitytoolkit.googleapis.com";
  s.tokenHost = "securetoken.googleapis.com";
  s.firestoreHost = "firestore.googleapis.com";
  Endpoints real = makeEndpoints(s);
  EXPECT_EQ(real.signInUrl,
            "https://identitytoolkit.googleapis.com/v1/"
            "accounts:signInWithPassword?key=AIza_key%201%262");
  EXPECT_EQ(real.tokenUrl, "https://securetoken.googleapis.com/v1/token?key=AIza_key%201%262");
  EXPECT_EQ(real.fsBase,
            "https://firestore.googleapis.com/v1/projects/tallymere-cloud/databases/(default)/"
            "documents");

  s.apiKey = "k";
  // With the auth emulator set, the scheme turns to http and the real host name moves into the
  // path as its first segment. The Firestore emulator simply takes the place of its host.
  s.authEmulatorHost = "127.0.0.1:9099";
  // The blanks and the final slash must be trimmed, or the base would contain them before "/v1".
  s.firestoreEmulatorHost = " 127.0.0.1:8080/ ";
  Endpoints emu = makeEndpoints(s);
  EXPECT_EQ(emu.signInUrl,
            "http://127.0.0.1:9099/identitytoolkit.googleapis.com/v1/"
            "accounts:signInWithPassword?key=k");
  EXPECT_EQ(emu.tokenUrl, "http://127.0.0.1:9099/securetoken.googleapis.com/v1/token?key=k");
  EXPECT_EQ(emu.fsBase,
            "http://127.0.0.1:8080/v1/projects/tallymere-cloud/databases/(default)/documents");
}

TEST(Endpoints, EmulatorVariablesOfTheEnvironment) {
  ScopedEnv auth("FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.9:9099");
  // Unset for this test, so a value in the developer's own environment can't change the result.
  // Only one of the two variables is given, which shows that each acts on its own URLs.
  ScopedEnv fs("FIRESTORE_EMULATOR_HOST", std::nullopt);
  Endpoints e = defaultEndpoints();
  EXPECT_EQ(e.signInUrl.rfind("http://127.0.0.9:9099/identitytoolkit.googleapis.com/v1/", 0), 0u);
  EXPECT_EQ(e.fsBase.rfind("https://", 0), 0u);
}

TEST(Escaping, QueryFormAndPathSegments) {
  EXPECT_EQ(escapeQueryComponent("a+b/c=d&e f~-._"), "a%2Bb%2Fc%3Dd%26e%20f~-._");
  // A form value writes a space as "+", so a real "+" has to become %2B. The query form above uses
  // %20 for the space.
  EXPECT_EQ(escapeFormValue("AMf-a+b/c d"), "AMf-a%2Bb%2Fc+d");
  EXPECT_EQ(escapePathSegment("a/b%c").value(), "a%2Fb%25c");
  EXPECT_EQ(escapePathSegment("(x):y").value(), "%28x%29%3Ay");
  for (const char* bad : {"", ".", ".."}) EXPECT_FALSE(escapePathSegment(bad).ok()) << bad;
}

// Only the peer is needed here: these tests drive the client directly, without an account or a
// session.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(peer_.Start().ok()); }
  std::string url(const std::string& path) const { return "http://" + peer_.hostPort() + path; }
  peers::AccountPeer peer_;
};

TEST_F(HttpClientTest, SendsMethodHeadersAndBody) {
  CurlHttpClient http;
  // A status such as 418 is still an ok() result for the client, with status and body passed on.
  // Judging it is left to the caller.
  peer_.failNext(418, "teapot");
  auto res = http.Do(
      {"PATCH", url("/x?q=1"), {{"X-Test", "yes"}, {"Content-Type", "text/plain"}}, "body bytes"});
  ASSERT_TRUE(res.ok()) << res.error().detail;
  EXPECT_EQ(res.value().status, 418);
  EXPECT_EQ(res.value().body, "teapot");
  const auto r = peer_.requests().at(0);
  EXPECT_EQ(r.method, "PATCH");
  EXPECT_EQ(r.target, "/x?q=1");
  EXPECT_EQ(r.header("X-Test"), "yes");
  // libcurl may add "Expect: 100-continue" by itself and then wait before it sends the body; no
  // such header may go out.
  EXPECT_EQ(r.header("Expect"), "");
  EXPECT_EQ(r.body, "body bytes");
}

TEST_F(HttpClientTest, RefusesOversizedAnswersAndBadHeaders) {
  // The limit of 1024 bytes is inclusive: 1025 bytes give TooLarge, while exactly 1024 pass.
  CurlHttpClient small(CloudTimings::defaults(), 1024);
  peer_.failNext(200, std::string(1025, 'x'));
  auto big = small.Do({"GET", url("/big"), {}, ""});
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error().code, ErrorCode::TooLarge);
  peer_.failNext(200, std::string(1024, 'x'));
  EXPECT_TRUE(small.Do({"GET", url("/fits"), {}, ""}).ok());

  peer_.clearRequests();
  // A line break in a header value or in the method would let the text after it be read as a
  // header line of its own, so both are refused before a connection is used.
  for (const HttpRequest& bad :
       {HttpRequest{"GET", url("/"), {{"Authorization", "Bearer a\r\nX-Evil: 1"}}, ""},
        HttpRequest{"GET\r\n", url("/"), {}, ""}}) {
    auto r = small.Do(bad);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, ErrorCode::InvalidInput) << r.error().detail;
  }
  // libcurl can read local files through file URLs, so the client has to turn that scheme down
  // itself.
  EXPECT_FALSE(small.Do({"GET", "file:///etc/passwd", {}, ""}).ok());
  EXPECT_TRUE(peer_.requests().empty());

  // A closed client (the program stops) sends nothing more.
  small.Close();
  auto closed = small.Do({"GET", url("/fits"), {}, ""});
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().code, ErrorCode::Cancelled);
  EXPECT_TRUE(peer_.requests().empty());
}

// Every request used to open a connection of its own (a full TLS handshake
// with the real services). Handles are now reused with their connections;
// nothing of one request may leak into the next.
TEST_F(HttpClientTest, ReusesConnectionsWithoutCarryingRequestsOver) {
  CurlHttpClient http;
  struct Case {
    HttpRequest req;
    std::string wantMethod;
  };
  // The order matters: each bare GET follows a request with another method, and the first follows
  // one with a body and a header of its own, so anything left on the reused handle would show.
  const Case cases[] = {
      {{"PATCH", url("/a"), {{"X-Only-Here", "1"}}, "patch body"}, "PATCH"},
      {{"GET", url("/b"), {}, ""}, "GET"},
      {{"POST", url("/c"), {{"Content-Type", "application/json"}}, "{}"}, "POST"},
      {{"DELETE", url("/d"), {}, ""}, "DELETE"},
      {{"GET", url("/e"), {}, ""}, "GET"},
  };
  for (const auto& c : cases) {
    auto res = http.Do(c.req);
    ASSERT_TRUE(res.ok()) << res.error().detail;
    const auto r = peer_.requests().back();
    EXPECT_EQ(r.method, c.wantMethod);
    EXPECT_EQ(r.body, c.req.body) << r.target;
    EXPECT_EQ(r.header("X-Only-Here"), r.target == "/a" ? "1" : "") << r.target;
  }
  // All five requests went over one connection.
  EXPECT_EQ(peer_.connections(), 1);

  // A kept-alive connection that dies unanswered (the server closed it) gets
  // the request once more on a new connection; when that one dies too, the
  // request fails, and the next one starts afresh.
  peer_.dropNext(1);
  auto retried = http.Do({"GET", url("/retried"), {}, ""});
  ASSERT_TRUE(retried.ok()) << retried.error().detail;
  EXPECT_EQ(peer_.connections(), 2);
  peer_.dropNext(2);
  auto dropped = http.Do({"GET", url("/dropped"), {}, ""});
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().code, ErrorCode::Unreachable);
  auto after = http.Do({"GET", url("/after"), {}, ""});
  ASSERT_TRUE(after.ok()) << after.error().detail;
  EXPECT_EQ(peer_.requests().back().target, "/after");

  // Concurrent requests each have a handle (and a connection) of their own,
  // and then share them.
  const int before = peer_.connections();
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto res = http.Do({"GET", url("/t" + std::to_string(t)), {}, ""});
        // The peer has nothing at these paths, so 404 is the expected answer and proves that the
        // request made the whole trip.
        if (res.ok() && res.value().status == 404) ++ok;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ok.load(), 20);
  // Four threads send five requests each, 20 in all, but no more than four run at once, so at most
  // four new connections are needed.
  EXPECT_LE(peer_.connections() - before, 4);
}

}  // namespace
}  // namespace pelvu::test
