#include "peers/farm_ftps.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "bambu/ftps_test_support.h"
#include "bambu/job_fetch.h"
#include "core/log.h"
#include "support/test_support.h"

namespace pelvu {
namespace {

using peers::FarmFtps;

const std::string kA = "127.0.77.2";
const std::string kB = "127.0.77.3";
const std::string kCodeA = "11111111";
const std::string kCodeB = "22222222";

class FarmFtpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The log goes to the temporary directory and stderr is silenced, because refused logins and
    // cut connections are expected here. TearDown turns stderr back on for later tests.
    setupLogAt(dir_ / "pelvu.log");
    setLogToStderr(false);
    ASSERT_TRUE(farm_.addPrinter(kA, kCodeA));
    ASSERT_TRUE(farm_.addPrinter(kB, kCodeB));
    farm_.putFile(kA, "/cache/Cube.gcode.3mf", test::job3mf("#F500C7", 12.5));
    farm_.putFile(kB, "/cache/Vase.gcode", test::kTwoToolGcode);
  }
  void TearDown() override { setLogToStderr(true); }

  void start() {
    const auto r = farm_.Start(0);
    ASSERT_TRUE(r) << r.error().detail;
    ASSERT_GE(farm_.port(), 1024);
  }

  // Returns just the totals, so a refused login, a missing file and an unreachable address all
  // look the same: an empty optional.
  std::optional<SliceInfo> fetch(const std::string& ip, const std::string& code,
                                 const std::string& subtask, const std::string& gcode) {
    FetchRequest req;
    req.ip = ip;
    req.accessCode = code;
    req.subtaskName = subtask;
    req.gcodeFile = gcode;
    req.port = farm_.port();
    return loop_.run(fetchJobFile(test::ftpsOptions(farm_.port()), req, {})).slice;
  }

  // A logged-in control connection.
  std::unique_ptr<FtpsConn> login(const std::string& ip, const std::string& code) {
    auto c = loop_.run(FtpsConn::ftpsDial(ip, test::ftpsOptions(farm_.port())));
    // A failed dial and a refused login both give null, which lets the limit test use this helper
    // as a yes or no question.
    if (!c) return nullptr;
    if (!loop_.run(c.value()->login(code))) return nullptr;
    return std::move(c.value());
  }

  test::TempDir dir_;
  test::FtpsLoop loop_;
  FarmFtps farm_;
};

TEST_F(FarmFtpsTest, EachAddressServesItsOwnFilesBehindItsOwnCode) {
  start();
  struct Case {
    std::string ip, code, subtask, gcode;
    double grams;  // < 0: no totals
    std::string firstColor;
  };
  const Case cases[] = {
      {kA, kCodeA, "Cube", "/data/Metadata/plate_1.gcode", 12.5, "#F500C7"},
      {kB, kCodeB, "Vase", "/cache/Vase.gcode", 3.0, "#FF0000"},
      {kA, kCodeB, "Cube", "/data/Metadata/plate_1.gcode", -1, ""},  // the other one's code
      {kB, kCodeA, "Vase", "/cache/Vase.gcode", -1, ""},
      {kB, kCodeB, "Cube", "/data/Metadata/plate_1.gcode", -1, ""},            // A's file, not B's
      {"127.0.77.9", kCodeA, "Cube", "/data/Metadata/plate_1.gcode", -1, ""},  // no printer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ip + " " + c.code + " " + c.subtask);
    const auto got = fetch(c.ip, c.code, c.subtask, c.gcode);
    if (c.grams < 0) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_DOUBLE_EQ(got->totalGrams, c.grams);
    ASSERT_FALSE(got->filaments.empty());
    EXPECT_EQ(got->filaments[0].colorHex, c.firstColor);
  }
  auto wrong = loop_.run(FtpsConn::ftpsDial(kA, test::ftpsOptions(farm_.port())));
  ASSERT_TRUE(wrong);
  const auto refused = loop_.run(wrong.value()->login(kCodeB));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code, ErrorCode::LoginRefused);
  EXPECT_GE(farm_.resumedDataConnections(), 2);  // the client resumes; the server lets it
}

