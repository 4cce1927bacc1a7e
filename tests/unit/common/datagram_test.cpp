#include "common/datagram.h"

#include <gtest/gtest.h>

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

} // namespace
} // namespace kestal
