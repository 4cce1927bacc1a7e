#include "app/lifetime.h"
#include "fixtures/process.h"

#include <atomic>
#include <csignal>
#include <gtest/gtest.h>

namespace kestal::app {
namespace {

using namespace std::chrono_literals;

bool pending(int sig) {
  sigset_t set;
  sigpending(&set);
  return sigismember(&set, sig) == 1;
}

// Signals are delivered to the process; a second one after stop is absorbed (the test process
// would die on an unhandled SIGTERM otherwise).
TEST(LifetimeTest, FirstSignalStopsLaterOnesAreAbsorbed) {
  Lifetime lifetime;
  std::stop_token token = lifetime.Token();
  EXPECT_FALSE(token.stop_requested());
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_TRUE(testing::WaitUntil([&] { return token.stop_requested(); }, 5s));
  ASSERT_EQ(kill(getpid(), SIGINT), 0);
  // The signal stays pending (blocked everywhere) until the lifetime's waiter takes it.
  EXPECT_TRUE(testing::WaitUntil([] { return !pending(SIGINT); }, 5s));
  lifetime.Release();
}

// A hang-up calls the handler and leaves the lifetime running; a later SIGTERM still stops it.
TEST(LifetimeTest, HangupCallsHandlerWithoutStopping) {
  Lifetime lifetime;
  std::atomic<int> hangups{0};
  lifetime.OnHangup([&] { hangups.fetch_add(1); });
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  EXPECT_TRUE(testing::WaitUntil([&] { return hangups.load() == 1; }, 5s));
  EXPECT_FALSE(lifetime.Token().stop_requested());
  ASSERT_EQ(kill(getpid(), SIGTERM), 0);
  EXPECT_TRUE(testing::WaitUntil([&] { return lifetime.Token().stop_requested(); }, 5s));
  lifetime.Release();
}

} // namespace
} // namespace kestal::app
