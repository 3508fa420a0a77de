// The document-store client against the stand-in: listing with pages, create
// and replace, status handling, path escaping and transport failures.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "cloud/firestore_value.h"
#include "cloud_fixture.h"
#include "core/runtime.h"
#include "events/event_hub.h"
#include "support/fake_account.h"

namespace pelvu::test {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::json;

// Adds the paths these tests share. A DocPath is a list of raw segments, so nothing is escaped
// here; the expected request targets are built as text from basePath() and compared with what the
// peer received.
class DocumentsTest : public CloudTest {
 protected:
  DocPath printers() const { return {"users", kUid, "printers"}; }
  DocPath liveJob(const std::string& id) const { return {"users", kUid, "liveJobs", id}; }
  std::string base() const { return peer_->endpoints().fsBase; }
  // The request target of the document base, e.g. "/v1/projects/p/.../documents".
  std::string basePath() const { return base().substr(base().find("/v1/")); }
};

// With a page size of 300, 301 documents are one too many for a single page, so the listing must
// follow the page token once: 300 documents, then 1, in exactly two requests.
TEST_F(DocumentsTest, ListsEveryPageWithIdsAndHeaders) {
  for (int i = 0; i < 301; ++i) {
    // Three digits make the text order of the ids equal to their number order, "id009" before
    // "id010", so the results can be compared by index below.
    peer_->seedDocument(printers(), {{"n", i}, {"name", "p" + std::to_string(i)}},
                        fmt::format("id{:03}", i));
  }
  signIn();
  const std::string token = fb_->token().value();

  auto docs = fb_->ListDocuments(printers());
  ASSERT_TRUE(docs.ok()) << docs.error().detail;
  ASSERT_EQ(docs.value().size(), 301u);
  for (int i = 0; i < 301; ++i) {
    const Value& d = docs.value()[static_cast<std::size_t>(i)];
    EXPECT_EQ(d["_id"], fmt::format("id{:03}", i));
    EXPECT_EQ(d["n"], static_cast<double>(i));  // integers come back as floats
    EXPECT_EQ(d["name"], "p" + std::to_string(i));
  }

  const auto reqs = peer_->requests();
  ASSERT_EQ(reqs.size(), 2u);
  // The second request must repeat this target, page size included, and append the token. The
  // check there is for a prefix (rfind from 0), because the rest of the token is the peer's own
  // affair.
  const std::string list = basePath() + "/users/" + kUid + "/printers?pageSize=300";
  EXPECT_EQ(reqs[0].target, list);
  // The stand-in's page tokens begin "+/+/": escaped as a query component.
  EXPECT_EQ(reqs[1].target.rfind(list + "&pageToken=%2B%2F%2B%2F", 0), 0u) << reqs[1].target;
  for (const auto& r : reqs) {
    EXPECT_EQ(r.method, "GET");
    EXPECT_EQ(r.header("Authorization"), "Bearer " + token);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }
}

// A status other than 200 fails the whole listing, even when an earlier page was read. A 200 whose
// body can't be used counts as a page with no documents and no next token, so the listing ends
// well with what it has.
TEST_F(DocumentsTest, ListingAnswers) {
  // One document more than a page holds, so that the faults aimed at "pageToken=" have a second
  // request to hit. When that page is unreadable, the 300 documents of the first one remain.
  for (int i = 0; i < 301; ++i) peer_->seedDocument(printers(), {{"n", i}});
  struct Case {
    const char* name;
    std::function<void(peers::AccountPeer&)> fault;
    std::size_t wantDocs;
    std::string wantError;  // "" for success
  };
  const Case cases[] = {
      {"second page refused", [](peers::AccountPeer& p) { p.failNext(403, "{}", 1, "pageToken="); },
       0, "Firestore okuma hatası 403"},
      {"server error", [](peers::AccountPeer& p) { p.failNext(500, "<html>oops</html>"); }, 0,
       "Firestore okuma hatası 500"},
      {"HTML with 200 is a last page",
       [](peers::AccountPeer& p) { p.failNext(200, "<html>portal</html>"); }, 0, ""},
      {"second page not JSON",
       [](peers::AccountPeer& p) { p.failNext(200, "not json", 1, "pageToken="); }, 300, ""},
      {"documents of the wrong type",
       [](peers::AccountPeer& p) { p.failNext(200, R"({"documents":{"a":1}})"); }, 0, ""},
      {"empty object", [](peers::AccountPeer& p) { p.failNext(200, "{}"); }, 0, ""},
  };
  signIn();
  for (const auto& c : cases) {
    // Each fault is armed just before its own listing and cleared after it, so one that was not
    // used up can't reach the next case.
    c.fault(*peer_);
    auto docs = fb_->ListDocuments(printers());
    if (c.wantError.empty()) {
      ASSERT_TRUE(docs.ok()) << c.name << ": " << docs.error().detail;
      EXPECT_EQ(docs.value().size(), c.wantDocs) << c.name;
    } else {
      ASSERT_FALSE(docs.ok()) << c.name;
      // Retried later: no refusal for good.
      EXPECT_EQ(docs.error().code, ErrorCode::Failed) << c.name;
      EXPECT_EQ(docs.error().detail, c.wantError) << c.name;
    }
    peer_->clearFaults();
  }
  peer_->failNext(
      200,
      R"({"documents":[{"name":"projects/p/x/abc"},{"name":"plain","fields":{"_id":{"stringValue":"mine"},"k":{"booleanValue":true}}}]})");
  auto docs = fb_->ListDocuments(printers());
  ASSERT_TRUE(docs.ok());
  // "_id" is the last segment of the document's name: "projects/p/x/abc" gives "abc", and "plain",
  // which has no slash, is taken whole. It also wins over a stored field called "_id", so "mine"
  // is gone from the second document. A document without "fields" still yields its id.
  EXPECT_EQ(docs.value()[0], (json{{"_id", "abc"}}));
  EXPECT_EQ(docs.value()[1], (json{{"_id", "plain"}, {"k", true}}));
}

TEST_F(DocumentsTest, TransportFailures) {
  // 300 ms is well below the 1500 ms delay set further down, so that request runs into the
  // timeout. The fixture's 2000 ms would leave time for the answer, hence a client of its own for
  // this test.
  timings_.httpTimeout = 300ms;
  CurlHttpClient quick(timings_);
  Firebase fb(quick, secrets_, peer_->endpoints(), clock_);
  // Signing in comes before any fault or delay is set, so that only the document requests suffer
  // from them.
  ASSERT_TRUE(fb.SignIn(kEmail, kPassword).ok());

  // A kept-alive connection that dies unanswered gets the request once more
  // on a new one; the service drops that too.
  peer_->dropNext(2, "/documents/");
  auto dropped = fb.ListDocuments(printers());
  ASSERT_FALSE(dropped.ok());
  EXPECT_EQ(dropped.error().code, ErrorCode::Unreachable);

  // Set only now, after the dropped listing, so that the two failures are seen apart: a lost
  // connection is Unreachable, a late answer TimedOut.
  peer_->setDelay(1500ms);
  auto slow = fb.SetDocument(liveJob("p1"), {{"a", 1}});
  ASSERT_FALSE(slow.ok());
  EXPECT_EQ(slow.error().code, ErrorCode::TimedOut);
}

TEST_F(DocumentsTest, CreateAndReplaceDocuments) {
  signIn();
  // 1740821400 s is 2025-03-01T09:30:00Z. The extra 500 ms must come out as ".5", without trailing
  // zeros, in the timestamp checked below.
  const SysTime when = SysTime(std::chrono::seconds(1740821400)) + 500ms;
  // One field of each kind that an event may hold: text, whole number, fraction, time, and a map
  // with a list in it, so the nested encoding goes over the wire too.
  const Value fields = {{"type", "print_finished"},
                        {"count", 42},
                        {"grams", 12.5},
                        {"created", makeTime(when)},
                        {"job", {{"colors", json::array({"#FFFFFF"})}}}};
  ASSERT_TRUE(fb_->CreateDocument({"users", kUid, "events"}, fields).ok());
  auto events = peer_->documents({"users", kUid, "events"});
  ASSERT_EQ(events.size(), 1u);
  // encodeFields stands on both sides here, so this shows that the fields arrive unchanged, not
  // that the encoding is right. The literal timestamp on the next line is checked without its
  // help.
  EXPECT_EQ(events[0]["fields"], encodeFields(fields));
  EXPECT_EQ(events[0]["fields"]["created"]["timestampValue"], "2025-03-01T09:30:00.5Z");
  auto last = peer_->requests().back();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.target, basePath() + "/users/" + kUid + "/events");
  EXPECT_EQ(json::parse(last.body), (json{{"fields", encodeFields(fields)}}));