TEST_F(FarmFtpsTest, CommandsAndListings) {
  farm_.putFile(kA, "/jobs/old/a.gcode", "x");
  start();
  auto anon = loop_.run(FtpsConn::ftpsDial(kA, test::ftpsOptions(farm_.port())));
  ASSERT_TRUE(anon);
  // Before login the answer is 530 even for a file that exists. The trailing space matters: in FTP
  // "530-" would open a multi-line reply.
  for (const char* cmd : {"PASV", "RETR /cache/Cube.gcode.3mf", "SIZE /cache/Cube.gcode.3mf"}) {
    const auto r = loop_.run(anon.value()->cmd(cmd));
    ASSERT_TRUE(r);
    EXPECT_EQ(r.value().substr(0, 4), "530 ") << cmd;
  }

  auto c = login(kA, kCodeA);
  ASSERT_TRUE(c);
  const std::string size = std::to_string(test::job3mf("#F500C7", 12.5).size());
  // The rows run in order on one connection and share its current directory. After "CWD cache" the
  // relative SIZE finds /cache/Cube.gcode.3mf, and "../cache/./" leads back to the same file. From
  // /cache, "CWD ../../.." climbs past the top and stops at "/", as the next PWD shows.
  const std::pair<std::string, std::string> exchanges[] = {
      {"PWD", "257 \"/\""},
      {"CWD cache", "250 "},
      {"PWD", "257 \"/cache\""},
      {"SIZE Cube.gcode.3mf", "213 " + size},
      {"SIZE ../cache/./Cube.gcode.3mf", "213 " + size},
      {"SIZE /cache/none.3mf", "550 "},
      {"CWD /nowhere", "550 "},
      {"CWD ../../..", "250 "},
      {"PWD", "257 \"/\""},
      {"PROT C", "536 "},
      {"NOOP", "200 "},
      {"DELE /cache/Cube.gcode.3mf", "502 "},
      {"STOR /cache/new.3mf", "502 "},
      {"RETR /cache/none.3mf", "550 "},  // without PASV too: nothing to send
  };
  for (const auto& [cmd, want] : exchanges) {
    const auto r = loop_.run(c->cmd(cmd));
    ASSERT_TRUE(r) << cmd;
    // Compares the start of the reply alone, so the wording after the code is free.
    EXPECT_EQ(r.value().substr(0, want.size()), want) << cmd;
  }
  EXPECT_EQ(loop_.run(c->transfer("NLST /cache", 1 << 20)).bytes, "Cube.gcode.3mf\r\n");
  // Nobody created /jobs/old: directories follow from the paths of the files put, and a listing
  // names direct children only, so a.gcode does not appear.
  EXPECT_EQ(loop_.run(c->transfer("NLST /jobs", 1 << 20)).bytes, "old\r\n");
  const auto root = loop_.run(c->transfer("LIST -la /", 1 << 20));
  EXPECT_NE(root.bytes.find("drwxr-xr-x 1 bblp bblp          0 Jan 01 00:00 cache\r\n"),
            std::string::npos);
  EXPECT_NE(root.bytes.find(" jobs\r\n"), std::string::npos);

  // Files come and go while the connection stays.
  farm_.removeFile(kA, "/cache/Cube.gcode.3mf");
  EXPECT_TRUE(loop_.run(c->transfer("RETR /cache/Cube.gcode.3mf", 1 << 20)).bytes.empty());
  // The path has no leading slash and a doubled one, yet the file is served as /cache/New.3mf.
  farm_.putFile(kA, "cache//New.3mf", "fresh");
  EXPECT_EQ(loop_.run(c->transfer("RETR /cache/New.3mf", 1 << 20)).bytes, "fresh");

  // An endless line ends the connection.
  const auto tooLong = loop_.run(c->cmd("NOOP " + std::string(9000, 'x')));
  ASSERT_TRUE(tooLong);
  EXPECT_EQ(tooLong.value().substr(0, 4), "500 ");
  EXPECT_FALSE(loop_.run(c->cmd("NOOP")));
}

TEST_F(FarmFtpsTest, DataConnectionOnlyFromTheControlConnectionsHost) {
  start();
  auto c = login(kA, kCodeA);
  ASSERT_TRUE(c);
  // PASV is sent by hand, since transfer would connect to the data port itself and leave no chance
  // to take it first.
  const auto pasv = loop_.run(c->cmd("PASV"));
  ASSERT_TRUE(pasv);
  const auto port = pasvPort(pasv.value());
  ASSERT_TRUE(port);
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::socket other(ioc);
  other.open(boost::asio::ip::tcp::v4());
  // Binding fixes the source address the server sees, which is what must differ from the control
  // connection's host; port 0 leaves the port to the system.
  other.bind({boost::asio::ip::make_address("127.0.0.9"), 0});
  other.connect({boost::asio::ip::make_address(kA), *port});  // another host takes the port first
  const auto opening = loop_.run(c->cmd("RETR /cache/Cube.gcode.3mf"));
  ASSERT_TRUE(opening);
  EXPECT_EQ(opening.value().substr(0, 4), "150 ");
  // RETR gives two replies: 150 comes back from cmd, and the final one has to be read separately.
  const auto refused = loop_.run(c->reply());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused.value().substr(0, 4), "425 ");
  EXPECT_EQ(farm_.transfers(), 0);
}

TEST_F(FarmFtpsTest, OfflineAddressClosesAndRefusesThenServesAgain) {
  start();
  auto open = login(kA, kCodeA);
  ASSERT_TRUE(open);
  farm_.setOffline(kA, true);
  EXPECT_FALSE(loop_.run(open->cmd("NOOP")));
  EXPECT_FALSE(loop_.run(FtpsConn::ftpsDial(kA, test::ftpsOptions(farm_.port()))));
  EXPECT_FALSE(fetch(kA, kCodeA, "Cube", "/data/Metadata/plate_1.gcode"));
  EXPECT_TRUE(fetch(kB, kCodeB, "Vase", "/cache/Vase.gcode"));  // the others stay
  farm_.setOffline(kA, false);
  // The files and the code survive the offline period; nothing is registered again.
  EXPECT_TRUE(fetch(kA, kCodeA, "Cube", "/data/Metadata/plate_1.gcode"));
}

