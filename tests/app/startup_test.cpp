// Runs the program itself: command line, first start, setup code, hand-over
// to a running instance, the redacted log and a panel that cannot listen.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <csignal>
#include <regex>
#include <thread>

#include "support/process.h"
#include "support/test_support.h"

namespace pelvu {
namespace {

using test::readFile;
using test::writeFile;

// Listens on addr:port and answers each request with a fixed status,
// remembering what it received.
class FakeInstance {
 public:
  FakeInstance(const char* addr, int port, int status) : status_(status) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd_, 8) == 0;
    if (ok_) thread_ = std::thread([this] { loop(); });
  }
  ~FakeInstance() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    close(fd_);
  }
  bool ok() const { return ok_; }
  std::string received() {
    std::lock_guard l(mu_);
    return received_;
  }

 private:
  void loop() {
    for (int i = 0; i < 2000 && !stop_; ++i) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10) <= 0) continue;
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      std::string req;
      char buf[2048];
      for (int k = 0; k < 200 && req.find("\r\n\r\n") == std::string::npos; ++k) {
        pollfd q{c, POLLIN, 0};
        if (poll(&q, 1, 10) <= 0) continue;
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard l(mu_);
        received_ += req;
      }
      if (!req.empty()) {
        std::string res = "HTTP/1.1 " + std::to_string(status_) +
                          " X\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        (void)!write(c, res.data(), res.size());
      }
      close(c);
    }
  }
  int fd_ = -1, status_;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::string received_;
};

class Startup : public ::testing::Test {
 protected:
  Startup() {
    // A stand-in for the desktop's opener that records the URL.
    writeFile(dir_ / "bin" / "xdg-open", "");
    std::filesystem::create_directories(dir_ / "bin");
    writeFile(dir_ / "bin" / "xdg-open",
              "#!/bin/sh\necho \"$@\" >> '" + (dir_ / "opened").string() + "'\n");
    std::filesystem::permissions(dir_ / "bin" / "xdg-open", std::filesystem::perms::owner_all);
  }

  std::map<std::string, std::optional<std::string>> env() {
    const char* path = std::getenv("PATH");
    return {{"PELVU_DATA_DIR", data_.string()},
            {"PELVU_DEV_PRINTERS_JSON", std::nullopt},
            {"FIREBASE_AUTH_EMULATOR_HOST", "127.0.0.1:9"},
            {"FIRESTORE_EMULATOR_HOST", "127.0.0.1:9"},
            {"PATH", (dir_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}};
  }

  void writeSettings(const std::string& host, int port) {
    std::filesystem::create_directories(data_);
    writeFile(data_ / "settings.json", R"({"deviceId": "watcher-0123456789ab", "panelHost": ")" +
                                           host + R"(", "panelPort": )" + std::to_string(port) +
                                           "}");
  }

  std::string opened() { return readFile(dir_ / "opened"); }

  test::TempDir dir_;
  std::filesystem::path data_ = dir_ / "data" / "nested";
};