  // The second write leaves "a" out. Were the two merged, "a" would still be in the stored
  // document.
  ASSERT_TRUE(fb_->SetDocument(liveJob("p1"), {{"a", 1}, {"b", "x"}}).ok());
  ASSERT_TRUE(fb_->SetDocument(liveJob("p1"), {{"b", "y"}}).ok());
  auto doc = peer_->document(liveJob("p1"));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["fields"], encodeFields({{"b", "y"}}));  // replaced whole
  EXPECT_EQ(peer_->requests().back().method, "PATCH");
}

// Creating under a chosen id: the id travels as "documentId", an id the store
// already holds is "already there" (409), and an id the store would refuse is
// never sent.
TEST_F(DocumentsTest, CreateWithIdIsIdempotent) {
  signIn();
  const DocPath events{"users", kUid, "events"};
  // 64 characters, the length cut from the end of the stored document's name below to get the id
  // back.
  const std::string id = std::string(64, 'a');
  // The peer keeps the document and then drops the connection, so the client can't tell whether
  // its write took place. Sending the same id again is what settles it.
  peer_->storeThenDropNext(1, "/events");
  auto first = fb_->CreateDocumentWithId(events, id, {{"body", "A"}});
  // The answer is lost: an error, or (had the connection been retried by the
  // HTTP layer) "already there"; never a second document.
  using Creation = DocumentStore::Creation;
  if (first.ok()) {
    EXPECT_EQ(first.value(), Creation::AlreadyThere);
  }
  // The body differs on purpose: if the second call overwrote the document, "A2" would show up in
  // the check of docs[0] below.
  auto again = fb_->CreateDocumentWithId(events, id, {{"body", "A2"}});
  ASSERT_TRUE(again.ok()) << again.error().detail;
  EXPECT_EQ(again.value(), Creation::AlreadyThere);
  auto fresh = fb_->CreateDocumentWithId(events, "b1", {{"body", "B"}});
  ASSERT_TRUE(fresh.ok()) << fresh.error().detail;
  EXPECT_EQ(fresh.value(), Creation::Created);

  auto docs = peer_->documents(events);
  ASSERT_EQ(docs.size(), 2u);
  // The name is a full path that ends in the id, so its last 64 characters are compared.
  EXPECT_EQ(
      docs[0]["name"].get<std::string>().substr(docs[0]["name"].get<std::string>().size() - 64),
      id);
  EXPECT_EQ(docs[0]["fields"], encodeFields({{"body", "A"}}));  // the first one stays
  auto last = peer_->requests().back();
  EXPECT_EQ(last.method, "POST");
  EXPECT_EQ(last.target, basePath() + "/users/" + kUid + "/events?documentId=b1");

  peer_->clearRequests();
  // Each entry breaks one rule for ids: empty, the two dot segments, a slash, the reserved form
  // with double underscores, and 1501 characters where Firestore allows 1500 bytes.
  for (const std::string& bad :
       std::vector<std::string>{"", ".", "..", "a/b", "__x__", std::string(1501, 'a')}) {
    auto refused = fb_->CreateDocumentWithId(events, bad, {{"a", 1}});
    ASSERT_FALSE(refused.ok()) << bad;
    // The same id would be refused again: the event is set aside.
    EXPECT_EQ(refused.error().code, ErrorCode::Refused) << bad;
  }
  EXPECT_TRUE(peer_->requests().empty());
  // The counterpart to the refusals above: the id is fine and the server fails, so the code must
  // be Failed, which tells the caller that the same event may be sent again.
  peer_->failNext(500, "{}");
  auto st = fb_->CreateDocumentWithId(events, "c1", {{"a", 1}});
  ASSERT_FALSE(st.ok());
  // Worth another try: not refused for good.
  EXPECT_EQ(st.error().code, ErrorCode::Failed) << st.error().detail;
}

