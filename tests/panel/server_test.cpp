// The panel server over real loopback sockets: keep-alive, limits, time-outs,
// many idle connections, and slow routes that must not hold up the others.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/runtime.h"
#include "panel/panel_server.h"
#include "panel_fixture.h"
#include "support/test_support.h"

namespace pelvu {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Returns a connected descriptor that the caller must close, or -1. A from address binds the
// client's end first, which lets one process appear as many loopback clients.
int connectTo(int port, const char* from = nullptr) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (from != nullptr) {
    sockaddr_in src{};
    // The source port stays zero, so the system picks a free one for each connection.
    src.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &src.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0) {
      ::close(fd);
      return -1;
    }
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // One send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an error return; without it SIGPIPE would end the whole test program.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

// Reads until the peer closes or the time is up.
std::string readAll(int fd, std::chrono::milliseconds limit = 5s) {
  std::string out;
  const auto end = Clock::now() + limit;
  char buf[8192];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 20 ms lets the loop look at the deadline again even when the peer stays
    // silent.
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

// True when the peer has closed the connection within the limit.
bool closedByPeer(int fd, std::chrono::milliseconds limit) {
  const auto end = Clock::now() + limit;
  char buf[512];
  while (Clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20) <= 0) continue;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero is an orderly close and a negative result an error such as a reset; both count as
    // closed. Data that arrives before that is read and thrown away.
    if (n <= 0) return true;
  }
  return false;
}

// Opens a connection for one exchange and reads until the server closes it. The request should
// therefore ask for "Connection: close" or be one the server hangs up on; otherwise the call lasts
// the full limit. A failed connect gives an empty string.
std::string roundTrip(int port, const std::string& raw, std::chrono::milliseconds limit = 5s) {
  int fd = connectTo(port);
  if (fd < 0) return {};
  // The result is not looked at because a server may refuse a large request before taking all of
  // it, and its answer is still wanted.
  sendAll(fd, raw);
  std::string out = readAll(fd, limit);
  ::close(fd);
  return out;
}

std::string statusLine(const std::string& response) {
  // Text with no line end is returned whole, so an empty answer compares as an empty status line.
  return response.substr(0, response.find("\r\n"));
}

const std::string kStatusReq =
    "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// Runs the panel on real threads: account and hashing jobs go to the runtime instead of running
// inside the request. Members are destroyed in reverse, so the server goes first, then the
// runtime, and last the fixture whose api and backend both of them use.
struct ServerFixture {
  explicit ServerFixture(PanelServerLimits limits = {}) : server(rt.io(), f.api, limits) {
    f.backend.accountLane = [this](std::function<void()> fn) { rt.work(std::move(fn)); };
    f.backend.hashingLane = [this](std::function<void()> fn) {
      rt.work(std::move(fn));
      return true;
    };
    // Port 0 lets the system choose a free port, so tests running side by side do not collide; the
    // chosen one is read back below.
    auto st = server.listen("127.0.0.1", 0);
    EXPECT_TRUE(st.ok());
    port = server.port();
  }
  test::PanelFixture f;
  Runtime rt{2, 2};
  PanelServer server;
  int port = 0;
};

PanelServerLimits quickLimits() {
  PanelServerLimits l;
  // The header time is the shortest, so a client that never finishes its header is cut off by this
  // limit well before the one-second ones.
  l.headerTimeout = 300ms;
  l.readTimeout = 1s;
  l.writeTimeout = 1s;
  return l;
}

TEST(PanelServer, KeepAliveHeadAndPipelinedRequests) {
  ServerFixture s;
  // All three requests leave in one write. Only the last asks for the connection to be closed,
  // which ends the read; the first two rely on keep-alive.
  const std::string out = roundTrip(s.port,
                                    "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"
                                    "GET /api/panel HTTP/1.1\r\nHost: localhost:1\r\n\r\n" +
                                        kStatusReq);
  // Three answers on one connection; the HEAD answer carries no body.
  ASSERT_EQ(statusLine(out), "HTTP/1.1 404 Not Found");
  const auto second = out.find("HTTP/1.1 200 OK");
  ASSERT_NE(second, std::string::npos);
  // The text before the second status line belongs to the HEAD answer, so the error page's words
  // must not show up there.
  EXPECT_EQ(out.substr(0, second).find("page not found"), std::string::npos);
  const auto third = out.find("HTTP/1.1 200 OK", second + 1);
  ASSERT_NE(third, std::string::npos);
  // Searching from the third status line on ties the match to the status answer and not to an
  // earlier one.
  EXPECT_NE(out.find("\"signedIn\":true", third), std::string::npos);
}