TEST_F(Startup, HelpAndBadCommandLinesTouchNothing) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string errStart;
  } cases[] = {
      {{"-h"}, 0, "Usage of "},
      {{"--help"}, 0, "Usage of "},
      {{"-bogus"}, 2, "flag provided but not defined: -bogus\nUsage of "},
      {{"--open=maybe"}, 2, "invalid boolean value \"maybe\" for -open: parse error\nUsage of "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{PELVU_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto r = test::runProcess(argv, env());
    EXPECT_EQ(r.exitCode, c.code) << c.args[0];
    EXPECT_EQ(r.err.rfind(c.errStart, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("-no-tray\n    \tgörev çubuğu simgesi olmadan çalış"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(dir_ / "data")) << c.args[0];
  }
}

// Holds the data folder's lock as a running watcher does.
class HeldLock {
 public:
  explicit HeldLock(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    fd_ = open((dir / "pelvu.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ok_ = fd_ >= 0 && flock(fd_, LOCK_EX | LOCK_NB) == 0;
  }
  ~HeldLock() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The files of a data folder with their contents.
std::map<std::string, std::string> folderFiles(const std::filesystem::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    out[e.path().filename()] = readFile(e.path());
  return out;
}

// A watcher runs on the data folder (it holds the lock): a second start asks
// its panel to show (waiting for it to come up), falls back to the browser
// when the answer is not 200 or the panel is a network panel, and touches no
// file of the folder in any case.
TEST_F(Startup, SecondStartHandsOverToTheRunningWatcher) {
  struct Case {
    const char* host;
    int status;
    bool lateListener;  // the running watcher's panel comes up after the start
    bool showRequest, browser;
  } cases[] = {
      {"127.0.0.1", 200, false, true, false},
      {"127.0.0.1", 200, true, true, false},
      {"localhost", 500, false, true, true},
      {"127.0.0.2", 200, false, false, true},  // a network panel gets no request
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + std::to_string(c.status));
    const int port = test::freeLoopbackPort();
    writeSettings(c.host, port);
    HeldLock running(data_);
    ASSERT_TRUE(running.ok());
    const auto before = folderFiles(data_);
    std::unique_ptr<FakeInstance> panel;
    if (!c.lateListener) panel = std::make_unique<FakeInstance>("127.0.0.1", port, c.status);
    test::Process second({PELVU_BINARY, "--no-tray"}, env());
    ASSERT_TRUE(second.started());
    if (c.lateListener) {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      EXPECT_FALSE(second.ended()) << "gave up before the panel came up";
      panel = std::make_unique<FakeInstance>("127.0.0.1", port, c.status);
    }
    ASSERT_TRUE(panel->ok());
    const auto r = second.wait();
    EXPECT_EQ(r.exitCode, 0);
    const std::string req = panel->received();
    if (c.showRequest) {
      EXPECT_EQ(req.rfind("POST /api/show HTTP/1.1\r\n", 0), 0u) << req;
      EXPECT_NE(req.find("X-Pelvu: 1\r\n"), std::string::npos) << req;
    } else {
      EXPECT_EQ(req, "");
    }
    if (c.browser) {
      EXPECT_TRUE(test::waitUntil([&] { return !opened().empty(); }));
      EXPECT_EQ(opened(), "http://127.0.0.1:" + std::to_string(port) + "/\n");
    } else {
      EXPECT_EQ(opened(), "");
    }
    EXPECT_EQ(folderFiles(data_), before);  // no log, no settings written
    std::filesystem::remove(dir_ / "opened");
  }
}

// Two starts on one data folder at once: one watcher remains, with one
// start-up in the log; the other hands over to it and ends with 0.
TEST_F(Startup, TwoStartsAtOnceLeaveOneWatcher) {
  const int port = test::freeLoopbackPort();
  writeSettings("127.0.0.1", port);
  test::Process a({PELVU_BINARY, "--no-tray"}, env());
  test::Process b({PELVU_BINARY, "--no-tray"}, env());
  ASSERT_TRUE(a.started() && b.started());
  ASSERT_TRUE(test::waitUntil([&] { return a.ended() || b.ended(); }));
  test::Process& gone = a.ended() ? a : b;
  test::Process& left = a.ended() ? b : a;
  EXPECT_EQ(gone.wait().exitCode, 0);
  // The one left asked to show its panel (here: the browser stand-in).
  EXPECT_TRUE(test::waitUntil([&] { return !opened().empty(); }));
  EXPECT_FALSE(left.ended());
  const std::string log = readFile(data_ / "pelvu.log");
  EXPECT_EQ(log.find("başlıyor"), log.rfind("başlıyor")) << log;
  left.signal(SIGTERM);
  EXPECT_EQ(left.wait().exitCode, 0);
}

// No watcher runs (the lock is free), yet another program answers on the
// panel port: no hand-over, a log line, the message, exit code 1; also when
// the panel's own address is taken where the probe does not look.
TEST_F(Startup, APanelPortOfAnotherProgramIsAnError) {
  for (const char* host : {"127.0.0.1", "127.0.0.3"}) {
    SCOPED_TRACE(host);
    const int port = test::freeLoopbackPort();
    FakeInstance other(host, port, 200);
    ASSERT_TRUE(other.ok());
    writeSettings(host, port);
    auto r = test::runProcess({PELVU_BINARY, "--no-tray"}, env());
    EXPECT_EQ(r.exitCode, 1);
    const std::string text = "Panel kapısı " + std::to_string(port) +
                             " başka bir program tarafından kullanılıyor; ayarlardaki panelPort "
                             "ile başka bir kapı seçin";
    EXPECT_NE(r.err.find(text + "\n"), std::string::npos) << r.err;
    const std::string log = readFile(data_ / "pelvu.log");
    EXPECT_NE(log.find("Panel başlatılamadı: " + text + "\n"), std::string::npos) << log;
    EXPECT_EQ(other.received(), "");
    EXPECT_EQ(opened(), "");
    std::filesystem::remove(data_ / "pelvu.log");
  }
}

TEST_F(Startup, WatcherLogsStartSetupCodeAndRedactedPrinters) {
  int port = test::freeLoopbackPort();
  // 127.0.0.2 is not one of the three loopback names: a network panel.
  writeSettings("127.0.0.2", port);
  const std::string jwt =
      "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiIxMjM0NTY3ODkwIn0.c2lnbmF0dXJlLXNpZ25hdHVyZQ";
  const std::string crealityNet = "Creality (K1, K1 Max, Ender-3 V3)";
  const std::string bambuNet = "Bambu Lab (MQTT)";
  nlohmann::json printers = nlohmann::json::array({
      {{"isInFarm", true},
       {"isMonitored", true},
       {"networkType", crealityNet},
       {"customName", "K1 of ayse.yilmaz@example.com"},
       {"ipAddress", "127.0.0.10"}},
      {{"isInFarm", true},
       {"isMonitored", true},
       {"networkType", crealityNet},
       {"customName", "jwt " + jwt},
       {"ipAddress", "127.0.0.11"}},
      {{"isInFarm", true},
       {"isMonitored", true},
       {"networkType", bambuNet},
       {"customName", "P1S token=abc123"},
       {"ipAddress", "127.0.0.12"},
       {"serialNumber", "01P00A000000001"},
       {"accessCode", "12345678"}},
      {{"isInFarm", false},
       {"isMonitored", true},
       {"networkType", bambuNet},
       {"customName", "not in farm"},
       {"ipAddress", "127.0.0.13"},
       {"serialNumber", "01P00A000000002"},
       {"accessCode", "12345678"}},
  });
  writeFile(dir_ / "printers.json", printers.dump());
  auto e = env();
  e["PELVU_DEV_PRINTERS_JSON"] = (dir_ / "printers.json").string();
  std::string code;
  for (int run = 0; run < 2; ++run) {
    // The first run also asks for the panel to open after start.
    std::vector<std::string> argv{PELVU_BINARY, "--no-tray"};
    if (run == 0) argv.push_back("-open");
    test::Process p(argv, e);
    ASSERT_TRUE(p.started());
    // The panel comes first; the printers follow in the background.
    ASSERT_TRUE(test::waitUntil([&] {
      const std::string log = readFile(data_ / "pelvu.log");
      return log.find("Panel: http://127.0.0.1:") != std::string::npos &&
             log.find("İzlenen yazıcı: ") != std::string::npos;
    })) << readFile(data_ / "pelvu.log");
    if (run == 0) {
      EXPECT_TRUE(test::waitUntil([&] { return !opened().empty(); }));
      EXPECT_EQ(opened(), "http://127.0.0.1:" + std::to_string(port) + "/\n");
    }
    p.kill();
    const test::ProcessResult out = p.wait();
    const std::string log = readFile(data_ / "pelvu.log");
    // The code is shown on the console, never in the log (nor on stderr,
    // the system journal of a service).
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        out.out, m,
        std::regex(
            R"(Panel kurulum kodu: ([2-9A-HJKMNP-Z]{10}) \(panel şifresi oluştururken istenir\)\n)")))
        << out.out;
    if (run == 0) code = m[1];
    EXPECT_EQ(m[1], code) << "the setup code survives restarts";
    EXPECT_EQ(log.find(code), std::string::npos) << log;
    EXPECT_EQ(out.err.find(code), std::string::npos);
    EXPECT_NE(log.find("Panel kurulum kodu bekliyor"), std::string::npos) << log;
    // "setup-code" prints the same code.
    EXPECT_EQ(test::runProcess({PELVU_BINARY, "setup-code"}, e).out, code + "\n");
    EXPECT_NE(log.find("Tallymere Pelvü 0.4.0 başlıyor\n"), std::string::npos);
    EXPECT_NE(log.find(  // The value of "token=" runs to the end of the line: the closing
                         // parenthesis goes with it.
                  "İzlenen yazıcı: 3 (jwt <jeton>, K1 of ***@example.com, P1S token=***\n"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("ayse.yilmaz"), std::string::npos);
    EXPECT_EQ(log.find("abc123"), std::string::npos);
    EXPECT_EQ(log.find(jwt), std::string::npos);
    std::filesystem::remove(data_ / "pelvu.log");
  }
  EXPECT_NE(readFile(data_ / "settings.json").find("\"setupCode\": \"" + code + "\""),
            std::string::npos);
}

// With a descriptor limit far below what the connections would need, the
// panel keeps answering: it caps its connections, and the process raises
// its soft limit to the hard one at start (here both are 200).
TEST_F(Startup, PanelAnswersUnderALowDescriptorLimitWhileHalfHeadersPileUp) {
  if (!std::filesystem::exists("/usr/bin/prlimit")) GTEST_SKIP() << "prlimit missing";
  int port = test::freeLoopbackPort();
  writeSettings("127.0.0.1", port);
  test::Process p({"/usr/bin/prlimit", "--nofile=200:200", PELVU_BINARY, "--no-tray"}, env());
  ASSERT_TRUE(p.started());
  ASSERT_TRUE(test::waitUntil([&] {
    return readFile(data_ / "pelvu.log").find("Panel: http://127.0.0.1:") != std::string::npos;
  }));
  auto connectPanel = [&] {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  };
  // The log line can come a moment before the listener takes connections.
  ASSERT_TRUE(test::waitUntil([&] {
    const int fd = connectPanel();
    if (fd >= 0) close(fd);
    return fd >= 0;
  }));
  std::vector<int> half;
  const std::string partial = "GET /api/status HTTP/1.1\r\nHost: 127.0.0.1\r\nX-A: ";
  for (int i = 0; i < 300; ++i) {
    int fd = connectPanel();
    if (fd < 0) break;
    (void)!write(fd, partial.data(), partial.size());
    half.push_back(fd);
  }
  EXPECT_GE(half.size(), 250u);
  int fresh = connectPanel();
  ASSERT_GE(fresh, 0);
  const std::string req = "GET /api/panel HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
  (void)!write(fresh, req.data(), req.size());
  std::string answer;
  char buf[4096];
  for (int k = 0; k < 500 && answer.find("\r\n\r\n") == std::string::npos; ++k) {
    pollfd q{fresh, POLLIN, 0};
    if (poll(&q, 1, 10) <= 0) continue;
    ssize_t n = read(fresh, buf, sizeof buf);
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fresh);
  for (int fd : half) close(fd);
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK") << answer;
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait().exitCode, 0);
}

}  // namespace
}  // namespace pelvu