// The event hub against the stand-in: an answer lost after the store kept the
// event leaves one document, under the event's id.
TEST_F(DocumentsTest, HubRetryAfterALostAnswerMakesNoSecondDocument) {
  signIn();
  Runtime rt(1, 1);
  EventTimings t;
  // Keeps the pause before another attempt short, so that waitUntil sees the retry succeed without
  // a long wait.
  t.publishBackoffBase = 1ms;
  peer_->storeThenDropNext(1, "/events");
  auto hub =
      NewEventHub(*fb_, "dev-1", "en", dir_.path() / "seen_events.json", rt.lane(), clock_, t);
  Event e;
  e.type = "print_finished";
  e.printerName = "X1";
  e.body = "benchy";
  e.dedupKey = "bambu:S1|finish|1";
  hub->Emit(e);
  // Emit only hands the event over and the publishing goes on elsewhere, so the test waits for the
  // queue to run empty before it looks at the peer.
  ASSERT_TRUE(waitUntil([&] { return hub->Pending() == 0; }));
  // The hub is destroyed before the documents and requests are read, so the checks see what it
  // left behind when finished.
  hub.reset();
  auto docs = peer_->documents({"users", kUid, "events"});
  ASSERT_EQ(docs.size(), 1u);
  EXPECT_EQ(docs[0]["fields"]["body"]["stringValue"], "benchy");
  // Counts the POSTs that reached the peer, the one whose answer was lost included. At least two
  // are needed to prove a retry; the exact number is left open because the HTTP layer may send a
  // request again by itself.
  int posts = 0;
  for (const auto& r : peer_->requests()) {
    if (r.method == "POST" && r.target.find("/events?documentId=") != std::string::npos) ++posts;
  }
  EXPECT_GE(posts, 2);
}

