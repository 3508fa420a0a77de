// The event hub's journal on a slow disk: how late the loop's handlers run
// while printers raise a burst of events, with every flush of the outbox made
// slow (a sleep before each flush), against the same burst on the plain disk
// in the same run; and how long an event takes from Emit to the disk.
//
//   build/bench_hub_disk [EVENTS] [SLOW_MS]
#include <unistd.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/log.h"
#include "core/runtime.h"
#include "events/event_hub.h"
#include "support/fake_account.h"

namespace {

using namespace pelvu;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

struct Figures {
  double lagMaxMs = 0, lagP99Ms = 0, burstMs = 0, toDiskMs = 0;
};

Figures run(const fs::path& dir, int events, std::chrono::milliseconds slow) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Never signed in: the events stay in the outbox, only the disk works.
  test::FakeSession session(false);
  test::FakeDocuments docs;
  Runtime rt(1, 1);
  EventTimings t;
  t.eventsPerPrinterHour = 1'000'000;
  auto hub = NewEventHub(session, docs, "watcher-bench", "tr", dir / "seen_events.json", rt.lane(),
                         SystemClock::instance(), t, [slow] {
                           if (slow.count() > 0) std::this_thread::sleep_for(slow);
                         });
  Figures f;

  // The loop: a 1 ms ticker measures how late it runs while the burst is
  // raised from handlers on the same loop, as monitors raise events.
  boost::asio::io_context io;
  boost::asio::steady_timer tick(io);
  std::vector<double> lags;
  std::atomic<bool> done{false};
  std::function<void(Clock::time_point)> arm = [&](Clock::time_point due) {
    tick.expires_at(due);
    tick.async_wait([&, due](const boost::system::error_code& ec) {
      if (ec) return;
      lags.push_back(std::chrono::duration<double, std::milli>(Clock::now() - due).count());
      if (!done) arm(due + std::chrono::milliseconds(1));
    });
  };
  arm(Clock::now() + std::chrono::milliseconds(1));
  // The burst: 20 events every millisecond from a handler on the loop.
  const auto b0 = Clock::now();
  boost::asio::steady_timer gen(io);
  int sent = 0;
  std::function<void(Clock::time_point)> burst = [&](Clock::time_point due) {
    gen.expires_at(due);
    gen.async_wait([&, due](const boost::system::error_code& ec) {
      if (ec) return;
      for (int k = 0; k < 20 && sent < events; ++k, ++sent) {
        Event e;
        e.type = "hms";
        e.printerId = "p" + std::to_string(sent % 200);
        e.printerName = "Yazıcı " + std::to_string(sent % 200);
        e.body = "HMS_" + std::to_string(sent);
        e.dedupKey = "bench|" + std::to_string(sent);
        hub->Emit(e);
      }
      if (sent < events) return burst(due + std::chrono::milliseconds(1));
      f.burstMs = std::chrono::duration<double, std::milli>(Clock::now() - b0).count();
      done = true;
    });
  };
  burst(Clock::now() + std::chrono::milliseconds(1));
  io.run();
  // Emit to disk on this disk, after the burst: one event, and Flush
  // returns once it is flushed (Flush is the orderly stop's: from then on
  // Emit waits for the disk, so it comes last).
  {
    Event e;
    e.type = "print_finished";
    e.printerName = "ölçüm";
    e.dedupKey = "bench|first";
    const auto t0 = Clock::now();
    hub->Emit(e);
    hub->Flush();
    f.toDiskMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  }

  std::sort(lags.begin(), lags.end());
  if (!lags.empty()) {
    f.lagMaxMs = lags.back();
    f.lagP99Ms = lags[std::min(lags.size() - 1, lags.size() * 99 / 100)];
  }
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int events = argc > 1 ? std::atoi(argv[1]) : 2000;
  const auto slow = std::chrono::milliseconds(argc > 2 ? std::atoi(argv[2]) : 200);
  const fs::path base =
      fs::temp_directory_path() / ("pelvu-bench-hub-" + std::to_string(::getpid()));
  setupLogAt(base / "pelvu.log");
  setLogToStderr(false);
  const Figures plain = run(base / "plain", events, std::chrono::milliseconds(0));
  const Figures slowed = run(base / "slow", events, slow);
  std::printf("olaylar: %d, yavaş diskte her diske yazma %lld ms bekler\n", events,
              static_cast<long long>(slow.count()));
  std::printf("                      düz disk    yavaş disk   oran\n");
  std::printf("döngü gecikmesi p99   %8.2f ms %8.2f ms  %6.2f\n", plain.lagP99Ms, slowed.lagP99Ms,
              slowed.lagP99Ms / std::max(plain.lagP99Ms, 0.001));
  std::printf("döngü gecikmesi en çok%8.2f ms %8.2f ms  %6.2f\n", plain.lagMaxMs, slowed.lagMaxMs,
              slowed.lagMaxMs / std::max(plain.lagMaxMs, 0.001));
  std::printf("patlama süresi        %8.2f ms %8.2f ms  %6.2f\n", plain.burstMs, slowed.burstMs,
              slowed.burstMs / std::max(plain.burstMs, 0.001));
  std::printf("Emit'ten diske        %8.2f ms %8.2f ms\n", plain.toDiskMs, slowed.toDiskMs);
  std::error_code ec;
  fs::remove_all(base, ec);
  return 0;
}
