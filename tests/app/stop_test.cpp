// The stop request (first status wins, hooks, the watchdog) and the orderly
// stop while events are being written and settings saved: the process ends
// right after it, as the program does, and every event and every save that was
// acknowledged before is whole on disk.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "app/stop.h"
#include "core/log.h"
#include "core/runtime.h"
#include "core/settings.h"
#include "events/event_hub.h"
#include "support/fake_account.h"
#include "support/fake_hub.h"
#include "support/fake_monitor.h"
#include "support/printer_kinds.h"
#include "support/test_support.h"
#include "watch/monitor_context.h"
#include "watch/placeholder_monitor.h"
#include "watch/supervisor.h"

namespace pelvu {
namespace {

using namespace std::chrono_literals;

TEST(StopRequest, FirstStatusWinsAndHooksRunOnce) {
  StopRequest stop;
  int early = 0, late = 0;
  stop.onRequest([&] { ++early; });
  EXPECT_FALSE(stop.requested());
  EXPECT_FALSE(stop.waitFor(1ms).has_value());
  std::thread t([&] { stop.request(1); });
  EXPECT_EQ(stop.wait(), 1);
  t.join();
  stop.request(0);  // ignored: the panel's failure decides the status
  EXPECT_EQ(stop.wait(), 1);
  stop.onRequest([&] { ++late; });  // registered after the request: runs at once
  EXPECT_EQ(early, 1);
  EXPECT_EQ(late, 1);
}

TEST(StopRequest, WatchdogEndsAStopThatHangsButNotOneThatFinished) {
  struct Case {
    bool finish;
    bool overrun;
  } cases[] = {{false, true}, {true, false}};
  for (const auto& c : cases) {
    StopRequest stop;
    std::atomic<int> overrunCode{-1};
    stop.setDeadline(20ms, [&](int code) { overrunCode = code; });
    stop.request(3);
    if (c.finish) stop.finished();
    // Bounded: the watchdog fires after 20 ms or never.
    test::waitUntil([&] { return overrunCode.load() != -1; }, c.overrun ? 10s : 300ms);
    EXPECT_EQ(overrunCode.load(), c.overrun ? 3 : -1) << c.finish;
  }
}

TEST(OrderlyStop, MonitorsStopBeforeTheSeenFileIsFlushed) {
  // A monitor still running after the flush could take an event whose key
  // never reaches the disk.
  test::TempDir dir;
  setupLogAt(dir / "pelvu.log");
  setLogToStderr(false);
  test::Journal steps;
  auto settings = LoadSettingsFrom(dir.path());
  Runtime rt(1, 1);
  auto hub = std::make_shared<test::RecordingHub>();
  hub->onEmit = [&steps](const Event&) { steps.add("emit"); };
  hub->onFlush = [&steps] { steps.add("flush"); };
  // Signed out: nothing is published, only the seen file is written.
  auto session = std::make_shared<test::FakeSession>(false);
  auto docs = std::make_shared<test::FakeDocuments>();
  Supervisor sup(*settings, session, docs, hub, defaultMonitorContext(rt, hub),
                 test::printerKinds([&steps](const PrinterInfo& p,
                                             const MonitorContext&) -> std::shared_ptr<Monitor> {
                   return std::make_shared<test::FakeMonitor>(p, steps);
                 }),
                 rt.lane());
  std::vector<PrinterInfo> printers(2);
  for (int i = 0; i < 2; ++i) {
    printers[i].id = "id-" + std::to_string(i);
    printers[i].name = std::string(1, static_cast<char>('A' + i));
    printers[i].kind = "creality";
    printers[i].ip = "127.0.0.1" + std::to_string(i);
  }
  sup.apply(printers);
  orderlyStop(sup, *hub, *settings);
  std::vector<std::string> done;
  for (auto& line : steps.take()) {
    if (line.rfind("start ", 0) != 0) done.push_back(std::move(line));
  }
  if (done.size() > 1) std::sort(done.begin(), done.end() - 1);
  EXPECT_EQ(done, (std::vector<std::string>{"stop creality:127.0.0.10", "stop creality:127.0.0.11",
                                            "flush"}));
  EXPECT_EQ(sup.PrinterCounts().first, 0);
  EXPECT_NE(test::readFile(dir / "pelvu.log").find("Tallymere Pelvü durdu\n"), std::string::npos);
}

// Appends one line with a single write, so the line is whole even when the
// process ends right after.
void acknowledge(int fd, const std::string& what) {
  const std::string line = what + "\n";
  (void)!write(fd, line.data(), line.size());
}

// Runs in a child process: emitters and a settings saver at full speed, the
// orderly stop after `after` acknowledgements, then the end of the process,
// exactly like the program's main.
[[noreturn]] void stopUnderLoad(const std::filesystem::path& dir, int after) {
  setupLogAt(dir / "pelvu.log");
  setLogToStderr(false);
  const int ack = ::open((dir / "acks").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  auto settings = LoadSettingsFrom(dir);
  Runtime rt(1, 2);
  // Signed out: nothing is published, only the seen file is written.
  auto session = std::make_shared<test::FakeSession>(false);
  auto docs = std::make_shared<test::FakeDocuments>();
  std::shared_ptr<EventHub> hub = NewEventHub(*session, *docs, "watcher-0123456789ab", "tr",
                                              dir / "seen_events.json", rt.lane());
  Supervisor sup(*settings, session, docs, hub, defaultMonitorContext(rt, hub),
                 test::printerKinds(
                     [](const PrinterInfo& p, const MonitorContext&) -> std::shared_ptr<Monitor> {
                       return std::make_shared<PlaceholderMonitor>(p, p.kind);
                     }),
                 rt.lane());
  sup.Start();
  std::atomic<int> acks{0};
  std::atomic<bool> run{true};
  std::vector<std::thread> workers;
  for (int w = 0; w < 3; ++w) {
    workers.emplace_back([&, w] {
      for (int i = 0; i < 5000 && run; ++i) {
        Event e;
        e.type = "print_finished";
        e.printerId = "p" + std::to_string(w);
        e.printerName = "Yazıcı " + std::to_string(w);
        e.dedupKey = "bambu:" + std::to_string(w) + "|finish|" + std::to_string(i);
        hub->Emit(e);
        acknowledge(ack, "k " + e.dedupKey);
        ++acks;
      }
    });
  }
  workers.emplace_back([&] {
    for (int i = 1; i < 5000 && run; ++i) {
      settings->update([i](SettingsValues& v) { v.pollIdleSeconds = i; });
      acknowledge(ack, "s " + std::to_string(i));
      ++acks;
    }
  });
  for (int i = 0; i < 20000 && acks.load() < after; ++i) std::this_thread::sleep_for(100us);
  orderlyStop(sup, *hub, *settings);
  std::_Exit(0);
}

TEST(OrderlyStop, NothingAcknowledgedIsLostWhenTheProcessEndsRightAfter) {
  for (int after : {0, 25, 400}) {
    SCOPED_TRACE(after);
    test::TempDir dir;
    EXPECT_EXIT(stopUnderLoad(dir.path(), after), ::testing::ExitedWithCode(0), "");

    std::set<std::string> keys;
    int lastSave = 0;
    std::istringstream acks(test::readFile(dir / "acks"));
    std::string kind, what;
    for (int n = 0; n < 100000 && (acks >> kind >> what); ++n) {
      if (kind == "k") keys.insert(what);
      if (kind == "s") lastSave = std::max(lastSave, std::stoi(what));
    }
    const auto seen =
        nlohmann::json::parse(test::readFile(dir / "seen_events.json"), nullptr, false);
    if (!keys.empty()) {
      ASSERT_TRUE(seen.is_object()) << "seen file not whole";
      for (const auto& k : keys) EXPECT_TRUE(seen.contains(k)) << k;
    }
    const auto st = nlohmann::json::parse(test::readFile(dir / "settings.json"), nullptr, false);
    ASSERT_TRUE(st.is_object()) << "settings file not whole";
    EXPECT_GE(st.value("pollIdleSeconds", 0.0), lastSave);
    EXPECT_NE(test::readFile(dir / "pelvu.log").find("Tallymere Pelvü durdu\n"), std::string::npos);
  }
}

}  // namespace
}  // namespace pelvu