TEST(PanelServer, OversizedAndMalformedRequests) {
  ServerFixture s;
  const std::string login = "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pelvu: 1\r\n";
  std::string exact = R"({"email":"a@b.c","password":"pw"})";
  // Trailing spaces are still valid JSON, so this body is exactly 65536 bytes long and parses. It
  // shows that the limit itself is allowed.
  exact.resize(65536, ' ');
  const std::string megabyte = R"({"password":")" + std::string(1 << 20, 'p') + R"("})";
  std::string chunked;
  // Chunk sizes are hexadecimal: 1000 is 4096 bytes, and 20 chunks make 81920, past the 65536
  // limit. No length is declared, so the server can only find out while reading.
  for (int i = 0; i < 20; ++i) chunked += "1000\r\n" + std::string(4096, ' ') + "\r\n";
  chunked += "0\r\n\r\n";
  struct Case {
    std::string name, raw, status, bodyHas;
  } cases[] = {
      {"header over the limit",
       "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(40000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large", ""},
      {"declared body over the limit",
       login + "Content-Length: 70000\r\n\r\n" + std::string(70000, 'a'),
       "HTTP/1.1 413 Payload Too Large", "413"},
      {"chunked body over the limit", login + "Transfer-Encoding: chunked\r\n\r\n" + chunked,
       "HTTP/1.1 413 Payload Too Large", "413"},
      {"body at the limit", login + "Content-Length: 65536\r\nConnection: close\r\n\r\n" + exact,
       "HTTP/1.1 200 OK", "\"ok\":true"},
      {"password of a megabyte",
       "POST /api/panel/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pelvu: 1\r\nContent-Length: " +
           std::to_string(megabyte.size()) + "\r\n\r\n" + megabyte,
       "HTTP/1.1 413 Payload Too Large", "413"},
      {"not HTTP", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 Bad Request", ""},
      {"no Host", "GET /api/status HTTP/1.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 403 Forbidden",
       "Forbidden"},
      {"two Hosts",
       "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil\r\nConnection: close\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "Forbidden"},
  };
  for (const auto& c : cases) {
    const std::string out = roundTrip(s.port, c.raw);
    EXPECT_EQ(statusLine(out), c.status) << c.name;
    // An empty bodyHas is found in any text, so those cases check the status line alone.
    EXPECT_NE(out.find(c.bodyHas), std::string::npos) << c.name << ": " << out.substr(0, 300);
  }
  // Only the request at the limit reached the account.
  EXPECT_EQ(s.f.backend.signIns.size(), 1u);
  // The same server has to go on answering after all the refused requests.
  EXPECT_EQ(statusLine(roundTrip(s.port, kStatusReq)), "HTTP/1.1 200 OK");
}

// How a request's body is framed and which fields count, as RFC 9112 has a
// server read them: nothing is run for a request that is refused.
TEST(PanelServer, FramingAndHeaderFieldsAreReadAsTheStandardSays) {
  ServerFixture s;
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string marker = "X-Pelvu: 1\r\n";
  struct Case {
    std::string name, raw, status;
    // Says whether the reload counter must rise by one. A refused request has to leave it alone,
    // which the status line by itself would not prove.
    bool runs;  // the route ran
  } cases[] = {
      {"a quit request with a body over the limit",
       "POST /api/reload HTTP/1.1\r\n" + host + marker + "Content-Length: 70000\r\n\r\n" +
           std::string(70000, ' '),
       "HTTP/1.1 413 Payload Too Large", false},
      {"the marker only in a chunked trailer",
       "POST /api/reload HTTP/1.1\r\n" + host +
           "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\nX-Pelvu: 1\r\n\r\n",
       "HTTP/1.1 403 Forbidden", false},
      {"the marker folded into another field",
       "POST /api/reload HTTP/1.1\r\n" + host +
           "X-Other: a\r\n X-Pelvu: 1\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request", false},
      {"the marker's value on a folded line",
       "POST /api/reload HTTP/1.1\r\n" + host + "X-Pelvu:\r\n\t1\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request", false},
      {"an unknown last coding beside a length",
       "POST /api/reload HTTP/1.1\r\n" + host + marker +
           "Transfer-Encoding: xchunked\r\nContent-Length: 2\r\n\r\n{}",
       "HTTP/1.1 400 Bad Request", false},
      {"chunked beside a length",
       "POST /api/reload HTTP/1.1\r\n" + host + marker +
           "Transfer-Encoding: chunked\r\nContent-Length: 7\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", false},
      {"chunked twice",
       "POST /api/reload HTTP/1.1\r\n" + host + marker +
           "Transfer-Encoding: chunked, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", false},
      {"a coding this server does not do",
       "POST /api/reload HTTP/1.1\r\n" + host + marker +
           "Transfer-Encoding: gzip, chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 501 Not Implemented", false},
      {"a coding on an HTTP/1.0 request",
       "POST /api/reload HTTP/1.0\r\n" + host + marker +
           "Transfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad Request", false},
      {"a chunked request with the marker in its header (and a trailer)",
       "POST /api/reload HTTP/1.1\r\n" + host + marker +
           "Transfer-Encoding: Chunked\r\nConnection: close\r\n\r\n2\r\n{}\r\n0\r\nX-Note: "
           "t\r\n\r\n",
       "HTTP/1.1 200 OK", true},
      {"a plain request",
       "POST /api/reload HTTP/1.1\r\n" + host + marker +
           "Content-Length: 2\r\nConnection: close\r\n\r\n{}",
       "HTTP/1.1 200 OK", true},
  };
  for (const auto& c : cases) {
    // One backend serves all the cases, so each compares against the count at its own start.
    const int before = s.f.backend.reloads.load();
    const std::string out = roundTrip(s.port, c.raw);
    EXPECT_EQ(statusLine(out), c.status) << c.name;
    // Reloads run on a task of their own: a moment for one that was started.
    if (c.runs) {
      EXPECT_TRUE(test::waitUntil([&] { return s.f.backend.reloads.load() == before + 1; }))
          << c.name;
    } else {
      // Nothing signals that a job was not started, so the check waits a little to let a wrongly
      // started one show up.
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(s.f.backend.reloads.load(), before) << c.name;
    }
  }
}

// A client that keeps sending, but too slowly, must still be cut off. The header limit of 300 ms
// therefore has to cover the whole header and not restart with each byte.
TEST(PanelServer, SlowHeaderClientIsDroppedWhileOthersAreServed) {
  ServerFixture s(quickLimits());
  int slow = connectTo(s.port);
  ASSERT_GE(slow, 0);
  const std::string trickle = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ";
  std::atomic<bool> dropped{false};
  std::thread t([&] {
    // One byte every 50 ms: the header would take far longer than allowed.
    for (std::size_t i = 0; i < 200 && !dropped; ++i) {
      if (!sendAll(slow, std::string(1, i < trickle.size() ? trickle[i] : 'a'))) break;
      // This probe is also the pause between two bytes. The full 200 steps would take about 10
      // seconds, against the 300 ms allowed.
      if (closedByPeer(slow, 50ms)) dropped = true;
    }
  });
  int served = 0;
  // Ordinary requests run on this thread while the slow one trickles, and the loop ends as soon as
  // the slow client is dropped.
  for (int i = 0; i < 100 && !dropped; ++i) {
    if (statusLine(roundTrip(s.port, kStatusReq)) == "HTTP/1.1 200 OK") ++served;
    std::this_thread::sleep_for(10ms);
  }
  t.join();
  ::close(slow);
  EXPECT_TRUE(dropped);
  EXPECT_GT(served, 0);
}

TEST(PanelServer, ThousandIdleConnectionsNeitherBlockNorStay) {
  // Both ends of every connection live in this process: two descriptors each.
  rlimit rl{};
  ::getrlimit(RLIMIT_NOFILE, &rl);
  // A thousand connections need 2000 descriptors, and about 100 are kept for everything else,
  // hence 2100. The soft limit can be raised without privileges up to the hard one.
  if (rl.rlim_cur < 2100 && rl.rlim_max > rl.rlim_cur) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  // Fits the test to the limit in force: with 1024 descriptors it opens (1024 - 100) / 2 = 462
  // connections.
  const int want = static_cast<int>(std::min<rlim_t>(1000, (rl.rlim_cur - 100) / 2));
  ServerFixture s(quickLimits());
  std::vector<int> idle;
  for (int i = 0; i < want; ++i) {
    int fd = connectTo(s.port);
    if (fd < 0) break;
    idle.push_back(fd);
  }
  EXPECT_EQ(idle.size(), static_cast<std::size_t>(want));
  EXPECT_EQ(statusLine(roundTrip(s.port, kStatusReq)), "HTTP/1.1 200 OK");
  // Every idle connection is closed once its header time-out has passed.
  std::size_t closed = 0;
  // The server's time-outs run side by side, so by the time the later sockets are looked at theirs
  // have mostly passed; the loop does not cost one time-out per socket.
  for (int fd : idle) {
    if (closedByPeer(fd, 3s)) ++closed;
    ::close(fd);
  }
  EXPECT_EQ(closed, idle.size());
  EXPECT_EQ(statusLine(roundTrip(s.port, kStatusReq)), "HTTP/1.1 200 OK");
}

// Hundreds of connections that each send half a header, from one address
// and from many: a fresh request is still answered, and the panel never
// holds more than its caps.
TEST(PanelServer, HalfSentHeadersCannotCrowdOutAFreshRequest) {
  // 300 connections over 30 addresses make 10 for each, which is just the cap per address, while
  // the total is far above the cap of 40. The default header time-out is kept, so the quick limits
  // do not help to clear the half-sent headers.
  PanelServerLimits limits;
  limits.maxConnections = 40;
  limits.maxPerAddress = 10;
  ServerFixture s(limits);
  std::vector<int> half;
  const std::string partial = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: ";
  for (int i = 0; i < 300; ++i) {
    // 127.0.0.1 and 29 other loopback addresses.
    const std::string from = "127.0.0." + std::to_string(i % 30 + 1);
    int fd = connectTo(s.port, from.c_str());
    if (fd < 0) continue;
    sendAll(fd, partial);
    half.push_back(fd);
  }
  ASSERT_GT(half.size(), 200u);
  // The first address has already used its share of half-open connections and the second has none,
  // so both caps are tried with a complete request.
  for (const char* from : {"127.0.0.1", "127.0.0.77"}) {
    int fd = connectTo(s.port, from);
    ASSERT_GE(fd, 0);
    sendAll(fd, kStatusReq);
    EXPECT_EQ(statusLine(readAll(fd, 5s)), "HTTP/1.1 200 OK") << from;
    ::close(fd);
  }
  // The connections beyond the caps were closed by the panel.
  std::size_t open = 0;
  for (int fd : half) {
    // A socket the panel has closed reports it at once, so a short look is enough to tell the two
    // kinds apart.
    if (!closedByPeer(fd, 5ms)) ++open;
    ::close(fd);
  }
  EXPECT_LE(open, limits.maxConnections);
}

TEST(PanelServer, SlowSignInDoesNotHoldUpStatus) {
  ServerFixture s;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  s.f.backend.signInHook = [&](const std::string&, const std::string&) -> Result<void> {
    entered = true;
    // The wait is bounded so that a failing test ends by itself. The client's limit of 15 seconds
    // is longer than these 10, so it still gets the answer.
    released.wait_for(10s);
    return {};
  };
  const std::string body = R"({"email":"a@b.c","password":"pw"})";
  std::string loginOut;
  std::thread login([&] {
    loginOut = roundTrip(s.port,
                         "POST /api/login HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pelvu: 1\r\n"
                         "Content-Type: application/json\r\nContent-Length: " +
                             std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body,
                         15s);
  });
  // Status requests prove something only once the sign-in is really inside the hook, so the loop
  // below is skipped if that never happens.
  const bool inSignIn = test::waitUntil([&] { return entered.load(); });
  EXPECT_TRUE(inSignIn);
  for (int i = 0; i < 20 && inSignIn; ++i) {
    EXPECT_EQ(statusLine(roundTrip(s.port, kStatusReq)), "HTTP/1.1 200 OK");
  }
  EXPECT_TRUE(loginOut.empty());  // still waiting for the account
  // Has to come before the join, which would otherwise sit out the hook's full wait.
  release.set_value();
  login.join();
  EXPECT_EQ(statusLine(loginOut), "HTTP/1.1 200 OK");
}

TEST(PanelServer, ListenFailureIsReported) {
  ServerFixture s;
  Runtime rt(1, 1);
  test::PanelFixture f;
  PanelServer other(rt.io(), f.api);
  // The first fixture's server still holds this port, so a second listener must be told it is in
  // use.
  auto st = other.listen("127.0.0.1", s.port);
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().code, ErrorCode::InUse) << st.error().detail;
  // Ports end at 65535. A larger number has to be refused as input and not cut down to 16 bits,
  // where 70000 would become 4464.
  auto bad = other.listen("127.0.0.1", 70000);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().code, ErrorCode::InvalidInput);
}

}  // namespace
}  // namespace pelvu
