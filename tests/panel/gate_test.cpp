// The request gate and the routing table, fed with requests built in memory.
#include <gtest/gtest.h>

#include "panel_fixture.h"

namespace pelvu {
namespace {

namespace http = boost::beast::http;

using test::makeRequest;
using test::PanelFixture;
using V = http::verb;

// Each header is compared whole, so one extra directive in the content policy fails the check.
// Beast's operator[] gives an empty string for a field that is absent, so a missing header fails
// here instead of throwing.
bool hasSecurityHeaders(const PanelReply& r) {
  return r[http::field::cache_control] == "no-store" && r["X-Frame-Options"] == "DENY" &&
         r["X-Content-Type-Options"] == "nosniff" && r["Referrer-Policy"] == "no-referrer" &&
         r["Content-Security-Policy"] ==
             "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' "
             "'unsafe-inline'";
}

// One row of a gate table: the request to send and the status it must get. The rows differ only in
// these fields, because runTable sends the same body with each of them. Host must not be null,
// since it is appended to a std::string; a request without the header is written as "-".
struct GateCase {
  V method;
  const char* target;
  const char* host;    // "-": no Host header
  const char* marker;  // nullptr: no marker header
  int status;
};

// Sends the rows in order through one fixture, so state left by one row is still there for the
// next. The checks are EXPECT, not ASSERT, so a failing row is reported by its description and the
// remaining rows still run.
void runTable(PanelFixture& f, const std::vector<GateCase>& cases) {
  for (const auto& c : cases) {
    PanelReply r = f.send(makeRequest(c.method, c.target, c.host, c.marker, "{}"));
    // Built before the checks so that each failure names its row. A null marker has to be replaced
    // by text here, because appending a null pointer to a std::string is undefined.
    const std::string desc = std::string(http::to_string(c.method)) + " " + c.target +
                             " Host=" + c.host + " marker=" + (c.marker ? c.marker : "(none)");
    EXPECT_EQ(r.result_int(), c.status) << desc;
    if (c.status == 403) {
      EXPECT_EQ(r.body(), "Forbidden\n") << desc;
      EXPECT_EQ(r[http::field::content_type], "text/plain; charset=utf-8") << desc;
      EXPECT_EQ(r["X-Content-Type-Options"], "nosniff") << desc;
      // An absent field reads as an empty string, so this asserts that the header was not sent.
      EXPECT_EQ(r["X-Frame-Options"], "") << desc;  // refused before the security headers
    } else if (c.status != 400) {
      // In these tables this covers 200, 401 and 404. A 400 row is checked for its status alone,
      // as nothing here says which headers such a reply carries.
      EXPECT_TRUE(hasSecurityHeaders(r)) << desc;
    }
    // Runs in addition to the header check above: a 404 must have both the security headers and
    // this exact body.
    if (c.status == 404) {
      EXPECT_EQ(r.body(), "404 page not found\n") << desc;
    }
  }
}

// With the default fixture no row carries a cookie, and GET /api/status still answers 200, so this
// panel asks for no session. The rows also fix who needs the marker: PUT and DELETE without one
// get 404 from routing, while a POST without one gets 403. In the path rows, %73 decodes to "s",
// so /api/%73tatus reaches the status route, but /api/status/ with its trailing slash does not.
TEST(PanelGate, LoopbackPanelHostsMarkersAndMethods) {
  PanelFixture f;
  const char* M = kPanelMarker;
  runTable(f, {
                  // Hosts that name the loopback address, with or without a port.
                  {V::get, "/", "127.0.0.1:8765", nullptr, 200},
                  {V::get, "/", "127.0.0.1", nullptr, 200},
                  {V::get, "/", "localhost:8765", nullptr, 200},
                  {V::get, "/", "LOCALHOST", nullptr, 200},
                  {V::get, "/", "LocalHost:8765", nullptr, 200},
                  // The port plays no part in the check; only the name does.
                  {V::get, "/api/status", "127.0.0.1:1", nullptr, 200},
                  {V::get, "/api/usage", "127.0.0.1:8765", nullptr, 200},
                  {V::get, "/api/usage", "192.168.1.20:8765", nullptr, 403},
                  // DNS rebinding and other names.
                  {V::get, "/", "localhost.evil", nullptr, 403},
                  {V::get, "/", "localhost.evil:8765", nullptr, 403},
                  {V::get, "/", "127.0.0.1.nip.io", nullptr, 403},
                  {V::get, "/", "127.0.0.1.nip.io:8765", nullptr, 403},
                  {V::get, "/", "evil.localhost", nullptr, 403},
                  {V::get, "/", "", nullptr, 403},
                  {V::get, "/", "-", nullptr, 403},
                  {V::get, "/", "localhost.", nullptr, 403},
                  {V::get, "/", "127.0.0.1.", nullptr, 403},
                  {V::get, "/", "127.0.0.1.:8765", nullptr, 403},
                  {V::get, "/", "[::1]", nullptr, 403},
                  {V::get, "/", "[::1]:8765", nullptr, 403},
                  {V::get, "/", "::1", nullptr, 403},
                  {V::get, "/", "192.168.1.20:8765", nullptr, 403},
                  {V::get, "/", "127.0.0.2:8765", nullptr, 403},
                  {V::get, "/", "localhost:8765:1", nullptr, 403},
                  {V::get, "/api/status", "0x7f000001", nullptr, 403},
                  // The marker: POST needs exactly the value, open routes included.
                  {V::post, "/api/panel/login", "127.0.0.1:8765", nullptr, 403},
                  {V::post, "/api/reload", "127.0.0.1:8765", "0", 403},
                  {V::post, "/api/reload", "127.0.0.1:8765", "11", 403},
                  {V::post, "/api/reload", "127.0.0.1:8765", "", 403},
                  {V::post, "/api/show", "localhost.evil", M, 403},
                  {V::get, "/api/panel", "127.0.0.1:8765", nullptr, 200},
                  // Each route answers only its own method.
                  {V::head, "/", "127.0.0.1:8765", nullptr, 404},
                  {V::post, "/", "127.0.0.1:8765", M, 404},
                  {V::put, "/api/status", "127.0.0.1:8765", nullptr, 404},
                  {V::delete_, "/api/panel", "127.0.0.1:8765", nullptr, 404},
                  {V::post, "/api/status", "127.0.0.1:8765", M, 404},
                  {V::post, "/api/usage", "127.0.0.1:8765", M, 404},
                  {V::post, "/api/panel", "127.0.0.1:8765", M, 404},
                  {V::get, "/api/login", "127.0.0.1:8765", nullptr, 404},
                  {V::get, "/api/logout", "127.0.0.1:8765", nullptr, 404},
                  {V::get, "/api/reload", "127.0.0.1:8765", nullptr, 404},
                  {V::get, "/api/show", "127.0.0.1:8765", nullptr, 404},
                  {V::get, "/api/quit", "127.0.0.1:8765", nullptr, 404},
                  {V::get, "/api/panel/login", "127.0.0.1:8765", nullptr, 404},
                  {V::get, "/api/panel/setup", "127.0.0.1:8765", nullptr, 404},
                  {V::get, "/index.html", "127.0.0.1:8765", nullptr, 404},
                  {V::get, "/api/status/", "127.0.0.1:8765", nullptr, 404},
                  // The query string plays no part; the path is compared decoded.
                  {V::get, "/api/status?x=1", "127.0.0.1:8765", nullptr, 200},
                  {V::get, "/api/%73tatus", "127.0.0.1:8765", nullptr, 200},
                  // Not a path at all.
                  {V::get, "http://127.0.0.1:8765/api/status", "127.0.0.1:8765", nullptr, 400},
                  {V::get, "*", "127.0.0.1:8765", nullptr, 400},
              });
  // The table posts to /api/reload three times, with the markers "0", "11" and an empty one. A
  // reply of 403 alone would not prove that the route's work was skipped; the counter does.
  EXPECT_EQ(f.backend.reloads.load(), 0);  // no refused POST reached its route
  EXPECT_TRUE(f.backend.shown.empty());
}

// The rows pin the order of the checks: Host, marker, session, then routing. A bad Host gets 403
// even with the right marker, a POST without the marker gets 403 and not 401, and the unknown path
// /index.html gets 401 and not 404. Open routes are recognised by path whatever the method, which
// is why HEAD on "/" passes the session check and ends as 404.
TEST(PanelGate, NetworkPanelNeedsASessionExceptOnOpenRoutes) {
  // The second argument is the setup code that a client must send to /api/panel/setup before it
  // can get a session.
  PanelFixture f("0.0.0.0", "123456");
  const char* M = kPanelMarker;
  runTable(f, {
                  // Addresses and the machine's own names pass (the rest: hostile_test).
                  {V::get, "/", "192.168.1.20:8765", nullptr, 200},
                  {V::get, "/api/panel", "farm-pc", nullptr, 200},
                  {V::get, "/api/panel", "pelvu.lan", nullptr, 403},
                  {V::get, "/api/panel", "localhost.evil", nullptr, 403},
                  {V::get, "/api/panel", "127.0.0.1.nip.io", nullptr, 403},
                  {V::post, "/api/panel/login", "rebind.example:8765", M, 403},
                  {V::get, "/api/status", "127.0.0.1:8765", nullptr, 401},
                  {V::get, "/api/status?x=1", "127.0.0.1:8765", nullptr, 401},
                  {V::get, "/api/usage", "127.0.0.1:8765", nullptr, 401},
                  {V::get, "/api/%73tatus", "127.0.0.1:8765", nullptr, 401},
                  {V::post, "/api/login", "127.0.0.1:8765", M, 401},
                  {V::post, "/api/logout", "127.0.0.1:8765", M, 401},
                  {V::post, "/api/reload", "127.0.0.1:8765", M, 401},
                  {V::post, "/api/events/retry", "127.0.0.1:8765", M, 401},
                  {V::post, "/api/printers/trust", "127.0.0.1:8765", M, 401},
                  {V::post, "/api/show", "127.0.0.1:8765", M, 401},
                  {V::post, "/api/quit", "127.0.0.1:8765", M, 401},
                  {V::get, "/index.html", "127.0.0.1:8765", nullptr, 401},
                  // The marker is checked before the session.
                  {V::post, "/api/reload", "127.0.0.1:8765", nullptr, 403},
                  {V::post, "/api/events/retry", "127.0.0.1:8765", nullptr, 403},
                  {V::post, "/api/printers/trust", "127.0.0.1:8765", nullptr, 403},
                  // Open routes with the wrong method still reach routing.
                  {V::head, "/", "127.0.0.1:8765", nullptr, 404},
                  {V::post, "/api/panel", "127.0.0.1:8765", M, 404},
              });
  // Sent without a cookie. The 401 carries a JSON error, unlike the plain text of the 403 and 404
  // replies.
  PanelReply r = f.get("/api/status");
  EXPECT_EQ(test::bodyOf(r), (Value{{"error", "panel_login_required"}}));
  // The table asked for status, logout and quit without a session; zero counts show that the
  // refusals came before the backend was called.
  EXPECT_EQ(f.backend.statusCalls.load(), 0);
  EXPECT_EQ(f.backend.signOuts.load(), 0);
  EXPECT_EQ(f.backend.quits.load(), 0);
}

TEST(PanelGate, PanelInfoAndLoopbackRoutes) {
  PanelFixture f;
  Value info = test::bodyOf(f.get("/api/panel"));
  // The whole object is compared, so a key added to this reply fails the test until it is listed
  // here.
  EXPECT_EQ(info, (Value{{"requiresPassword", false},
                         {"passwordSet", false},
                         {"authed", true},
                         {"version", "0.4.0"}}));
  // On a network panel a wrong code gets 401 and the right one 200; here setup answers 400.
  EXPECT_EQ(f.post("/api/panel/setup", {{"code", "123456"}, {"password", "abcdefgh"}}).result_int(),
            400);

  PanelReply page = f.get("/");
  EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
  // The search compares bytes, so the "ü" in this source must have the same encoding as the one in
  // the page.
  EXPECT_NE(page.body().find("<title>Tallymere Pelvü</title>"), std::string::npos);

  PanelReply st = f.get("/api/status");
  EXPECT_EQ(st[http::field::content_type], "application/json; charset=utf-8");
  EXPECT_EQ(test::bodyOf(st), f.backend.status);

  // The counters for reload, retry and logout are read straight after the reply, so that work must
  // be done by the time post returns.
  EXPECT_EQ(test::bodyOf(f.post("/api/reload", Value::object())), (Value{{"ok", true}}));
  EXPECT_EQ(f.backend.reloads.load(), 1);
  EXPECT_EQ(test::bodyOf(f.post("/api/events/retry", Value::object())), (Value{{"ok", true}}));
  EXPECT_EQ(f.backend.retries.load(), 1);
  // This route signs out the account, hence the signOuts count. It is a different route from
  // /api/panel/logout, which ends a panel session.
  EXPECT_EQ(test::bodyOf(f.post("/api/logout", Value::object())), (Value{{"ok", true}}));
  EXPECT_EQ(f.backend.signOuts.load(), 1);

  EXPECT_EQ(f.post("/api/show", Value::object()).result_int(), 200);
  // The effect of show may come after its reply, so the test polls for it. The list of shown
  // addresses is read under the backend's mutex while another thread may still be adding to it;
  // quits below is read with load() and needs no lock.
  EXPECT_TRUE(test::waitUntil([&] {
    std::lock_guard l(f.backend.mu);
    return f.backend.shown.size() == 1;
  }));
  EXPECT_EQ(f.backend.shown[0], "http://127.0.0.1:8765/");
  EXPECT_EQ(f.post("/api/quit", Value::object()).result_int(), 200);
  EXPECT_TRUE(test::waitUntil([&] { return f.backend.quits.load() == 1; }));
}

// Without a session these two paths answer 401 on a network panel. With a valid one they answer
// 404, as if they did not exist, while the loopback panel serves both.
TEST(PanelGate, NetworkPanelRefusesShowAndQuitEvenWithASession) {
  PanelFixture f("0.0.0.0", "123456");
  PanelReply setup = f.post("/api/panel/setup", {{"code", "123456"}, {"password", "abcdefgh"}});
  // ASSERT, because the cookie is taken from this reply and the rest of the test means nothing
  // without it. A successful setup opens a session by itself, so no log-in follows.
  ASSERT_EQ(setup.result_int(), 200);
  const std::string cookie = test::cookiePair(setup);
  for (const char* path : {"/api/show", "/api/quit"}) {
    PanelReply r = f.post(path, Value::object(), cookie);
    EXPECT_EQ(r.result_int(), 404) << path;
    EXPECT_EQ(r.body(), "404 page not found\n");
  }
  // Shows that the cookie was valid all along, so the 404 replies above were not caused by a
  // missing session.
  EXPECT_EQ(f.get("/api/status", cookie).result_int(), 200);
  EXPECT_EQ(f.backend.quits.load(), 0);
}

TEST(PanelGate, SessionLastsTwelveHoursFromCreation) {
  PanelFixture f("0.0.0.0", "123456");
  PanelReply setup = f.post("/api/panel/setup", {{"code", "123456"}, {"password", "abcdefgh"}});
  ASSERT_EQ(setup.result_int(), 200);
  const std::string sc(setup[http::field::set_cookie]);
  // Compares everything from the first semicolon on, so the order of the attributes matters too.
  // Max-Age is 12 * 3600 = 43200 seconds, the same span the server enforces below.
  EXPECT_EQ(sc.substr(sc.find(';')), "; Path=/; Max-Age=43200; HttpOnly; SameSite=Strict");
  const std::string cookie = test::cookiePair(setup);
  EXPECT_EQ(cookie.size(), std::string("pelvu_session=").size() + 43);

  // The advances add up: the requests are made at ages 0, 43199, 43200 and 43201 seconds. A
  // session is therefore valid while its age is below 43200 and already refused at exactly that
  // age. Reordering the steps changes what they test.
  struct Step {
    std::chrono::seconds advance;
    int status;
  } steps[] = {{std::chrono::seconds(0), 200},
               {std::chrono::seconds(12 * 3600 - 1), 200},  // use does not extend it
               {std::chrono::seconds(1), 401},
               {std::chrono::seconds(1), 401}};
  for (const auto& s : steps) {
    f.clock.advance(s.advance);
    EXPECT_EQ(f.get("/api/status", cookie).result_int(), s.status);
  }
  // The panel info route is open, so an expired cookie shows up as authed being false in the body.
  EXPECT_EQ(test::bodyOf(f.get("/api/panel", cookie))["authed"], false);

  // Unknown tokens, other cookie names and a second cookie of the same name.
  PanelFixture g("0.0.0.0", "123456");
  PanelReply s2 = g.post("/api/panel/setup", {{"code", "123456"}, {"password", "abcdefgh"}});
  // "pelvu_session=" is 14 characters long, so this leaves the bare token for building the headers
  // below.
  const std::string token = test::cookiePair(s2).substr(14);
  struct CookieCase {
    std::string header;
    int status;
  } cookies[] = {
      {"pelvu_session=" + token, 200},
      {"a=b; pelvu_session=" + token + "; c=d", 200},
      {"pelvu_session=\"" + token + "\"", 200},
      {"pelvu_session=" + token + "x", 401},
      {"pelvu_sessio=" + token, 401},
      {"other_pelvu_session=" + token, 401},
      {"pelvu_session=nope; pelvu_session=" + token, 401},  // the first one counts
      {"", 401},
  };
  // The rows show that the cookie name and the token must both match in full: one character more
  // or less gives 401. Double quotes around the token are accepted.
  for (const auto& c : cookies) {
    EXPECT_EQ(g.get("/api/status", c.header).result_int(), c.status) << c.header;
  }
}

}  // namespace
}  // namespace pelvu
