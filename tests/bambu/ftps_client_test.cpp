#include "bambu/ftps_client.h"

#include <gtest/gtest.h>

#include <optional>

#include <algorithm>
#include <thread>

#include "bambu/ftps_test_support.h"
#include "peers/ftps_script_peer.h"
#include "support/test_support.h"

namespace pelvu {
namespace {

using peers::FtpsScriptPeer;
using peers::ScriptPeerOptions;
using std::chrono::milliseconds;

TEST(FtpsClient, PasvPort) {
  // The port is the fifth number times 256 plus the sixth: 39*256+16 = 10000 and 255*256+255 =
  // 65535, the highest allowed, while 256,0 would give 65536. The twenty-digit number fits no
  // 64-bit integer and has to end as no port, not as a wrapped value.
  const struct {
    const char* reply;
    std::optional<std::uint16_t> want;
  } cases[] = {
      {"227 Entering Passive Mode (10,0,0,5,39,16).", 10000},
      {"227 Entering Passive Mode (1,2,3,4,255,255)", 65535},
      {"227 =1,2,3,4,0,21 and (9,9,9,9,9,9)", 21},  // the first group of six counts
      {"227 Entering Passive Mode (10,0,0,5,39).", std::nullopt},
      {"227 Entering Passive Mode (127,0,0,1,0,0).", std::nullopt},    // port 0
      {"227 Entering Passive Mode (127,0,0,1,256,0).", std::nullopt},  // above 65535
      {"227 (127,0,0,1,99999999999999999999,1)", std::nullopt},
      {"227 (a,b,c,d,e,f)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(pasvPort(c.reply), c.want) << c.reply;
}

struct Peer {
  explicit Peer(ScriptPeerOptions o) : peer(std::move(o)) {
    const auto started = peer.Start();
    EXPECT_TRUE(started) << (started ? "" : started.error().detail);
  }
  FtpsScriptPeer peer;
};

std::unique_ptr<FtpsConn> dialAndLogin(test::FtpsLoop& loop, const FtpsScriptPeer& p,
                                       const FtpsOptions& o) {
  auto c = loop.run(FtpsConn::ftpsDial(p.address(), o));
  if (!c) {
    ADD_FAILURE() << c.error().detail;
    return nullptr;
  }
  auto l = loop.run(c.value()->login("12345678"));
  if (!l) {
    ADD_FAILURE() << l.error().detail;
    return nullptr;
  }
  return std::move(c.value());
}

TEST(FtpsClient, MultiLineRepliesAndForeignPasvAddress) {
  test::FtpsLoop loop;
  ScriptPeerOptions o;
  // A code followed by a dash continues a reply and a code followed by a space ends it. A client
  // that stopped at the first line would take the leftover lines for the replies to USER and PASS.
  o.greeting = "220-Welcome\r\n220-to the printer\r\n220 ready";
  o.loginReply = "230-Welcome\r\n230 Logged in";
  // The data listener is on 127.0.0.1; the reply names another host.
  o.pasvReply = [](std::uint16_t p) {
    // The inverse of the client's sum: port 50000 is sent as 195,80. The transfer below can
    // succeed only if the client takes the port alone and keeps the host it dialled.
    return "227 Entering Passive Mode (10,0,0,5," + std::to_string(p / 256) + "," +
           std::to_string(p % 256) + ").";
  };
  o.files["/cache/Cube.3mf"] = "archive bytes";
  Peer p(o);
  const FtpsOptions opts = test::ftpsOptions(p.peer.port());
  auto c = dialAndLogin(loop, p.peer, opts);
  ASSERT_TRUE(c);
  auto t = loop.run(c->transfer("RETR /cache/Cube.3mf", 1 << 20));
  EXPECT_TRUE(t.status);
  EXPECT_EQ(t.bytes, "archive bytes");
  // The reply after the transfer was read: the next command gets its own reply.
  auto pwd = loop.run(c->cmd("NOOP"));
  // cmd() succeeds as soon as a full reply is in, even a 500; judging the code is left to the
  // caller.
  ASSERT_TRUE(pwd);
  EXPECT_EQ(pwd.value(), "500 Unknown command.");
  // The exact order matters: PBSZ has to come before PROT, and PROT P before the first PASV so
  // that the data connection is encrypted too.
  const std::vector<std::string> want = {
      "USER bblp", "PASS 12345678",        "TYPE I", "PBSZ 0", "PROT P",
      "PASV",      "RETR /cache/Cube.3mf", "NOOP"};
  EXPECT_EQ(p.peer.commands(), want);
}

TEST(FtpsClient, TransferOutcomes) {
  test::FtpsLoop loop;
  const std::string content(5000, 'g');
  const struct {
    const char* name;
    std::function<std::string(std::uint16_t)> pasv;
    std::size_t cutAfter;
    const char* path;
    std::size_t maxBytes;
    std::string wantBytes;
    std::optional<ErrorCode> wantError;  // none: no error
  } cases[] = {
      {"whole file", nullptr, SIZE_MAX, "/f", 1 << 20, content, std::nullopt},
      {"not found", nullptr, SIZE_MAX, "/missing", 1 << 20, "", std::nullopt},
      {"cut after some bytes", nullptr, 1000, "/f", 1 << 20, content.substr(0, 1000), std::nullopt},
      {"larger than the cap", nullptr, SIZE_MAX, "/f", 100, "", ErrorCode::TooLarge},
      {"pasv without six numbers", [](std::uint16_t) { return "227 Passive (127,0,0,1,39)"; },
       SIZE_MAX, "/f", 1 << 20, "", ErrorCode::Failed},
      {"pasv port 0", [](std::uint16_t) { return "227 Passive (127,0,0,1,0,0)"; }, SIZE_MAX, "/f",
       1 << 20, "", ErrorCode::Failed},
      {"pasv port above 65535", [](std::uint16_t) { return "227 Passive (127,0,0,1,256,1)"; },
       SIZE_MAX, "/f", 1 << 20, "", ErrorCode::Failed},
      {"pasv refused", [](std::uint16_t) { return "425 Security: Bad IP connecting."; }, SIZE_MAX,
       "/f", 1 << 20, "", ErrorCode::Failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPeerOptions o;
    o.pasvReply = c.pasv;
    o.cutAfter = c.cutAfter;
    o.files["/f"] = content;
    Peer p(o);
    auto conn = dialAndLogin(loop, p.peer, test::ftpsOptions(p.peer.port()));
    ASSERT_TRUE(conn);
    auto t = loop.run(conn->transfer(std::string("RETR ") + c.path, c.maxBytes));
    EXPECT_EQ(t.bytes, c.wantBytes);
    if (!c.wantError) {
      EXPECT_TRUE(t.status) << t.status.error().detail;
    } else {
      ASSERT_FALSE(t.status);
      EXPECT_EQ(t.status.error().code, *c.wantError) << t.status.error().detail;
    }
    // The control connection stays usable after each outcome.
    EXPECT_TRUE(loop.run(conn->cmd("NOOP")));
  }
}

TEST(FtpsClient, BadServersEndWithAnErrorInTime) {
  test::FtpsLoop loop;
  FtpsTimings shrunk;
  shrunk.ftpsConnect = milliseconds(10000);
  shrunk.ftpsReply = milliseconds(400);
  shrunk.ftpsCommand = milliseconds(400);
  const struct {
    const char* name;
    std::function<void(ScriptPeerOptions&)> setup;
    bool failsAtDial;
    ErrorCode wantError;
  } cases[] = {
      {"greeting never comes", [](ScriptPeerOptions& o) { o.greet = false; }, true,
       ErrorCode::TimedOut},
      {"greeting line of megabytes",
       [](ScriptPeerOptions& o) { o.greeting = "220 " + std::string(3 << 20, 'x'); }, true,
       ErrorCode::TooLarge},
      {"one byte at a time, slower than the reply limit",
       [](ScriptPeerOptions& o) {
         o.greeting = "220 a greeting of some forty characters";
         o.drip = milliseconds(40);
       },
       true, ErrorCode::TimedOut},
      {"password refused", [](ScriptPeerOptions& o) { o.accessCode = "other"; }, false,
       ErrorCode::LoginRefused},
      {"silent in the middle of a reply",
       [](ScriptPeerOptions& o) {
         o.stallOn = "PASS";
         o.stallText = "230-Welcome\r\n230-";
       },
       false, ErrorCode::TimedOut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPeerOptions o;
    c.setup(o);
    Peer p(o);
    FtpsOptions opts = test::ftpsOptions(p.peer.port());
    opts.timings = shrunk;
    auto conn = loop.run(FtpsConn::ftpsDial(p.peer.address(), opts));
    if (c.failsAtDial) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(conn.error().code, c.wantError) << conn.error().detail;
      continue;
    }
    ASSERT_TRUE(conn) << conn.error().detail;
    auto l = loop.run(conn.value()->login("12345678"));
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().code, c.wantError) << l.error().detail;
  }
}

TEST(FtpsClient, TransferDeadlineCoversTheWholeTransfer) {
  test::FtpsLoop loop;
  // Every byte arrives well within any per-read limit, the whole not in time.
  ScriptPeerOptions o;
  o.files["/f"] = std::string(200, 'g');
  o.dataDrip = milliseconds(20);
  Peer p(o);
  FtpsOptions opts = test::ftpsOptions(p.peer.port());
  opts.timings.ftpsTransfer = milliseconds(500);
  auto c = dialAndLogin(loop, p.peer, opts);
  ASSERT_TRUE(c);
  auto t = loop.run(c->transfer("RETR /f", 1 << 20));
  ASSERT_FALSE(t.status);
  EXPECT_EQ(t.status.error().code, ErrorCode::TimedOut) << t.status.error().detail;
  EXPECT_GT(t.bytes.size(), 0u);  // what arrived is handed over with the error
  EXPECT_LT(t.bytes.size(), 200u);
}

TEST(FtpsClient, NothingListensOrTheFetchIsCancelled) {
  test::FtpsLoop loop;
  // A port that was free a moment ago: the connection is refused.
  std::uint16_t freePort = 0;
  {
    ScriptPeerOptions o;
    FtpsScriptPeer gone(o);
    ASSERT_TRUE(gone.Start());
    freePort = gone.port();
  }
  auto refused = loop.run(FtpsConn::ftpsDial("127.0.0.1", test::ftpsOptions(freePort)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::Unreachable) << refused.error().detail;

  // A fetch cancelled before it starts, or while it waits for a silent
  // server (from another thread), gives up at once: the reply limit here
  // is far longer than the test may take.
  ScriptPeerOptions o;
  o.greet = false;
  Peer p(o);
  for (const bool whileWaiting : {false, true}) {
    SCOPED_TRACE(whileWaiting ? "while waiting" : "before");
    FtpsOptions opts = test::ftpsOptions(p.peer.port());
    opts.timings.ftpsReply = std::chrono::hours(1);
    auto token = std::make_shared<FetchToken>();
    opts.token = token;
    std::thread canceller;
    if (whileWaiting) {
      const int before = p.peer.connections();
      canceller = std::thread([&p, token, before] {
        test::waitUntil([&] { return p.peer.connections() > before; });
        token->cancel();
      });
    } else {
      token->cancel();
    }
    auto conn = loop.run(FtpsConn::ftpsDial(p.peer.address(), opts));
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().code, ErrorCode::Cancelled) << conn.error().detail;
  }
}

TEST(FtpsClient, CommandsAreAlwaysOneLine) {
  test::FtpsLoop loop;
  ScriptPeerOptions o;
  Peer p(o);
  auto c = dialAndLogin(loop, p.peer, test::ftpsOptions(p.peer.port()));
  ASSERT_TRUE(c);
  for (const char* bad : {"RETR /a\r\nDELE /b", "RETR /a\nDELE /b", "RETR /a\rDELE /b"}) {
    EXPECT_FALSE(loop.run(c->cmd(bad))) << bad;
  }
  // The length is given because a plain C string would end at the NUL and leave the valid command
  // "RETR /a". 7 characters, the NUL and 7 more make 15.
  EXPECT_FALSE(loop.run(c->cmd(std::string("RETR /a\0DELE /b", 15))));
  EXPECT_TRUE(loop.run(c->cmd("NOOP")));
  // The peer's own record is the proof: had any of the bad commands been sent, its second half
  // would show up here.
  for (const std::string& line : p.peer.commands()) {
    EXPECT_EQ(line.find("DELE"), std::string::npos) << line;
  }
}

}  // namespace
}  // namespace pelvu