// The event hub against the stand-in: one event the store refuses for good
// is set aside and those behind it are stored at once; sent again (through a
// 401, which renews the session and tries once more) it is stored under the
// id it was first sent with.
TEST_F(DocumentsTest, HubSetsARefusedEventAsideAndGoesOn) {
  signIn();
  // Declared before hub, and so destroyed after it: the lane the hub was given outlives the hub.
  Runtime rt(1, 1);
  EventTimings t;
  t.publishBackoffBase = 1ms;
  // Armed for one request to "/events", so it strikes the event emitted first, "refused", and lets
  // the two behind it through.
  peer_->failNext(400,
                  R"({"error":{"code":400,"message":"bad value","status":"INVALID_ARGUMENT"}})", 1,
                  "/events", "application/json");
  auto hub =
      NewEventHub(*fb_, "dev-1", "en", dir_.path() / "seen_events.json", rt.lane(), clock_, t);
  // The dedupKey is built from the body ("k|refused", "k|ok 1", "k|ok 2"), so the three events
  // differ in key and none can pass for a repeat of another.
  for (const char* body : {"refused", "ok 1", "ok 2"}) {
    Event e;
    e.type = "print_finished";
    e.printerName = "X1";
    e.body = body;
    e.dedupKey = std::string("k|") + body;
    hub->Emit(e);
  }
  // Both counts are awaited together: an empty queue alone would not show that the first event was
  // set aside and not dropped.
  ASSERT_TRUE(waitUntil([&] { return hub->Pending() == 0 && hub->Refused() == 1; }));
  // Asks the peer anew at each call and sorts the result, so the comparisons don't depend on the
  // order in which the peer lists the documents.
  auto bodiesNow = [&] {
    std::vector<std::string> out;
    for (const auto& d : peer_->documents({"users", kUid, "events"})) {
      out.push_back(d["fields"]["body"]["stringValue"]);
    }
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(bodiesNow(), (std::vector<std::string>{"ok 1", "ok 2"}));
  // The first POST carries the event emitted first, the refused one. Its id is kept here so that
  // the end of the test can look the document up under it.
  std::string firstTarget;
  for (const auto& r : peer_->requests()) {
    if (r.method == "POST" && r.target.find("/events?documentId=") != std::string::npos) {
      firstTarget = r.target;
      break;
    }
  }
  // "documentId=" has 11 characters, and everything after it is taken as the id, so the parameter
  // has to be the last one in the target. With no POST found, substr would throw.
  const std::string id = firstTarget.substr(firstTarget.find("documentId=") + 11);

  // Read before the 401 is armed, so that the later check counts exactly the one renewal which
  // that answer sets off.
  const int refreshes = peer_->refreshes();
  peer_->failNext(401, R"({"error":{"code":401,"status":"UNAUTHENTICATED"}})", 1, "/events",
                  "application/json");
  hub->RetryRefused();
  ASSERT_TRUE(waitUntil([&] { return hub->Pending() == 0 && hub->Refused() == 0; }));
  EXPECT_EQ(bodiesNow(), (std::vector<std::string>{"ok 1", "ok 2", "refused"}));
  EXPECT_EQ(peer_->refreshes(), refreshes + 1);
  EXPECT_TRUE(peer_->document({"users", kUid, "events", id}).has_value());
}

// The two kinds of write accept different answers: a create takes 200 and 201 as success, a
// replace only 200, so 201 for SetDocument is reported as an error with its number.
TEST_F(DocumentsTest, WriteStatuses) {
  signIn();
  struct Case {
    bool create;
    int status;
    std::string wantError;
  };
  const Case cases[] = {
      {true, 200, ""},
      {true, 201, ""},
      {true, 403, "Firestore yazma hatası 403"},
      {true, 429, "Firestore yazma hatası 429"},
      {false, 200, ""},
      {false, 201, "Firestore yazma hatası 201"},
      {false, 500, "Firestore yazma hatası 500"},
  };
  for (const auto& c : cases) {
    // failNext serves as a plain script here, for the good statuses too, so each result depends on
    // the status alone and not on what the peer has stored.
    peer_->failNext(c.status, "{}");
    auto st = c.create ? fb_->CreateDocument({"users", kUid, "events"}, {{"a", 1}})
                       : fb_->SetDocument(liveJob("p1"), {{"a", 1}});
    if (c.wantError.empty()) {
      EXPECT_TRUE(st.ok()) << c.status;
    } else {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().detail, c.wantError);
    }
  }
}

