#include "common/sharded_count.h"
#include "relay/send_queue.h"

#include <atomic>
#include <chrono>
#include <cstring>
#include <gtest/gtest.h>
#include <optional>
#include <semaphore>
#include <thread>
#include <vector>

namespace kestal::relay {
namespace {

using Push = SendQueue::Push;

// A datagram naming its producer and its number in that producer's sequence.
Datagram numbered(DatagramPool& pool, uint32_t producer, uint32_t seq) {
  Datagram d = pool.Acquire(8);
  std::memcpy(d.MutableBytes().data(), &producer, 4);
  std::memcpy(d.MutableBytes().data() + 4, &seq, 4);
  return d;
}

std::pair<uint32_t, uint32_t> numberOf(const Datagram& d) {
  uint32_t producer = UINT32_MAX;
  uint32_t seq = UINT32_MAX;
  if (d.size() == 8) {
    std::memcpy(&producer, d.Bytes().data(), 4);
    std::memcpy(&seq, d.Bytes().data() + 4, 4);
  }
  return {producer, seq};
}

// Runs f on a new thread, as a data-plane worker when shard is set, and waits for it.
template <typename F> void onThread(std::optional<size_t> shard, F&& f) {
  std::thread([&] {
    if (shard) {
      SetThreadShard(*shard);
    }
    f();
  }).join();
}

TEST(ThreadWorkerTest, WorkersGetNumbersOfTheirOwnEvenForTheSameIndex) {
  EXPECT_EQ(ThreadWorker(), 0u);
  uint32_t a = 0;
  uint32_t b = 0;
  onThread(0, [&] { a = ThreadWorker(); });
  onThread(0, [&] { b = ThreadWorker(); });
  EXPECT_NE(a, 0u);
  EXPECT_NE(b, 0u);
  EXPECT_NE(a, b);
  onThread(std::nullopt, [&] { EXPECT_EQ(ThreadWorker(), 0u); });
}

// Several producers, worker lanes and the shared lane, fill the queue one after another: the
// limit counts across lanes, a refused datagram stays with its sender, each producer's
// datagrams come out in order, and only the first push after a park asks for a wake.
TEST(SendQueueTest, CapacityCountsAcrossLanesAndParkingWakesOnce) {
  auto pool = DatagramPool::New();
  SendQueue q(100);
  int queued = 0;
  int full = 0;
  int wakes = 0;
  auto pushThirty = [&](uint32_t producer) {
    for (uint32_t i = 0; i < 30; ++i) {
      Datagram d = numbered(*pool, producer, i);
      bool wake = false;
      switch (q.TryPush(std::move(d), wake)) {
      case Push::Queued:
        ++queued;
        break;
      case Push::Full:
        ++full;
        EXPECT_TRUE(d.Valid());
        break;
      case Push::Stopped:
        ADD_FAILURE() << "stopped";
        break;
      }
      wakes += wake ? 1 : 0;
    }
  };
  onThread(0, [&] { pushThirty(0); });
  onThread(1, [&] { pushThirty(1); });
  pushThirty(2); // not a worker: the shared lane
  onThread(2, [&] { pushThirty(3); });
  EXPECT_EQ(queued, 100);
  EXPECT_EQ(full, 20);
  EXPECT_EQ(wakes, 1); // the queue starts parked
  EXPECT_EQ(q.Size(), 100u);

  std::vector<uint32_t> next(4, 0);
  Datagram d;
  bool stopped = false;
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(q.TryPop(d, stopped)) << i;
    auto [producer, seq] = numberOf(d);
    ASSERT_LT(producer, 4u);
    EXPECT_EQ(seq, next[producer]++);
  }
  EXPECT_EQ((std::vector<uint32_t>{30, 30, 30, 10}), next);
  EXPECT_FALSE(q.TryPop(d, stopped));
  EXPECT_FALSE(stopped);
  EXPECT_EQ(q.Size(), 0u);

  // Parked: the next push wakes, the one after does not.
  bool wake = false;
  onThread(1, [&] {
    EXPECT_EQ(q.TryPush(numbered(*pool, 1, 30), wake), Push::Queued);
    EXPECT_TRUE(wake);
    EXPECT_EQ(q.TryPush(numbered(*pool, 1, 31), wake), Push::Queued);
    EXPECT_FALSE(wake);
  });
  ASSERT_TRUE(q.TryPop(d, stopped));
  EXPECT_EQ(numberOf(d).second, 30u);

  // Stop while the consumer runs: nothing to wake, later pushes refused, the rest not given out.
  EXPECT_FALSE(q.Stop());
  Datagram late = numbered(*pool, 2, 30);
  EXPECT_EQ(q.TryPush(std::move(late), wake), Push::Stopped);
  EXPECT_TRUE(late.Valid());
  EXPECT_FALSE(q.TryPop(d, stopped));
  EXPECT_TRUE(stopped);

