#include "instance/instance_lock.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace pelvu {
namespace {

using Outcome = InstanceLock::Outcome;

// One holder at a time: a second take is refused while the first holds the
// lock (also within one process), free again once the holder is gone; the
// lock file is created empty and never written; a folder that is not there
// is a failure, not a running watcher.
TEST(InstanceLock, OneHolderAtATime) {
  test::TempDir dir;
  Outcome first = Outcome::Failed, second = Outcome::Failed;
  std::string why;
  auto held = InstanceLock::take(dir.path(), first, why);
  EXPECT_EQ(first, Outcome::Taken) << why;
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(InstanceLock::take(dir.path(), second, why), nullptr);
  EXPECT_EQ(second, Outcome::Held);
  held.reset();
  auto again = InstanceLock::take(dir.path(), second, why);
  EXPECT_EQ(second, Outcome::Taken) << why;
  EXPECT_NE(again, nullptr);
  EXPECT_EQ(std::filesystem::file_size(dir / InstanceLock::kFileName), 0u);

  Outcome missing = Outcome::Taken;
  EXPECT_EQ(InstanceLock::take(dir / "not-there", missing, why), nullptr);
  EXPECT_EQ(missing, Outcome::Failed);
  EXPECT_FALSE(why.empty());
}

}  // namespace
}  // namespace pelvu