TEST_F(FarmFtpsTest, BigFileArrivesIntactWhileItIsReplaced) {
  std::string big(20 << 20, '\0');
  std::uint32_t x = 2463534242u;
  for (char& ch : big) {  // xorshift: no repeating pattern to hide a lost chunk
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    ch = static_cast<char>(x);
  }
  farm_.putFile(kB, "/cache/big.bin", big);
  start();
  auto c = login(kB, kCodeB);
  ASSERT_TRUE(c);
  std::string got;
  const auto r = loop_.run(
      c->stream("RETR /cache/big.bin", [&](std::string_view piece) -> Result<FtpsConn::Flow> {
        if (got.empty()) {  // the printer overwrites the file meanwhile
          farm_.removeFile(kB, "/cache/big.bin");
          farm_.putFile(kB, "/cache/big.bin", "the next job");
        }
        got.append(piece);
        return FtpsConn::Flow::More;
      }));
  EXPECT_TRUE(r.transferred);
  EXPECT_TRUE(r.status);
  EXPECT_TRUE(got == big) << got.size();
  EXPECT_EQ(loop_.run(c->transfer("RETR /cache/big.bin", 1 << 20)).bytes, "the next job");
  // Kept in blocks, the same bytes in the same order.
  farm_.putFile(kB, "/cache/big2.bin", big);
  const auto blocks = loop_.run(c->transferBlocks("RETR /cache/big2.bin", big.size()));
  EXPECT_TRUE(blocks.status);
  EXPECT_EQ(blocks.bytes.size(), big.size());
  EXPECT_TRUE(blocks.bytes.joined() == big);
  for (const std::string_view b : blocks.bytes.views()) EXPECT_LE(b.size(), ByteBlocks::kBlock);
  EXPECT_FALSE(loop_.run(c->transferBlocks("RETR /cache/big2.bin", big.size() - 1)).status);
  EXPECT_EQ(farm_.transfers(), 4);
}

TEST_F(FarmFtpsTest, ConnectionsPerAddressAndIdleTimeAreBounded) {
  // At most two connections per address, each closed after one silent second.
  farm_.setLimits(2, std::chrono::seconds(1));
  start();
  auto first = login(kA, kCodeA);
  auto second = login(kA, kCodeA);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(login(kA, kCodeA));  // told 421 and closed
  EXPECT_TRUE(login(kB, kCodeB));   // another address has its own room
  // Silent connections are closed, which makes room again.
  EXPECT_TRUE(test::waitUntil([&] { return login(kA, kCodeA) != nullptr; }));
  EXPECT_FALSE(loop_.run(first->cmd("NOOP")));
}

// Reads "VmRSS:" (kB) and "Threads:" from /proc/self/status.
std::pair<long, long> rssAndThreads() {
  std::ifstream in("/proc/self/status");
  std::string key;
  long rss = -1;
  long threads = -1;
  // Reads word by word, so the number after a matching label is the next word. A label that is not
  // found leaves -1.
  while (in >> key) {
    if (key == "VmRSS:") in >> rss;
    if (key == "Threads:") in >> threads;
  }
  return {rss, threads};
}

TEST_F(FarmFtpsTest, AHundredAddressesOnOneThread) {
  const auto before = rssAndThreads();
  for (int i = 0; i < 100; ++i) {
    const std::string ip = "127.0.78." + std::to_string(10 + i);
    ASSERT_TRUE(farm_.addPrinter(ip, "code" + std::to_string(i)));
    farm_.putFile(ip, "/cache/Cube.gcode.3mf", test::job3mf("#00AA00", i + 1.0));
  }
  start();
  const auto idle = rssAndThreads();
  EXPECT_LE(idle.second, before.second + 1);  // one thread, whatever the number of addresses
  const auto t0 = std::chrono::steady_clock::now();
  const auto got = fetch("127.0.78.109", "code99", "Cube", "/data/Metadata/plate_1.gcode");
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(got);
  EXPECT_DOUBLE_EQ(got->totalGrams, 100.0);
  // An address added while serving is served too.
  ASSERT_TRUE(farm_.addPrinter("127.0.78.200", "late"));
  farm_.putFile("127.0.78.200", "/Late.3mf", test::job3mf("#123456", 1.5));
  EXPECT_TRUE(fetch("127.0.78.200", "late", "Late", ""));
  std::printf(
      "102 adres: RSS %ld kB (önce %ld kB), iş parçacığı %ld (önce %ld); 3MF %lld ms\n", idle.first,
      before.first, idle.second, before.second,
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
}

}  // namespace
}  // namespace pelvu
