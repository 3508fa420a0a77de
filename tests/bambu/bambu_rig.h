// A Bambu Lab monitor wired to a fake MQTT client, a settable clock, manual
// timers and a hub that records what it is offered (support/fake_hub.h).
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "bambu/bambu_monitor.h"
#include "events/event_sink.h"
#include "support/fake_hub.h"
#include "support/manual_time.h"

namespace pelvu::test {

// Runs a monitor in a test with no broker, its work on one io thread owned by the rig. What the
// monitor sends is recorded by the fake client and hub, and slice fetches are held until the test
// answers them. Input goes the other way: the rig calls the handlers stored in the client, then
// waits for the io thread, so a test can check results right after each call.
class FakeMqtt final : public MqttClient {
 public:
  explicit FakeMqtt(MqttOptions o) : options(std::move(o)) {}
  void setHandlers(MqttHandlers hs) override {
    std::lock_guard l(mu);
    h = std::move(hs);
  }
  void connect() override {
    std::lock_guard l(mu);
    // Counts only; the link comes up when the test calls the rig's connect().
    ++connects;
  }
  void subscribe(const std::string& topic, int qos) override {
    std::lock_guard l(mu);
    subscribed.push_back(topic + "@" + std::to_string(qos));
  }
  void publish(const std::string& topic, const std::string& payload, int qos,
               bool retained) override {
    std::lock_guard l(mu);
    published.push_back({topic, payload, qos, retained});
  }
  void disconnect(std::chrono::milliseconds) override {
    std::lock_guard l(mu);
    ++disconnects;
  }

  struct Pub {
    std::string topic, payload;
    int qos;
    bool retained;
  };
  std::size_t publishCount() {
    std::lock_guard l(mu);
    return published.size();
  }

  std::mutex mu;
  MqttOptions options;
  MqttHandlers h;
  int connects = 0, disconnects = 0;
  std::vector<std::string> subscribed;
  std::vector<Pub> published;
};

// The detection tests spell out these values: the serial forms the key prefix
// "bambu:01P00A123456789", and the ip replaces it when the serial is empty.
inline PrinterInfo testPrinter() {
  PrinterInfo p;
  p.id = "prn1";
  p.name = "Atölye P1S";
  p.kind = "bambu";
  p.ip = "127.0.0.5";
  p.accessCode = "12345678";
  p.serial = "01P00A123456789";
  return p;
}

class BambuRig {
 public:
  explicit BambuRig(PrinterInfo p = testPrinter(), std::shared_ptr<EventSink> hubOverride = nullptr)
      : guard_(boost::asio::make_work_guard(io_)), hub(std::make_shared<RecordingHub>()) {
    thread_ = std::thread([this] { io_.run(); });
    BambuContext ctx;
    ctx.io = io_.get_executor();
    // With an override, the monitor's events bypass the rig's own recording hub.
    ctx.hub = hubOverride ? hubOverride : hub;
    ctx.clock = clock;
    ctx.timers = timers;
    ctx.changes = changes;
    ctx.jitter = [] { return 0.5; };  // waits at their nominal length
    BambuDeps deps;
    deps.mqtt = [this](const MqttOptions& o) {
      mqtt = std::make_shared<FakeMqtt>(o);
      return mqtt;
    };
    deps.fetchSlice = [this](const SliceRequest& r, const BambuContext&, SliceDone done) {
      std::lock_guard l(fetchMu);
      fetches.push_back(r);
      // Kept at the same index as its request, so a test can answer fetches late, out of order or
      // twice.
      dones.push_back(std::move(done));
    };
    monitor = NewBambuMonitor(p, ctx, deps);
  }
  ~BambuRig() {
    if (monitor) monitor->Stop();
    // Work posted by Stop() runs while the monitor still exists; the second settle() does the same
    // for work posted by its destruction.
    settle();
    monitor.reset();
    settle();
    guard_.reset();
    io_.stop();
    thread_.join();
  }

  // Lets every handler already posted run (and the ones they post).
  void settle() {
    // One thread runs the queue in order, so each marker follows everything queued before it.
    // Three rounds cover a handler, the one it posts and the one that posts in turn.
    for (int i = 0; i < 3; ++i) {
      std::promise<void> p;
      auto f = p.get_future();
      boost::asio::post(io_, [&p] { p.set_value(); });
      f.wait_for(std::chrono::seconds(10));
    }
  }
  void start() {
    monitor->Start();
    settle();
  }
  void connect() {
    // Runs on the test's thread and needs the client the monitor asked for, so start() comes
    // first.
    mqtt->h.connected();
    settle();
  }
  void raw(const std::string& payload) {
    mqtt->h.message(payload);
    settle();
  }
  void report(const Value& print) { raw(Value{{"print", print}}.dump()); }
  std::size_t fetchCount() {
    std::lock_guard l(fetchMu);
    return fetches.size();
  }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
  std::thread thread_;

 public:
  // Declared before the two references below, which bind to its members.
  ManualTime time;
  std::shared_ptr<ManualClock>& clock = time.clock;
  std::shared_ptr<ManualTimers>& timers = time.timers;
  std::shared_ptr<RecordingHub> hub;
  std::shared_ptr<std::atomic<std::uint64_t>> changes =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<FakeMqtt> mqtt;
  std::shared_ptr<BambuMonitor> monitor;
  std::mutex fetchMu;
  std::vector<SliceRequest> fetches;
  std::vector<SliceDone> dones;
};

}  // namespace pelvu::test
