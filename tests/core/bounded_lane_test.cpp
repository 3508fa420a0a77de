// The bounded lane says why it did not take a job.
#include <gtest/gtest.h>

#include <future>

#include "core/bounded_lane.h"

namespace pelvu {
namespace {

TEST(BoundedLane, AFullLaneIsBusyAStoppedOneCancelled) {
  BoundedLane lane(1, 2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(lane.tryPost([&] {
    started.set_value();
    released.wait();
  }));
  started.get_future().wait();
  ASSERT_TRUE(lane.tryPost([released] { released.wait(); }));  // waits behind it

  const Result<void> full = lane.tryPost([] {});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().code, ErrorCode::Busy);

  release.set_value();
  lane.stop();
  const Result<void> stopped = lane.tryPost([] {});
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code, ErrorCode::Cancelled);
}

}  // namespace
}  // namespace pelvu
