#include "core/network_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>

#include "support/test_support.h"

namespace pelvu {
namespace {

// An address that comes up is a change of the network: the watch calls once
// the change has settled, and calls no more after it is destroyed.
TEST(NetworkWatch, AnAddressThatComesUpIsReported) {
  // Adding an address needs the network namespace's administrator (the
  // tests run as root inside their own namespace).
  if (std::system("ip addr show dev lo >/dev/null 2>&1") != 0) GTEST_SKIP() << "no ip tool";
  std::atomic<int> calls{0};
  auto watch = watchNetwork([&] { ++calls; });
  ASSERT_NE(watch, nullptr);
  if (std::system("ip addr add 127.0.160.50/32 dev lo 2>/dev/null") != 0) {
    GTEST_SKIP() << "cannot add an address here (needs CAP_NET_ADMIN)";
  }
  EXPECT_TRUE(test::waitUntil([&] { return calls.load() >= 1; }));
  (void)std::system("ip addr del 127.0.160.50/32 dev lo 2>/dev/null");
  watch.reset();
  const int after = calls.load();
  (void)std::system("ip addr add 127.0.160.50/32 dev lo 2>/dev/null");
  (void)std::system("ip addr del 127.0.160.50/32 dev lo 2>/dev/null");
  EXPECT_EQ(calls.load(), after);
}

}  // namespace
}  // namespace pelvu
