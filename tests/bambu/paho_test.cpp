// The monitor with the real Paho client against a real mosquitto broker and
// a player standing in for the printer; connection faults; thread counts.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <dirent.h>

#include <thread>

#include "bambu_rig.h"
#include "core/runtime.h"
#include "peers/bambu_player.h"
#include "peers/mosquitto_peer.h"
#include "support/test_support.h"

namespace pelvu {
namespace {

using namespace std::chrono_literals;

// Linux keeps one entry per thread of the process in this directory; the dot entries are left out.
// The result is 0 if the directory cannot be opened.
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
  // The counter is shared by all clients a fixture makes, so it gives the total over its monitors
  // and outlives any one client.
  CountingMqtt(std::shared_ptr<MqttClient> in, std::shared_ptr<std::atomic<int>> n)
      : inner(std::move(in)), connects(std::move(n)) {}
  void setHandlers(MqttHandlers h) override { inner->setHandlers(std::move(h)); }
  void connect() override {
    // Counts connect calls made from outside; a reconnection the inner client starts by itself
    // would not pass through here.
    ++*connects;
    inner->connect();
  }
  void subscribe(const std::string& t, int q) override { inner->subscribe(t, q); }
  void publish(const std::string& t, const std::string& p, int q, bool r) override {
    inner->publish(t, p, q, r);
  }
  void disconnect(std::chrono::milliseconds q) override { inner->disconnect(q); }
  std::shared_ptr<MqttClient> inner;
  std::shared_ptr<std::atomic<int>> connects;
};

class PahoBambu : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so the tests need no check of their
    // own for a missing broker.
    if (auto why = peers::MosquittoPeer::unavailable(); !why.empty()) GTEST_SKIP() << why;
    // Short waits bring several attempts within the seconds a test can spend.
    timings_.bambuFirstConnectRetry = 200ms;
    timings_.bambuConnectTimeout = 1s;
    timings_.bambuReconnectMax = 2s;
  }

  std::shared_ptr<BambuMonitor> monitor(const PrinterInfo& p) {
    // The timings go in when the monitor is made, so a test that wants others must change timings_
    // before calling this.
    MonitorContext ctx = defaultMonitorContext(rt_, hub_, timings_);
    BambuDeps deps;
    // The factory captures the fixture for its counter, so monitors must not outlive the fixture;
    // the tests keep them as locals.
    deps.mqtt = [this](const MqttOptions& o) -> std::shared_ptr<MqttClient> {
      return std::make_shared<CountingMqtt>(NewPahoMqttClient(o), connects_);
    };
    return NewBambuMonitor(p, ctx, deps);
  }

  PrinterInfo printerOn(const peers::MosquittoPeer& b) {
    PrinterInfo p = test::testPrinter();
    p.IP = b.address();
    p.Serial = b.serial();
    p.AccessCode = b.accessCode();
    return p;
  }

  Runtime rt_{2, 2};
  Timings timings_;
  std::shared_ptr<test::RecordingHub> hub_ = std::make_shared<test::RecordingHub>();
  std::shared_ptr<std::atomic<int>> connects_ = std::make_shared<std::atomic<int>>(0);
};

TEST_F(PahoBambu, WatchesAJobAcrossABrokerRestart) {
  peers::MosquittoPeer broker;
  auto started = broker.Start();
  ASSERT_TRUE(started.ok()) << started.error().text();
  peers::BambuPlayer player(broker.uri(), broker.serial(), broker.accessCode());
  // The player is up before the monitor starts, so that it is there to see the monitor's first
  // request.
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
  // The cut leaves the job unfinished, so the restart falls between the two halves and the finish
  // can only come from the second.
  const std::size_t half = timeline.size() / 2;
  player.play({timeline.begin(), timeline.begin() + static_cast<long>(half)}, 30ms);
  ASSERT_TRUE(test::waitUntil([&] { return m->Summary()["status"] == "printing"; }));

  // The broker goes away mid-job and comes back: the monitor reconnects by
  // itself and asks for the full state again.
  broker.Stop();
  ASSERT_TRUE(test::waitUntil([&] { return m->Summary()["status"] == "offline"; }));
  ASSERT_TRUE(broker.Restart().ok());
  // One request was seen before the stop, so a count of two means that the monitor asked again
  // after reconnecting.
  ASSERT_TRUE(test::waitUntil(
      [&] { return broker.publishesTo("device/" + broker.serial() + "/request", "pelvu-") >= 2; },
      20s));
  // The second half has not been played yet, so this status must come back without any new job
  // step.
  ASSERT_TRUE(test::waitUntil([&] { return m->Summary()["status"] == "printing"; }));

  player.play({timeline.begin() + static_cast<long>(half), timeline.end()}, 30ms);
  ASSERT_TRUE(test::waitUntil([&] { return m->Summary()["status"] == "finished"; }));
  // A full report after the end repeats FINISH: still one event.
  player.send(Value{{"gcode_state", "FINISH"}});
  // Broken JSON must neither raise an event nor disturb the one already recorded.
  player.sendRaw("{\"print\": not json");
  ASSERT_TRUE(test::waitUntil([&] { return !hub_->types().empty(); }));
  // Gives a wrong second event time to arrive; without the pause the comparison could pass before
  // it did.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(hub_->types(), std::vector<std::string>{"print_finished"});
  // The key joins the serial, the kind of event and the task id set in the job script above.
  EXPECT_EQ(hub_->delivered[0].DedupKey, "bambu:" + broker.serial() + "|finish|31337");
  m->Stop();
}