  SendQueue parked(10);
  EXPECT_TRUE(parked.Stop()); // a parked consumer is woken to see the stop
}

TEST(SendQueueTest, DatagramsLeftInTheQueueGoBackToTheirPool) {
  auto pool = DatagramPool::New();
  {
    SendQueue q(1024);
    bool wake = false;
    // Several chunks' worth in a worker lane and a few in the shared lane.
    onThread(0, [&] {
      for (uint32_t i = 0; i < 200; ++i) {
        ASSERT_EQ(q.TryPush(numbered(*pool, 0, i), wake), Push::Queued);
      }
    });
    for (uint32_t i = 0; i < 5; ++i) {
      ASSERT_EQ(q.TryPush(numbered(*pool, 1, i), wake), Push::Queued);
    }
    Datagram d;
    bool stopped = false;
    for (int i = 0; i < 70; ++i) {
      ASSERT_TRUE(q.TryPop(d, stopped));
    }
    d = Datagram();
    EXPECT_EQ(pool->FreeBlocks(), 70u);
  }
  EXPECT_EQ(pool->FreeBlocks(), pool->BlocksCreated());
  EXPECT_EQ(pool->BlocksCreated(), 205u);
}

// Producers on worker lanes (two of them with the same worker index, as two relays in one
// process would have) and on the shared lane push to one queue while its consumer pops and
// parks. Every datagram must arrive exactly once and in its producer's order, the queue never
// holds more than its capacity, and every park is ended by exactly one wake.
TEST(SendQueueTest, ManyProducersOneConsumerLoseNothingAndNoWake) {
  constexpr uint32_t kProducers = 5;
  constexpr uint32_t kPerProducer = 20000;
  constexpr size_t kCapacity = 100;
  const std::optional<size_t> shards[kProducers] = {0, 1, 0, std::nullopt, std::nullopt};

  auto pool = DatagramPool::New();
  SendQueue q(kCapacity);
  std::counting_semaphore<> wakeSignal(0);
  std::atomic<int> wakesPending{0};
  std::atomic<int> doubleWakes{0};
  std::atomic<size_t> maxSize{0};
  std::atomic<bool> abandon{false};

  std::vector<std::thread> producers;
  for (uint32_t p = 0; p < kProducers; ++p) {
    producers.emplace_back([&, p] {
      if (shards[p]) {
        SetThreadShard(*shards[p]);
      }
      for (uint32_t seq = 0; seq < kPerProducer; ++seq) {
        Datagram d = numbered(*pool, p, seq);
        bool wake = false;
        Push r = Push::Full;
        // A full queue is retried until the consumer makes room (bounded).
        for (int attempt = 0; attempt < 10'000'000 && !abandon.load(); ++attempt) {
          r = q.TryPush(std::move(d), wake);
          if (r != Push::Full) {
            break;
          }
          std::this_thread::yield();
        }
        if (r != Push::Queued) {
          abandon = true;
          ADD_FAILURE() << "producer " << p << " gave up at " << seq;
          return;
        }
        size_t size = q.Size();
        size_t seen = maxSize.load();
        while (size > seen && !maxSize.compare_exchange_weak(seen, size)) {
        }
        if (wake) {
          if (wakesPending.fetch_add(1) != 0) {
            doubleWakes.fetch_add(1);
          }
          wakeSignal.release();
        }
      }
    });
  }

  std::vector<uint32_t> next(kProducers, 0);
  uint64_t received = 0;
  uint64_t parks = 0;
  bool lostWake = false;
  bool orderOK = true;
  // The consumer starts parked: it runs only when woken, like the hub's send task.
  for (;;) {
    if (!wakeSignal.try_acquire_for(std::chrono::seconds(20))) {
      lostWake = true;
      break;
    }
    wakesPending.fetch_sub(1);
    Datagram d;
    bool stopped = false;
    while (q.TryPop(d, stopped)) {
      auto [producer, seq] = numberOf(d);
      if (producer >= kProducers || seq != next[producer]) {
        orderOK = false;
      } else {
        ++next[producer];
      }
      ++received;
      if (received % 2000 == 0) {
        // Fall behind now and then, so that the producers meet a full queue.
        for (int i = 0; i < 50; ++i) {
          std::this_thread::yield();
        }
      }
    }
    ASSERT_FALSE(stopped);
    ++parks;
    if (received == uint64_t{kProducers} * kPerProducer || abandon.load()) {
      break;
    }
  }
  if (lostWake) {
    abandon = true;
  }
  for (auto& t : producers) {
    t.join();
  }
  EXPECT_FALSE(lostWake) << "parked with " << q.Size() << " queued after " << received;
  EXPECT_TRUE(orderOK);
  EXPECT_EQ(doubleWakes.load(), 0);
  EXPECT_LE(maxSize.load(), kCapacity);
  EXPECT_EQ(received, uint64_t{kProducers} * kPerProducer);
  for (uint32_t p = 0; p < kProducers; ++p) {
    EXPECT_EQ(next[p], kPerProducer) << p;
  }
  EXPECT_EQ(q.Size(), 0u);
  EXPECT_GT(parks, 0u);
}

} // namespace
} // namespace kestal::relay
