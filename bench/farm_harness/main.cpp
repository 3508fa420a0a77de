// The program watching a simulated farm, measured from outside.
//
//   bench_farm_harness [--pelvu build/pelvu[,OTHER...]] [--baseline build/bench_minimal_client]
//                      [--sizes 20,100,200] [--seconds 120] [--bambu-only]
//                      [--probes 120] [--faults]
//   bench_farm_harness --startup [--sizes 0,50,200] [--runs 5]
//
// For each size (half Bambu Lab printers reporting about once a second, half
// Creality printers polled at the active pace, all printing) it starts the
// farm and its account stand-in, starts the program signed in to it, waits
// until every printer is connected, and then:
//  - for --seconds samples the program's resident memory, threads and
//    sockets once a second and its CPU time over the whole window, while the
//    status is asked for every 4 s as the panel page does;
//  - then sends --probes reports from one printer, each with a new progress,
//    and times how long until GET /api/status shows it (polled every
//    millisecond during a probe only, probes 250 ms apart).
// Every build named by --pelvu runs against the same farm, one after the
// other, and then the minimal client (--baseline) over a window as long.
// --bambu-only makes the farm of Bambu Lab printers alone; --no-job-files
// leaves the job files out (the message path alone, as the minimal client has
// it).
// It prints one table for all sizes.
//
// --faults runs the largest size through faults instead: a quarter of the
// printers dropping off and coming back, the account answering 503 for a
// minute, the printer list reloaded with half the printers replaced; then it
// checks that no monitor of a removed printer remains, that every finished or
// failed job of the printers that stayed reached the account exactly once,
// and that the status was served throughout.
//
// --startup times the program's start and stop against farms of Bambu Lab
// printers only (every size its own farm, --runs starts of the program each):
// from the program's start until GET /api/status shows every printer
// connected (asked every 5 ms), its threads, sockets and resident memory a
// few seconds later, and from SIGTERM until it has exited.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/strand.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bambu/mqtt_client.h"
#include "cloud/http_client.h"
#include "core/descriptors.h"
#include "core/text.h"
#include "core/timers.h"
#include "peers/account_peer.h"
#include "peers/farm.h"
#include "support/process.h"
#include "support/test_support.h"

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// ---- the program as a child process

class Child {
 public:
  Child(const std::string& bin, const fs::path& data, const std::string& account) {
    const fs::path out = data / "stdout.log";
    started_ = Clock::now();
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
      }
      // The farm's listeners and connections stay with the farm.
      ::close_range(3, ~0U, 0);
      ::setenv("PELVU_DATA_DIR", data.c_str(), 1);
      ::setenv("FIREBASE_AUTH_EMULATOR_HOST", account.c_str(), 1);
      ::setenv("FIRESTORE_EMULATOR_HOST", account.c_str(), 1);
      ::unsetenv("PELVU_DEV_PRINTERS_JSON");
      ::execl(bin.c_str(), bin.c_str(), "--no-tray", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Child() { stop(); }
  pid_t pid() const { return pid_; }
  // Just before the fork.
  Clock::time_point started() const { return started_; }
  // Seconds from the last stop()'s SIGTERM until the program had exited.
  double stopSeconds() const { return stopSeconds_; }
  bool running() {
    if (pid_ <= 0) return false;
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    return true;
  }
  // SIGTERM, then SIGKILL after 10 s. The exit code, or -1.
  int stop() {
    if (pid_ <= 0) return -1;
    const auto t0 = Clock::now();
    ::kill(pid_, SIGTERM);
    while (Clock::now() - t0 < 10s) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        stopSeconds_ = msSince(t0) / 1000;
        pid_ = -1;
        return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
      }
      std::this_thread::sleep_for(1ms);
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    stopSeconds_ = msSince(t0) / 1000;
    pid_ = -1;
    return -1;
  }

 private:
  pid_t pid_ = -1;
  Clock::time_point started_{};
  double stopSeconds_ = 0;
};

// ---- /proc

struct ProcSample {
  long rssKB = 0, hwmKB = 0;
  int threads = 0, sockets = 0;
};

ProcSample sample(pid_t pid) {
  ProcSample s;
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    auto num = [&](const char* key) -> std::optional<long> {
      if (line.rfind(key, 0) != 0) return std::nullopt;
      return std::strtol(line.c_str() + std::strlen(key), nullptr, 10);
    };
    if (auto v = num("VmRSS:")) s.rssKB = *v;
    if (auto v = num("VmHWM:")) s.hwmKB = *v;
    if (auto v = num("Threads:")) s.threads = static_cast<int>(*v);
  }
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code ec2;
    const auto target = fs::read_symlink(e.path(), ec2);
    if (!ec2 && target.string().rfind("socket:", 0) == 0) ++s.sockets;
  }
  return s;
}

// utime + stime in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = all.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  double ticks = 0;
  // Fields after the name: state(3) ... utime(14) stime(15).
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::strtod(field.c_str(), nullptr);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// ---- the panel

