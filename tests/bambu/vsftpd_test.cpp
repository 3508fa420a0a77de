// Job-file retrieval against the real vsftpd, set up the way the printers
// run it (implicit TLS on 990, TLS session reuse required on data
// connections). Needs root; skipped elsewhere.
#include <gtest/gtest.h>

#include <boost/asio/strand.hpp>

#include <atomic>

#include "bambu/ftps_test_support.h"
#include "bambu/job_download.h"
#include "bambu/job_fetch.h"
#include "core/log.h"
#include "core/runtime.h"
#include "peers/vsftpd_peer.h"
#include "support/test_support.h"
#include "watch/printer_pins.h"

namespace pelvu {
namespace {

class Vsftpd : public ::testing::Test {
 protected:
  // The skip leaves SetUp at once, and gtest then runs neither the rest of it nor the test body,
  // so no server is started. TearDown still runs after a skip, which is harmless because it only
  // turns the stderr log back on.
  void SetUp() override {
    if (const std::string why = peers::VsftpdPeer::unavailableReason(); !why.empty()) {
      GTEST_SKIP() << why;
    }
    // The program's log goes to a file in the temporary directory, where log() reads it back; the
    // tests match its text and print it on failure.
    setupLogAt(dir_ / "pelvu.log");
    setLogToStderr(false);
    const auto started = peer_.Start();
    ASSERT_TRUE(started) << started.error().detail;
  }
  void TearDown() override { setLogToStderr(true); }
  std::string log() const { return test::readFile(dir_ / "pelvu.log"); }
  FtpsOptions opts() const { return test::ftpsOptions(990); }

  // Members are destroyed in reverse order: the server goes first, then the loop, and the
  // directory with the log file last.
  test::TempDir dir_;
  test::FtpsLoop loop_;
  peers::VsftpdPeer peer_;
};

TEST_F(Vsftpd, ReadsThe3mfAndStreamsTheGcode) {
  const std::string archive = test::job3mf("#0A2989", 7.25);
  // The file lies under cache/ with a double extension, while the download is asked for plain
  // "Cube", so directory and suffix have to be found by the code under test.
  peer_.putFile("cache/Cube.gcode.3mf", archive);
  peer_.putFile("sdcard/test.gcode", test::kTwoToolGcode);

  const auto got = loop_
                       .run(DownloadJob3MF(opts(), peer_.address(), "12345678", "Cube",
                                           "/data/Metadata/plate_1.gcode"))
                       .bytes;
  ASSERT_TRUE(got) << log() << peer_.log();
  // The archive is compared byte for byte before it is parsed, so a damaged transfer shows up here
  // and not as a parse error.
  EXPECT_EQ(got->joined(), archive);
  const auto slice = ParseSliceInfo(got->joined(), 1);
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->filaments.at(0).colorHex, "#0A2989");

