/*
 * Follows the settings record between memory and settings.json: serializeSettings gives the text,
 * loading reads it back, and update, trySave and Save carry later changes to the file. Many tests
 * write a file into their own temporary folder, load it, and compare both the record and the file,
 * since loading also writes the file. A second load over the same folder stands for a restart.
 * LoadSettings finds its folder through the environment, which ScopedEnv sets, while
 * LoadSettingsFrom is handed one.
 */
#include "core/settings.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include "core/setup_code.h"
#include "support/test_support.h"

namespace pelvu {
namespace {

namespace fs = std::filesystem;
using test::filePerms;
using test::readFile;
using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

// Builds the record a first start should write. The device id is passed in because it differs from
// run to run; fields not set here keep the initial values of SettingsValues, so comparing the
// serialised text covers those too.
SettingsValues defaultsWith(std::string deviceId) {
  SettingsValues v;
  v.deviceId = std::move(deviceId);
  v.language = "tr";
  v.panelHost = "127.0.0.1";
  v.panelPort = 8765;
  v.pollActiveSeconds = 2;
  v.pollIdleSeconds = 15;
  return v;
}

// The whole text is compared, so member order, the two-space indent and the missing final newline
// are all part of the format. An empty setupCode and the default notify leave no member behind,
// while empty email, uid and panelPasswordHash are still written.
TEST(Settings, SerialisesLikeTheFileFormat) {
  SettingsValues v = defaultsWith("watcher-0123456789ab");
  EXPECT_EQ(serializeSettings(v),
            "{\n"
            "  \"email\": \"\",\n"
            "  \"uid\": \"\",\n"
            "  \"deviceId\": \"watcher-0123456789ab\",\n"
            "  \"language\": \"tr\",\n"
            "  \"panelHost\": \"127.0.0.1\",\n"
            "  \"panelPort\": 8765,\n"
            "  \"panelPasswordHash\": \"\",\n"
            "  \"pollActiveSeconds\": 2,\n"
            "  \"pollIdleSeconds\": 15\n"
            "}");

  // Values outside the usual range are written as they are: -1 is not corrected on the way out.
  // The setup code is a string, so 004217 keeps its leading zeros, and its member appears between
  // the password hash and the poll times.
  v.email = "ayşe<x>&y@örnek.com";
  v.setupCode = "004217";
  v.panelPort = -1;
  v.pollActiveSeconds = 0.5;
  v.pollIdleSeconds = -1;
  EXPECT_EQ(serializeSettings(v),
            "{\n"
            "  \"email\": \"ayşe\\u003cx\\u003e\\u0026y@örnek.com\",\n"
            "  \"uid\": \"\",\n"
            "  \"deviceId\": \"watcher-0123456789ab\",\n"
            "  \"language\": \"tr\",\n"
            "  \"panelHost\": \"127.0.0.1\",\n"
            "  \"panelPort\": -1,\n"
            "  \"panelPasswordHash\": \"\",\n"
            "  \"setupCode\": \"004217\",\n"
            "  \"pollActiveSeconds\": 0.5,\n"
            "  \"pollIdleSeconds\": -1\n"
            "}");
}

TEST(Settings, EscapesStringsAndFormatsNumbersLikeGo) {
  struct {
    std::string in, out;
  } strings[] = {
      {"<>&", R"(\u003c\u003e\u0026)"},
      {"\"\\/", R"(\"\\/)"},
      {"\n\r\t", R"(\n\r\t)"},
      {std::string("\x01\b\f\x1f", 4), R"(\u0001\u0008\u000c\u001f)"},
      {std::string("a\0b", 3), R"(a\u0000b)"},
      {"\x7f", "\x7f"},
      {"\xe2\x80\xa8\xe2\x80\xa9", R"(\u2028\u2029)"},
      {"ğüşİ — ✓ 🖨", "ğüşİ — ✓ 🖨"},
      {"a\xffz", R"(a\ufffdz)"},
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},  // an encoded surrogate
      {"\xe2\x82", R"(\ufffd\ufffd)"},            // a truncated sequence
      {"\xc0\xaf", R"(\ufffd\ufffd)"},            // an overlong form
  };
  for (const auto& c : strings) {
    SettingsValues v;
    v.email = c.in;
    std::string text = serializeSettings(v);
    // Searching for the key, both quotes and the line end makes the match cover the complete
    // value; the bare text could also be found inside a longer one.
    EXPECT_NE(text.find("\"email\": \"" + c.out + "\",\n"), std::string::npos) << c.out << "\n"
                                                                               << text;
  }