// signIn() is left out, so fb_ has no session. Each kind of call must find that out before it
// touches the network.
TEST_F(DocumentsTest, SignedOutSendsNothing) {
  auto list = fb_->ListDocuments(printers());
  auto create = fb_->CreateDocument({"users", kUid, "events"}, {{"a", 1}});
  auto set = fb_->SetDocument(liveJob("p1"), {{"a", 1}});
  // The results have different types, so their errors are gathered by address. They are read
  // without asking ok() first, which means all three calls have to have failed.
  for (const Error* e : {&list.error(), &create.error(), &set.error()}) {
    EXPECT_EQ(e->code, ErrorCode::SignInRequired);
  }
  EXPECT_TRUE(peer_->requests().empty());
}

TEST_F(DocumentsTest, ExpiredTokenIsRefreshedBeforeTheRequest) {
  signIn();
  // The client's clock and the peer's tokens are aged separately. Moving the clock makes the
  // client think of renewing; expiring the tokens at the peer makes the old one useless, so a
  // listing that succeeds has used a new one.
  clock_.advance(3481s);
  peer_->expireIdTokens();
  auto docs = fb_->ListDocuments(printers());
  ASSERT_TRUE(docs.ok()) << docs.error().detail;
  const auto reqs = peer_->requests();
  // Just two requests, the renewal and then the GET. A client that tried the old token first would
  // leave a refused GET in front of them.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].target.rfind("/securetoken.googleapis.com/", 0), 0u);
  EXPECT_EQ(reqs[1].method, "GET");
  EXPECT_EQ(reqs[1].header("Authorization"), "Bearer " + fb_->token().value());
}

