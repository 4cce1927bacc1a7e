#include "app/lifetime.h"

#include <csignal>
#include <gtest/gtest.h>
#include <thread>

namespace kestal::app {
namespace {

// Signals are delivered to the process; a second one after stop is absorbed (the test process
// would die on an unhandled SIGTERM otherwise).
TEST(LifetimeTest, FirstSignalStopsLaterOnesAreAbsorbed) {
  Lifetime lifetime;
  std::stop_token token = lifetime.Token();
  EXPECT_FALSE(token.stop_requested());
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  for (int i = 0; i < 100 && !token.stop_requested(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(token.stop_requested());
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  lifetime.Release();
  SUCCEED();
}

}  // namespace
}  // namespace kestal::app
