#include "instance/instance_lock.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace pelvu {
namespace {

// One holder at a time: a second take is refused while the first holds the
// lock (also within one process), free again once the holder is gone; the
// lock file is created empty and never written; a folder that is not there
// is a failure, not a running watcher.
TEST(InstanceLock, OneHolderAtATime) {
  test::TempDir dir;
  auto held = InstanceLock::take(dir.path());
  ASSERT_TRUE(held) << held.error().detail;
  ASSERT_NE(held.value(), nullptr);
  auto second = InstanceLock::take(dir.path());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().code, ErrorCode::InUse);
  held.value().reset();
  auto again = InstanceLock::take(dir.path());
  ASSERT_TRUE(again) << again.error().detail;
  EXPECT_NE(again.value(), nullptr);
  EXPECT_EQ(std::filesystem::file_size(dir / InstanceLock::kFileName), 0u);

  auto missing = InstanceLock::take(dir / "not-there");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code, ErrorCode::Failed);
  EXPECT_FALSE(missing.error().detail.empty());
}

}  // namespace
}  // namespace pelvu