// Four threads meet an expired token at the same moment. Each has to get through, and the session
// must still be signed in with a stored refresh token afterwards.
TEST_F(DocumentsTest, ConcurrentRequestsAfterExpiry) {
  signIn();
  peer_->seedDocument(printers(), {{"n", 1}});
  clock_.advance(3481s);
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run. Each
    // thread writes a document of its own, p0 to p3, and all of them read the same list.
    threads.emplace_back([&, i] {
      auto docs = fb_->ListDocuments(printers());
      auto set = fb_->SetDocument(liveJob("p" + std::to_string(i)), {{"i", i}});
      if (docs.ok() && docs.value().size() == 1 && set.ok()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  // The threads only count their successes; the checks are made here, after the joins. The number
  // of renewals is not fixed, as one may serve several threads.
  EXPECT_EQ(ok.load(), 4);
  EXPECT_GE(peer_->refreshes(), 1);
  EXPECT_TRUE(fb_->SignedIn());
  EXPECT_EQ(storedRefreshToken().rfind("AMf-", 0), 0u);
}

TEST_F(DocumentsTest, EverySegmentStaysOneSegment) {
  signIn();
  struct Case {
    std::string id;
    std::string wantSegment;
  };
  // A slash inside an id must become %2F, or "a/b" would turn into two segments. The percent sign
  // is escaped as well, so "50%" goes out as "50%25" and decodes back to itself. "ü" is two bytes
  // in UTF-8 and gives two escapes; "..." is an ordinary name, not a dot segment, and stays.
  const Case cases[] = {
      {"a/b", "a%2Fb"}, {"../../x", "..%2F..%2Fx"},
      {"50%", "50%25"}, {"x y?z#", "x%20y%3Fz%23"},
      {"ü", "%C3%BC"},  {"...", "..."},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(fb_->SetDocument(liveJob(c.id), {{"id", c.id}}).ok()) << c.id;
    EXPECT_EQ(peer_->requests().back().target,
              basePath() + "/users/" + kUid + "/liveJobs/" + c.wantSegment);
    // Looked up under the raw id, so this proves that the peer's decoding gives back what the
    // client escaped.
    EXPECT_TRUE(peer_->document(liveJob(c.id))) << c.id;
  }
  // One document per case, directly in liveJobs: no two ids fell together and none ended up at
  // another path.
  EXPECT_EQ(peer_->documents({"users", kUid, "liveJobs"}).size(), std::size(cases));

  // A user id that tries to climb into another user's tree stays one segment,
  // which is not the signed-in user's.
  auto st = fb_->SetDocument({"users", kUid + "/../other", "liveJobs", "p"}, {{"a", 1}});
  ASSERT_FALSE(st.ok());
  EXPECT_TRUE(st.error().detail.starts_with("Firestore yazma hatası 403")) << st.error().detail;
  EXPECT_NE(peer_->requests().back().target.find(kUid + "%2F..%2Fother/"), std::string::npos);

  // Dot segments and empty segments are refused before anything is sent.
  peer_->clearRequests();
  // The bad segment is tried at the end of a document path, in the middle of a collection path and
  // at the end of one, so the check has to cover every position, not just the id.
  for (const std::string bad : {"..", ".", ""}) {
    EXPECT_FALSE(fb_->SetDocument(liveJob(bad), {{"a", 1}}).ok()) << bad;
    EXPECT_FALSE(fb_->CreateDocument({"users", bad, "events"}, {{"a", 1}}).ok()) << bad;
    EXPECT_FALSE(fb_->ListDocuments({"users", kUid, bad}).ok()) << bad;
  }
  EXPECT_TRUE(peer_->requests().empty());
}

TEST_F(DocumentsTest, NonFiniteFloatsAreRefusedBeforeSending) {
  signIn();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // The same fault at three depths: in a top-level field, two maps down and inside a list. A check
  // of the outer fields alone would miss the last two. JSON has no notation for these numbers, and
  // nlohmann would write null in their place.
  const Value cases[] = {
      {{"grams", nan}},
      {{"job", {{"deep", {{"x", -inf}}}}}},
      {{"list", json::array({1.0, inf})}},
  };
  for (const auto& fields : cases) {
    EXPECT_FALSE(fb_->SetDocument(liveJob("p1"), fields).ok());
    EXPECT_FALSE(fb_->CreateDocument({"users", kUid, "events"}, fields).ok());
  }
  EXPECT_TRUE(peer_->requests().empty());
}

// Answers the sign-in and then every listing request with a page of one
// document and the next page token the test chooses.
class ScriptedPages final : public HttpClient {
 public:
  explicit ScriptedPages(std::function<std::string(int page)> nextToken)
      : nextToken_(std::move(nextToken)) {}

  Result<HttpResponse> Do(const HttpRequest& req) override {
    // The sign-in is known by its URL and answered without being recorded, so urls_ holds the
    // listing requests alone and its size can serve as the page count.
    if (req.url.find("signIn") != std::string::npos) {
      return HttpResponse{200, R"({"idToken":"id","refreshToken":"AMf-r","localId":"u"})"};
    }
    std::lock_guard lk(mu_);
    urls_.push_back(req.url);
    // The URL is already in the list, so the first page is number 0. Its document is named "x/d0",
    // from which the client makes the id "d0".
    const int page = static_cast<int>(urls_.size()) - 1;
    json body = {{"documents", json::array({{{"name", "x/d" + std::to_string(page)}}})}};
    const std::string next = nextToken_(page);
    // An empty token leaves the field out, which is how a last page looks.
    if (!next.empty()) body["nextPageToken"] = next;
    return HttpResponse{200, body.dump()};
  }
  // Returns a copy made under the lock, so the caller can read it while requests still come in.
  std::vector<std::string> urls() {
    std::lock_guard lk(mu_);
    return urls_;
  }

 private:
  std::function<std::string(int)> nextToken_;
  std::mutex mu_;
  std::vector<std::string> urls_;
};

// A store whose page tokens go round in a circle or never end used to be
// asked for ever: the listing now stops, logs it and keeps what it read.
TEST_F(CloudTest, ListingWithTokensThatNeverEndStops) {
  struct Case {
    const char* name;
    std::function<std::string(int)> next;
    std::size_t wantPages;
    const char* wantLog;
  };
  // The number of pages includes the one that brings the repeated token. In "A, B, C, B", pages 0
  // to 2 give A, B and C, and page 3 gives B, known since page 1, so the listing ends with 4
  // pages. Comparing with the previous token only would miss this and "A, B, A". Tokens that never
  // repeat are stopped by the limit of 1000 pages.
  const Case cases[] = {
      {"the same token again", [](int) { return std::string("A"); }, 2,
       "sayfa belirteci tekrarlandı (2 belge okundu)"},
      {"A, B, A", [](int p) { return std::string(p % 2 == 0 ? "A" : "B"); }, 3,
       "sayfa belirteci tekrarlandı (3 belge okundu)"},
      {"A, B, C, B", [](int p) { return std::string(p < 3 ? std::string(1, char('A' + p)) : "B"); },
       4, "sayfa belirteci tekrarlandı (4 belge okundu)"},
      {"a new token every time", [](int p) { return "t" + std::to_string(p); }, 1000,
       "1000 sayfada kesildi (1000 belge okundu)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedPages http(c.next);
    // ScriptedPages answers in place of the network, so nothing connects to these URLs. The first
    // must contain "signIn", the word its Do looks for, and "users/u" below matches the localId it
    // hands out.
    Firebase fb(http, secrets_,
                Endpoints{"http://127.0.0.1:9/signIn", "http://127.0.0.1:9/token",
                          "http://127.0.0.1:9/docs"},
                clock_);
    ASSERT_TRUE(fb.SignIn(kEmail, kPassword).ok());
    auto docs = fb.ListDocuments({"users", "u", "printers"});
    ASSERT_TRUE(docs.ok()) << docs.error().detail;
    EXPECT_EQ(docs.value().size(), c.wantPages);
    EXPECT_EQ(http.urls().size(), c.wantPages);
    EXPECT_EQ(docs.value().back()["_id"], "d" + std::to_string(c.wantPages - 1));
    // The log file gathers the lines of all cases, but each expected text has its own document
    // count (2, 3, 4, 1000), so an earlier case's line can't satisfy a later one.
    EXPECT_NE(logText().find(c.wantLog), std::string::npos) << logText();
  }
}

// Answers each request with the next status of its script (200 once the
// script is spent) and keeps what was asked.
class ScriptedHttp final : public HttpClient {
 public:
  explicit ScriptedHttp(std::vector<int> statuses) : statuses_(std::move(statuses)) {}
  Result<HttpResponse> Do(const HttpRequest& req) override {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    // next_ stops at the end of the script, so further requests get 200 with "{}", which a listing
    // reads as an empty last page.
    const int status = next_ < statuses_.size() ? statuses_[next_++] : 200;
    return HttpResponse{status, status == 200 ? "{}" : ""};
  }
  // Gives one entry for each Authorization header in the order sent. A request without one adds
  // nothing, so an empty list alone does not prove that nothing was asked.
  std::vector<std::string> authorizations() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& r : requests_) {
      for (const auto& [name, value] : r.headers) {
        if (name == "Authorization") out.push_back(value);
      }
    }
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<int> statuses_;
  std::size_t next_ = 0;
  std::vector<HttpRequest> requests_;
};

// The document client asks the session it is given for every request's
// token, tells it of a token refused before its time and asks once more with
// the renewed one; signed out, it sends nothing.
TEST(DocumentClientSession, TokensComeFromTheSession) {
  // In "refused once" the 401 makes the client report "token-uid-1" to the session and repeat the
  // request with "token-uid-1-1". If that is refused as well, there is no third attempt and no
  // second report, and the caller gets Failed.
  struct Case {
    const char* name;
    bool signedIn;
    std::vector<int> statuses;
    std::vector<std::string> sent;     // the Authorization of each request
    std::vector<std::string> refused;  // what the session heard
    std::optional<ErrorCode> error;    // none for success
  } cases[] = {
      {"valid token", true, {200}, {"Bearer token-uid-1"}, {}, std::nullopt},
      {"refused once",
       true,
       {401, 200},
       {"Bearer token-uid-1", "Bearer token-uid-1-1"},
       {"token-uid-1"},
       std::nullopt},
      {"refused again after the renewal",
       true,
       {401, 401},
       {"Bearer token-uid-1", "Bearer token-uid-1-1"},
       {"token-uid-1"},
       ErrorCode::Failed},
      {"signed out", false, {}, {}, {}, ErrorCode::SignInRequired},
  };
  for (const auto& c : cases) {
    // Session and HTTP script are new for each case, so their records start empty and hold this
    // listing only.
    FakeSession session(c.signedIn);
    ScriptedHttp http(c.statuses);
    FirestoreClient documents(
        http, "http://127.0.0.1:1/v1/projects/p/databases/(default)/documents", session);
    auto listed = documents.ListDocuments({"users", "uid-1", "printers"});
    EXPECT_EQ(http.authorizations(), c.sent) << c.name;
    EXPECT_EQ(session.refusedTokens(), c.refused) << c.name;
    if (!c.error) {
      EXPECT_TRUE(listed.ok()) << c.name << ": " << listed.error().detail;
    } else {
      ASSERT_FALSE(listed.ok()) << c.name;
      EXPECT_EQ(listed.error().code, *c.error) << c.name << ": " << listed.error().detail;
    }
  }
}

}  // namespace
}  // namespace pelvu::test
