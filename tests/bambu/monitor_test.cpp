// The monitor's MQTT session: options, topics, the full-report request and
// its throttle, first-connection retries, and bad payloads.
#include <gtest/gtest.h>

#include <regex>

#include "bambu_rig.h"

namespace pelvu {
namespace {

using namespace std::chrono_literals;
using test::BambuRig;

// The id takes the last six characters of the serial, or all of a shorter one, and the nanosecond
// time modulo 100000. The remainder is not padded: a time ending in 00007 gives just "7".
TEST(BambuClientId, TailOfTheSerialAndFiveDigitsAtMost) {
  const SysTime t(std::chrono::nanoseconds(1'700'000'000'123'456'789LL));
  EXPECT_EQ(bambuClientId("01P00A123456789", t), "pelvu-456789-56789");
  EXPECT_EQ(bambuClientId("ABC", t), "pelvu-ABC-56789");
  EXPECT_EQ(bambuClientId("ABCDEF", t), "pelvu-ABCDEF-56789");
  EXPECT_EQ(bambuClientId("", t), "pelvu--56789");
  EXPECT_EQ(bambuClientId("ABC", SysTime(std::chrono::nanoseconds(1'000'000'000'000'000'007LL))),
            "pelvu-ABC-7");
}

TEST(BambuMonitor, ConnectsWithThePrinterCredentialsAndAsksForTheFullState) {
  BambuRig rig;
  rig.start();
  ASSERT_TRUE(rig.mqtt);
  EXPECT_EQ(rig.mqtt->options.host, "127.0.0.5");
  EXPECT_EQ(rig.mqtt->options.port, 8883);
  EXPECT_EQ(rig.mqtt->options.pingTimeout, 10s);
  EXPECT_EQ(rig.mqtt->options.reconnectMin, 1s);
  EXPECT_EQ(rig.mqtt->options.user, "bblp");
  EXPECT_EQ(rig.mqtt->options.password, "12345678");
  EXPECT_EQ(rig.mqtt->options.keepAlive, 60s);
  EXPECT_EQ(rig.mqtt->options.connectTimeout, 30s);
  EXPECT_EQ(rig.mqtt->options.reconnectMax, 120s);
  EXPECT_TRUE(std::regex_match(rig.mqtt->options.clientId, std::regex("pelvu-456789-[0-9]{1,5}")));
  EXPECT_EQ(rig.mqtt->connects, 1);
  EXPECT_EQ(rig.monitor->Summary()["status"], "offline");

  const auto before = rig.changes->load();
  rig.connect();
  // Connected, nothing reported yet.
  EXPECT_EQ(rig.monitor->Summary()["status"], "connecting");
  EXPECT_GT(rig.changes->load(), before);  // the panel's status answer is rebuilt
  ASSERT_EQ(rig.mqtt->subscribed, std::vector<std::string>{"device/01P00A123456789/report@0"});
  ASSERT_EQ(rig.mqtt->published.size(), 1u);
  const auto& pub = rig.mqtt->published[0];
  EXPECT_EQ(pub.topic, "device/01P00A123456789/request");
  EXPECT_EQ(pub.payload, R"({"pushing":{"sequence_id":"0","command":"pushall"}})");
  EXPECT_EQ(pub.payload.size(), 51u);
  EXPECT_EQ(pub.qos, 0);
  EXPECT_FALSE(pub.retained);

  // A lost connection keeps the state but shows the printer offline; the
  // reconnection subscribes again and asks again at once, throttle or not.
  const auto connected = rig.changes->load();
  rig.report(Value{{"gcode_state", "RUNNING"}, {"mc_remaining_time", 12}});
  EXPECT_GT(rig.changes->load(), connected);
  rig.mqtt->h.connectionLost({});
  rig.settle();
  EXPECT_EQ(rig.monitor->Summary()["status"], "offline");
  rig.clock->advance(10s);
  rig.connect();
  EXPECT_EQ(rig.monitor->Summary()["status"], "connecting");
  rig.report(Value{{"mc_percent", 3}});
  EXPECT_EQ(rig.monitor->Summary()["status"], "printing");
  EXPECT_EQ(rig.mqtt->subscribed.size(), 2u);
  EXPECT_EQ(rig.mqtt->publishCount(), 2u);
}

// Timeline in seconds from the first request: 299 is too early, 301 sends, 311 is forced. At 606
// the last unforced request is 305 s old but the forced one only 295 s, so silence there proves
// that forcing restarts the window. At 611 exactly 300 s have passed, and at 612 the report sends.
TEST(BambuMonitor, FullReportRequestIsThrottledToOnePerWindow) {
  BambuRig rig;
  rig.start();
  // Unforced requests: the first is due (never sent), then 299 s later not,
  // 301 s after the first again.
  rig.monitor->pushall(false);
  EXPECT_EQ(rig.mqtt->publishCount(), 1u);
  rig.clock->advance(299s);
  rig.monitor->pushall(false);
  EXPECT_EQ(rig.mqtt->publishCount(), 1u);
  rig.clock->advance(2s);
  rig.monitor->pushall(false);
  EXPECT_EQ(rig.mqtt->publishCount(), 2u);
  // A forced request always goes out and restarts the window.
  rig.clock->advance(10s);
  rig.monitor->pushall(true);
  EXPECT_EQ(rig.mqtt->publishCount(), 3u);
  rig.clock->advance(295s);
  rig.monitor->pushall(false);
  EXPECT_EQ(rig.mqtt->publishCount(), 3u);
  // Exactly the window is not "more than" it.
  rig.clock->advance(5s);
  rig.monitor->pushall(false);
  EXPECT_EQ(rig.mqtt->publishCount(), 3u);

  // Every handled report ends with an unforced request.
  rig.clock->advance(1s);
  rig.report(Value{{"mc_percent", 1}});
  EXPECT_EQ(rig.mqtt->publishCount(), 4u);
  // The clock has not moved since the last request, so this report is handled without sending
  // another.
  rig.report(Value{{"mc_percent", 2}});
  EXPECT_EQ(rig.mqtt->publishCount(), 4u);
}

TEST(BambuMonitor, EveryAttemptWaitsItsTurnAndOnlyALastingConnectionResetsTheWaits) {
  BambuRig rig;
  rig.start();
  EXPECT_EQ(rig.mqtt->options.autoReconnect, false);  // the monitor decides every wait
  EXPECT_EQ(rig.mqtt->connects, 1);
  const ConnectionFailure refused{ConnFailure::AccessRefused,
                                  "yazıcı erişim kodunu reddetti (CONNACK 5)"};
  int connects = 1;
  for (auto wait : {1s, 2s, 4s, 8s, 16s, 32s, 64s, 120s, 120s}) {
    rig.mqtt->h.connectFailed(refused);
    rig.settle();
    EXPECT_EQ(rig.timers->nextDue(), wait);
    rig.timers->advance(wait - 1ms);
    EXPECT_EQ(rig.mqtt->connects, connects);
    rig.timers->advance(1ms);
    EXPECT_EQ(rig.mqtt->connects, ++connects);
    // From the second refusal on, the printer's card says what to do.
    const Value s = rig.monitor->Summary();
    EXPECT_EQ(s["status"], "offline");
    if (wait == 1s) {
      EXPECT_FALSE(s.contains("problem"));
    } else {
      EXPECT_EQ(s["problem"], std::string(kAccessRefusedProblem));
    }
  }

  // A broker that accepts and drops at once: still the longest wait.
  rig.connect();
  EXPECT_FALSE(rig.monitor->Summary().contains("problem"));
  rig.mqtt->h.connectionLost({ConnFailure::Lost, "yazıcı bağlantıyı kapattı"});
  rig.settle();
  EXPECT_EQ(rig.timers->nextDue(), 120s);
  rig.timers->advance(120s);
  EXPECT_EQ(rig.mqtt->connects, ++connects);

  // A connection of a minute and more: the next wait is the first again.
  rig.connect();
  rig.timers->advance(61s);
  rig.mqtt->h.connectionLost({ConnFailure::Lost, "PINGRESP gelmedi"});
  rig.settle();
  EXPECT_EQ(rig.timers->nextDue(), 1s);
  EXPECT_FALSE(rig.monitor->Summary().contains("problem"));
  rig.timers->advance(1s);
  EXPECT_EQ(rig.mqtt->connects, ++connects);
}

TEST(BambuMonitor, StopCancelsTheRetryAndDisconnects) {
  BambuRig rig;
  rig.start();
  rig.mqtt->h.connectFailed({});
  rig.settle();
  rig.monitor->Stop();
  rig.monitor->Stop();
  rig.settle();
  rig.timers->advance(30s);
  EXPECT_EQ(rig.mqtt->connects, 1);
  EXPECT_EQ(rig.mqtt->disconnects, 1);
  // Reports after the stop change nothing.
  rig.report(Value{{"gcode_state", "RUNNING"}});
  EXPECT_EQ(rig.monitor->Summary()["lastSeen"], 0);
}

// The client is made by the start, so here there is none to disconnect and Stop must cope with
// that.
TEST(BambuMonitor, StopWithoutStartDoesNothing) {
  BambuRig rig;
  rig.monitor->Stop();
  rig.settle();
  EXPECT_FALSE(rig.mqtt);
}

TEST(BambuMonitor, PayloadsWithoutAPrintObjectChangeNothing) {
  BambuRig rig;
  rig.start();
  rig.connect();
  const std::string bad[] = {
      "",
      "not json",
      "[]",
      "\"print\"",
      R"({"info":{"command":"get_version"}})",
      R"({"print":"RUNNING"})",
      R"({"print":null})",
      R"({"print":{"mc_percent":nan}})",
      std::string(R"({"print":)") + std::string(100000, '[') + "1" + std::string(100000, ']') + "}",
  };
  for (const auto& b : bad) rig.raw(b);
  EXPECT_EQ(rig.monitor->Summary()["lastSeen"], 0);
  EXPECT_TRUE(rig.hub->offered().empty());

  rig.raw(R"({"print":{"subtask_name":"ok","mc_percent":"1e309"}})");
  const Value s = rig.monitor->Summary();
  EXPECT_NE(s["lastSeen"], 0);
  EXPECT_EQ(s["file"], "ok");
  EXPECT_NO_THROW((void)dumpJson(s));
}

TEST(BambuMonitor, AReportThatMovesOnlyTheTimePublishesNothing) {
  BambuRig rig;
  rig.start();
  rig.connect();
  rig.report(Value{{"gcode_state", "RUNNING"}, {"mc_percent", 40}, {"subtask_name", "kutu"}});
  const auto view = rig.monitor->SummaryShared();
  const auto changes = rig.changes->load();
  EXPECT_EQ(view->value()["lastSeen"], 1'800'000'000);

  // The same values again (a full report repeating the deltas), members no
  // reader sees, a report without members: the published summary stays the
  // same object and the status answer is not rebuilt, yet "lastSeen" in
  // both of its forms is the time of the last report.
  const Value same[] = {
      Value{{"mc_percent", 40}, {"gcode_state", "RUNNING"}},
      Value{{"nozzle_temper", 220.5}, {"wifi_signal", "-51dBm"}},
      Value::object(),
  };
  for (const auto& r : same) {
    rig.clock->advance(3s);
    rig.report(r);
  }
  EXPECT_EQ(rig.monitor->SummaryShared(), view);
  EXPECT_EQ(rig.changes->load(), changes);
  const Value now = rig.monitor->Summary();
  EXPECT_EQ(now["lastSeen"], 1'800'000'009);
  EXPECT_EQ(view->text(), dumpJson(now));

  // A change a reader sees publishes a new summary once.
  rig.report(Value{{"mc_percent", 41}});
  EXPECT_NE(rig.monitor->SummaryShared(), view);
  EXPECT_EQ(rig.monitor->Summary()["progress"], 41.0);
  EXPECT_EQ(rig.changes->load(), changes + 1);
}

TEST(BambuMonitor, SetPrinterChangesNameAndTopicsFromThenOn) {
  BambuRig rig;
  rig.start();
  PrinterInfo p = test::testPrinter();
  p.name = "Yeni ad";
  p.serial = "SERIAL2";
  rig.monitor->SetPrinter(p);
  rig.connect();
  EXPECT_EQ(rig.mqtt->subscribed.back(), "device/SERIAL2/report@0");
  EXPECT_EQ(rig.mqtt->published.back().topic, "device/SERIAL2/request");
  EXPECT_EQ(rig.monitor->Summary()["name"], "Yeni ad");
  EXPECT_EQ(rig.mqtt->options.password, "12345678");
}

}  // namespace
}  // namespace pelvu
