/*
 * Runs tasks and timers on real threads and checks their effects from the test thread. Results
 * cross over through atomics, a log file or a locked vector, and waitUntil polls for them because
 * nothing says when a posted task will run. The last test replaces real time with a manual clock,
 * so its order and times are exact.
 */
#include "core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>

#include <boost/asio/strand.hpp>

#include "core/log.h"
#include "core/timers.h"
#include "support/manual_timers.h"
#include "support/test_support.h"

namespace pelvu {

TEST(Runtime, RunsLoopAndWorkerTasks) {
  Runtime rt(2, 2);
  std::atomic<int> n{0};
  boost::asio::post(rt.io(), [&] { ++n; });
  rt.work([&] { ++n; });
  rt.work([] { throw 1; });  // a throwing task does not stop the pool
  rt.work([&] { ++n; });
  // Three counts are expected from four tasks: one from the loop and one from the work item on
  // either side of the throwing one.
  EXPECT_TRUE(test::waitUntil([&] { return n.load() == 3; }));
}

}  // namespace pelvu

namespace pelvu {

TEST(Runtime, LogsWhatHandlersAndWorkItemsThrow) {
  test::TempDir dir;
  setupLogAt(dir / "pelvu.log");
  setLogToStderr(false);
  {
    Runtime rt(1, 1);
    boost::asio::post(rt.io(), [] { throw std::runtime_error("handler broke"); });
    rt.work([] { throw std::runtime_error("work broke"); });
    // Both exceptions are raised on other threads, so the log is read again until both texts are
    // in it.
    EXPECT_TRUE(test::waitUntil([&] {
      const std::string log = test::readFile(dir / "pelvu.log");
      return log.find("handler broke") != std::string::npos &&
             log.find("work broke") != std::string::npos;
    }));
  }
}

TEST(Timers, FireOnTheirExecutorUnlessCancelled) {
  Runtime rt(2, 1);
  AsioTimers timers;
  auto strand = boost::asio::make_strand(rt.io());
  std::atomic<int> fired{0}, cancelledRan{0};
  timers.after(strand, std::chrono::milliseconds(1), [&] {
    // The strand, not just some loop thread, must be running the callback.
    EXPECT_TRUE(strand.running_in_this_thread());
    ++fired;
  });
  TimerHandle h = timers.after(strand, std::chrono::hours(1), [&] { ++cancelledRan; });
  EXPECT_TRUE(h.active());
  h.cancel();
  h.cancel();  // idempotent
  EXPECT_FALSE(h.active());
  EXPECT_TRUE(test::waitUntil([&] { return fired.load() == 1; }));
  EXPECT_EQ(cancelledRan.load(), 0);
}

TEST(Timers, ManualTimersRunInOrderAndMoveTheClock) {
  Runtime rt(1, 1);
  ManualClock clock(SysTime(std::chrono::seconds(1000)));
  test::ManualTimers timers(&clock);
  auto ex = rt.io().get_executor();
  std::vector<int> order;
  std::mutex mu;
  auto note = [&](int n) {
    std::lock_guard l(mu);
    order.push_back(n);
  };
  timers.after(ex, std::chrono::seconds(5), [&] {
    note(5);
    // Scheduled from a callback and due within the same advance.
    timers.after(ex, std::chrono::seconds(1), [&] { note(6); });
  });
  timers.after(ex, std::chrono::seconds(2), [&] { note(2); });
  auto h = timers.after(ex, std::chrono::seconds(3), [&] { note(3); });
  h.cancel();
  timers.after(ex, std::chrono::seconds(60), [&] { note(60); });
  EXPECT_EQ(timers.nextDue(), std::chrono::seconds(2));
  // From 1000 the clock passes 1002 and 1005, where the callback adds one for 1006, and stops at
  // 1010. The timer for 1003 was cancelled and the one for 1060 stays pending. Reading order
  // without the lock relies on advance having finished the due callbacks.
  timers.advance(std::chrono::seconds(10));
  EXPECT_EQ(order, (std::vector<int>{2, 5, 6}));
  EXPECT_EQ(clock.now(), SysTime(std::chrono::seconds(1010)));
  EXPECT_EQ(timers.pending(), 1u);
}

}  // namespace pelvu
