// The account stand-in's own rules that the client tests rely on.
#include <gtest/gtest.h>

#include "cloud_fixture.h"

namespace pelvu::test {
namespace {

using json = nlohmann::json;

TEST_F(CloudTest, StandInGuardsEachUsersTree) {
  signIn();
  const std::string token = fb_->token().value();
  const std::string mine = peer_->endpoints().fsBase + "/users/" + kUid + "/printers";
  const std::string theirs = peer_->endpoints().fsBase + "/users/someoneElse/printers";
  struct Case {
    std::string url;
    std::string auth;
    int want;
  };
  // A request without a valid bearer token gets 401: none at all, a malformed one, or the right
  // token under another scheme. A valid token used outside its user's own tree gets 403, also for
  // a collection at the root.
  const Case cases[] = {
      {mine, "Bearer " + token, 200},
      {mine, "", 401},
      {mine, "Bearer eyJ.bogus.", 401},
      {mine, "Basic " + token, 401},
      {theirs, "Bearer " + token, 403},
      {peer_->endpoints().fsBase + "/printers", "Bearer " + token, 403},
  };
  for (const auto& c : cases) {
    HttpRequest req{"GET", c.url, {}, ""};
    // An empty entry sends no Authorization header at all, which is not the same as sending an
    // empty one.
    if (!c.auth.empty()) req.headers.emplace_back("Authorization", c.auth);
    auto res = http_->Do(req);
    // A refusal is still a completed request: ok() covers only the transport, and the status is
    // checked apart from it.
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res.value().status, c.want) << c.url << " " << c.auth;
  }
  // The session's clock does not know: a stale token is sent and refused
  // (401); the session renews it once and asks again.
  peer_->expireIdTokens();
  // Read just before the listing, so the difference of one below is that call's own renewal.
  const int refreshes = peer_->refreshes();
  auto stale = fb_->ListDocuments({"users", kUid, "printers"});
  ASSERT_TRUE(stale.ok()) << stale.error().detail;
  EXPECT_EQ(peer_->refreshes(), refreshes + 1);
  // A token refused again after the renewal is an ordinary failure.
  peer_->failNext(401, "{}", 2, "/printers");
  // The planned 401 is given twice, for the first request and for the repeat after the renewal.
  // With only one, the repeat would succeed.
  auto refused = fb_->ListDocuments({"users", kUid, "printers"});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().code, ErrorCode::Failed) << refused.error().detail;
  EXPECT_NE(refused.error().detail.find("401"), std::string::npos) << refused.error().detail;
}

TEST(AccountPeerSeed, IdsFromTheSeedAndPlainValues) {
  peers::AccountPeer peer;
  const json seed = json::parse(R"({
    "users/u1/printers": [{"id": "p1", "name": "X1C", "port": 8883},
                          {"_id": "p2", "ratio": 0.5},
                          {"name": "no id"}]})");
  ASSERT_TRUE(peer.seedJson(seed).ok());
  auto docs = peer.documents({"users", "u1", "printers"});
  // The entry without an id is stored too, under an id that the peer has to supply.
  ASSERT_EQ(docs.size(), 3u);
  auto p1 = peer.document({"users", "u1", "printers", "p1"});
  ASSERT_TRUE(p1);
  EXPECT_EQ((*p1)["name"],
            "projects/" + peer.projectID() + "/databases/(default)/documents/users/u1/printers/p1");
  // Firestore's JSON form carries integers as strings, so 8883 becomes "8883". "id" names the
  // document and stays a field, whereas "_id" only names it and is dropped.
  EXPECT_EQ((*p1)["fields"]["port"], (json{{"integerValue", "8883"}}));
  EXPECT_EQ((*p1)["fields"]["id"], (json{{"stringValue", "p1"}}));
  auto p2 = peer.document({"users", "u1", "printers", "p2"});
  ASSERT_TRUE(p2);
  EXPECT_FALSE((*p2)["fields"].contains("_id"));

  // A path of two parts names a document, not a collection, and is refused; so is a list entry
  // that is not an object.
  EXPECT_FALSE(peer.seedJson(json::parse(R"({"users/u1": []})")).ok());
  EXPECT_FALSE(peer.seedJson(json::parse(R"({"users/u1/printers": [1]})")).ok());
}

}  // namespace
}  // namespace pelvu::test
