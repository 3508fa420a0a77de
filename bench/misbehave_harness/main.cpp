// What a misbehaving printer costs, counted per minute.
//
//   bench_misbehave_harness [MINUTES]      (default 10)
//
// 1. A broker that accepts the CONNECT and closes at once, every time (a raw
//    TLS listener on loopback): the program's MQTT client and monitor, with
//    the clock and the timers advanced by hand from one wait to the next, so
//    MINUTES of the printer's time pass in a moment; printed: connection
//    attempts per minute. Baseline in the same run: the client reconnecting
//    by itself as it did before (waits reset by every accepted CONNECT),
//    counted over 20 real seconds and given per minute.
// 2. A printer that reports a new job ten times a second: the monitor with
//    the program's job-file fetch, which finds no FTPS service at the
//    printer's address (connections refused at once); printed: fetch
//    attempts and log lines per minute, against the number of job changes.

#include <fmt/format.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <thread>

#include "bambu/bambu_monitor.h"
#include "core/log.h"
#include "core/runtime.h"
#include "peers/mosquitto_peer.h"
#include "peers/test_cert.h"
#include "support/manual_timers.h"
#include "support/test_support.h"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace pelvu;

namespace {

// Accepts TLS, answers the first bytes with a CONNACK and closes.
class Kicker {
 public:
  Kicker()
      : addr_(peers::freeLoopbackAddress(8883)),
        tls_(asio::ssl::context::tls_server),
        acc_(io_, {asio::ip::make_address(addr_), 8883}) {
    const auto c = peers::makeSelfSignedCert("01P00A123456789");
    tls_.use_certificate_chain(asio::buffer(c.certPem));
    tls_.use_private_key(asio::buffer(c.keyPem), asio::ssl::context::pem);
    accept();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Kicker() {
    io_.stop();
    thread_.join();
  }
  const std::string& address() const { return addr_; }
  int connections() const { return n_; }

 private:
  using Tls = asio::ssl::stream<asio::ip::tcp::socket>;
  void accept() {
    acc_.async_accept([this](boost::system::error_code ec, asio::ip::tcp::socket s) {
      if (ec) return;
      ++n_;
      auto t = std::make_shared<Tls>(std::move(s), tls_);
      t->async_handshake(asio::ssl::stream_base::server, [t](boost::system::error_code e) {
        if (e) return;
        auto buf = std::make_shared<std::array<char, 4096>>();
        t->async_read_some(asio::buffer(*buf), [t, buf](boost::system::error_code e2, std::size_t) {
          if (e2) return;
          static const std::string connack("\x20\x02\x00\x00", 4);
          asio::async_write(*t, asio::buffer(connack), [t](boost::system::error_code, std::size_t) {
            boost::system::error_code ignored;
            t->lowest_layer().close(ignored);
          });
        });
      });
      accept();
    });
  }
  std::string addr_;
  asio::io_context io_;
  asio::ssl::context tls_;
  asio::ip::tcp::acceptor acc_;
  std::thread thread_;
  std::atomic<int> n_{0};
};

// Hands the monitor's handlers to the harness; sends nowhere.
struct SilentMqtt final : MqttClient {
  void setHandlers(MqttHandlers hs) override { h = std::move(hs); }
  void connect() override {}
  void subscribe(const std::string&, int) override {}
  void publish(const std::string&, const std::string&, int, bool) override {}
  void disconnect(std::chrono::milliseconds) override {}
  MqttHandlers h;
};

int lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  int n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

BambuContext context(Runtime& rt, const std::shared_ptr<ManualClock>& clock,
                     const std::shared_ptr<test::ManualTimers>& timers) {
  BambuContext ctx = bambuContext(defaultMonitorContext(rt, nullptr));
  ctx.clock = clock;
  ctx.timers = timers;
  return ctx;
}

void kickingBroker(int minutes) {
  Runtime rt(2, 2);
  // Ours: every wait read off the manual timers and jumped over.
  {
    Kicker k;
    auto clock = std::make_shared<ManualClock>();
    auto timers = std::make_shared<test::ManualTimers>(clock.get());
    PrinterInfo p;
    p.name = "tekmeleyen";
    p.ip = k.address();
    p.serial = "01P00A123456789";
    p.accessCode = "12345678";
    // The program's client, with its losses counted.
    auto losses = std::make_shared<std::atomic<int>>(0);
    BambuDeps deps;
    deps.mqtt = [losses](const MqttOptions& o) -> std::shared_ptr<MqttClient> {
      struct Counting final : MqttClient {
        std::shared_ptr<MqttClient> in;
        std::shared_ptr<std::atomic<int>> n;
        void setHandlers(MqttHandlers h) override {
          auto lost = h.connectionLost;
          h.connectionLost = [lost, n = n](ConnectionFailure f) {
            if (lost) lost(std::move(f));
            ++*n;
          };
          in->setHandlers(std::move(h));
        }
        void connect() override { in->connect(); }
        void subscribe(const std::string& t, int q) override { in->subscribe(t, q); }
        void publish(const std::string& t, const std::string& b, int q, bool r) override {
          in->publish(t, b, q, r);
        }
        void disconnect(std::chrono::milliseconds q) override { in->disconnect(q); }
      };
      auto c = std::make_shared<Counting>();
      c->in = NewMqttClient(o);
      c->n = losses;
      return c;
    };
    auto m = NewBambuMonitor(p, context(rt, clock, timers), deps);
    m->Start();
    int lost = 0;
    std::vector<int> perMinute(static_cast<std::size_t>(minutes), 0);
    std::chrono::nanoseconds at{0};
    int seen = 0;
    while (at < std::chrono::minutes(minutes)) {
      // Wait for the attempt under way to end in its loss (a reconnection wait
      // of at least a second is then the earliest timer).
      if (!test::waitUntil(
              [&] {
                return *losses > lost && timers->nextDue() >= 800ms && timers->nextDue() <= 150s &&
                       m->Summary()["status"] == "offline";
              },
              10s)) {
        std::fprintf(stderr, "no loss seen\n");
        break;
      }
      perMinute[static_cast<std::size_t>(at / 1min)] += k.connections() - seen;
      seen = k.connections();
      lost = *losses;
      const auto wait = timers->nextDue();
      timers->advance(wait);
      at += wait;
    }
    m->Stop();
    std::string list;
    for (int n : perMinute) list += fmt::format("{} ", n);
    int after = 0;
    for (std::size_t i = 1; i < perMinute.size(); ++i) after = std::max(after, perMinute[i]);
    std::printf(
        "kicking broker, ours: attempts per minute over %d minutes: %s(most after the first "
        "minute: %d)\n",
        minutes, list.c_str(), after);
  }
  // Baseline: the client reconnecting by itself, real time.
  {
    Kicker k;
    MqttOptions o;
    o.host = k.address();
    o.clientId = "pelvu-bench";
    o.user = "bblp";
    o.password = "12345678";
    auto strand = asio::make_strand(rt.io());
    o.executor = strand;
    o.timers = std::make_shared<AsioTimers>();
    o.tls = newPrinterTlsContext();
    o.autoReconnect = true;
    auto c = NewMqttClient(o);
    c->setHandlers({});
    c->connect();
    std::this_thread::sleep_for(20s);
    c->disconnect(0ms);
    std::printf(
        "kicking broker, baseline (waits reset by every CONNACK): %d attempts in 20 s, %d per "
        "minute\n",
        k.connections(), k.connections() * 3);
  }
}

void jobFlood(int minutes, bool limited) {
  test::TempDir dir;
  setupLogAt(dir.path() / "pelvu.log");
  setLogToStderr(false);
  Runtime rt(2, 2);
  auto clock = std::make_shared<ManualClock>();
  auto timers = std::make_shared<test::ManualTimers>(clock.get());
  BambuContext ctx = context(rt, clock, timers);
  if (!limited) {  // the baseline: one fetch per job, no window
    ctx.fetchesPerWindow = std::numeric_limits<int>::max();
    ctx.logLimits.burst = std::numeric_limits<int>::max() / 2;
  }
  PrinterInfo p;
  p.name = "iş değiştiren";
  p.ip = peers::freeLoopbackAddress(990);  // nothing serves FTPS there
  p.serial = "01P00A123456789";
  p.accessCode = "12345678";
  std::atomic<int> fetches{0};
  BambuDeps deps;
  // The program's fetch, counted.
  deps.fetchSlice = [&fetches](const SliceRequest& r, const BambuContext& c, SliceDone done) {
    ++fetches;
    FetchRequest req;
    req.ip = r.printer.ip;
    req.serial = r.printer.serial;
    req.accessCode = r.printer.accessCode;
    req.printerName = r.printer.name;
    req.subtaskName = r.name;
    req.gcodeFile = r.gcodeFile;
    req.token = std::make_shared<FetchToken>();
    fetchSlice(c, std::move(req), std::move(done));
  };
  auto mqtt = std::make_shared<SilentMqtt>();
  deps.mqtt = [mqtt](const MqttOptions&) -> std::shared_ptr<MqttClient> { return mqtt; };
  auto m = NewBambuMonitor(p, ctx, deps);
  m->Start();
  mqtt->h.connected();
  const int before = lines(dir.path() / "pelvu.log");
  int jobs = 0;
  std::vector<std::pair<int, int>> perMinute;
  for (int minute = 0; minute < minutes; ++minute) {
    const int f0 = fetches, l0 = lines(dir.path() / "pelvu.log");
    for (int i = 0; i < 600; ++i) {  // ten a second
      ++jobs;
      mqtt->h.message(fmt::format(
          R"({{"print":{{"gcode_state":"RUNNING","subtask_name":"iş {}","task_id":"{}","gcode_file":"/data/Metadata/plate_1.gcode"}}}})",
          jobs, jobs));
      if (i % 10 == 9) std::this_thread::sleep_for(1ms);  // let the strand keep up
      timers->advance(100ms);
    }
    std::this_thread::sleep_for(200ms);  // the refused fetches end and log
    perMinute.emplace_back(fetches - f0, lines(dir.path() / "pelvu.log") - l0);
  }
  m->Stop();
  std::string list;
  int maxF = 0, maxL = 0;
  for (auto [f, l] : perMinute) {
    list += fmt::format("{}/{} ", f, l);
    maxF = std::max(maxF, f);
    maxL = std::max(maxL, l);
  }
  const char* what = limited ? "job flood, ours" : "job flood, baseline (no window, no log budget)";
  std::printf("%s: %d job changes in %d minutes; fetches/log lines per minute: %s\n", what, jobs,
              minutes, list.c_str());
  std::printf("%s: at most %d fetches and %d log lines in a minute (%d lines in all)\n", what, maxF,
              maxL, lines(dir.path() / "pelvu.log") - before);
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::max(2, std::atoi(argv[1])) : 10;
  kickingBroker(minutes);
  jobFlood(minutes, true);
  jobFlood(2, false);
  return 0;
}
