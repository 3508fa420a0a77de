// The monitor with the program's MQTT client against a real mosquitto broker
// over TLS and a player standing in for the printer; connection faults,
// refused packets, pinned certificates; thread counts.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>

#include <dirent.h>

#include <array>
#include <thread>

#include "bambu/mqtt_packet.h"
#include "bambu_rig.h"
#include "core/log.h"
#include "core/runtime.h"
#include "peers/bambu_player.h"
#include "peers/mosquitto_peer.h"
#include "peers/test_cert.h"
#include "support/manual_time.h"
#include "watch/printer_pins.h"

namespace pelvu {
namespace {

using namespace std::chrono_literals;

// Linux lists one directory per thread of the process under /proc/self/task. Names starting with a
// dot are the "." and ".." entries and are not counted. The result is 0 if the directory cannot be
// opened.
int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Counts connection attempts of the real client.
struct CountingMqtt final : MqttClient {
  // The counter is shared with the fixture, so a test can still read or reset it when the client
  // that counts into it has gone.
  CountingMqtt(std::shared_ptr<MqttClient> in, std::shared_ptr<std::atomic<int>> n)
      : inner(std::move(in)), connects(std::move(n)) {}
  void setHandlers(MqttHandlers h) override { inner->setHandlers(std::move(h)); }
  // Only calls made by the monitor are counted. Reconnections that the inner client makes by
  // itself, and reconnectNow(), leave the number as it is, so tests use it for attempts before the
  // first successful connection.
  void connect() override {
    ++*connects;
    inner->connect();
  }
  void subscribe(const std::string& t, int q) override { inner->subscribe(t, q); }
  void publish(const std::string& t, const std::string& p, int q, bool r) override {
    inner->publish(t, p, q, r);
  }
  void disconnect(std::chrono::milliseconds q) override { inner->disconnect(q); }
  void reconnectNow() override { inner->reconnectNow(); }
  std::shared_ptr<MqttClient> inner;
  std::shared_ptr<std::atomic<int>> connects;
};

class BrokerBambu : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = peers::MosquittoPeer::unavailable(); !why.empty()) GTEST_SKIP() << why;
    conn_.connectTimeout = 1s;
    conn_.firstWait = 100ms;
    conn_.longestWait = 1s;
  }

  int logCount(const std::string& text) { return log_.count(text); }

  std::shared_ptr<BambuMonitor> monitor(const PrinterInfo& p) {
    BambuContext ctx = bambuContext(defaultMonitorContext(rt_, hub_), timings_);
    ctx.pins = pins_;
    ctx.bambuConnection = conn_;
    BambuDeps deps;
    deps.mqtt = [this](const MqttOptions& o) -> std::shared_ptr<MqttClient> {
      return std::make_shared<CountingMqtt>(NewMqttClient(o), connects_);
    };
    return NewBambuMonitor(p, ctx, deps);
  }

  PrinterInfo printerOn(const peers::MosquittoPeer& b) {
    PrinterInfo p = test::testPrinter();
    p.ip = b.address();
    p.serial = b.serial();
    p.accessCode = b.accessCode();
    return p;
  }

  Runtime rt_{2, 2};
  BambuTimings timings_;
  ConnectionTimings conn_;
  std::shared_ptr<test::RecordingHub> hub_ = std::make_shared<test::RecordingHub>();
  std::shared_ptr<std::atomic<int>> connects_ = std::make_shared<std::atomic<int>>(0);
  test::TestLog log_;
  test::TempDir dir_;
  std::shared_ptr<PrinterPins> pins_ = PrinterPins::load(dir_.path() / "printer_pins.json");
};