  // Numbers take the shortest digits that read back to the same double. Plain notation holds from
  // 0.000001 up to 1e20; 1e21 and 1e-7 switch to an exponent, which has a plus sign when positive
  // and no padding zero.
  struct {
    double in;
    std::string out;
  } numbers[] = {
      {2, "2"},
      {15, "15"},
      {0.5, "0.5"},
      {-1, "-1"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {2.5e-10, "2.5e-10"},
      {0, "0"},
  };
  for (const auto& c : numbers) {
    SettingsValues v;
    v.pollIdleSeconds = c.in;
    std::string text = serializeSettings(v);
    // With notify at its default, pollIdleSeconds is the last member, so the closing brace anchors
    // the end of the number. Without it, an expected 2 would also match 2.5.
    EXPECT_NE(text.find("\"pollIdleSeconds\": " + c.out + "\n}"), std::string::npos)
        << c.out << "\n"
        << text;
  }
}

// None of the three nested folders exists beforehand. Checking the outermost as well as the
// innermost shows that created parents get mode 0700 too, not just the data folder itself.
TEST(Settings, FirstStartCreatesFolderAndWritesDefaults) {
  TempDir tmp;
  fs::path dir = tmp / "a" / "b" / "data";
  ScopedEnv env("PELVU_DATA_DIR", dir.string());
  auto s = LoadSettings();
  SettingsValues v = s->get();
  EXPECT_TRUE(std::regex_match(v.deviceId, std::regex("watcher-[0-9a-f]{12}"))) << v.deviceId;
  EXPECT_EQ(s->file(), dir / "settings.json");
  // The device id is random, so the expected text is built from the loaded one; all other members
  // must be the defaults.
  EXPECT_EQ(readFile(dir / "settings.json"), serializeSettings(defaultsWith(v.deviceId)));
  EXPECT_EQ(filePerms(dir / "settings.json"), 0600u);
  EXPECT_EQ(filePerms(tmp / "a"), 0700u);
  EXPECT_EQ(filePerms(dir), 0700u);
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
  // The device id stays across restarts.
  EXPECT_EQ(LoadSettings()->get().deviceId, v.deviceId);
}

TEST(Settings, DataDirFallsBackToUserFolders) {
  TempDir tmp;
  // An empty variable counts as not set, which lets the lookup go on to the user's folders.
  ScopedEnv data("PELVU_DATA_DIR", "");
#ifdef _WIN32
  // The local application data folder of the user.
  ScopedEnv local("LOCALAPPDATA", (tmp / "local").string());
  EXPECT_EQ(DataDir(), tmp / "local" / "TallymerePelvu");
  EXPECT_TRUE(fs::is_directory(tmp / "local" / "TallymerePelvu"));
#else
  {
    ScopedEnv xdg("XDG_DATA_HOME", (tmp / "xdg").string());
    EXPECT_EQ(DataDir(), tmp / "xdg" / "TallymerePelvu");
    EXPECT_EQ(filePerms(tmp / "xdg" / "TallymerePelvu"), 0700u);
  }
  // With XDG_DATA_HOME out of the way, the path is built from .local/share under HOME, and the
  // missing folders on that way are created.
  ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
  ScopedEnv home("HOME", (tmp / "home").string());
  EXPECT_EQ(DataDir(), tmp / "home" / ".local" / "share" / "TallymerePelvu");
  EXPECT_TRUE(fs::is_directory(tmp / "home" / ".local" / "share" / "TallymerePelvu"));
#endif
}

TEST(Settings, UnusableDataFolderKeepsTheRecordInMemory) {
  TempDir tmp;
  writeFile(tmp / "file", "x");
  // The path leads through a regular file, so the folder cannot be created, not even by root.
  // Loading must still return a usable record, and update must still change it in memory.
  ScopedEnv env("PELVU_DATA_DIR", (tmp / "file" / "sub").string());
  auto s = LoadSettings();
  EXPECT_EQ(s->get().panelPort, 8765);
  s->update([](SettingsValues& v) { v.email = "a@b.co"; });
  EXPECT_EQ(s->get().email, "a@b.co");
  EXPECT_EQ(readFile(tmp / "file"), "x");
}

TEST(Settings, SetupCodeExistsExactlyForNetworkPanelsWithoutPassword) {
  struct {
    std::string host, hash;
    bool code;
  } cases[] = {
      {"127.0.0.1", "", false},   {"localhost", "", false},       {"::1", "", false},
      {"0.0.0.0", "", true},      {"LOCALHOST", "", true},        {"127.0.0.2", "", true},
      {"192.168.1.20", "", true}, {"0.0.0.0", "pbkdf2$x", false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    writeFile(tmp / "settings.json",
              R"({"panelHost":")" + c.host + R"(","panelPasswordHash":")" + c.hash + R"("})");
    std::string code = LoadSettingsFrom(tmp.path())->get().setupCode;
    EXPECT_EQ(!code.empty(), c.code) << c.host;
    // The file must agree with the record: without a code, the member is missing altogether rather
    // than empty.
    EXPECT_EQ(readFile(tmp / "settings.json").find("setupCode") != std::string::npos, c.code);
    if (!c.code) continue;
    // The pattern spells out the alphabet: digits 2 to 9 and capitals without I, L and O, 31
    // characters in all.
    EXPECT_TRUE(std::regex_match(code, std::regex("[2-9A-HJKMNP-Z]{10}"))) << code;
    // The code survives a restart unchanged.
    EXPECT_EQ(LoadSettingsFrom(tmp.path())->get().setupCode, code);
  }
}

TEST(Settings, NotifyIsReadKeptAndLeftOutOfTheFileWhileItIsTheDefault) {
  struct {
    std::string stored;  // the member as the file holds it; "" for none
    std::string loaded;
    bool inFile;
  } cases[] = {
      {"", "problems", false},
      {R"("notify":"all")", "all", true},
      {R"("notify":"none")", "none", true},
      {R"("notify":"problems")", "problems", false},
      {R"("notify":"ALL")", "problems", false},  // an unknown value is the default
      {R"("notify":1)", "problems", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    TempDir tmp;
    // The stored member is placed between the braces as it stands, so an empty one makes the file
    // an empty object.
    writeFile(tmp / "settings.json", "{" + c.stored + "}");
    auto s = LoadSettingsFrom(tmp.path());
    EXPECT_EQ(s->get().notify, c.loaded);
    const std::string file = readFile(tmp / "settings.json");
    // When written, notify is the last member, so the match runs to the closing brace. For the
    // default the same search has to fail, even where the file held it explicitly before loading.
    EXPECT_EQ(file.find("\"notify\": \"" + c.loaded + "\"\n}") != std::string::npos, c.inFile)
        << file;
    // The tray's choice is saved and read back at the next start.
    s->update([](SettingsValues& v) { v.notify = "none"; });
    EXPECT_EQ(LoadSettingsFrom(tmp.path())->get().notify, "none");
  }
}

// PELVU_PANEL_HOST (the service's /etc/default/pelvu) overrides the file and
// is stored, so that the setup-code command reads the panel the program runs.
TEST(Settings, PanelHostFromTheEnvironmentIsStored) {
  struct {
    std::optional<std::string> env;
    std::string fileHost, host;
    bool code;
  } cases[] = {
      {"0.0.0.0", "127.0.0.1", "0.0.0.0", true},
      {"127.0.0.1", "0.0.0.0", "127.0.0.1", false},
      {"", "192.168.1.20", "192.168.1.20", true},
      {std::nullopt, "::1", "::1", false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    ScopedEnv env("PELVU_PANEL_HOST", c.env);
    writeFile(tmp / "settings.json", R"({"panelHost":")" + c.fileHost + R"("})");
    const SettingsValues v = LoadSettingsFrom(tmp.path())->get();
    EXPECT_EQ(v.panelHost, c.host) << c.fileHost;
    EXPECT_EQ(!v.setupCode.empty(), c.code) << c.fileHost;
    // Reading the folder again, instead of asking the loaded settings, shows that the host and the
    // code both reached the file.
    const Result<SettingsValues> stored = peekSettings(tmp.path());
    ASSERT_TRUE(stored) << stored.error().detail;
    EXPECT_EQ(stored.value().panelHost, c.host);
    EXPECT_EQ(stored.value().setupCode, v.setupCode);
  }
}

TEST(Settings, SetupCodesAreLongWithoutLookAlikes) {
  for (int i = 0; i < 20; ++i) {
    const std::string code = newSetupCode();
    EXPECT_TRUE(std::regex_match(code, std::regex("[2-9A-HJKMNP-Z]{10}"))) << code;
    EXPECT_TRUE(wellFormedSetupCode(code)) << code;
  }
  // Bytes in order, each taken modulo the alphabet's 31 characters; bytes
  // from 248 up would favour the first characters and are skipped.
  std::string bytes = "\xf8\xff";
  // After the two skipped bytes, 0 to 8 give 2 to 9 and A. Then 247, the highest byte accepted,
  // leaves 30 modulo 31 and gives the last character, Z, which completes the ten.
  for (char c = 0; c < 9; ++c) bytes += c;
  bytes += static_cast<char>(247);
  EXPECT_EQ(setupCodeFromBytes(bytes), "23456789AZ");
  // Nine usable bytes and a skipped one are too few for ten characters, and the result is empty
  // rather than a shorter code.
  EXPECT_EQ(setupCodeFromBytes(std::string(9, '\0') + "\xff"), "");
  // These fail for one reason each: six digits, a zero, an I, an L, lower case, eleven characters,
  // and no text at all.
  for (const char* bad :
       {"042917", "K7M2XQ9PR0", "K7M2XQ9PRI", "K7M2XQ9PRL", "k7m2xq9prt", "K7M2XQ9PRTT", ""}) {
    EXPECT_FALSE(wellFormedSetupCode(bad)) << bad;
  }
}

TEST(Settings, SixDigitCodeOfNetworkPanelIsReplacedAtStart) {
  TempDir tmp;
  // A network panel without a password needs a code, and the stored one is not well formed, so
  // loading makes a new one. The second load finds it well formed and leaves it alone.
  writeFile(tmp / "settings.json", R"({"panelHost": "0.0.0.0", "setupCode": "042917"})");
  const std::string code = LoadSettingsFrom(tmp.path())->get().setupCode;
  EXPECT_TRUE(wellFormedSetupCode(code)) << code;
  EXPECT_EQ(LoadSettingsFrom(tmp.path())->get().setupCode, code);  // kept from then on
}

// Decoding follows Go's encoding/json: a syntax error fills nothing, a wrong
// type spoils only its own field, later duplicates win, keys match without
// regard to case, null changes nothing.
TEST(Settings, DecodesLikeGo) {
  // One file text and the values expected after loading it. Fields a row does not set are expected
  // at their defaults, so a row also shows that a bad member does not disturb its neighbours.
  struct Case {
    std::string file;
    std::string email, uid, host;
    long long port;
    double active, idle;
  };
  const std::string d = "127.0.0.1";
  // The port must be written as a whole number within 64 bits: 1e3 is refused there but accepted
  // as a poll time, and 9223372036854775808 is one too large. A zero port or active poll time
  // turns into the default, while -1 stays. A later duplicate of the wrong type, such as the port
  // "x", leaves the earlier 9000.
  Case cases[] = {
      {R"({"email":"a@b.co","uid":"u1","panelPort":9000})", "a@b.co", "u1", d, 9000, 2, 15},
      {R"({"email":"a@b.co","uid":"u1",)", "", "", d, 8765, 2, 15},    // damaged
      {R"({"email":"a@b.co"} x)", "", "", d, 8765, 2, 15},             // trailing data
      {"\xEF\xBB\xBF{\"email\":\"a@b.co\"}", "", "", d, 8765, 2, 15},  // byte order mark
      {R"(["email","a@b.co"])", "", "", d, 8765, 2, 15},               // not an object
      {"", "", "", d, 8765, 2, 15},
      {R"({"email":5,"uid":"u1","panelPort":"9000","panelHost":true})", "", "u1", d, 8765, 2, 15},
      {R"({"panelPort":9000.5,"uid":"u1"})", "", "u1", d, 8765, 2, 15},
      {R"({"panelPort":1e3,"pollIdleSeconds":1e3})", "", "", d, 8765, 2, 1000},
      {R"({"panelPort":9223372036854775808})", "", "", d, 8765, 2, 15},
      {R"({"panelPort":-9223372036854775809})", "", "", d, 8765, 2, 15},
      {R"({"pollIdleSeconds":1e400,"uid":"u1"})", "", "u1", d, 8765, 2, 15},
      {R"({"pollActiveSeconds":-1,"pollIdleSeconds":0.25})", "", "", d, 8765, -1, 0.25},
      {R"({"pollActiveSeconds":0,"panelPort":0})", "", "", d, 8765, 2, 15},
      {R"({"panelPort":9000,"panelPort":"x"})", "", "", d, 9000, 2, 15},
      {R"({"EMAIL":"a","email":"b","Email":"c"})", "c", "", d, 8765, 2, 15},
      {R"({"email":"b","EMAIL":"a"})", "a", "", d, 8765, 2, 15},
      {R"({"PANELHOST":"::1","PanelPort":1234})", "", "", "::1", 1234, 2, 15},
      {R"({"uid":"u1","uid":null,"email":null})", "", "u1", d, 8765, 2, 15},
      {R"({"x":{"email":"deep"},"y":[{"uid":"deep"}],"email":"top"})", "top", "", d, 8765, 2, 15},
      {R"({"email":"a\ud800b","uid":"\ud83d\udda8"})",
       "a\xEF\xBF\xBD"
       "b",
       "\xF0\x9F\x96\xA8", d, 8765, 2, 15},
      {"{\"email\":\"a\xFFz\"}", "a\xEF\xBF\xBDz", "", d, 8765, 2, 15},
      {R"({"ema\u0069l":"esc","panel\u0048ost":"::1"})", "esc", "", "::1", 8765, 2, 15},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    writeFile(tmp / "settings.json", c.file);
    SettingsValues v = LoadSettingsFrom(tmp.path())->get();
    EXPECT_EQ(v.email, c.email) << c.file;
    EXPECT_EQ(v.uid, c.uid) << c.file;
    EXPECT_EQ(v.panelHost, c.host) << c.file;
    EXPECT_EQ(v.panelPort, c.port) << c.file;
    EXPECT_EQ(v.pollActiveSeconds, c.active) << c.file;
    EXPECT_EQ(v.pollIdleSeconds, c.idle) << c.file;
    EXPECT_EQ(v.language, "tr");
    // The file is always rewritten from the record.
    EXPECT_EQ(readFile(tmp / "settings.json"), serializeSettings(v)) << c.file;
  }

  // A present device id is kept; a long s matches "s" in a key name.
  TempDir tmp;
  // The literal is split after \xBF because a hex escape takes in every hex digit that follows,
  // and the e of the next word is one.
  writeFile(tmp / "settings.json",
            "{\"deviceId\":\"watcher-00000000000a\",\"\xC5\xBF"
            "etupcode\":\"424242\"}");
  SettingsValues v = LoadSettingsFrom(tmp.path())->get();
  EXPECT_EQ(v.deviceId, "watcher-00000000000a");
  // The host is the loopback default here, so the six-digit code is kept, unlike that of a network
  // panel.
  EXPECT_EQ(v.setupCode, "424242");
}

// A settings file that is there and cannot be read is never replaced: the
// run goes on with defaults and saves nothing (here an I/O error even for
// root, a link to this process's memory, and a folder in the file's place).
// One that does not read as JSON is kept in a copy before it is rewritten.
TEST(Settings, UnreadableFileIsNeverReplacedAndDamagedOneIsKept) {
  for (const char* kind : {"io error", "folder"}) {
    SCOPED_TRACE(kind);
    TempDir tmp;
    const fs::path file = tmp / "settings.json";
    // Created just for the I/O error case, and declared outside the branch so that it lasts until
    // intact() is asked after the save attempt.
    std::optional<test::UnreadableFile> unreadable;
    if (std::string(kind) == "io error") {
      unreadable.emplace(file);
    } else {
      fs::create_directory(file);
      writeFile(file / "inside", "x");
    }
    auto s = LoadSettingsFrom(tmp.path());
    EXPECT_EQ(s->get().panelPort, 8765);
    s->update([](SettingsValues& v) { v.email = "a@b.co"; });
    // The update changes memory only; trySave is called to get the reason, since the test needs
    // the error code and not just an unchanged file.
    const Result<void> saved = s->trySave();
    ASSERT_FALSE(saved);
    // Kept as it is: refused, not merely failed.
    EXPECT_EQ(saved.error().code, ErrorCode::Refused);
    if (unreadable) {
      EXPECT_TRUE(unreadable->intact());
    } else {
      EXPECT_EQ(readFile(file / "inside"), "x");
    }
  }

  TempDir tmp;
  // The trailing comma makes this a syntax error, so neither member is taken over. The password
  // hash and device id survive in the copy alone, which therefore has to match byte for byte.
  const std::string damaged = R"({"panelPasswordHash":"h","deviceId":"watcher-00000000000a",)";
  writeFile(tmp / "settings.json", damaged);
  auto s = LoadSettingsFrom(tmp.path());
  EXPECT_EQ(readFile(tmp / "settings.json.damaged"), damaged);
  EXPECT_EQ(readFile(tmp / "settings.json"), serializeSettings(s->get()));
}

TEST(Settings, FailedWriteLeavesThePreviousFile) {
  TempDir tmp;
  auto s = LoadSettingsFrom(tmp.path());
  std::string before = readFile(tmp / "settings.json");
  ASSERT_FALSE(before.empty());
  // A folder in the temporary file's place makes the write fail.
  fs::create_directory(tmp / "settings.json.tmp");
  // Saving writes settings.json.tmp first, so the failure comes before settings.json is touched.
  // The new email stays in memory, and the later Save, with the folder gone, writes it without
  // another update.
  s->update([](SettingsValues& v) { v.email = "new@b.co"; });
  EXPECT_EQ(readFile(tmp / "settings.json"), before);
  fs::remove(tmp / "settings.json.tmp");
  s->Save();
  EXPECT_EQ(readFile(tmp / "settings.json"), serializeSettings(s->get()));
  EXPECT_EQ(filePerms(tmp / "settings.json"), 0600u);
}

// Four threads make 25 updates each while also reading. Which email comes last is not fixed, so
// the file is compared with the final record: an older record written after a newer one, or a mix
// of two, would show up as a difference.
TEST(Settings, ConcurrentUpdatesLeaveOneWholeRecord) {
  TempDir tmp;
  auto s = LoadSettingsFrom(tmp.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; ++i) {
        s->update([&](SettingsValues& v) { v.email = fmt::format("u{}-{}@b.co", t, i); });
        (void)s->get();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(readFile(tmp / "settings.json"), serializeSettings(s->get()));
}

// The whole host string has to match, case included. A capital letter, a trailing space, brackets
// around ::1 or an empty host is enough to require a password, so an unexpected spelling falls on
// the stricter side.
TEST(Settings, PanelRequiresPasswordOnlyOffLoopbackNames) {
  for (const char* h : {"127.0.0.1", "localhost", "::1"}) {
    SettingsValues v;
    v.panelHost = h;
    EXPECT_FALSE(v.PanelRequiresPassword()) << h;
  }
  for (const char* h : {"0.0.0.0", "Localhost", "127.0.0.1 ", "[::1]", "10.0.0.2", ""}) {
    SettingsValues v;
    v.panelHost = h;
    EXPECT_TRUE(v.PanelRequiresPassword()) << h;
  }
}

}  // namespace
}  // namespace pelvu
