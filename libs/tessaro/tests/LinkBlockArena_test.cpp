#include "libs/tessaro/LinkBlockArena.h"

#include <gtest/gtest.h>

namespace tessaro {
namespace {

TEST(LinkBlockArena, WholeBlocksAndRewind) {
  LinkBlockArena arena;
  EXPECT_EQ(arena.Allocate(196609), nullptr);
  EXPECT_EQ(arena.Allocate(-1), nullptr);
  EXPECT_EQ(arena.BlockCount(), 0);
  unsigned char* whole = static_cast<unsigned char*>(arena.Allocate(196608));
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(arena.Fill(), 196608);
  whole[196607] = 1;  // the block is all of it
  unsigned char* next = static_cast<unsigned char*>(arena.Allocate(3));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(arena.BlockCount(), 2);
  EXPECT_EQ(arena.Fill(), 8);  // rounded to 8
  EXPECT_EQ(static_cast<unsigned char*>(arena.Allocate(1)), next + 8);

  // A rewind reuses the blocks in order before it adds any.
  arena.Rewind();
  EXPECT_EQ(arena.Allocate(100), whole);
  EXPECT_EQ(arena.Allocate(196600), next);
  EXPECT_EQ(arena.BlockCount(), 2);
  ASSERT_NE(arena.Allocate(196608), nullptr);
  EXPECT_EQ(arena.BlockCount(), 3);

  arena.Release();
  EXPECT_EQ(arena.BlockCount(), 0);
  EXPECT_NE(arena.Allocate(0), nullptr);
  EXPECT_EQ(arena.BlockCount(), 1);
}

}  // namespace
}  // namespace tessaro
