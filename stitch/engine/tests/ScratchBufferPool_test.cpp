/*
 * Runs one pool from empty through Rewind to FreeAll. The pointers a, c and d from the first pass
 * are kept and compared with what the pool hands out after the rewind, so the steps depend on
 * their order. A request larger than one block, or negative, must give null and add no block.
 */
#include "stitch/engine/ScratchBufferPool.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(ScratchBufferPool, ServesBlocksInTurnAndReusesThemAfterRewind) {
  ScratchBufferPool pool;
  EXPECT_EQ(pool.BlockCount(), 0u);
  uint8_t* a = static_cast<uint8_t*>(pool.Allocate(64));
  uint8_t* b = static_cast<uint8_t*>(pool.Allocate(ScratchBufferPool::kBlockBytes - 64));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(b, a + 64); // fills the first block exactly
  EXPECT_EQ(pool.BlockCount(), 1u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(a) % 8, 0u);

  uint8_t* c = static_cast<uint8_t*>(pool.Allocate(8)); // no room left: a new block
  EXPECT_EQ(pool.BlockCount(), 2u);
  EXPECT_EQ(pool.BlockIndex(), 1);
  EXPECT_EQ(pool.UsedBytes(), 8);
  uint8_t* d = static_cast<uint8_t*>(pool.Allocate(ScratchBufferPool::kBlockBytes)); // a whole block
  EXPECT_EQ(pool.BlockCount(), 3u);
  EXPECT_EQ(pool.Allocate(ScratchBufferPool::kBlockBytes + 8), nullptr);
  EXPECT_EQ(pool.Allocate(-8), nullptr);
  EXPECT_EQ(pool.BlockCount(), 3u);

  pool.Rewind();
  EXPECT_EQ(pool.Allocate(16), a);
  EXPECT_EQ(pool.Allocate(ScratchBufferPool::kBlockBytes), c); // moves on into the kept second block
  EXPECT_EQ(pool.Allocate(ScratchBufferPool::kBlockBytes), d);
  EXPECT_EQ(pool.BlockCount(), 3u);
  // Touches the last byte of the reused block, so a memory checker would report one shorter than
  // kBlockBytes.
  d[ScratchBufferPool::kBlockBytes - 1] = 1;

  pool.FreeAll();
  EXPECT_EQ(pool.BlockCount(), 0u);
  EXPECT_EQ(pool.UsedBytes(), 0);
  EXPECT_NE(pool.Allocate(8), nullptr);
  EXPECT_EQ(pool.BlockCount(), 1u);
}

} // namespace
