#include "common/datagram.h"

#include <atomic>
#include <gtest/gtest.h>
#include <thread>
#include <vector>

namespace kestal {
namespace {

TEST(DatagramPoolTest, RecyclesBlocksAndOutlivesItsOwner) {
  auto pool = DatagramPool::New(4);
  {
    Datagram a =
        pool->CopyOf(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("hello"), 5));
    EXPECT_EQ(a.Text(), "hello");
    a.Narrow(1, 3);
    EXPECT_EQ(a.Text(), "ell");
    a.Narrow(2, 100); // clamped to the current view
    EXPECT_EQ(a.Text(), "l");
    Datagram b = std::move(a);
    EXPECT_FALSE(a.Valid());
    EXPECT_TRUE(a.empty());
    EXPECT_EQ(a.size(), 0u);
    EXPECT_EQ(b.Text(), "l");
    Datagram c;
    c = std::move(b);
    EXPECT_EQ(b.size(), 0u);
    EXPECT_EQ(c.Text(), "l");
  }
  EXPECT_EQ(pool->FreeBlocks(), 1u);
  for (int i = 0; i < 100; ++i) {
    Datagram d = pool->Acquire(1200);
    EXPECT_EQ(d.size(), 1200u);
  }
  EXPECT_EQ(pool->BlocksCreated(), 1u);

  // Only maxFree blocks are kept.
  {
    std::vector<Datagram> many;
    for (int i = 0; i < 10; ++i) {
      many.push_back(pool->Acquire(10));
    }
  }
  EXPECT_EQ(pool->FreeBlocks(), 4u);

  // Oversize datagrams get their own storage; a block may outlive the pool's last owner.
  Datagram big = pool->Acquire(DatagramPool::kBlockSize + 1);
  EXPECT_EQ(big.size(), DatagramPool::kBlockSize + 1);
  Datagram kept = pool->Acquire(10);
  pool.reset();
  kept.MutableBytes()[0] = 1;
  EXPECT_EQ(kept.Bytes()[0], 1);
}

// Blocks freed on other threads go home in batches while the home keeps taking blocks; once
// the batches are home every block is free again, and the home reuses them instead of
// allocating.
TEST(DatagramPoolTest, BlocksFreedElsewhereComeHomeInBatches) {
  auto pool = DatagramPool::New();
  constexpr int kThreads = 3;
  constexpr int kPerThread = 2000;
  std::vector<std::vector<Datagram>> handed(kThreads);
  for (auto& h : handed) {
    for (int i = 0; i < kPerThread; ++i) {
      h.push_back(pool->Acquire(100));
    }
  }
  const uint64_t created = pool->BlocksCreated();
  EXPECT_EQ(created, uint64_t{kThreads} * kPerThread);
  std::vector<std::thread> threads;
  for (auto& h : handed) {
    threads.emplace_back([&h] {
      for (auto& d : h) {
        d = Datagram(); // freed away from home: into this thread's batch
      }
      DatagramPool::FlushThreadBatches();
    });
  }
  // Meanwhile the home takes and frees blocks of its own (bounded).
  for (int i = 0; i < 5000; ++i) {
    Datagram d = pool->Acquire(10);
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(pool->FreeBlocks(), pool->BlocksCreated());
  const uint64_t before = pool->BlocksCreated();
  std::vector<Datagram> again;
  for (uint64_t i = 0; i < before; ++i) {
    again.push_back(pool->Acquire(10));
  }
  EXPECT_EQ(pool->BlocksCreated(), before); // the remote frees were taken back, not reallocated

  // Another thread's pool blocks are not the home's: taken elsewhere they are plain blocks.
  std::thread([&] {
    Datagram d = pool->Acquire(10);
    EXPECT_TRUE(d.Valid());
  }).join();
  EXPECT_EQ(pool->BlocksCreated(), before);
}

// The pool's last handle goes while blocks are out on other threads (and in their batches):
// the last block to come home frees the pool; nothing leaks or is freed twice (ASan, TSan).
TEST(DatagramPoolTest, PoolOutlivesItsHandleUntilItsBlocksAreHome) {
  auto pool = DatagramPool::New();
  std::vector<Datagram> out;
  for (int i = 0; i < 100; ++i) {
    out.push_back(pool->Acquire(10));
  }
  pool.reset();
  std::thread a([v = std::vector<Datagram>(std::make_move_iterator(out.begin()),
                                           std::make_move_iterator(out.begin() + 50))]() mutable {
    v.clear(); // left in the batch until the thread exits
  });
  std::thread b([v = std::vector<Datagram>(std::make_move_iterator(out.begin() + 50),
                                           std::make_move_iterator(out.end()))]() mutable {
    v.clear();
    DatagramPool::FlushThreadBatches();
  });
  a.join();
  b.join();
  out.clear();
}

} // namespace
} // namespace kestal