TEST_F(BrokerBambu, WatchesAJobAcrossABrokerRestart) {
  peers::MosquittoPeer broker;
  auto started = broker.Start();
  ASSERT_TRUE(started.ok()) << started.error().detail;
  peers::BambuPlayer player(broker.uri(), broker.serial(), broker.accessCode());
  ASSERT_TRUE(player.Start().ok());

  auto m = monitor(printerOn(broker));
  m->Start();
  ASSERT_TRUE(test::waitUntil([&] { return player.pushallRequests() == 1; }))
      << test::readFile(broker.logFile());
  ASSERT_TRUE(test::waitUntil([&] { return m->Summary()["lastSeen"] != 0; }));
  EXPECT_EQ(m->Summary()["status"], "idle");

  peers::JobScript job;
  job.taskId = "31337";
  auto timeline = peers::jobTimeline(peers::PrinterStyle::P1, job);
  const std::size_t half = timeline.size() / 2;
  player.play({timeline.begin(), timeline.begin() + static_cast<long>(half)}, 30ms);
  ASSERT_TRUE(test::waitUntil([&] { return m->Summary()["status"] == "printing"; }));

  // The broker goes away mid-job and comes back: the monitor reconnects by
  // itself and asks for the full state again.
  broker.Stop();
  ASSERT_TRUE(test::waitUntil([&] { return m->Summary()["status"] == "offline"; }));
  ASSERT_TRUE(broker.Restart().ok());
  ASSERT_TRUE(test::waitUntil(
      [&] { return broker.publishesTo("device/" + broker.serial() + "/request", "pelvu-") >= 2; },
      20s));
  ASSERT_TRUE(test::waitUntil([&] { return m->Summary()["status"] == "printing"; }));

  player.play({timeline.begin() + static_cast<long>(half), timeline.end()}, 30ms);
  ASSERT_TRUE(test::waitUntil([&] { return m->Summary()["status"] == "finished"; }));
  // A full report after the end repeats FINISH: still one event.
  player.send(Value{{"gcode_state", "FINISH"}});
  player.sendRaw("{\"print\": not json");
  ASSERT_TRUE(test::waitUntil([&] { return !hub_->types().empty(); }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(hub_->types(), std::vector<std::string>{"print_finished"});
  EXPECT_EQ(hub_->delivered()[0].dedupKey, "bambu:" + broker.serial() + "|finish|31337");
  m->Stop();
}

TEST_F(BrokerBambu, WrongAccessCodeIsNamedAfterTheSecondRefusalAndLoggedOnce) {
  peers::MosquittoPeer broker;
  ASSERT_TRUE(broker.Start().ok());
  PrinterInfo p = printerOn(broker);
  p.accessCode = "wrong";
  auto m = monitor(p);
  m->Start();
  // Each attempt reaches the broker and is refused there.
  auto refusals = [&] {
    const std::string log = test::readFile(broker.logFile());
    int n = 0;
    for (auto at = log.find("not authorised"); at != std::string::npos;
         at = log.find("not authorised", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(test::waitUntil([&] { return refusals() >= 3; }, 15s))
      << test::readFile(broker.logFile());
  ASSERT_TRUE(test::waitUntil([&] { return m->Summary().contains("problem"); }));
  EXPECT_EQ(m->Summary()["status"], "offline");
  EXPECT_EQ(m->Summary()["problem"], std::string(kAccessRefusedProblem));
  EXPECT_FALSE(m->Summary().contains("trust"));
  // However many refusals: one line, naming the refusal.
  EXPECT_EQ(
      logCount("Bambu bağlantısı yok (Atölye P1S): yazıcı erişim kodunu reddetti (CONNACK 5)\n"), 1)
      << log_.text();
  EXPECT_EQ(logCount("Bambu bağlantısı yok"), 1);
  m->Stop();
  const int after = *connects_;
  std::this_thread::sleep_for(500ms);
  EXPECT_LE(*connects_, after + 1);
}

TEST_F(BrokerBambu, SilentTlsPeerAndUnreachablePrinterTimeOutAndRetry) {
  // Accepts TCP and never says a word of TLS.
  boost::asio::io_context io;
  const std::string addr = peers::freeLoopbackAddress(8883);
  boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::make_address(addr), 8883});
  std::vector<boost::asio::ip::tcp::socket> held;
  std::function<void()> accept = [&] {
    acc.async_accept([&](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      held.push_back(std::move(s));
      accept();
    });
  };
  accept();
  std::thread t([&] { io.run_for(30s); });

  PrinterInfo p = test::testPrinter();
  p.ip = addr;
  auto silent = monitor(p);
  silent->Start();
  ASSERT_TRUE(test::waitUntil([&] { return *connects_ >= 3; }, 20s));
  EXPECT_EQ(silent->Summary()["status"], "offline");
  // TCP answered, TLS never finished.
  ASSERT_TRUE(test::waitUntil([&] { return silent->Summary().contains("problem"); }));
  EXPECT_EQ(silent->Summary()["problem"], std::string(kTlsRefusedProblem));
  silent->Stop();

  // Nobody listens at all.
  *connects_ = 0;
  p.ip = peers::freeLoopbackAddress(8883);
  auto nobody = monitor(p);
  nobody->Start();
  ASSERT_TRUE(test::waitUntil([&] { return *connects_ >= 3; }, 20s));
  EXPECT_EQ(nobody->Summary()["status"], "offline");
  ASSERT_TRUE(test::waitUntil([&] { return nobody->Summary().contains("problem"); }));
  EXPECT_EQ(nobody->Summary()["problem"], "Yazıcı bu adreste yanıt vermiyor");
  nobody->Stop();

  io.stop();
  t.join();
}

// A TLS listener at a printer's address that plays a broker badly: after the
// handshake it counts what the client sends and answers the first bytes with
// a script, then closes or falls silent. Every connection is recorded.
class ScriptedTlsBroker {
 public:
  ScriptedTlsBroker(const std::string& certName, std::string answer, bool closeAfter,
                    bool tls13Only = false)
      : addr_(peers::freeLoopbackAddress(8883)),
        answer_(std::move(answer)),
        closeAfter_(closeAfter),
        tls_(boost::asio::ssl::context::tls_server),
        acc_(io_, {boost::asio::ip::make_address(addr_), 8883}) {
    const peers::TestCert c = peers::makeSelfSignedCert(certName);
    tls_.use_certificate_chain(boost::asio::buffer(c.certPem));
    tls_.use_private_key(boost::asio::buffer(c.keyPem), boost::asio::ssl::context::pem);
    if (tls13Only) SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_3_VERSION);
    accept();
    thread_ = std::thread([this] { io_.run_for(60s); });
  }
  ~ScriptedTlsBroker() {
    io_.stop();
    thread_.join();
  }
  const std::string& address() const { return addr_; }
  int connections() const { return connections_; }
  int handshakes() const { return handshakes_; }
  std::size_t bytesReceived() const { return received_; }
  int closedByClient() const { return closedByClient_; }

 private:
  using Tls = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  // Each accepted connection queues the next accept, so reconnections are served as well. The
  // handlers share ownership of the stream; when a handshake fails the last reference goes and the
  // socket closes.
  void accept() {
    acc_.async_accept([this](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      ++connections_;
      auto tls = std::make_shared<Tls>(std::move(s), tls_);
      tls->async_handshake(boost::asio::ssl::stream_base::server,
                           [this, tls](boost::system::error_code e) {
                             if (e) return;
                             ++handshakes_;
                             read(tls, true);
                           });
      accept();
    });
  }
  // Only the first read triggers the answer; later ones just add to the byte count until the
  // connection ends. The buffer is captured by the handler because it must live until the read
  // completes.
  void read(const std::shared_ptr<Tls>& tls, bool first) {
    auto buf = std::make_shared<std::array<char, 4096>>();
    tls->async_read_some(boost::asio::buffer(*buf),
                         [this, tls, buf, first](boost::system::error_code e, std::size_t n) {
                           if (e) {
                             // A read error counts as a close by the client. The broker's own
                             // close in the write handler does not get here, since no read is
                             // pending at that point.
                             ++closedByClient_;
                             return;
                           }
                           received_ += n;
                           if (!first) return read(tls, false);
                           boost::asio::async_write(
                               *tls, boost::asio::buffer(answer_),
                               [this, tls](boost::system::error_code, std::size_t) {
                                 if (closeAfter_) {
                                   boost::system::error_code ignored;
                                   // Closes the TCP socket without a TLS shutdown, so the client
                                   // meets an abrupt end of the stream.
                                   tls->lowest_layer().close(ignored);
                                   return;
                                 }
                                 read(tls, false);
                               });
                         });
  }

  // The address and the io_context must stay above the acceptor: the acceptor is built from both,
  // and declaration order decides what exists by then.
  std::string addr_;
  std::string answer_;
  bool closeAfter_;
  boost::asio::io_context io_;
  boost::asio::ssl::context tls_;
  boost::asio::ip::tcp::acceptor acc_;
  std::thread thread_;
  // Atomic because the loop's thread writes these while the test thread polls them.
  std::atomic<int> connections_{0}, handshakes_{0}, closedByClient_{0};
  std::atomic<std::size_t> received_{0};
};

// The length is given because the bytes contain zeros, at which a plain C string would end. They
// form an MQTT CONNACK: type 0x20, two bytes to follow, no session present, return code 0 for
// accepted.
const std::string kConnackOk("\x20\x02\x00\x00", 4);

TEST_F(BrokerBambu, PacketOverTheLimitAndABrokerClosingMidPacket) {
  // A message of 200 MB announced by its header: the client closes the
  // connection at once instead of reading it.
  {
    ScriptedTlsBroker huge("01P00A123456789", kConnackOk + std::string("\x30\xFF\xFF\xFF\x5F", 5),
                           false);
    PrinterInfo p = test::testPrinter();
    p.ip = huge.address();
    auto m = monitor(p);
    m->Start();
    ASSERT_TRUE(test::waitUntil([&] { return huge.closedByClient() >= 1; }, 20s));
    // The broker sees the close before the monitor has heard of it.
    EXPECT_TRUE(test::waitUntil([&] { return m->Summary()["status"] == "offline"; }, 20s))
        << m->Summary()["status"];
    // It reconnects by itself and is refused the same way, never growing.
    ASSERT_TRUE(test::waitUntil([&] { return huge.connections() >= 2; }, 20s));
    m->Stop();
  }
  // A broker that sends half a message and closes.
  {
    const std::string msg = mqtt::encodePublish("device/01P00A123456789/report",
                                                R"({"print":{"gcode_state":"RUNNING"}})", false);
    ScriptedTlsBroker cut("01P00A123456789", kConnackOk + msg.substr(0, msg.size() / 2), true);
    PrinterInfo p = test::testPrinter();
    p.ip = cut.address();
    auto m = monitor(p);
    m->Start();
    ASSERT_TRUE(test::waitUntil([&] { return cut.connections() >= 2; }, 20s));
    EXPECT_EQ(m->Summary()["status"], "offline");
    EXPECT_EQ(m->Summary()["lastSeen"], 0);  // nothing of the half message was taken
    m->Stop();
  }
}

TEST_F(BrokerBambu, ABrokerThatKicksAfterConnackIsAskedAgainOnGrowingWaits) {
  // Accepts the CONNECT and closes at once, every time. Time is the test's:
  // the waits are read off the timers instead of being waited out.
  ScriptedTlsBroker kicker("01P00A123456789", kConnackOk, true);
  test::ManualTime time;
  const auto& timers = time.timers;
  BambuContext ctx = bambuContext(defaultMonitorContext(rt_, hub_), timings_);
  ctx.pins = pins_;
  ctx.clock = time.clock;
  ctx.timers = timers;
  ctx.jitter = [] { return 0.5; };
  PrinterInfo p = test::testPrinter();
  p.ip = kicker.address();
  auto m = NewBambuMonitor(p, ctx);
  m->Start();
  int connections = 0;
  std::chrono::nanoseconds elapsed{0};
  std::vector<std::chrono::nanoseconds> startedAt;
  for (auto wait : {1s, 2s, 4s, 8s, 16s, 32s, 64s, 120s, 120s, 120s, 120s}) {
    ++connections;
    ASSERT_TRUE(test::waitUntil([&] {
      return kicker.connections() == connections && timers->nextDue() == wait;
    })) << connections
        << " " << timers->nextDue().count();
    startedAt.push_back(elapsed);
    EXPECT_EQ(m->Summary()["status"], "offline");
    timers->advance(wait);
    elapsed += wait;
  }
  // After the first minute, at most two attempts in any minute.
  for (std::size_t i = 0; i + 2 < startedAt.size(); ++i) {
    if (startedAt[i] < 60s) continue;
    EXPECT_GE(startedAt[i + 2] - startedAt[i], 60s) << i;
  }
  EXPECT_EQ(m->Summary()["problem"], std::string(kUnstableProblem));
  EXPECT_EQ(logCount("Bambu bağlantısı yok (Atölye P1S): yazıcı bağlantıyı kapattı\n"), 1)
      << log_.text();
  m->Stop();
}

TEST_F(BrokerBambu, AHandshakeThePrinterRefusesIsNamed) {
  // A listener that speaks TLS 1.3 only; printers' connections offer 1.2 at most.
  ScriptedTlsBroker tls13("01P00A123456789", kConnackOk, false, /*tls13Only=*/true);
  PrinterInfo p = test::testPrinter();
  p.ip = tls13.address();
  auto m = monitor(p);
  m->Start();
  ASSERT_TRUE(test::waitUntil([&] { return m->Summary().contains("problem"); }, 20s));
  EXPECT_EQ(m->Summary()["status"], "offline");
  EXPECT_EQ(m->Summary()["problem"], std::string(kTlsRefusedProblem));
  EXPECT_EQ(tls13.handshakes(), 0);
  EXPECT_EQ(tls13.bytesReceived(), 0u);  // the access code never went out
  EXPECT_EQ(logCount("Bambu bağlantısı yok (Atölye P1S): TLS el sıkışması başarısız"), 1);
  m->Stop();
}

TEST_F(BrokerBambu, OversizeMessageThroughMosquittoIsDroppedWithItsConnection) {
  // Set before monitor() is called. The limit is 64 KiB, and the message sent below carries a name
  // of 100 KiB.
  timings_.bambuMaxMessage = 64 * 1024;
  peers::MosquittoPeer broker;
  ASSERT_TRUE(broker.Start().ok());
  peers::BambuPlayer player(broker.uri(), broker.serial(), broker.accessCode());
  ASSERT_TRUE(player.Start().ok());
  auto m = monitor(printerOn(broker));
  m->Start();
  ASSERT_TRUE(test::waitUntil([&] { return m->Summary()["lastSeen"] != 0; }));
  player.sendRaw(R"({"print":{"subtask_name":")" + std::string(100 * 1024, 'x') + "\"}}");
  // The connection is dropped and made again, asking for the full state.
  ASSERT_TRUE(test::waitUntil([&] { return broker.clientsConnected() >= 3; }, 20s))
      << test::readFile(broker.logFile());
  ASSERT_TRUE(test::waitUntil([&] { return player.pushallRequests() >= 2; }, 20s));
  EXPECT_NE(m->Summary()["file"], std::string(100 * 1024, 'x'));
  m->Stop();
}

TEST_F(BrokerBambu, ChangedCertificateIsRefusedBeforeTheAccessCodeUntilAccepted) {
  peers::MosquittoPeer first;
  ASSERT_TRUE(first.Start().ok());
  const PrinterInfo p = printerOn(first);
  auto m = monitor(p);
  m->Start();
  // Connected; nobody publishes reports at this broker.
  ASSERT_TRUE(test::waitUntil([&] { return m->Summary()["status"] == "connecting"; }, 20s));
  EXPECT_TRUE(pins_->pinned(p.serial));
  EXPECT_FALSE(m->Summary().contains("problem"));
  first.Stop();

  // Another device at the printer's address, with a certificate of the same
  // name and another key: the handshake completes, no CONNECT follows.
  peers::MosquittoOptions o;
  o.address = first.address();
  o.freshKey = true;
  peers::MosquittoPeer second(o);
  ASSERT_TRUE(second.Start().ok());
  ASSERT_TRUE(test::waitUntil(
      [&] {
        const Value s = m->Summary();
        return s.contains("problem");
      },
      20s));
  const Value s = m->Summary();
  EXPECT_EQ(s["status"], "offline");
  EXPECT_EQ(s["problem"].get<std::string>().rfind("Yazıcı sertifikası değişti", 0), 0u);
  EXPECT_EQ(s["trust"], "accept");
  EXPECT_EQ(s["serial"], p.serial);
  // It keeps trying on its normal waits (the client's own reconnections, as
  // after any lost connection), and every try stops at the handshake.
  auto triesAtSecond = [&] {
    const std::string log = test::readFile(second.logFile());
    int n = 0;
    for (auto at = log.find("New connection from"); at != std::string::npos;
         at = log.find("New connection from", at + 1)) {
      ++n;
    }
    return n;
  };
  ASSERT_TRUE(test::waitUntil([&] { return triesAtSecond() >= 2; }, 20s))
      << test::readFile(second.logFile());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(second.clientsConnected(), 0) << test::readFile(second.logFile());

  // The user accepts the new certificate: connected at once, key pinned.
  const auto before = pins_->pinned(p.serial);
  ASSERT_TRUE(pins_->trust(p.serial));
  m->RetryNow();
  ASSERT_TRUE(test::waitUntil([&] { return m->Summary()["status"] == "connecting"; }, 10s));
  EXPECT_FALSE(m->Summary().contains("problem"));
  EXPECT_FALSE(m->Summary().contains("trust"));
  EXPECT_NE(pins_->pinned(p.serial), before);
  EXPECT_EQ(second.clientsConnected(), 1);
  m->Stop();
}

TEST_F(BrokerBambu, CertificateNamingAnotherSerialIsRefusedAtFirstUse) {
  peers::MosquittoOptions o;
  o.certName = "01P00A999999999";
  peers::MosquittoPeer broker(o);
  ASSERT_TRUE(broker.Start().ok());
  auto m = monitor(printerOn(broker));
  m->Start();
  ASSERT_TRUE(test::waitUntil([&] { return m->Summary().contains("problem"); }, 20s));
  EXPECT_EQ(m->Summary()["status"], "offline");
  // Its own text, and no button: trusting it takes the serial typed in.
  EXPECT_EQ(m->Summary()["problem"], std::string(kCertNotPrinterProblem));
  EXPECT_EQ(m->Summary()["trust"], "confirm");
  ASSERT_TRUE(test::waitUntil([&] { return *connects_ >= 2; }, 20s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(broker.clientsConnected(), 0) << test::readFile(broker.logFile());
  EXPECT_FALSE(pins_->pinned(broker.serial()));
  m->Stop();
}

TEST_F(BrokerBambu, ThreadsDoNotGrowWithThePrinterCount) {
  // Real waits: a farm's handshakes share one loaded machine here.
  timings_ = BambuTimings{};
  peers::MosquittoPeer broker;
  ASSERT_TRUE(broker.Start().ok());
  std::vector<std::shared_ptr<BambuMonitor>> monitors;
  const int base = threadCount();
  std::vector<std::pair<int, int>> figures;
  for (int target : {1, 50, 200}) {
    while (static_cast<int>(monitors.size()) < target) {
      PrinterInfo p = printerOn(broker);
      p.serial = "SN" + std::to_string(monitors.size());
      p.id = p.serial;
      monitors.push_back(monitor(p));
      monitors.back()->Start();
    }
    auto offline = [&] {
      int n = 0;
      for (auto& m : monitors) n += m->Summary()["status"] == "offline";
      return n;
    };
    // One broker stands in for every printer, so its certificate names none
    // of these serials: each is refused at first use until the user accepts
    // it, as through the panel.
    auto settled = [&] {
      for (auto& m : monitors) {
        const Value s = m->Summary();
        if (s["status"] == "offline" && !s.contains("problem")) return false;
      }
      return true;
    };
    ASSERT_TRUE(test::waitUntil(settled, 120s));
    for (auto& m : monitors) {
      if (!m->Summary().contains("problem")) continue;
      ASSERT_TRUE(pins_->trust(m->Printer().serial));
      m->RetryNow();
    }
    ASSERT_TRUE(test::waitUntil([&] { return offline() == 0; }, 120s))
        << offline() << " of " << target << " offline, threads " << threadCount() << "\n"
        << test::readFile(broker.logFile()).substr(0, 3000);
    figures.push_back({target, threadCount()});
  }
  std::string line = "threads before: " + std::to_string(base);
  for (auto [n, threads] : figures) {
    line += ", " + std::to_string(n) + " monitors: " + std::to_string(threads);
  }
  std::printf("%s\n", line.c_str());
  RecordProperty("threads", line);
  // Every connection runs on the program's loop: no thread per printer.
  EXPECT_LE(figures.back().second, figures.front().second) << line;
  for (auto& m : monitors) m->Stop();
}

}  // namespace
}  // namespace pelvu
