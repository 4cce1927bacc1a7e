#include "quic/handshake_thread.h"

#include <atomic>
#include <boost/asio/post.hpp>
#include <functional>
#include <gtest/gtest.h>
#include <memory>

namespace kestal::quic {
namespace {

using namespace std::chrono_literals;

TEST(HandshakeThread, StopRunsWhatWasQueuedThenEnds) {
  HandshakeThread h;
  std::atomic<int> ran{0};
  std::atomic<bool> onThread{true};
  for (int i = 0; i < 3; ++i) {
    asio::post(h.Executor(), [&] {
      onThread = onThread && h.OnThisThread();
      ++ran;
    });
  }
  EXPECT_FALSE(h.OnThisThread());
  h.Stop();
  ASSERT_TRUE(h.WaitStopped(5s));
  EXPECT_TRUE(h.Stopped());
  EXPECT_EQ(ran.load(), 3);
  EXPECT_TRUE(onThread.load());
}

TEST(HandshakeThread, DestructionEndsWorkThatNeverFinishes) {
  // Work that posts itself again keeps the loop busy: the destructor gives up on it after its
  // limit instead of hanging.
  auto h = std::make_unique<HandshakeThread>();
  const auto ex = h->Executor();
  std::function<void()> spin = [&] { asio::post(ex, spin); };
  asio::post(ex, spin);
  h->Stop();
  EXPECT_FALSE(h->WaitStopped(50ms));
  h.reset(); // joins
  SUCCEED();
}

} // namespace
} // namespace kestal::quic