class Panel {
 public:
  explicit Panel(int port) : base_("http://127.0.0.1:" + std::to_string(port)) {}
  std::optional<json> status() {
    auto body = statusText();
    if (!body) return std::nullopt;
    json j = json::parse(*body, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }
  // The answer as it came, unparsed.
  std::optional<std::string> statusText() {
    auto r = http_.Do({"GET", base_ + "/api/status", {}, ""});
    if (!r || r.value().status != 200) return std::nullopt;
    return std::move(r.value().body);
  }
  bool reload() {
    auto r = http_.Do({"POST", base_ + "/api/reload", {{"X-Pelvu", "1"}}, "{}"});
    return r && r.value().status == 200;
  }

 private:
  std::string base_;
  pelvu::CurlHttpClient http_;
};

// ---- the probe printer's reports as its broker hands them out

// A second subscriber to the probe printer's report topic (the stand-in's
// broker takes any number of clients), through the program's own MQTT client
// on a loop of its own: when a probe arrives here tells the simulator's and
// the broker's share of the delay from the program's.
class ProbeObserver {
 public:
  explicit ProbeObserver(const pelvu::peers::FarmPrinter& p)
      : strand_(asio::make_strand(io_)), guard_(asio::make_work_guard(io_)) {
    auto tls = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_client);
    tls->set_verify_mode(asio::ssl::verify_none);
    SSL_CTX_set_max_proto_version(tls->native_handle(), TLS1_2_VERSION);
    pelvu::MqttOptions o;
    o.host = p.ip;
    o.port = 8883;
    o.clientId = "bench-observer-" + p.serial;
    o.user = "bblp";
    o.password = p.accessCode;
    o.maxPacket = 1u << 20;
    o.executor = strand_;
    o.timers = std::make_shared<pelvu::AsioTimers>();
    o.tls = std::move(tls);
    client_ = pelvu::NewMqttClient(o);
    pelvu::MqttHandlers h;
    const std::string topic = "device/" + p.serial + "/report";
    h.connected = [this, topic, weak = std::weak_ptr<pelvu::MqttClient>(client_)] {
      if (auto c = weak.lock()) c->subscribe(topic, 0);
      std::lock_guard l(mu_);
      subscribedAt_ = Clock::now();
    };
    h.message = [this](std::string payload) {
      const auto at = Clock::now();
      json j = json::parse(payload, nullptr, false);
      if (j.is_discarded() || !j.contains("print") || !j["print"].is_object()) return;
      const auto& print = j["print"];
      // Probes carry nothing but the progress.
      if (print.size() != 1 || !print.contains("mc_percent")) return;
      std::lock_guard l(mu_);
      arrived_[print["mc_percent"].get<int>()] = at;
    };
    client_->setHandlers(std::move(h));
    client_->connect();
    thread_ = std::thread([this] {
      io_.run();
      ended_ = true;
    });
  }
  ~ProbeObserver() {
    client_->disconnect(0ms);
    client_.reset();
    // The loop ends by itself once the connection is closed; stopped after
    // 2 s otherwise.
    guard_.reset();
    for (int i = 0; i < 200 && !ended_; ++i) std::this_thread::sleep_for(10ms);
    io_.stop();
    thread_.join();
  }
  // Subscribed (and a moment for the broker to take it), at most limit.
  bool ready(std::chrono::seconds limit) {
    const auto t0 = Clock::now();
    while (Clock::now() - t0 < limit) {
      {
        std::lock_guard l(mu_);
        if (subscribedAt_ && Clock::now() - *subscribedAt_ > 500ms) return true;
      }
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // When the probe with this progress arrived, if at or after since.
  std::optional<Clock::time_point> arrived(int percent, Clock::time_point since) {
    std::lock_guard l(mu_);
    auto it = arrived_.find(percent);
    if (it == arrived_.end() || it->second < since) return std::nullopt;
    return it->second;
  }

 private:
  asio::io_context io_;
  asio::strand<asio::io_context::executor_type> strand_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::shared_ptr<pelvu::MqttClient> client_;
  std::thread thread_;
  std::atomic<bool> ended_{false};
  std::mutex mu_;
  std::optional<Clock::time_point> subscribedAt_;
  std::map<int, Clock::time_point> arrived_;
};

// Printers in the status that are connected (not "offline"), by name.
std::map<std::string, json> byName(const json& st) {
  std::map<std::string, json> out;
  if (!st.contains("printers") || !st["printers"].is_array()) return out;
  for (const auto& p : st["printers"]) {
    if (p.is_object() && p.contains("name") && p["name"].is_string()) {
      out[p["name"].get<std::string>()] = p;
    }
  }
  return out;
}

bool allConnected(const json& st, const std::set<std::string>& names) {
  if (!st.value("signedIn", false)) return false;
  auto got = byName(st);
  if (got.size() != names.size()) return false;
  for (const auto& n : names) {
    auto it = got.find(n);
    if (it == got.end() || it->second.value("status", "offline") == "offline") return false;
  }
  return true;
}

std::set<std::string> listedNames(const pelvu::peers::Farm& farm) {
  std::set<std::string> out;
  for (const auto& p : farm.printers()) {
    if (p.listed) out.insert(p.name);
  }
  return out;
}

// The "progress" of the printer named name in a status answer, read from
// that printer's object alone, or -1. Members are written in name order:
// after "name" come at most "problem" (text) and then "progress".
double probeProgress(const std::string& body, const std::string& name) {
  const auto at = body.find("\"name\":" + json(name).dump());
  if (at == std::string::npos) return -1;
  const std::string key = "\"progress\":";
  const auto p = body.find(key, at);
  if (p == std::string::npos) return -1;
  const auto next = body.find("\"name\":", at + 1);
  if (next != std::string::npos && next < p) return -1;
  const char* from = body.c_str() + p + key.size();
  char* stop = nullptr;
  const double v = std::strtod(from, &stop);
  return stop == from ? -1 : v;
}

double percentile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// ---- one run

struct Options {
  std::string pelvu = "build/pelvu";
  // More builds of the program to run against the same farm, one after the
  // other (--pelvu A,B): an A/B pair in one run.
  std::vector<std::string> others;
  // Bambu Lab printers only, no Creality ones.
  bool bambuOnly = false;
  // No job files on the Bambu Lab printers: the message path alone (the
  // minimal client fetches none).
  bool noJobFiles = false;
  // The yardstick run against the same farm after the program (empty: none).
  std::string baseline = "build/bench_minimal_client";
  std::vector<int> sizes{20, 100, 200};
  int seconds = 120;
  int probes = 120;
  bool faults = false;
  bool startup = false;
  int runs = 5;
};

struct Figures {
  std::string program;
  int printers = 0;
  double connectSeconds = 0;
  long rssConnectedKB = 0, rssEndKB = 0, rssPeakKB = 0;
  double cpuShare = 0;  // of one core, over the window
  int threadsConnected = 0, threadsEnd = 0, socketsEnd = 0;
  double p50 = 0, p99 = 0, pmax = 0;
  // The same probes from leaving the printer until a second subscriber at
  // its broker had them: the simulator's and the broker's share.
  double simP50 = 0, simP99 = 0;
  int probesSeen = 0, probesMissed = 0;
  std::uint64_t reports = 0;
  double windowSeconds = 1;
  double stopSeconds = 0;
  int exitCode = -1;
  // The minimal client over a window as long, against the same farm.
  bool base = false;
  long baseRssKB = 0, baseEmptyKB = 0;
  double baseCpuShare = 0;
  std::uint64_t baseReports = 0;
  double baseWindowSeconds = 1;
  int baseThreads = 0;
};

pelvu::peers::FarmOptions farmOptions(int printers, int spares) {
  pelvu::peers::FarmOptions o;
  o.bambu = printers / 2;
  o.creality = printers - printers / 2;
  o.bambuSpares = spares / 2;
  o.crealitySpares = spares - spares / 2;
  o.reportMin = o.reportMax = 1000ms;
  o.probes = 1;
  o.account = true;
  o.startPrinting = true;
  o.subnet = 20;  // 127.0.20.x and on: away from the demo's and the tests' addresses
  return o;
}

struct Setup {
  pelvu::test::TempDir dir;
  fs::path data;
  int port = 0;
};

bool prepare(Setup& s, pelvu::peers::Farm& farm) {
  s.data = s.dir / "data";
  fs::create_directories(s.data);
  fs::permissions(s.data, fs::perms::owner_all, fs::perm_options::replace);
  if (auto st = farm.signIn(s.data); !st) {
    std::fprintf(stderr, "bench_farm_harness: %s\n", st.error().detail.c_str());
    return false;
  }
  s.port = pelvu::test::freeLoopbackPort();
  pelvu::test::writeFile(
      s.data / "settings.json",
      "{\"panelHost\": \"127.0.0.1\", \"panelPort\": " + std::to_string(s.port) + "}");
  return true;
}

// Waits (up to limit) until the status shows exactly these printers, each
// connected, asking every `every`. The seconds from `from` until the answer
// that showed it, or nullopt.
std::optional<double> waitConnected(Panel& panel, const std::set<std::string>& names,
                                    std::chrono::seconds limit, Child& child,
                                    Clock::time_point from = Clock::now(),
                                    std::chrono::milliseconds every = 250ms) {
  while (Clock::now() - from < limit) {
    if (!child.running()) return std::nullopt;
    if (auto st = panel.status(); st && allConnected(*st, names)) return msSince(from) / 1000;
    std::this_thread::sleep_for(every);
  }
  return std::nullopt;
}

// ---- the yardstick: the minimal client as a child process

class Baseline {
 public:
  Baseline(const std::string& bin, const fs::path& list) {
    int fds[2];
    if (::pipe(fds) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], 1);
      ::close_range(3, ~0U, 0);
      ::execl(bin.c_str(), bin.c_str(), list.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Baseline() {
    stop();
    if (out_ >= 0) ::close(out_);
  }
  pid_t pid() const { return pid_; }
  // The next line it printed, waiting at most limit.
  std::optional<std::string> line(std::chrono::seconds limit) {
    const auto t0 = Clock::now();
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string l = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return l;
      }
      if (out_ < 0 || Clock::now() - t0 > limit) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      char b[256];
      const ssize_t n = ::read(out_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<std::size_t>(n));
    }
  }
  void stop() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

// Runs the minimal client against the listed printers of the farm for a
// window as long as the program's, after the same settling time.
void runBaseline(const Options& opt, pelvu::peers::Farm& farm, Figures& f) {
  if (opt.baseline.empty() || !fs::exists(opt.baseline)) return;
  pelvu::test::TempDir dir;
  const fs::path list = dir / "printers.txt";
  {
    std::ofstream out(list);
    for (const auto& p : farm.printers()) {
      if (!p.listed) continue;
      if (p.kind == "bambu") {
        out << "bambu " << p.ip << " " << p.serial << " " << p.accessCode << "\n";
      } else {
        out << "creality " << p.ip << "\n";
      }
    }
  }
  Baseline b(opt.baseline, list);
  auto empty = b.line(10s);
  if (!empty || empty->rfind("empty ", 0) != 0) {
    std::fprintf(stderr, "bench_farm_harness: the minimal client did not start\n");
    return;
  }
  f.baseEmptyKB = std::strtol(empty->c_str() + 6, nullptr, 10);
  auto connected = b.line(std::chrono::seconds(60 + f.printers));
  if (!connected || connected->rfind("connected ", 0) != 0) {
    std::fprintf(stderr, "bench_farm_harness: the minimal client did not connect every printer\n");
    return;
  }
  std::this_thread::sleep_for(5s);
  const double cpu0 = cpuSeconds(b.pid());
  const auto w0 = Clock::now();
  const auto reports0 = farm.reportsSent();
  while (Clock::now() - w0 < std::chrono::seconds(opt.seconds)) std::this_thread::sleep_for(1s);
  f.baseWindowSeconds = msSince(w0) / 1000;
  f.baseCpuShare = (cpuSeconds(b.pid()) - cpu0) / f.baseWindowSeconds;
  f.baseReports = farm.reportsSent() - reports0;
  const ProcSample end = sample(b.pid());
  f.baseRssKB = end.rssKB;
  f.baseThreads = end.threads;
  f.base = true;
}

// The program (a build of it at path) watching the farm: connect, the
// window, the probes, the stop.
std::optional<Figures> measure(const Options& opt, const std::string& path,
                               pelvu::peers::Farm& farm, int printers) {
  Figures f;
  f.printers = printers;
  f.program = path;
  Setup s;
  if (!prepare(s, farm)) return std::nullopt;
  Child child(path, s.data, farm.account()->hostPort());
  Panel panel(s.port);
  const auto names = listedNames(farm);
  auto connected = waitConnected(panel, names, std::chrono::seconds(60 + printers), child,
                                 child.started(), 50ms);
  if (!connected) {
    std::fprintf(stderr, "bench_farm_harness: %d printers did not all connect; log in %s\n",
                 printers, (s.data / "pelvu.log").c_str());
    return std::nullopt;
  }
  f.connectSeconds = *connected;
  std::this_thread::sleep_for(5s);  // the first full reports and job files settle
  const pid_t pid = child.pid();
  const ProcSample first = sample(pid);
  f.rssConnectedKB = first.rssKB;
  f.threadsConnected = first.threads;

  // The window: the page's own polling only.
  const double cpu0 = cpuSeconds(pid);
  const auto w0 = Clock::now();
  const auto reports0 = farm.reportsSent();
  int tick = 0;
  while (Clock::now() - w0 < std::chrono::seconds(opt.seconds)) {
    std::this_thread::sleep_for(1s);
    if (++tick % 4 == 0) (void)panel.status();
    const ProcSample p = sample(pid);
    f.rssPeakKB = std::max(f.rssPeakKB, p.rssKB);
  }
  const double window = msSince(w0) / 1000;
  f.windowSeconds = window;
  f.cpuShare = (cpuSeconds(pid) - cpu0) / window;
  f.reports = farm.reportsSent() - reports0;

  // The probes.
  std::string probeName;
  std::unique_ptr<ProbeObserver> observer;
  for (const auto& p : farm.printers()) {
    if (p.kind == "bambu") {
      probeName = p.name;
      observer = std::make_unique<ProbeObserver>(p);
      break;
    }
  }
  if (observer && !observer->ready(10s)) {
    std::fprintf(stderr, "bench_farm_harness: no second subscriber at the probe's broker\n");
    observer.reset();
  }
  std::vector<double> lat, simLat;
  for (int i = 0; i < opt.probes; ++i) {
    const int percent = 1 + i % 98;
    const auto t0 = farm.probe(0, percent);
    bool seen = false;
    while (Clock::now() - t0 < 2s) {
      // Only the probe printer's object is read: parsing a whole answer of
      // a thousand printers would take this process's share of the cores
      // away from the program while it is being timed.
      if (auto body = panel.statusText(); body && probeProgress(*body, probeName) == percent) {
        seen = true;
        break;
      }
      std::this_thread::sleep_for(1ms);
    }
    if (seen) {
      lat.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
      if (auto at = observer ? observer->arrived(percent, t0) : std::nullopt) {
        simLat.push_back(std::chrono::duration<double, std::milli>(*at - t0).count());
      }
      if (std::getenv("PELVU_BENCH_VERBOSE") && lat.back() > 50) {
        std::printf("  probe %d: %.1f ms\n", i, lat.back());
      }
    } else {
      ++f.probesMissed;
    }
    std::this_thread::sleep_for(250ms);
  }
  f.probesSeen = static_cast<int>(lat.size());
  f.p50 = percentile(lat, 0.50);
  f.p99 = percentile(lat, 0.99);
  f.pmax = lat.empty() ? 0 : *std::max_element(lat.begin(), lat.end());
  f.simP50 = percentile(simLat, 0.50);
  f.simP99 = percentile(simLat, 0.99);
  observer.reset();

  const ProcSample end = sample(pid);
  f.rssEndKB = end.rssKB;
  f.rssPeakKB = std::max({f.rssPeakKB, end.hwmKB});
  f.threadsEnd = end.threads;
  f.socketsEnd = end.sockets;
  f.exitCode = child.stop();
  f.stopSeconds = child.stopSeconds();
  std::this_thread::sleep_for(1s);  // the brokers see the program's connections go
  return f;
}

// One farm of this size: every build of the program, then the minimal client.
std::optional<std::vector<Figures>> runSize(const Options& opt, int printers) {
  auto fo = farmOptions(printers, 0);
  if (opt.bambuOnly) {
    fo.bambu = printers;
    fo.creality = 0;
  }
  if (opt.noJobFiles) fo.jobFiles = false;
  pelvu::peers::Farm farm(fo);
  if (auto st = farm.Start(); !st) {
    std::fprintf(stderr, "bench_farm_harness: farm: %s\n", st.error().detail.c_str());
    return std::nullopt;
  }
  std::vector<std::string> programs{opt.pelvu};
  programs.insert(programs.end(), opt.others.begin(), opt.others.end());
  std::vector<Figures> out;
  for (const auto& path : programs) {
    auto f = measure(opt, path, farm, printers);
    if (!f) return std::nullopt;
    std::printf("%d printers (%s): connected in %.1f s, RSS %.1f MiB, CPU %.2f %%, p99 %.1f ms\n",
                printers, path.c_str(), f->connectSeconds, static_cast<double>(f->rssEndKB) / 1024,
                100 * f->cpuShare, f->p99);
    std::fflush(stdout);
    out.push_back(*f);
  }
  Figures base;
  base.printers = printers;
  runBaseline(opt, farm, base);
  for (auto& f : out) {
    f.base = base.base;
    f.baseRssKB = base.baseRssKB;
    f.baseEmptyKB = base.baseEmptyKB;
    f.baseCpuShare = base.baseCpuShare;
    f.baseReports = base.baseReports;
    f.baseWindowSeconds = base.baseWindowSeconds;
    f.baseThreads = base.baseThreads;
  }
  farm.Stop();
  return out;
}

void printTable(const std::vector<Figures>& all) {
  std::printf("\n%-14s %-9s %9s %8s %8s %9s %7s %6s %7s %7s %7s %7s %7s %7s %7s %9s %6s %4s\n",
              "program", "printers", "connect s", "RSS MiB", "peak MiB", "grown MiB", "KB/prn",
              "CPU %", "threads", "sockets", "p50 ms", "p99 ms", "max ms", "sim p50", "sim p99",
              "reports/s", "stop s", "exit");
  // The smallest size of the same build.
  auto smallestOf = [&](const Figures& f) {
    const Figures* m = nullptr;
    for (const auto& g : all) {
      if (g.program == f.program && (!m || g.printers < m->printers)) m = &g;
    }
    return m;
  };
  auto label = [](const Figures& f) { return fs::path(f.program).filename().string(); };
  for (const auto& f : all) {
    const Figures* smallest = smallestOf(f);
    std::string perPrinter = "-";
    if (smallest && f.printers > smallest->printers) {
      const double kb = static_cast<double>(f.rssEndKB - smallest->rssEndKB) /
                        static_cast<double>(f.printers - smallest->printers);
      perPrinter = std::to_string(static_cast<long>(kb + 0.5));
    }
    std::printf(
        "%-14s %-9d %9.2f %8.1f %8.1f %9.1f %7s %6.2f %7d %7d %7.1f %7.1f %7.1f %7.1f %7.1f %9.0f "
        "%6.3f %4d\n",
        label(f).c_str(), f.printers, f.connectSeconds, static_cast<double>(f.rssEndKB) / 1024,
        static_cast<double>(f.rssPeakKB) / 1024,
        static_cast<double>(f.rssEndKB - f.rssConnectedKB) / 1024, perPrinter.c_str(),
        100 * f.cpuShare, f.threadsEnd, f.socketsEnd, f.p50, f.p99, f.pmax, f.simP50, f.simP99,
        static_cast<double>(f.reports) / f.windowSeconds, f.stopSeconds, f.exitCode);
  }
  std::printf(
      "\nconnect: from the program's start until the status showed every printer connected\n"
      "(asked every 50 ms); RSS at the end of the run; grown: RSS since 5 s after all\n"
      "connected; KB/prn: growth per printer over the smallest run; CPU: share of one core\n"
      "over the window; p50/p99/max: a report leaving a printer until GET /api/status shows\n"
      "it; sim p50/p99: the same reports until a second subscriber at the printer's broker\n"
      "had them (the simulator's and the broker's share); stop: SIGTERM until the program\n"
      "had exited, with every printer connected; exit: its exit code.\n");

  // The same farm watched by the minimal client, one after the other in
  // this run: the program's cost as a multiple of the least it could be.
  bool anyBase = false;
  for (const auto& f : all) anyBase = anyBase || f.base;
  if (anyBase) {
    std::printf("\n%-14s %-9s %9s %9s %7s %9s %9s %7s %10s %10s %7s %8s %8s %7s\n", "program",
                "printers", "µs/msg", "base µs", "ratio", "CPU %", "base CPU", "ratio", "RSS MiB",
                "base MiB", "KB/prn", "base KB", "ratio", "threads");
    for (const auto& f : all) {
      if (!f.base) continue;
      const Figures* first = nullptr;
      for (const auto& g : all) {
        if (g.base && g.program == f.program && (!first || g.printers < first->printers))
          first = &g;
      }
      const double us =
          f.reports ? 1e6 * f.cpuShare * f.windowSeconds / static_cast<double>(f.reports) : 0;
      const double baseUs = f.baseReports ? 1e6 * f.baseCpuShare * f.baseWindowSeconds /
                                                static_cast<double>(f.baseReports)
                                          : 0;
      std::string kb = "-", baseKb = "-", kbRatio = "-";
      if (f.printers > first->printers) {
        const double n = static_cast<double>(f.printers - first->printers);
        const double a = static_cast<double>(f.rssEndKB - first->rssEndKB) / n;
        const double b = static_cast<double>(f.baseRssKB - first->baseRssKB) / n;
        kb = fmt::format("{:.0f}", a);
        baseKb = fmt::format("{:.0f}", b);
        if (b > 0) kbRatio = fmt::format("{:.2f}", a / b);
      }
      std::printf("%-14s %-9d %9.1f %9.1f %7.2f %9.2f %9.2f %7.2f %10.1f %10.1f %7s %8s %8s %7d\n",
                  label(f).c_str(), f.printers, us, baseUs, baseUs > 0 ? us / baseUs : 0,
                  100 * f.cpuShare, 100 * f.baseCpuShare,
                  f.baseCpuShare > 0 ? f.cpuShare / f.baseCpuShare : 0,
                  static_cast<double>(f.rssEndKB) / 1024, static_cast<double>(f.baseRssKB) / 1024,
                  kb.c_str(), baseKb.c_str(), kbRatio.c_str(), f.baseThreads);
    }
    std::printf(
        "\nbase: the minimal client (bench/minimal_client: one thread, one Asio loop, OpenSSL on\n"
        "the sockets, nlohmann parse of every message, heartbeats and polls at the program's\n"
        "pace) against the same farm right after the program, over a window as long; µs/msg:\n"
        "CPU time per report or change the farm sent in the window; KB/prn: resident memory\n"
        "per printer over the smallest size; threads: the minimal client's.\n");
  }
  std::fflush(stdout);
}

// ---- faults

int runFaults(const Options& opt) {
  const int printers = opt.sizes.empty() ? 200 : opt.sizes.back();
  auto fo = farmOptions(printers, printers / 2);
  fo.reportMin = 1000ms;
  fo.reportMax = 4000ms;
  fo.jobMin = 60s;
  fo.jobMax = 120s;
  fo.idleMin = 3s;
  fo.idleMax = 8s;
  fo.probes = 0;
  pelvu::peers::Farm farm(fo);
  if (auto st = farm.Start(); !st) {
    std::fprintf(stderr, "bench_farm_harness: farm: %s\n", st.error().detail.c_str());
    return 1;
  }
  Setup s;
  if (!prepare(s, farm)) return 1;
  Child child(opt.pelvu, s.data, farm.account()->hostPort());
  Panel panel(s.port);
  auto names = listedNames(farm);
  auto connected = waitConnected(panel, names, std::chrono::seconds(60 + printers), child);
  if (!connected) {
    std::fprintf(stderr, "bench_farm_harness: the printers did not all connect\n");
    return 1;
  }
  const auto watchedSince = std::chrono::system_clock::now();
  std::printf("%d printers connected in %.1f s\n", printers, *connected);
  std::this_thread::sleep_for(20s);
  const pid_t pid = child.pid();
  const ProcSample before = sample(pid);
  std::printf("before: RSS %.1f MiB, %d threads, %d sockets\n",
              static_cast<double>(before.rssKB) / 1024, before.threads, before.sockets);

  // The status is asked for every 200 ms throughout.
  std::atomic<bool> done{false};
  std::atomic<int> asked{0}, failed{0};
  std::atomic<double> slowest{0};
  std::thread poller([&] {
    Panel own(s.port);
    while (!done) {
      const auto t = Clock::now();
      if (!own.status()) ++failed;
      ++asked;
      const double ms = msSince(t);
      if (ms > slowest) slowest = ms;
      std::this_thread::sleep_for(200ms);
    }
  });

  // A quarter drops off for 30 s and comes back.
  const auto offAt = std::chrono::system_clock::now();
  const auto off = farm.takeOffline(0.25);
  const std::set<std::string> offIds(off.begin(), off.end());
  std::printf("%zu printers off the network\n", off.size());
  std::this_thread::sleep_for(30s);
  if (auto st = farm.bringOnline(); !st) {
    std::fprintf(stderr, "bench_farm_harness: %s\n", st.error().detail.c_str());
  }
  auto back = waitConnected(panel, names, 240s, child);
  const auto backAt = std::chrono::system_clock::now();
  std::printf("back on the network: all reconnected %s\n",
              back ? fmt::format("after {:.1f} s", *back).c_str() : "NOT within 240 s");

  // The account answers 503 for a minute.
  farm.account()->failNext(503, "{\"error\":{\"code\":503,\"message\":\"UNAVAILABLE\"}}", 1 << 30,
                           "/documents", "application/json");
  std::printf("account answering 503 for 60 s\n");
  std::this_thread::sleep_for(60s);
  farm.account()->clearFaults();

  // Half the list replaced, then reloaded.
  std::set<std::string> listedBefore;
  for (const auto& p : farm.printers()) {
    if (p.listed) listedBefore.insert(p.id);
  }
  const auto removed = farm.replaceListed(0.5);
  const std::set<std::string> removedIds(removed.begin(), removed.end());
  names = listedNames(farm);
  const bool reloaded = panel.reload();
  auto replaced = waitConnected(panel, names, 240s, child);
  std::printf("%zu printers replaced; reload %s; new set connected %s\n", removed.size(),
              reloaded ? "accepted" : "REFUSED",
              replaced ? fmt::format("after {:.1f} s", *replaced).c_str() : "NOT within 240 s");

  // Settle: monitors of removed printers end, the outbox drains.
  std::this_thread::sleep_for(45s);
  const ProcSample after = sample(pid);
  const auto watchedUntil = std::chrono::system_clock::now() - 30s;
  done = true;
  poller.join();
  const int exitCode = child.stop();

  // Every finished or failed job of a printer that stayed, started and ended
  // while the program watched, reached the account exactly once; nothing
  // reached it twice.
  std::set<std::string> stayed;
  for (const auto& p : farm.printers()) {
    if (p.listed && listedBefore.count(p.id) && !removedIds.count(p.id)) stayed.insert(p.id);
  }
  std::map<std::string, int> seen;  // printerId|type|job name -> count
  const auto events = farm.account()->documents({"users", farm.uid(), "events"});
  auto fieldText = [](const json& doc, const char* name) {
    const auto& f = doc["fields"];
    if (!f.contains(name) || !f[name].contains("stringValue")) return std::string();
    return f[name]["stringValue"].get<std::string>();
  };
  std::map<std::string, std::string> kindOf;  // printer id -> kind
  for (const auto& p : farm.printers()) kindOf[p.id] = p.kind;
  int duplicates = 0;
  for (const auto& d : events) {
    const std::string type = fieldText(d, "type");
    std::string body = fieldText(d, "body");
    if (auto dot = body.find(" · "); dot != std::string::npos) body = body.substr(0, dot);
    // Creality printers name the job by its file.
    if (body.size() > 6 && body.compare(body.size() - 6, 6, ".gcode") == 0) {
      body.resize(body.size() - 6);
    }
    const std::string key = fieldText(d, "printerId") + "|" + type + "|" + body;
    // Events that name their job: every finish, and a Bambu Lab printer's
    // failed job (a Creality printer's error names its code, not the job).
    const bool namesJob = type == "print_finished" ||
                          (type == "print_error" && kindOf[fieldText(d, "printerId")] == "bambu");
    if (namesJob && ++seen[key] > 1) {
      ++duplicates;
      std::printf("  twice: %s (%s)\n", key.c_str(), d.value("name", "").c_str());
    }
  }
  int expected = 0, missing = 0;
  for (const auto& j : farm.jobs()) {
    if (!stayed.count(j.printerId) || !j.ended || j.started < watchedSince ||
        *j.ended > watchedUntil) {
      continue;
    }
    // A Bambu Lab printer keeps no history: a job that ended while its
    // printer was off the network, with the next one begun before it came
    // back, cannot be told.
    if (offIds.count(j.printerId) && *j.ended >= offAt && *j.ended <= backAt) continue;
    ++expected;
    const std::string key =
        j.printerId + "|" + (j.failed ? "print_error" : "print_finished") + "|" + j.name;
    if (seen[key] != 1) {
      ++missing;
      if (missing <= 10) std::printf("  not exactly once: %s (%d)\n", key.c_str(), seen[key]);
    }
  }
  farm.Stop();

  std::printf("\nafter:  RSS %.1f MiB, %d threads, %d sockets (before %.1f MiB, %d, %d)\n",
              static_cast<double>(after.rssKB) / 1024, after.threads, after.sockets,
              static_cast<double>(before.rssKB) / 1024, before.threads, before.sockets);
  std::printf("status requests: %d, failed %d, slowest %.1f ms\n", asked.load(), failed.load(),
              slowest.load());
  std::printf(
      "events: %zu in the account; %d jobs of staying printers ended while watched; "
      "%d not exactly once; %d duplicates\n",
      events.size(), expected, missing, duplicates);
  std::printf("program exit code %d\n", exitCode);
  const bool ok = back && replaced && failed == 0 && missing == 0 && duplicates == 0 &&
                  after.threads <= before.threads && exitCode == 0;
  std::printf("%s\n", ok ? "faults: PASS" : "faults: FAIL");
  return ok ? 0 : 1;
}

// ---- start and stop

struct StartRun {
  double panelSeconds = 0;    // start until the first status answer
  double connectSeconds = 0;  // start until every printer showed connected
  ProcSample proc;            // most threads, sockets and memory seen after that
  double stopSeconds = 0;
  int exitCode = -1;
};

std::optional<StartRun> startOnce(const Options& opt, pelvu::peers::Farm& farm,
                                  const std::set<std::string>& names) {
  Setup s;
  if (!prepare(s, farm)) return std::nullopt;
  StartRun r;
  Child child(opt.pelvu, s.data, farm.account()->hostPort());
  Panel panel(s.port);
  bool answered = false;
  std::optional<double> connected;
  while (Clock::now() - child.started() < 60s && child.running()) {
    auto st = panel.status();
    if (st && !answered) {
      answered = true;
      r.panelSeconds = msSince(child.started()) / 1000;
    }
    if (st && allConnected(*st, names)) {
      connected = msSince(child.started()) / 1000;
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  if (!connected) {
    std::fprintf(stderr, "bench_farm_harness: %zu printers did not all connect; log in %s\n",
                 names.size(), (s.data / "pelvu.log").c_str());
    return std::nullopt;
  }
  r.connectSeconds = *connected;
  // First full reports, pins written, job files fetched: the most threads
  // and sockets seen over the next 3 s.
  for (int i = 0; i < 12; ++i) {
    std::this_thread::sleep_for(250ms);
    const ProcSample p = sample(child.pid());
    r.proc.threads = std::max(r.proc.threads, p.threads);
    r.proc.sockets = std::max(r.proc.sockets, p.sockets);
    r.proc.rssKB = p.rssKB;
    r.proc.hwmKB = p.hwmKB;
  }
  // Still every printer connected when the signal comes.
  if (auto st = panel.status(); !st || !allConnected(*st, names)) {
    std::fprintf(stderr, "bench_farm_harness: a printer dropped before the stop\n");
    return std::nullopt;
  }
  r.exitCode = child.stop();
  r.stopSeconds = child.stopSeconds();
  return r;
}

int runStartup(const Options& opt) {
  struct Row {
    int printers = 0;
    std::vector<StartRun> runs;
  };
  std::vector<Row> rows;
  for (int n : opt.sizes) {
    auto fo = farmOptions(n, 0);
    fo.creality = 0;
    fo.bambu = n;
    fo.probes = 0;
    pelvu::peers::Farm farm(fo);
    const auto t0 = Clock::now();
    if (auto st = farm.Start(); !st) {
      std::fprintf(stderr, "bench_farm_harness: farm: %s\n", st.error().detail.c_str());
      return 1;
    }
    std::printf("%d Bambu Lab printers: farm up in %.1f s%s\n", n, msSince(t0) / 1000,
                n > 0 && !farm.jobFilesServed() ? " (no job files: port 990 not served)" : "");
    std::fflush(stdout);
    Row row;
    row.printers = n;
    const auto names = listedNames(farm);
    for (int i = 0; i < opt.runs; ++i) {
      auto r = startOnce(opt, farm, names);
      if (!r) return 1;
      std::printf("  run %d: panel %.3f s, connected %.3f s, %d threads, stop %.3f s, exit %d\n",
                  i + 1, r->panelSeconds, r->connectSeconds, r->proc.threads, r->stopSeconds,
                  r->exitCode);
      std::fflush(stdout);
      row.runs.push_back(*r);
      std::this_thread::sleep_for(1s);  // the brokers see the old connections go
    }
    rows.push_back(std::move(row));
    farm.Stop();
  }

  auto column = [](const Row& r, auto get) {
    std::vector<double> v;
    for (const auto& x : r.runs) v.push_back(get(x));
    return v;
  };
  std::printf("\n%-9s %5s %13s %13s %13s %8s %8s %8s %9s %5s\n", "printers", "runs", "panel s",
              "connected s", "stop s", "threads", "sockets", "RSS MiB", "peak MiB", "exit");
  int threadsNone = -1;
  bool ok = true;
  for (const auto& r : rows) {
    const auto panel = column(r, [](const StartRun& x) { return x.panelSeconds; });
    const auto conn = column(r, [](const StartRun& x) { return x.connectSeconds; });
    const auto stop = column(r, [](const StartRun& x) { return x.stopSeconds; });
    int threads = 0, sockets = 0, exitBad = 0;
    long rss = 0, hwm = 0;
    for (const auto& x : r.runs) {
      threads = std::max(threads, x.proc.threads);
      sockets = std::max(sockets, x.proc.sockets);
      rss = std::max(rss, x.proc.rssKB);
      hwm = std::max(hwm, x.proc.hwmKB);
      if (x.exitCode != 0) ++exitBad;
    }
    if (r.printers == 0) threadsNone = threads;
    if (threadsNone >= 0 && threads > threadsNone) ok = false;
    if (exitBad) ok = false;
    auto cell = [](const std::vector<double>& v) {
      return fmt::format("{:.3f}/{:.3f}", percentile(v, 0.5),
                         *std::max_element(v.begin(), v.end()));
    };
    std::printf("%-9d %5zu %13s %13s %13s %8d %8d %8.1f %9.1f %5s\n", r.printers, r.runs.size(),
                cell(panel).c_str(), cell(conn).c_str(), cell(stop).c_str(), threads, sockets,
                static_cast<double>(rss) / 1024, static_cast<double>(hwm) / 1024,
                exitBad ? "FAIL" : "0");
  }
  std::printf(
      "\nmedian/max over the runs. panel: the program's start until its first status answer;\n"
      "connected: until the status showed every printer connected (asked every 5 ms); stop:\n"
      "SIGTERM until the program had exited, every printer connected; threads and sockets: the\n"
      "most seen in the 3 s after all connected.\n");
  if (threadsNone >= 0) {
    std::printf("threads: %s\n", ok ? "never more than with no printer"
                                    : "MORE than with no printer, or a bad exit");
  }
  std::fflush(stdout);
  return ok ? 0 : 1;
}

bool parse(int argc, char** argv, Options& o) {
  bool sizesGiven = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--faults") {
      o.faults = true;
    } else if (a == "--startup") {
      o.startup = true;
      if (!sizesGiven) o.sizes = {0, 50, 200};
    } else if (a == "--baseline") {
      auto v = value();
      if (!v) return false;
      o.baseline = *v;
    } else if (a == "--bambu-only") {
      o.bambuOnly = true;
    } else if (a == "--no-job-files") {
      o.noJobFiles = true;
    } else if (a == "--pelvu") {
      auto v = value();
      if (!v) return false;
      std::stringstream in(*v);
      std::string part;
      o.others.clear();
      for (bool first = true; std::getline(in, part, ','); first = false) {
        if (part.empty()) return false;
        if (first) {
          o.pelvu = part;
        } else {
          o.others.push_back(part);
        }
      }
    } else if (a == "--sizes") {
      auto v = value();
      if (!v) return false;
      sizesGiven = true;
      o.sizes.clear();
      std::stringstream in(*v);
      std::string part;
      while (std::getline(in, part, ',')) {
        auto n = pelvu::parseInteger(part);
        // No printers at all only for --startup (threads with none).
        if (!n || *n < 0 || *n > 1000) return false;
        o.sizes.push_back(static_cast<int>(*n));
      }
      std::sort(o.sizes.begin(), o.sizes.end());
      if (o.sizes.empty()) return false;
    } else if (a == "--seconds" || a == "--probes" || a == "--runs") {
      auto v = value();
      auto n = v ? pelvu::parseInteger(*v) : std::nullopt;
      if (!n || *n < 1 || *n > 100000) return false;
      (a == "--seconds" ? o.seconds : a == "--probes" ? o.probes : o.runs) = static_cast<int>(*n);
    } else {
      return false;
    }
  }
  // A farm of no printers tells nothing about a running farm.
  if (!o.startup && o.sizes.front() < 2) return false;
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  if (!parse(argc, argv, opt)) {
    std::fprintf(stderr,
                 "usage: bench_farm_harness [--pelvu PATH[,PATH...]] [--baseline PATH] "
                 "[--bambu-only] [--sizes 20,100,200] "
                 "[--seconds S] "
                 "[--probes N] [--faults]\n"
                 "       bench_farm_harness --startup [--sizes 0,50,200] [--runs N]\n");
    return 2;
  }
  ::signal(SIGPIPE, SIG_IGN);
  // Every printer holds a socket or two here (its broker connection, its
  // job-file server, a Creality listener) and in the program; the program
  // inherits this limit and raises its own.
  const std::size_t fds = pelvu::raiseDescriptorLimit();
  const int largest = opt.sizes.empty() ? 0 : opt.sizes.back();
  if (fds != 0 && fds < static_cast<std::size_t>(8 * largest + 256)) {
    std::fprintf(stderr,
                 "bench_farm_harness: only %zu file descriptors allowed (ulimit -Hn); %d printers "
                 "may not all start\n",
                 fds, largest);
  }
  if (auto why = pelvu::peers::Farm::unavailable(); !why.empty()) {
    std::fprintf(stderr, "bench_farm_harness: %s\n", why.c_str());
    return 1;
  }
  if (opt.faults) return runFaults(opt);
  if (opt.startup) return runStartup(opt);
  std::vector<Figures> all;
  for (int n : opt.sizes) {
    std::printf("%d printers: starting\n", n);
    std::fflush(stdout);
    auto f = runSize(opt, n);
    if (!f) return 1;
    all.insert(all.end(), f->begin(), f->end());
  }
  printTable(all);
  return 0;
}