  const auto stats =
      loop_.run(DownloadJobGcodeStats(opts(), peer_.address(), "12345678", "/sdcard/test.gcode"))
          .slice;
  ASSERT_TRUE(stats) << peer_.log();
  EXPECT_DOUBLE_EQ(stats->totalGrams, 3.0);
  EXPECT_EQ(stats->filaments.size(), 2u);
}

TEST_F(Vsftpd, ShortenedNameFoundInTheListing) {
  // The prefix is 22 characters long and is asked for with "..." at the end. Both files begin with
  // it, so the colour tells which one was picked: #FFFFFF is the long name, #000000 the short one.
  const std::string prefix = "A_long_job_name_of_22c";
  peer_.putFile(prefix + "_and_the_rest.gcode.3mf", test::job3mf("#FFFFFF", 3));
  peer_.putFile(prefix + "_a.3mf", test::job3mf("#000000", 3));
  const auto got =
      loop_.run(DownloadJob3MF(opts(), peer_.address(), "12345678", prefix + "...", "")).bytes;
  ASSERT_TRUE(got) << peer_.log();
  const auto slice = ParseSliceInfo(got->joined(), -1);
  ASSERT_TRUE(slice);
  EXPECT_EQ(slice->filaments.at(0).colorHex, "#FFFFFF");
}

TEST_F(Vsftpd, EveryDataConnectionResumesTheSession) {
  // The printer refuses a data connection that does not resume the control
  // connection's session, also after a transfer that ended early.
  peer_.putFile("big.3mf", std::string(200000, 'b'));
  peer_.putFile("small.3mf", "small");
  // One control connection serves all the steps below, so each transfer starts in the state that
  // the one before it left behind.
  auto c = loop_.run(FtpsConn::ftpsDial(peer_.address(), opts()));
  ASSERT_TRUE(c) << c.error().detail;
  ASSERT_TRUE(loop_.run(c.value()->login("12345678")));
  // A file larger than the cap yields no bytes at all, not a truncated piece: 200000 bytes against
  // 1000 gives 0. The cap itself is allowed, as 200000 against 200000 arrives whole. The small
  // file follows the capped transfer and later the full one, to show that the connection still
  // works after both.
  const struct {
    const char* path;
    std::size_t cap;
    std::size_t wantBytes;
  } steps[] = {{"/big.3mf", 1000, 0},
               {"/small.3mf", 1000, 5},
               {"/missing.3mf", 1000, 0},
               {"/big.3mf", 200000, 200000},
               {"/small.3mf", 1000, 5}};
  for (const auto& s : steps) {
    auto t = loop_.run(c.value()->transfer(std::string("RETR ") + s.path, s.cap));
    EXPECT_EQ(t.bytes.size(), s.wantBytes) << s.path << " " << peer_.log();
  }
  // The byte counts alone would not show why a transfer came back empty, so the server's own log
  // is searched for the refusal.
  EXPECT_EQ(peer_.log().find("session reuse required"), std::string::npos) << peer_.log();
}

TEST_F(Vsftpd, RefusedPasswordIsLogged) {
  peer_.putFile("cache/Cube.3mf", test::job3mf());
  EXPECT_FALSE(loop_.run(DownloadJob3MF(opts(), peer_.address(), "wrong", "Cube", "")).bytes);
  // The file exists, so only the password can stop this fetch. The log line has to name the
  // printer's address along with the reason.
  EXPECT_NE(log().find("3MF indirilemedi (" + peer_.address() + "): FTPS girişi reddedildi"),
            std::string::npos)
      << log();
  EXPECT_FALSE(
      loop_.run(DownloadJobGcodeStats(opts(), peer_.address(), "wrong", "/sdcard/x.gcode")).slice);
}

TEST_F(Vsftpd, BackgroundFetchOnTheLoop) {
  peer_.putFile("Cube.3mf", test::job3mf("#F500C7", 12.5));
  Runtime rt(1, 2);
  BambuContext ctx = bambuContext(defaultMonitorContext(rt, nullptr));
  auto strand = boost::asio::make_strand(ctx.io);
  FetchRequest r;
  r.ip = peer_.address();
  r.accessCode = "12345678";
  r.printerName = "X1C";
  r.subtaskName = "Cube";
  r.gcodeFile = "/data/Metadata/plate_1.gcode";
  r.token = std::make_shared<FetchToken>();
  r.printerLane = FetchLimiter::create(1);
  r.doneOn = strand;
  std::atomic<bool> done{false};
  std::optional<SliceInfo> result;
  fetchSlice(ctx, r, [&](FetchResult s) {
    // The result is stored before the atomic flag is set. The waiting thread reads it only after
    // seeing the flag, so it sees the finished value; the other order would be a data race.
    result = std::move(s.slice);
    done = true;
  });
  ASSERT_TRUE(test::waitUntil([&] { return done.load(); }, std::chrono::seconds(60)));
  ASSERT_TRUE(result) << log() << peer_.log();
  EXPECT_DOUBLE_EQ(result->totalGrams, 12.5);
}

// The printer's FTPS service shows the pinned certificate or is left before
// the log-in: the access code never reaches a server with another key.
TEST(VsftpdPins, ChangedCertificateEndsTheFetchBeforeTheLogIn) {
  if (const std::string why = peers::VsftpdPeer::unavailableReason(); !why.empty()) {
    GTEST_SKIP() << why;
  }
  test::TempDir dir;
  test::FtpsLoop loop;
  setupLogAt(dir / "pelvu.log");
  setLogToStderr(false);
  peers::VsftpdPeerOptions o;
  o.serial = "01P00A555555555";
  peers::VsftpdPeer peer(o);
  ASSERT_TRUE(peer.Start());
  peer.putFile("cache/Cube.gcode.3mf", test::job3mf("#0A2989", 7.25));
  // Counts the log-in attempts in the server's log. FTP sends USER ahead of the password, so an
  // unchanged count means that no access code was sent either.
  auto logins = [&] {
    const std::string log = peer.log();
    int n = 0;
    for (auto at = log.find("USER bblp"); at != std::string::npos;
         at = log.find("USER bblp", at + 1))
      ++n;
    return n;
  };
  auto fetch = [&](const std::shared_ptr<PrinterPins>& pins) {
    FtpsOptions f = test::ftpsOptions(990);
    // The callback holds its own copies of the pins pointer and the serial, so it does not depend
    // on the lambda's arguments. It refuses the server both when no identity can be read from the
    // certificate and when the pin check does not accept it.
    f.checkPeer = [pins, serial = o.serial](SSL* ssl) {
      const auto id = peerIdentity(ssl);
      return id && pinAccepted(pins->check(serial, *id));
    };
    return loop
        .run(DownloadJob3MF(f, peer.address(), "12345678", "Cube", "/data/Metadata/plate_1.gcode"))
        .bytes;
  };

  // First use: the certificate names the serial, its key is pinned.
  auto pins = PrinterPins::load({});
  ASSERT_TRUE(fetch(pins)) << peer.log();
  EXPECT_TRUE(pins->pinned(o.serial));
  EXPECT_TRUE(fetch(pins));
  const int before = logins();
  // Two fetches have succeeded, so at least two log-ins are in the log; the exact number is left
  // open because one fetch may connect more than once.
  EXPECT_GE(before, 2);

  // A pin of another key (the printer seen before showed another certificate).
  auto other = PrinterPins::load({});
  // PinnedNow shows that the store held nothing for this serial before. The key of 64 letters c
  // then takes the place of the server's real key, so the next fetch meets a mismatch.
  ASSERT_EQ(other->check(o.serial, {o.serial, std::string(64, 'c')}), PinVerdict::PinnedNow);
  EXPECT_FALSE(fetch(other));
  // The failed fetch alone could have other causes; the unchanged count proves that it ended
  // before USER.
  EXPECT_EQ(logins(), before) << peer.log();
  const std::string log = test::readFile(dir / "pelvu.log");
  EXPECT_NE(log.find("yazıcı sertifikası reddedildi"), std::string::npos) << log;
  setLogToStderr(true);
}

}  // namespace
}  // namespace pelvu
