/*
 * Runs a print job's 3MF and G-code downloads against a scripted FTPS server on loopback, and
 * checks both the data returned and the commands the server received. The script is set in
 * ScriptPeerOptions before the peer is built from it, and the peer must be started before its port
 * goes into the client options. The fixture's loop then runs the download to its end, so the
 * command list can be compared afterwards.
 */
#include "bambu/job_download.h"

#include <gtest/gtest.h>

#include "bambu/ftps_test_support.h"
#include "core/log.h"
#include "peers/ftps_script_peer.h"
#include "support/test_support.h"

namespace pelvu {
namespace {

using peers::FtpsScriptPeer;
using peers::ScriptPeerOptions;

// Keeps order and repeats, so a test can compare the exact sequence of attempts. Searching
// backwards from position 0 can match only at the start, which makes rfind a prefix test.
std::vector<std::string> retrAndList(const FtpsScriptPeer& p) {
  std::vector<std::string> out;
  for (const std::string& c : p.commands()) {
    if (c.rfind("RETR ", 0) == 0 || c.rfind("NLST ", 0) == 0) out.push_back(c);
  }
  return out;
}

class JobDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    setupLogAt(dir_ / "pelvu.log");
    setLogToStderr(false);
  }
  void TearDown() override { setLogToStderr(true); }
  std::string log() const { return test::readFile(dir_ / "pelvu.log"); }

  // Declared before the loop, so the loop is destroyed first and the log's directory outlives it.
  test::TempDir dir_;
  test::FtpsLoop loop_;
};

TEST_F(JobDownload, NextCandidateAfterNotFoundOnTheSameConnection) {
  ScriptPeerOptions o;
  o.files["/Cube.3mf"] = "second candidate";
  FtpsScriptPeer p(o);
  ASSERT_TRUE(p.Start());
  const auto got = loop_
                       .run(DownloadJob3MF(test::ftpsOptions(p.port()), "127.0.0.1", "12345678",
                                           "Cube", "/data/Metadata/plate_1.gcode"))
                       .bytes;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->joined(), "second candidate");
  // A file that is not found must not cost the session: both attempts share one login.
  EXPECT_EQ(p.connections(), 1);
  // The search stops at the first hit, so the Cube.gcode.3mf candidates are not requested.
  EXPECT_EQ(retrAndList(p), (std::vector<std::string>{"RETR /cache/Cube.3mf", "RETR /Cube.3mf"}));
}

TEST_F(JobDownload, ShortenedNameIsLookedUpInTheListings) {
  const std::string prefix = "A_long_job_name_of_22c";  // 22 characters
  ASSERT_EQ(prefix.size(), 22u);
  ScriptPeerOptions o;
  o.listings["/cache"] = "other.3mf\n";
  // The longest usable .3mf name wins: 42 characters against 26 for the plain one. The entry with
  // a carriage return inside is longer still, at 50, but must be passed over, and the .gcode entry
  // is no archive.
  o.listings["/"] = prefix + ".3mf\r\n" + prefix + "_plate_two.gcode.3mf\r\n" + prefix +
                    "_with_a_much_longer\rname.3mf\r\n" + prefix + ".gcode\r\n";
  o.files["/" + prefix + "_plate_two.gcode.3mf"] = "the longer match";
  FtpsScriptPeer p(o);
  ASSERT_TRUE(p.Start());
  const auto got = loop_
                       .run(DownloadJob3MF(test::ftpsOptions(p.port()), "127.0.0.1", "12345678",
                                           prefix + "...", "Metadata/plate_1.gcode"))
                       .bytes;
  ASSERT_TRUE(got);
  EXPECT_EQ(got->joined(), "the longer match");
  const auto cmds = retrAndList(p);
  // Also keeps size() - 3 below from wrapping around, as the size is unsigned.
  ASSERT_GE(cmds.size(), 3u);
  EXPECT_EQ(cmds[cmds.size() - 3], "NLST /cache");
  EXPECT_EQ(cmds[cmds.size() - 2], "NLST /");
  EXPECT_EQ(cmds.back(), "RETR /" + prefix + "_plate_two.gcode.3mf");
}

TEST_F(JobDownload, NoListingSearchForAShortPrefixOrALineBreak) {
  ScriptPeerOptions o;
  o.listings["/"] = "ab_job.3mf\n";
  FtpsScriptPeer p(o);
  ASSERT_TRUE(p.Start());
  const FtpsOptions opts = test::ftpsOptions(p.port());
  // The prefix "ab" is one character short of the three a listing search needs, although the root
  // listing holds a match.
  EXPECT_FALSE(loop_.run(DownloadJob3MF(opts, "127.0.0.1", "12345678", "ab...", "")).bytes);
  // A job name holding a line break gives no command of its own; the G-code
  // file's name is still tried.
  EXPECT_FALSE(loop_
                   .run(DownloadJob3MF(opts, "127.0.0.1", "12345678", "Cube\r\nDELE /x.3mf",
                                       "/sdcard/Vase.3mf"))
                   .bytes);
  // Both downloads use the same peer, so their commands add up. The first four come from "ab...",
  // whose three dots are followed by the extension's own; the last two come from Vase.3mf, which
  // already ends in .3mf and gets no further variant.
  EXPECT_EQ(retrAndList(p),
            (std::vector<std::string>{"RETR /cache/ab....3mf", "RETR /ab....3mf",
                                      "RETR /cache/ab....gcode.3mf", "RETR /ab....gcode.3mf",
                                      "RETR /cache/Vase.3mf", "RETR /Vase.3mf"}));
  for (const std::string& c : p.commands()) EXPECT_EQ(c.find("DELE"), std::string::npos) << c;
}

