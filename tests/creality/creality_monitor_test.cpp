// The Creality monitor against the printer stand-in over loopback WebSocket
// connections, with the timer seam advanced by hand: polling, heartbeats,
// reconnection waits, time-outs and hostile input.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "core/log.h"
#include "core/runtime.h"
#include "core/text.h"
#include "creality/creality_messages.h"
#include "creality/creality_monitor.h"
#include "peers/creality_sim.h"
#include "support/fake_hub.h"
#include "support/manual_time.h"

namespace pelvu {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test::waitUntil;

const std::string kPara = std::string(kReqPrinterPara);
const std::string kHistory = std::string(kReqHistory);
const std::string kFiles = std::string(kReqGcodeFile);

class CrealityMonitorTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (m_) m_->Stop();
  }

  // Most tests jump far ahead in time at once, faster than the printer's
  // answers travel: they get a silence limit beyond their jumps. The silence
  // test passes the real one.
  std::shared_ptr<Monitor> start(const std::string& ip,
                                 std::chrono::milliseconds silence = std::chrono::hours(24),
                                 std::shared_ptr<EventSink> hub = nullptr) {
    CrealityContext c;
    c.crealityConnection.liveness = silence;
    c.io = rt_.io().get_executor();
    c.hub = hub ? hub : hub_;
    c.clock = time_.clock;
    c.timers = timers_;
    c.params = MonitorParams{2s, 15s};
    c.changes = changes_;
    // Waits at their nominal length: the spread is the connection life's
    // own test.
    c.jitter = [] { return 0.5; };
    PrinterInfo p;
    p.id = "prn1";
    p.name = "K1 Max";
    p.kind = "creality";
    p.ip = ip;
    m_ = NewCrealityMonitor(p, c);
    m_->Start();
    return m_;
  }

  static peers::CrealitySimOptions printer(const std::string& ip) {
    peers::CrealitySimOptions o;
    o.address = ip;
    o.fields = {{"state", 0}, {"hostname", "K1"}, {"printFileName", ""}, {"materialStatus", 0}};
    return o;
  }

  int logCount(const std::string& text) { return log_.count(text); }
  bool nextDueIs(std::chrono::nanoseconds d) {
    return waitUntil([&] { return timers_->nextDue() == d; });
  }
  std::string status() { return m_->Summary()["status"].get<std::string>(); }
  bool statusIs(const std::string& s) {
    return waitUntil([&] { return status() == s; });
  }

  test::TestLog log_;
  Runtime rt_{2, 1};
  test::ManualTime time_{SysTime(std::chrono::seconds(1'797'336'000))};
  std::shared_ptr<test::ManualTimers>& timers_ = time_.timers;
  std::shared_ptr<test::RecordingHub> hub_ = std::make_shared<test::RecordingHub>();
  std::shared_ptr<std::atomic<std::uint64_t>> changes_ =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::shared_ptr<Monitor> m_;
};

TEST_F(CrealityMonitorTest, PollsInCyclesAnswersHeartbeatsAndOnlyReads) {
  peers::CrealitySim sim(printer("127.0.90.1"));
  ASSERT_TRUE(sim.Start().ok());
  start("127.0.90.1");
  ASSERT_TRUE(waitUntil([&] { return sim.requests(kFiles) == 1; }));
  ASSERT_TRUE(statusIs("idle"));
  auto first = sim.received();
  ASSERT_GE(first.size(), 3u);
  EXPECT_EQ(first[0].payload, crealityRequest(kReqPrinterPara));
  EXPECT_EQ(first[1].payload, crealityRequest(kReqHistory));
  EXPECT_EQ(first[2].payload, crealityRequest(kReqGcodeFile));

  // Cycles 1 to 9 ask only for the parameters, cycle 10 for everything.
  for (int cycle = 1; cycle <= 10; ++cycle) {
    timers_->advance(15s);
    ASSERT_TRUE(waitUntil([&] { return sim.requests(kPara) == cycle + 1; })) << cycle;
    if (cycle < 10) {
      EXPECT_EQ(sim.requests(kHistory), 1) << cycle;
    }
  }
  ASSERT_TRUE(waitUntil([&] { return sim.requests(kFiles) == 2; }));
  EXPECT_EQ(sim.requests(kHistory), 2);

  // A heartbeat is answered with the bare text and does not count as news.
  // A marker message after the answers of cycle 10: once it is merged, so are they.
  sim.push(R"({"printProgress":7})");
  ASSERT_TRUE(waitUntil([&] { return m_->Summary()["progress"] == 7.0; }));
  const json seen = m_->Summary()["lastSeen"];
  EXPECT_EQ(seen, 1'797'336'000 + 150);
  time_.clock->advance(100s);
  sim.push(R"({"ModeCode":"heart_beat"})");
  ASSERT_TRUE(waitUntil([&] { return sim.count("ok") == 1; }));
  EXPECT_EQ(m_->Summary()["lastSeen"], seen);

  // Everything the printer received: get requests and heartbeat answers.
  for (const auto& msg : sim.received()) {
    ASSERT_TRUE(msg.text);
    if (msg.payload == "ok") continue;
    const json j = json::parse(msg.payload, nullptr, false);
    ASSERT_TRUE(j.is_object()) << msg.payload;
    EXPECT_EQ(j.size(), 2u) << msg.payload;
    EXPECT_EQ(j["method"], "get") << msg.payload;
    ASSERT_EQ(j["params"].size(), 1u) << msg.payload;
    const std::string name = j["params"].begin().key();
    EXPECT_TRUE(name == kPara || name == kHistory || name == kFiles) << msg.payload;
    EXPECT_EQ(j["params"][name], 1);
  }
  EXPECT_EQ(sim.connections(), 1);
  EXPECT_EQ(logCount("Creality bağlandı: K1 Max\n"), 1);
}

TEST_F(CrealityMonitorTest, AMessageThatChangesNothingShowsNothingNew) {
  auto o = printer("127.0.210.1");
  o.fields["state"] = 1;
  o.fields["printFileName"] = "/usr/data/a.gcode";
  o.fields["printProgress"] = 30;
  peers::CrealitySim sim(o);
  ASSERT_TRUE(sim.Start().ok());
  start("127.0.210.1");
  ASSERT_TRUE(statusIs("printing"));
  ASSERT_TRUE(waitUntil([&] { return sim.requests(kFiles) == 1; }));
  sim.push(R"({"printProgress":31})");
  ASSERT_TRUE(waitUntil([&] { return m_->Summary()["progress"] == 31.0; }));
  const auto view = m_->SummaryShared();
  const auto changes = changes_->load();

  // What the printer pushed, sent again (as a poll answer repeats it), and
  // a message of fields no reader sees the change of: the same summary
  // object, no rebuilt status answer, no event; only the time moves.
  time_.clock->advance(5s);
  sim.push(R"({"printProgress":31,"state":1,"printFileName":"/usr/data/a.gcode"})");
  sim.push(R"({"params":{"printProgress":31,"hostname":"K1"}})");
  sim.push(R"({"hostname":"K1"})");
  ASSERT_TRUE(waitUntil([&] { return m_->Summary()["lastSeen"] == 1'797'336'005; }));
  sim.push(R"({"ModeCode":"heart_beat"})");
  ASSERT_TRUE(waitUntil([&] { return sim.count("ok") == 1; }));  // all three handled by now
  EXPECT_EQ(m_->SummaryShared(), view);
  EXPECT_EQ(changes_->load(), changes);
  EXPECT_EQ(view->value()["lastSeen"], 1'797'336'005);

  // A change is shown, and detection still sees the finish.
  sim.push(R"({"state":2,"printProgress":100})");
  ASSERT_TRUE(statusIs("finished"));
  EXPECT_NE(m_->SummaryShared(), view);
  EXPECT_GT(changes_->load(), changes);
  ASSERT_TRUE(waitUntil([&] { return hub_->delivered().size() == 1; }));
  EXPECT_EQ(hub_->delivered()[0].type, "print_finished");

  // After a reconnection the printer's snapshot repeats what is stored: it
  // still ends "connecting".
  sim.set({{"state", 2}, {"printProgress", 100}});
  sim.dropAll();
  ASSERT_TRUE(waitUntil([&] { return status() == "offline"; }));
  ASSERT_TRUE(nextDueIs(1s));
  timers_->advance(1s);
  ASSERT_TRUE(waitUntil([&] { return sim.connections() == 2; }));
  ASSERT_TRUE(statusIs("finished"));
  EXPECT_EQ(hub_->delivered().size(), 1u);
}

TEST_F(CrealityMonitorTest, ThePollWaitFollowsTheStateOfTheLastMessage) {
  peers::CrealitySim sim(printer("127.0.90.2"));
  ASSERT_TRUE(sim.Start().ok());
  start("127.0.90.2");
  ASSERT_TRUE(statusIs("idle"));
  ASSERT_TRUE(nextDueIs(15s));

  sim.set({{"state", 1}, {"printFileName", "/usr/data/a.gcode"}});
  timers_->advance(15s);
  ASSERT_TRUE(statusIs("printing"));
  // The wait chosen before the answer arrived stays as it was.
  EXPECT_EQ(timers_->nextDue(), 15s);
  timers_->advance(15s);
  ASSERT_TRUE(waitUntil([&] { return sim.requests(kPara) == 3; }));
  EXPECT_EQ(timers_->nextDue(), 2s);

  sim.set({{"state", 2}});
  timers_->advance(2s);
  ASSERT_TRUE(statusIs("finished"));
  timers_->advance(2s);
  ASSERT_TRUE(waitUntil([&] { return sim.requests(kPara) == 5; }));
  EXPECT_EQ(timers_->nextDue(), 15s);
}

TEST_F(CrealityMonitorTest, ReconnectWaitsDoubleToTwoMinutesAndResetAfterALastingConnection) {
  start("127.0.90.3");  // nothing listens there yet
  EXPECT_EQ(status(), "offline");
  for (auto wait : {1s, 2s, 4s, 8s, 16s, 32s, 64s, 120s, 120s}) {
    ASSERT_TRUE(nextDueIs(wait)) << wait.count() << " " << timers_->nextDue().count();
    timers_->advance(wait);
  }
  ASSERT_TRUE(nextDueIs(120s));
  // Ten identical failures: one line, and the summary says why.
  EXPECT_EQ(logCount("Creality bağlantısı yok (K1 Max): "), 1);
  EXPECT_EQ(m_->Summary()["problem"], "Yazıcı bu adreste yanıt vermiyor");

  // The printer comes back: the repeats are counted once, the problem goes.
  peers::CrealitySim sim(printer("127.0.90.3"));
  ASSERT_TRUE(sim.Start().ok());
  timers_->advance(120s);
  ASSERT_TRUE(statusIs("idle"));
  EXPECT_FALSE(m_->Summary().contains("problem"));
  EXPECT_EQ(logCount("Creality bağlantı hatası 9 kez daha yinelendi (K1 Max): "), 1);

  // A connection that drops within its first minute counts as a failure:
  // the waits go on growing.
  timers_->advance(30s);
  sim.dropAll();
  ASSERT_TRUE(statusIs("offline"));
  ASSERT_TRUE(nextDueIs(120s));
  timers_->advance(120s);
  ASSERT_TRUE(statusIs("idle"));

  // One that lasted hours starts them again from the first.
  timers_->advance(3h);
  sim.dropAll();
  ASSERT_TRUE(statusIs("offline"));
  ASSERT_TRUE(nextDueIs(1s));
  timers_->advance(1s);
  ASSERT_TRUE(statusIs("idle"));
  EXPECT_EQ(sim.connections(), 3);
}

TEST_F(CrealityMonitorTest, ASilentPrinterGoesOfflineWithinTheLimitAndComesBack) {
  const auto limit = ConnectionTimings::creality().liveness;
  ASSERT_EQ(limit, 45s);
  peers::CrealitySim sim(printer("127.0.90.9"));
  ASSERT_TRUE(sim.Start().ok());
  start("127.0.90.9", limit);
  ASSERT_TRUE(waitUntil([&] { return sim.requests(kFiles) == 1; }));
  ASSERT_TRUE(statusIs("idle"));

  // A printer that keeps sending (heartbeats here) stays connected however long.
  for (int i = 0; i < 12; ++i) {
    sim.push(R"({"ModeCode":"heart_beat"})");
    ASSERT_TRUE(waitUntil([&] { return sim.count("ok") == i + 1; }));
    timers_->advance(10s);
  }
  EXPECT_EQ(status(), "idle");
  EXPECT_EQ(sim.connections(), 1);

  // Power gone without a reset: the connection stays open, nothing arrives.
  sim.goSilent(true);
  // Answers already on their way when the power went land first.
  std::this_thread::sleep_for(200ms);
  // Time moves on in steps that meet the checks (every limit / 4 since the
  // connection opened) until the connection is given up, within the limit.
  const auto step = 1250ms;
  std::chrono::milliseconds silent{0};
  while (silent < limit && status() != "offline") {
    timers_->advance(step);
    silent += step;
  }
  ASSERT_EQ(status(), "offline");
  EXPECT_GT(silent, limit / 2);
  EXPECT_EQ(logCount("Creality bağlantısı yok (K1 Max): yazıcı 45 sn içinde hiçbir şey "
                     "göndermedi\n"),
            1);
  ASSERT_TRUE(waitUntil([&] { return sim.openConnections() == 0; }));

  // The reconnection waits follow; a printer still silent does not finish
  // the opening handshake; one that is back is watched again.
  ASSERT_TRUE(nextDueIs(1s));
  timers_->advance(1s);
  ASSERT_TRUE(waitUntil([&] { return sim.connections() == 2; }));
  ASSERT_TRUE(nextDueIs(10s));
  timers_->advance(10s);
  ASSERT_TRUE(statusIs("offline"));
  sim.goSilent(false);
  ASSERT_TRUE(nextDueIs(2s));
  timers_->advance(2s);
  ASSERT_TRUE(statusIs("idle"));
  EXPECT_EQ(sim.connections(), 3);
}

TEST_F(CrealityMonitorTest, AHandshakeThatNeverCompletesTimesOut) {
  peers::CrealitySim sim(printer("127.0.90.4"));
  sim.stallHandshakes(true);
  ASSERT_TRUE(sim.Start().ok());
  start("127.0.90.4");
  ASSERT_TRUE(waitUntil([&] { return sim.connections() == 1; }));
  ASSERT_TRUE(nextDueIs(10s));
  timers_->advance(10s);
  ASSERT_TRUE(nextDueIs(1s));
  EXPECT_EQ(logCount("Creality bağlantısı yok (K1 Max): bağlantı zaman aşımına uğradı\n"), 1);
  EXPECT_EQ(status(), "offline");

  // The next attempt meets a printer that answers.
  sim.stallHandshakes(false);
  timers_->advance(1s);
  ASSERT_TRUE(statusIs("idle"));
}

TEST_F(CrealityMonitorTest, HostileMessagesAreSkippedAndTheConnectionStays) {
  auto o = printer("127.0.90.5");
  // A printer with a history of ten thousand files.
  for (int i = 0; i < 10'000; ++i) {
    o.history.push_back({{"filename", "/usr/data/gcodes/job" + std::to_string(i) + ".gcode"},
                         {"usagematerial", std::to_string(1000 + i)}});
  }
  peers::CrealitySim sim(o);
  ASSERT_TRUE(sim.Start().ok());
  start("127.0.90.5");
  ASSERT_TRUE(statusIs("idle"));

  sim.push("not json at all");
  sim.pushBinary(std::string("\x00\x01{\"state\":1}", 13));
  sim.pushBinary(R"({"state":1})");
  sim.push(std::string(200'000, '[') + std::string(200'000, ']'));
  sim.push(R"({"hostname":)" + std::string(5'000, '{') + "}");
  sim.push(R"({"state":[1],"printProgress":{"x":1},"err":"boom","usedMaterialLength":"many"})");
  sim.push(R"(["state",1])");
  sim.push(R"({"printFileName":"/usr/data/\udc00k.gcode","state":1})");  // a lone surrogate
  sim.push(R"({"printFileName":"/usr/data/kırmızı küp.gcode","printProgress":"55"})");
  ASSERT_TRUE(waitUntil([&] { return m_->Summary()["progress"] == 55.0; }));

  const json s = m_->Summary();
  EXPECT_EQ(s["status"], "idle");  // the state that came as a list counts as 0
  EXPECT_EQ(s["file"], "kırmızı küp.gcode");
  EXPECT_EQ(s["grams"], 0.0);
  EXPECT_EQ(sim.connections(), 1);
  EXPECT_EQ(sim.openConnections(), 1);
  EXPECT_EQ(logCount("Creality bağlantısı yok"), 0);

  // The last file of the long history: its length gives the grams at 100 %.
  sim.push(R"({"printFileName":"/usr/data/gcodes/job9999.gcode","printProgress":100,)"
           R"("usedMaterialLength":0})");
  ASSERT_TRUE(waitUntil([&] { return m_->Summary()["grams"] == 32.8; })) << m_->Summary().dump();

  // A text frame that is not UTF-8 (a file name in another code page) is
  // read and repaired; the connection stays. Binary frames still count for
  // nothing, also when they come between the pieces of a text message.
  sim.push("{\"printFileName\":\"/usr/data/k\xfd\xfe.gcode\"}");
  ASSERT_TRUE(waitUntil([&] { return m_->Summary()["file"] == "k\uFFFD\uFFFD.gcode"; }))
      << m_->Summary().dump();
  sim.pushBinary(R"({"printFileName":"/usr/data/ikili.gcode"})");
  sim.push(R"({"printFileName":"/usr/data/son.gcode"})");
  ASSERT_TRUE(waitUntil([&] { return m_->Summary()["file"] == "son.gcode"; }));
  EXPECT_EQ(sim.connections(), 1);
  EXPECT_EQ(logCount("Creality bağlantısı yok"), 0);
  EXPECT_TRUE(json::parse(dumpJson(m_->Summary()), nullptr, false).is_object());
}

TEST_F(CrealityMonitorTest, AnExtensionOrSubprotocolNotAskedForFailsTheConnection) {
  const struct {
    const char* address;
    const char* field;
    const char* value;
  } cases[] = {
      {"127.0.150.1", "Sec-WebSocket-Extensions", "permessage-deflate"},
      {"127.0.150.2", "Sec-WebSocket-Protocol", "chat"},
  };
  for (const auto& c : cases) {
    auto o = printer(c.address);
    o.answerHeaders = {{c.field, c.value}};
    peers::CrealitySim sim(o);
    ASSERT_TRUE(sim.Start().ok());
    start(c.address);
    ASSERT_TRUE(waitUntil([&] { return sim.connections() == 1; }));
    ASSERT_TRUE(nextDueIs(1s)) << c.field;
    EXPECT_EQ(status(), "offline");
    EXPECT_EQ(sim.requests(kPara), 0) << c.field;  // not a word was sent
    m_->Stop();
    m_.reset();
    ASSERT_TRUE(waitUntil([&] { return timers_->pending() == 0; }));
  }
  EXPECT_EQ(logCount("Creality bağlantısı yok (K1 Max): yazıcı istenmeyen bir WebSocket uzantısı "
                     "ya da alt protokolü seçti\n"),
            2);
}

TEST_F(CrealityMonitorTest, AMessageOverEightMebibytesEndsTheConnection) {
  peers::CrealitySim sim(printer("127.0.90.6"));
  ASSERT_TRUE(sim.Start().ok());
  start("127.0.90.6");
  ASSERT_TRUE(statusIs("idle"));

  // Exactly at the limit: read and merged (the name capped where it comes in).
  const std::string head = R"({"printFileName":")", tail = R"("})";
  const std::size_t fill = kCrealityMaxMessage - head.size() - tail.size();
  sim.push(head + std::string(fill, 'a') + tail);
  ASSERT_TRUE(waitUntil([&] {
    return m_->Summary()["file"].get_ref<const std::string&>().size() == kPrinterTextLimit;
  }));
  EXPECT_EQ(sim.openConnections(), 1);

  // One byte more: the connection ends and a new one is made after the wait.
  sim.push(head + std::string(fill + 1, 'b') + tail);
  ASSERT_TRUE(statusIs("offline"));
  ASSERT_TRUE(nextDueIs(1s));
  EXPECT_EQ(logCount("Creality bağlantısı yok (K1 Max): "), 1);
  timers_->advance(1s);
  ASSERT_TRUE(statusIs("idle"));
  ASSERT_TRUE(waitUntil([&] { return sim.requests(kHistory) == 2; }));
}

TEST_F(CrealityMonitorTest, AHeartbeatEveryMillisecondIsAnsweredWithoutPilingUp) {
  peers::CrealitySim sim(printer("127.0.90.7"));
  ASSERT_TRUE(sim.Start().ok());
  start("127.0.90.7");
  ASSERT_TRUE(statusIs("idle"));
  sim.setHeartbeatEvery(1ms);
  ASSERT_TRUE(waitUntil([&] { return sim.count("ok") >= 300; }));
  sim.setHeartbeatEvery(0ms);
  EXPECT_LE(sim.count("ok"), sim.heartbeatsSent());

  // Still listening and polling.
  sim.set({{"state", 1}});
  timers_->advance(15s);
  ASSERT_TRUE(statusIs("printing"));
  EXPECT_EQ(sim.connections(), 1);
}

TEST_F(CrealityMonitorTest, APrinterThatClosesAfterAReplyIsAskedForEverythingAgain) {
  peers::CrealitySim sim(printer("127.0.90.8"));
  sim.closeAfterReply(2);  // after the history answer of the first connection
  ASSERT_TRUE(sim.Start().ok());
  start("127.0.90.8");
  ASSERT_TRUE(nextDueIs(1s));
  EXPECT_EQ(logCount("Creality bağlantısı yok (K1 Max): "), 1);
  timers_->advance(1s);
  std::vector<std::string> second;
  ASSERT_TRUE(waitUntil([&] {
    second.clear();
    for (const auto& msg : sim.received()) {
      if (msg.connection == 2) second.push_back(msg.payload);
    }
    return second.size() >= 3;
  }));
  EXPECT_EQ(second[0], crealityRequest(kReqPrinterPara));
  EXPECT_EQ(second[1], crealityRequest(kReqHistory));
  EXPECT_EQ(second[2], crealityRequest(kReqGcodeFile));
  ASSERT_TRUE(statusIs("idle"));
}

TEST_F(CrealityMonitorTest, StopEndsTheConnectionAndEveryWait) {
  peers::CrealitySim sim(printer("127.0.160.9"));
  ASSERT_TRUE(sim.Start().ok());
  start("127.0.160.9");
  ASSERT_TRUE(statusIs("idle"));
  m_->Stop();
  m_->Stop();  // idempotent
  ASSERT_TRUE(waitUntil([&] { return sim.openConnections() == 0; }));
  ASSERT_TRUE(statusIs("offline"));
  timers_->advance(1h);
  EXPECT_EQ(sim.connections(), 1);
  EXPECT_EQ(timers_->pending(), 0u);
  EXPECT_EQ(logCount("Creality bağlantısı yok"), 0);

  // Stopped while waiting to reconnect.
  start("127.0.90.10");
  ASSERT_TRUE(nextDueIs(1s));
  m_->Stop();
  ASSERT_TRUE(waitUntil([&] { return timers_->pending() == 0; }));
  timers_->advance(1h);
  EXPECT_EQ(logCount("Creality bağlantısı yok"), 1);
}

// An event being written (the real hub flushes it to disk before Emit
// returns) holds up neither the printer's summary nor its other readers.
TEST_F(CrealityMonitorTest, AnEventBeingWrittenDoesNotHoldUpTheSummary) {
  // The hub holds the event up as a slow disk would, until released.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool entered = false;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  auto slow = std::make_shared<test::RecordingHub>();
  slow->onEmit = [gate](const Event&) {
    std::unique_lock l(gate->mu);
    gate->entered = true;
    gate->cv.notify_all();
    gate->cv.wait_for(l, 20s, [&] { return gate->released; });
  };
  peers::CrealitySim sim(printer("127.0.90.11"));
  ASSERT_TRUE(sim.Start().ok());
  start("127.0.90.11", std::chrono::hours(24), slow);
  ASSERT_TRUE(statusIs("idle"));
  ASSERT_TRUE(nextDueIs(15s));
  sim.set({{"state", 1}, {"printFileName", "/usr/data/printer_data/gcodes/cube.gcode"}});
  timers_->advance(15s);
  ASSERT_TRUE(statusIs("printing"));
  sim.set({{"state", 2}, {"printProgress", 100}});
  timers_->advance(15s);
  {
    std::unique_lock l(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(l, 10s, [&] { return gate->entered; }));
  }
  auto summary = std::async(std::launch::async, [&] { return m_->Summary(); });
  const bool answered = summary.wait_for(10s) == std::future_status::ready;
  {
    std::lock_guard l(gate->mu);
    gate->released = true;
  }
  gate->cv.notify_all();
  EXPECT_TRUE(answered) << "the summary waited for the event to be written";
  EXPECT_EQ(summary.get()["status"], "finished");
}

}  // namespace
}  // namespace pelvu
