#include "core/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "support/test_support.h"

namespace pelvu {
namespace {

namespace fs = std::filesystem;
using test::filePerms;
using test::readFile;
using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

const std::string kJwt = "eyJhbGciOiJub25lIn0.eyJ1c2VyX2lkIjoidTEifQ.c2lnbmF0dXJl";

TEST(Log, RedactsSecrets) {
  const std::string amf = "AMf-" + std::string(20, 'x');
  const std::string ae = "AE" + std::string(60, 'Z');
  struct {
    std::string in, out;
  } cases[] = {
      // Tokens.
      {"jeton " + kJwt + " bitti", "jeton <jeton> bitti"},
      {"abc" + kJwt + "def", "abc<jeton>"},  // the third segment takes "def" too
      {"eyJhbGciOiJub25lIn0.eyJ1c2VyX2lkIjoidTEifQ.c2ln",
       "eyJhbGciOiJub25lIn0.eyJ1c2VyX2lkIjoidTEifQ.c2ln"},
      {"eyJhbGciOiJub.eyJ1c2VyX2.c2lnb", "<jeton>"},  // shortest segments
      {"eyJhbGciOiJu.eyJ1c2VyX2.c2lnb", "eyJhbGciOiJu.eyJ1c2VyX2.c2lnb"},
      {"r=" + amf + ";", "r=<jeton>;"},
      {"r=" + amf.substr(0, amf.size() - 1) + ";", "r=" + amf.substr(0, amf.size() - 1) + ";"},
      {"(" + ae + ")", "(<jeton>)"},
      {"(" + ae.substr(0, ae.size() - 1) + ")", "(" + ae.substr(0, ae.size() - 1) + ")"},
      // E-mail addresses.
      {"Giriş: ayse.kaya+pelvu@mail.example.com.tr", "Giriş: ***@mail.example.com.tr"},
      {"a@x.com, b_c@y-z.org", "***@x.com, ***@y-z.org"},
      {"a@b.c ve @b.com", "a@b.c ve @b.com"},
      {"email=ali@ornek.io", "email=***@ornek.io"},
      // Keys and values.
      {R"({"idToken": "abc.def-ghi", "x": 1})", R"({"idToken": "***", "x": 1})"},
      {R"({"idToken":")" + kJwt + R"("})", R"({"idToken":"***"})"},
      {"idToken=" + kJwt, "idToken=***"},
      {"refresh_token=" + amf + "&x=1", "refresh_token=***"},
      {"password=hunter2, sonra", "password=***, sonra"},
      {"PASSWORD : 'x y'", "PASSWORD : '*** y'"},
      {"Access_Code=12345678}", "Access_Code=***}"},
      {"accessCode: \"1234\"", "accessCode: \"***\""},
      {"id_token:\tabc def", "id_token:\t*** def"},
      {"token='a\"b'", "token='***\"b'"},
      {"Token yenilendi; tokens: 5", "Token yenilendi; tokens: 5"},
      {"password=şifre123 x", "password=*** x"},
      {"password=ab\xFF"
       "cd x",
       "password=*** x"},  // not valid UTF-8
      {"to\xE2\x84\xAA"
       "en=abc",
       "to\xE2\x84\xAA"
       "en=***"},                                                    // Kelvin sign
      {"pa\xC5\xBF\xC5\xBFword=abc", "pa\xC5\xBF\xC5\xBFword=***"},  // long s
      {"pa\xC3\x9F"
       "word=abc",
       "pa\xC3\x9F"
       "word=abc"},
      // Ordinary lines stay as they are.
      {"Bambu bağlandı: 192.168.1.5", "Bambu bağlandı: 192.168.1.5"},
      {"İş (a.3mf, X1C): 12.5 g — PLA", "İş (a.3mf, X1C): 12.5 g — PLA"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact(c.in), c.out) << c.in;
}

const std::string kPrefix = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";

TEST(Log, WritesDatedRedactedLines) {
  TempDir tmp;
  setLogToStderr(false);
  setupLogAt(tmp / "pelvu.log");
  EXPECT_FALSE(fs::exists(tmp / "pelvu.log"));  // opened at the first line
  logf("Olay: {} — {} {}", "print_finished", "X1C", "a@b.com");
  logLine("iki\n");
  logLine("");
  logf("İş ({}, {}): {:.1f} g", "a.3mf", "P1S", 12.345);
  std::string text = readFile(tmp / "pelvu.log");
  EXPECT_TRUE(std::regex_match(
      text, std::regex(kPrefix + "Olay: print_finished — X1C \\*\\*\\*@b.com\n" + kPrefix +
                       "iki\n" + kPrefix + "\n" + kPrefix + R"(İş \(a.3mf, P1S\): 12.3 g)" + "\n")))
      << text;
  EXPECT_EQ(filePerms(tmp / "pelvu.log"), 0600u);
}

TEST(Log, ControlCharactersCannotForgeALine) {
  struct {
    std::string in, out;
  } cases[] = {
      {"Yazıcı: a\nb", "Yazıcı: a\\nb"},
      {"a\r\n2026/01/01 00:00:00 sahte", "a\\r\\n2026/01/01 00:00:00 sahte"},
      {std::string("n\0u", 3) + "\t\x1b[2J\x7f", "n\\x00u\\t\\x1b[2J\\x7f"},
      {"NEL\xC2\x85son", "NEL\\u0085son"},
      {"ç — · \xC2\xA0 \xC2", "ç — · \xC2\xA0 \xC2"},
      {"düz metin \\n", "düz metin \\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeControls(c.in), c.out) << c.in;

  TempDir tmp;
  setLogToStderr(false);
  setupLogAt(tmp / "pelvu.log");
  logf("İzlenen yazıcı: {} ({})", 1, std::string("X1\n2026/01/01 00:00:00 Olay: sahte\0", 35));
  logLine("son\n");
  const std::string text = readFile(tmp / "pelvu.log");
  EXPECT_TRUE(std::regex_match(
      text,
      std::regex(kPrefix + R"(İzlenen yazıcı: 1 \(X1\\n2026/01/01 00:00:00 Olay: sahte\\x00\))" +
                 "\n" + kPrefix + "son\n")))
      << text;
}

TEST(Log, SetupResolvesDataFolderWithoutOpeningFile) {
  TempDir tmp;
  ScopedEnv env("PELVU_DATA_DIR", (tmp / "data").string());
  setLogToStderr(false);
  setupLog();
  EXPECT_TRUE(fs::is_directory(tmp / "data"));
  EXPECT_FALSE(fs::exists(tmp / "data" / "pelvu.log"));
  logLine("merhaba");
  EXPECT_NE(readFile(tmp / "data" / "pelvu.log").find(" merhaba\n"), std::string::npos);
}

// Writes lines through a writer and returns what the two files hold.
struct Files {
  std::string log, old;
};
Files filesOf(const TempDir& tmp) {
  return {readFile(tmp / "pelvu.log"), readFile(tmp / "pelvu.log.1")};
}

TEST(Log, RotatesAfterTheFileGrowsPastTheCap) {
  setLogToStderr(false);
  TempDir tmp;
  const std::string full(RotatingWriter::kCap - 1, 'x');  // with "\n": exactly the cap
  {
    RotatingWriter w(tmp / "pelvu.log");
    EXPECT_EQ(w.Write(full + "\n"), full.size() + 1);
    w.Write("a\n");  // the file holds exactly the cap: no rotation yet
    EXPECT_EQ(filesOf(tmp).log, full + "\na\n");
    EXPECT_FALSE(fs::exists(tmp / "pelvu.log.1"));
    w.Write("b\n");  // now above the cap: rotated before this line
    EXPECT_EQ(filesOf(tmp).log, "b\n");
    EXPECT_EQ(filesOf(tmp).old, full + "\na\n");
    w.Write(full + "\n");
    w.Write("c\n");  // second rotation replaces the first predecessor
    EXPECT_EQ(filesOf(tmp).log, "c\n");
    EXPECT_EQ(filesOf(tmp).old, "b\n" + full + "\n");
    EXPECT_EQ(filePerms(tmp / "pelvu.log"), 0600u);
  }
  // A file found above the cap is appended to once, then rotated.
  writeFile(tmp / "pelvu.log", full + "yz\n");
  RotatingWriter w(tmp / "pelvu.log");
  w.Write("d\n");
  EXPECT_EQ(filesOf(tmp).log, full + "yz\nd\n");
  w.Write("e\n");
  EXPECT_EQ(filesOf(tmp).log, "e\n");
  EXPECT_EQ(filesOf(tmp).old, full + "yz\nd\n");
}

TEST(Log, UnopenableFileDropsLinesSilentlyAndRetries) {
  TempDir tmp;
  RotatingWriter w(tmp / "missing" / "pelvu.log");
  setLogToStderr(true);
  testing::internal::CaptureStderr();
  const std::string lost = "kayıp password=x\n";
  EXPECT_EQ(w.Write(lost), lost.size());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  fs::create_directory(tmp / "missing");
  testing::internal::CaptureStderr();
  w.Write("yazıldı password=x\n");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "yazıldı password=***\n");
  setLogToStderr(false);
  EXPECT_EQ(readFile(tmp / "missing" / "pelvu.log"), "yazıldı password=***\n");
}

TEST(Log, LinesFromManyThreadsNeverInterleave) {
  TempDir tmp;
  setLogToStderr(false);
  setupLogAt(tmp / "pelvu.log");
  constexpr int kThreads = 8, kLines = 200;
  const std::string pad(300, 'p');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) logf("t{} i{} {}", t, i, pad);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(readFile(tmp / "pelvu.log"));
  std::regex shape(kPrefix + "t[0-9] i[0-9]+ " + pad);
  int n = 0;
  for (std::string line; std::getline(in, line); ++n) {
    ASSERT_TRUE(std::regex_match(line, shape)) << line;
  }
  EXPECT_EQ(n, kThreads * kLines);
}

}  // namespace
}  // namespace pelvu
