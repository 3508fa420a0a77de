#include "core/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/post.hpp>

#include "support/test_support.h"

namespace pelvu {

TEST(Runtime, RunsLoopAndWorkerTasks) {
  Runtime rt(2, 2);
  std::atomic<int> n{0};
  boost::asio::post(rt.io(), [&] { ++n; });
  rt.work([&] { ++n; });
  rt.work([] { throw 1; });  // a throwing task does not stop the pool
  rt.work([&] { ++n; });
  EXPECT_TRUE(test::waitUntil([&] { return n.load() == 3; }));
}

}  // namespace pelvu