TEST_F(JobDownload, FailuresEndThe3mfPathAndAreLogged) {
  const struct {
    const char* name;
    std::function<void(ScriptPeerOptions&)> setup;
    const char* wantLog;
  } cases[] = {
      {"password refused", [](ScriptPeerOptions& o) { o.accessCode = "other"; },
       "FTPS girişi reddedildi"},
      {"pasv refused",
       [](ScriptPeerOptions& o) {
         // A 227 reply carries six numbers, four for the address and two for the port. With five,
         // no data port can be worked out.
         o.pasvReply = [](std::uint16_t) { return "227 Passive (127,0,0,1,39)"; };
       },
       "PASV başarısız"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptPeerOptions o;
    // The file is there under the second candidate, so an empty command list shows that the
    // failure ended the search.
    o.files["/Cube.3mf"] = "never reached";
    c.setup(o);
    FtpsScriptPeer p(o);
    ASSERT_TRUE(p.Start());
    EXPECT_FALSE(
        loop_.run(DownloadJob3MF(test::ftpsOptions(p.port()), "127.0.0.1", "12345678", "Cube", ""))
            .bytes);
    EXPECT_TRUE(retrAndList(p).empty());  // no further candidate was tried
    EXPECT_NE(log().find(std::string("3MF indirilemedi (127.0.0.1): ")), std::string::npos);
    EXPECT_NE(log().find(c.wantLog), std::string::npos) << log();
  }
}

TEST_F(JobDownload, GcodeStatsStreamFromTheFirstAvailableCandidate) {
  ScriptPeerOptions o;
  o.files["/test.gcode"] = test::kTwoToolGcode;
  FtpsScriptPeer p(o);
  ASSERT_TRUE(p.Start());
  const auto info = loop_
                        .run(DownloadJobGcodeStats(test::ftpsOptions(p.port()), "127.0.0.1",
                                                   "12345678", "/sdcard/test.gcode"))
                        .slice;
  ASSERT_TRUE(info);
  EXPECT_DOUBLE_EQ(info->totalGrams, 3.0);
  ASSERT_EQ(info->filaments.size(), 2u);
  EXPECT_EQ(info->filaments[0].colorHex, "#FF0000");
  EXPECT_DOUBLE_EQ(info->filaments[0].grams, 2.0);
  EXPECT_EQ(info->filaments[1].material, "PETG");
  // The path is tried as given, then its base name under /cache and in the root, where the file
  // is.
  EXPECT_EQ(retrAndList(p),
            (std::vector<std::string>{"RETR /sdcard/test.gcode", "RETR /cache/test.gcode",
                                      "RETR /test.gcode"}));
}

TEST_F(JobDownload, GcodeCutOffUsesWhatArrived) {
  ScriptPeerOptions o;
  o.files["/cache/test.gcode"] = test::kTwoToolGcode;
  // Cut inside the second tool's move: only tool 0 extruded.
  o.cutAfter = test::kTwoToolGcode.find("T1");
  FtpsScriptPeer p(o);
  ASSERT_TRUE(p.Start());
  const auto info = loop_
                        .run(DownloadJobGcodeStats(test::ftpsOptions(p.port()), "127.0.0.1",
                                                   "12345678", "test.gcode"))
                        .slice;
  ASSERT_TRUE(info);
  EXPECT_DOUBLE_EQ(info->totalGrams, 3.0);  // the slicer's total from the header
  // Tool 1 had extruded nothing before the cut, so it has no entry, while the header's total still
  // stands.
  ASSERT_EQ(info->filaments.size(), 1u);
}

// A relative path under Metadata/ gives no G-code candidate, so the call ends without a result
// before opening a connection. The peer runs only so that a connection would be counted.
TEST_F(JobDownload, ProjectGcodeNeverConnects) {
  ScriptPeerOptions o;
  FtpsScriptPeer p(o);
  ASSERT_TRUE(p.Start());
  EXPECT_FALSE(loop_
                   .run(DownloadJobGcodeStats(test::ftpsOptions(p.port()), "127.0.0.1", "12345678",
                                              "Metadata/plate_1.gcode"))
                   .slice);
  EXPECT_EQ(p.connections(), 0);
}

}  // namespace
}  // namespace pelvu
