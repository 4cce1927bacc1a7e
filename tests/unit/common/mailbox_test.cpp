#include "common/mailbox.h"

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <future>
#include <gtest/gtest.h>
#include <map>
#include <thread>
#include <vector>

namespace kestal {
namespace {

namespace asio = boost::asio;

// Letter counts the live instances, so a test sees every item freed exactly once.
std::atomic<int> liveLetters{0};

struct Letter {
  Letter(int s, int n) : source(s), seq(n) { liveLetters.fetch_add(1); }
  Letter(Letter&& o) noexcept : source(o.source), seq(o.seq), live(std::exchange(o.live, false)) {}
  Letter& operator=(Letter&&) = delete;
  ~Letter() {
    if (live) {
      liveLetters.fetch_sub(1);
    }
  }
  int source;
  int seq;
  bool live = true;
};

// One endpoint per io_context; what reaches the destination is recorded on its thread.
struct Group {
  explicit Group(size_t n, size_t capacity = Mailboxes<Letter>::kDefaultCapacity)
      : ios(n), got(n), box(
                            [this](uint32_t to, Letter&& l) {
                              got[to].push_back({l.source, l.seq});
                            },
                            capacity) {
    for (auto& io : ios) {
      ids.push_back(box.Register(io.get_executor()));
    }
  }
  std::vector<asio::io_context> ios;
  std::vector<std::vector<std::pair<int, int>>> got;
  Mailboxes<Letter> box;
  std::vector<uint32_t> ids;
};

// Checks that each source's letters arrived once each, in order; returns how many per source.
std::map<int, int> checkOrder(const std::vector<std::pair<int, int>>& got) {
  std::map<int, int> next;
  for (auto [s, n] : got) {
    EXPECT_EQ(n, next[s]) << "source " << s;
    next[s] = n + 1;
  }
  return next;
}

TEST(MailboxTest, SeveralSourcesOneTurnOneWakeupOrderKept) {
  constexpr int kSources = 4;
  constexpr int kPerTurn = 300;
  Group g(kSources + 1);
  const uint32_t dst = g.ids[kSources];
  EXPECT_EQ(g.box.Register(g.ios[kSources].get_executor()), dst); // known already

  // Every source sends one turn's worth on its own thread while the destination is idle.
  std::vector<std::thread> threads;
  for (int s = 0; s < kSources; ++s) {
    asio::post(g.ios[s], [&, s] {
      for (int i = 0; i < kPerTurn; ++i) {
        ASSERT_TRUE(g.box.Send(g.ids[s], dst, Letter(s, i)));
      }
    });
    threads.emplace_back([&, s] { g.ios[s].run(); }); // the turn, then its flush
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(g.box.Wakeups(dst), 0u);
  EXPECT_TRUE(g.got[kSources].empty());
  g.ios[kSources].run(); // runs every drain that was posted: exactly one
  EXPECT_EQ(g.box.Wakeups(dst), 1u);
  auto per = checkOrder(g.got[kSources]);
  for (int s = 0; s < kSources; ++s) {
    EXPECT_EQ(per[s], kPerTurn);
  }
  EXPECT_EQ(liveLetters.load(), 0);
}

// Sources keep sending, turn after turn, while the destination drains on its own thread; a
// control thread posts through the locked entry meanwhile.
TEST(MailboxTest, ConcurrentSourcesAndControlThreadKeepOrder) {
  constexpr int kSources = 3;
  constexpr int kTurns = 200;
  constexpr int kPerTurn = 20;
  Group g(kSources + 1);
  const uint32_t dst = g.ids[kSources];
  auto work = asio::make_work_guard(g.ios[kSources]);
  std::thread consumer([&] { g.ios[kSources].run(); });
  std::vector<std::thread> threads;
  for (int s = 0; s < kSources; ++s) {
    threads.emplace_back([&, s] {
      for (int turn = 0; turn < kTurns; ++turn) {
        asio::post(g.ios[s], [&, s, turn] {
          for (int i = 0; i < kPerTurn; ++i) {
            g.box.Send(g.ids[s], dst, Letter(s, turn * kPerTurn + i));
          }
        });
        g.ios[s].run();
        g.ios[s].restart();
      }
    });
  }
  constexpr int kControl = 1000;
  int refused = 0;
  threads.emplace_back([&] {
    for (int i = 0, n = 0; i < kControl; ++i) {
      if (g.box.SendShared(dst, Letter(kSources, n))) {
        ++n;
      } else {
        ++refused; // full: not sent, so the sequence does not move
      }
    }
  });
  for (auto& t : threads) {
    t.join();
  }
  // Everything sent is published now; one more drain (bounded wait) takes the rest.
  const size_t want = size_t{kSources} * kTurns * kPerTurn + (kControl - refused);
  for (int i = 0; i < 2000; ++i) {
    std::promise<size_t> n;
    asio::post(g.ios[kSources], [&] { n.set_value(g.got[kSources].size()); });
    if (n.get_future().get() == want) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  work.reset();
  consumer.join();
  ASSERT_EQ(g.got[kSources].size(), want);
  auto per = checkOrder(g.got[kSources]);
  for (int s = 0; s < kSources; ++s) {
    EXPECT_EQ(per[s], kTurns * kPerTurn);
  }
  // At most one drain per published turn (plus the control thread's posts).
  EXPECT_LE(g.box.Wakeups(dst), uint64_t{kSources} * kTurns + kControl);
  EXPECT_GE(g.box.Wakeups(dst), 1u);
  EXPECT_EQ(liveLetters.load(), 0);
}

// A full ring holds the rest back in the source's outbox: nothing is lost or reordered, and
// the source publishes the rest on its next turns as the destination makes room.
TEST(MailboxTest, FullRingHoldsTheRestForLaterTurns) {
  Group g(2, 8);
  constexpr int kSent = 30;
  asio::post(g.ios[0], [&] {
    for (int i = 0; i < kSent; ++i) {
      g.box.Send(g.ids[0], g.ids[1], Letter(0, i));
    }
  });
  // poll_one, not poll: a source whose ring is full posts its next flush at once.
  for (int round = 0; round < 100 && g.got[1].size() < kSent; ++round) {
    g.ios[0].poll_one();
    g.ios[0].restart();
    const size_t before = g.got[1].size();
    g.ios[1].poll();
    g.ios[1].restart();
    EXPECT_LE(g.got[1].size() - before, 8u); // never more than the ring holds at once
  }
  EXPECT_EQ(g.got[1].size(), size_t{kSent});
  checkOrder(g.got[1]);

  // The locked entry refuses beyond its bound instead.
  int accepted = 0;
  for (int i = 0; i < 20; ++i) {
    accepted += g.box.SendShared(g.ids[1], Letter(9, accepted)) ? 1 : 0;
  }
  EXPECT_EQ(accepted, 8);
  EXPECT_EQ(liveLetters.load(), 8);
  g.ios[1].poll();
  EXPECT_EQ(liveLetters.load(), 0);
}

// Stop with letters everywhere (staged, published, in the locked entry, drains posted): none
// is delivered after it, each is freed once, also when the loops never run again.
TEST(MailboxTest, StopFreesLettersInFlightWithoutDelivering) {
  {
    Group g(3, 4);
    asio::post(g.ios[0], [&] {
      for (int i = 0; i < 10; ++i) {
        g.box.Send(g.ids[0], g.ids[2], Letter(0, i));
      }
    });
    g.ios[0].poll_one(); // sent
    g.ios[0].poll_one(); // one flush: four published, six still staged
    asio::post(g.ios[1], [&] { g.box.Send(g.ids[1], g.ids[2], Letter(1, 0)); });
    g.ios[1].poll_one(); // staged only: its flush never runs
    g.box.SendShared(g.ids[2], Letter(5, 0));
    EXPECT_EQ(liveLetters.load(), 12);
    g.box.Stop();
    EXPECT_FALSE(g.box.Send(g.ids[0], g.ids[2], Letter(0, 99)));
    EXPECT_FALSE(g.box.SendShared(g.ids[2], Letter(5, 1)));
    g.ios[0].poll();
    g.ios[2].poll();
    EXPECT_TRUE(g.got[2].empty());
  }
  EXPECT_EQ(liveLetters.load(), 0);
}

// A group made with holdWhilePosted may go while its flushes and drains still wait on the
// loops: they run later against the kept state, deliver nothing and free every letter once.
TEST(MailboxTest, HeldGroupMayGoBeforeItsPostedWork) {
  {
    std::vector<asio::io_context> ios(2);
    std::atomic<int> delivered{0};
    auto box = std::make_unique<Mailboxes<Letter>>([&](uint32_t, Letter&&) { ++delivered; }, 4, 0,
                                                   /*holdWhilePosted=*/true);
    const uint32_t a = box->Register(ios[0].get_executor());
    const uint32_t b = box->Register(ios[1].get_executor());
    asio::post(ios[0], [&] {
      for (int i = 0; i < 10; ++i) {
        box->Send(a, b, Letter(0, i));
      }
      box->Flush(a); // four published and b's drain posted; the rest waits for a posted flush
    });
    ios[0].poll_one();
    EXPECT_EQ(liveLetters.load(), 10);
    box.reset();
    ios[0].poll();
    ios[1].poll();
    EXPECT_EQ(delivered.load(), 0);
    // Delivered or not, the held state goes with the last handler.
    EXPECT_EQ(liveLetters.load(), 0);
  }
  EXPECT_EQ(liveLetters.load(), 0);
}

TEST(MailboxTest, RegisterIsBoundedAndOnEndpointKnowsItsThread) {
  Mailboxes<int> box([](uint32_t, int&&) {});
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (uint32_t i = 0; i < Mailboxes<int>::kMaxEndpoints; ++i) {
    ios.push_back(std::make_unique<asio::io_context>());
    ASSERT_EQ(box.Register(ios.back()->get_executor()), i);
  }
  asio::io_context extra;
  EXPECT_EQ(box.Register(extra.get_executor()), Mailboxes<int>::kNone);
  EXPECT_FALSE(box.OnEndpoint(0));
  EXPECT_FALSE(box.OnEndpoint(Mailboxes<int>::kNone));
  bool inside = false;
  asio::post(*ios[3], [&] { inside = box.OnEndpoint(3) && !box.OnEndpoint(4); });
  ios[3]->run();
  EXPECT_TRUE(inside);
}

} // namespace
} // namespace kestal