TEST_F(PahoBambu, WrongAccessCodeStaysOfflineAndRetriesQuietly) {
  peers::MosquittoPeer broker;
  ASSERT_TRUE(broker.Start().ok());
  PrinterInfo p = printerOn(broker);
  p.AccessCode = "wrong";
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
  // Three refusals in the broker's log prove the first attempt and at least two retries, which the
  // status alone could not show.
  ASSERT_TRUE(test::waitUntil([&] { return refusals() >= 3; }, 15s))
      << test::readFile(broker.logFile());
  EXPECT_EQ(m->Summary()["status"], "offline");
  m->Stop();
  const int after = *connects_;
  std::this_thread::sleep_for(500ms);
  // One more attempt is allowed, as one may have been under way when Stop was called.
  EXPECT_LE(*connects_, after + 1);
}

TEST_F(PahoBambu, SilentTlsPeerAndUnreachablePrinterTimeOutAndRetry) {
  // Accepts TCP and never says a word of TLS.
  boost::asio::io_context io;
  // The port is fixed at 8883 and the printer entry takes just an address, so a free loopback
  // address is what keeps this peer apart from others.
  const std::string addr = peers::freeLoopbackAddress(8883);
  boost::asio::ip::tcp::acceptor acc(io, {boost::asio::ip::make_address(addr), 8883});
  // Keeps the accepted sockets open. If they were dropped, the client would see the connection
  // close instead of having to time out.
  std::vector<boost::asio::ip::tcp::socket> held;
  std::function<void()> accept = [&] {
    acc.async_accept([&](boost::system::error_code ec, boost::asio::ip::tcp::socket s) {
      if (ec) return;
      held.push_back(std::move(s));
      // Arms the next accept, since each retry of the monitor arrives as a new connection.
      accept();
    });
  };
  accept();
  std::thread t([&] { io.run_for(30s); });

  PrinterInfo p = test::testPrinter();
  p.IP = addr;
  auto silent = monitor(p);
  silent->Start();
  ASSERT_TRUE(test::waitUntil([&] { return *connects_ >= 3; }, 20s));
  EXPECT_EQ(silent->Summary()["status"], "offline");
  silent->Stop();

  // Nobody listens at all.
  *connects_ = 0;
  // A loopback port without a listener refuses at once, so this covers the quick failure beside
  // the time-out above.
  p.IP = peers::freeLoopbackAddress(8883);
  auto nobody = monitor(p);
  nobody->Start();
  ASSERT_TRUE(test::waitUntil([&] { return *connects_ >= 3; }, 20s));
  EXPECT_EQ(nobody->Summary()["status"], "offline");
  nobody->Stop();

  // Without the stop, the join could wait for the rest of the 30 s run.
  io.stop();
  t.join();
}

TEST_F(PahoBambu, ThreadsDoNotGrowWithThePrinterCount) {
  // Real waits: a farm's handshakes share one loaded machine here.
  timings_ = Timings{};
  peers::MosquittoPeer broker;
  ASSERT_TRUE(broker.Start().ok());
  std::vector<std::shared_ptr<BambuMonitor>> monitors;
  const int base = threadCount();
  std::vector<std::pair<int, int>> figures;
  // Targets are cumulative: monitors from earlier rounds keep running, so the rounds add 1, 49 and
  // 150.
  for (int target : {1, 50, 200}) {
    while (static_cast<int>(monitors.size()) < target) {
      PrinterInfo p = printerOn(broker);
      // A serial of its own keeps each monitor a separate printer on the one broker.
      p.Serial = "SN" + std::to_string(monitors.size());
      p.ID = p.Serial;
      monitors.push_back(monitor(p));
      monitors.back()->Start();
    }
    auto offline = [&] {
      int n = 0;
      for (auto& m : monitors) n += m->Summary()["status"] == "offline";
      return n;
    };
    // No player runs here, so a monitor has to leave offline through its connection to the broker
    // alone.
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
  // Paho runs every client on the same few threads: no thread per printer.
  EXPECT_LT(figures.back().second - figures.front().second, 10) << line;
  for (auto& m : monitors) m->Stop();
}

}  // namespace
}  // namespace pelvu
