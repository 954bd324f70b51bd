/*
 * Checks an allocator that cuts pieces of memory from blocks of 196608 bytes. Sizes are rounded up
 * to a multiple of 8, and a piece that does not fit the current block starts a new one. A size
 * that is negative or larger than a block gives null and changes nothing. The tests compare the
 * addresses of successive pieces and the block count; the last one fills pieces from several
 * threads and reads them back after the join.
 */
#include "stitch/core/BlockArena.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

std::ptrdiff_t Distance(void* from, void* to) {
  return static_cast<unsigned char*>(to) - static_cast<unsigned char*>(from);
}

TEST(BlockArena, WholeBlockRequestsTakeFreshBlocks) {
  BlockArena arena;
  void* a = arena.Allocate(196608);
  void* b = arena.Allocate(196608);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a, b);
  EXPECT_EQ(arena.BlockCount(), 2);
  // Both pieces are usable end to end (the sanitizer catches any overrun).
  std::memset(a, 0xAA, 196608);
  std::memset(b, 0x55, 196608);
  EXPECT_EQ(static_cast<unsigned char*>(a)[196607], 0xAA);

  EXPECT_EQ(arena.Allocate(196609), nullptr);
  EXPECT_EQ(arena.BlockCount(), 2);
}

TEST(BlockArena, SizesAdvanceInEightByteSteps) {
  struct Case {
    int size;
    std::ptrdiff_t step;
  };
  // Size 9 advances by 16 and 17 by 24, while size 0 advances by nothing, so the next piece gets
  // the same address.
  const Case cases[] = {{1, 8}, {5, 8}, {7, 8}, {8, 8}, {9, 16}, {16, 16}, {17, 24}, {0, 0}};
  for (const Case& c : cases) {
    BlockArena arena;
    void* first = arena.Allocate(c.size);
    void* next = arena.Allocate(8);
    ASSERT_NE(first, nullptr) << c.size;
    EXPECT_EQ(Distance(first, next), c.step) << "size " << c.size;
    EXPECT_EQ(reinterpret_cast<uintptr_t>(next) % 8, 0u) << c.size;
    EXPECT_EQ(arena.BlockCount(), 1);
  }
}

TEST(BlockArena, PieceThatDoesNotFitStartsANewBlock) {
  BlockArena arena;
  unsigned char* head = static_cast<unsigned char*>(arena.Allocate(196600));
  // Exactly fills the block.
  EXPECT_EQ(arena.Allocate(8), head + 196600);
  EXPECT_EQ(arena.BlockCount(), 1);
  // A zero-size request at the very end uses nothing.
  EXPECT_EQ(arena.Allocate(0), head + 196608);
  EXPECT_EQ(arena.BlockCount(), 1);
  // The block is full by now, so even one byte needs a second block.
  void* fresh = arena.Allocate(1);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(arena.BlockCount(), 2);
  EXPECT_EQ(Distance(fresh, arena.Allocate(1)), 8);
}

TEST(BlockArena, ZeroSizeCreatesTheFirstBlock) {
  BlockArena arena;
  void* zero = arena.Allocate(0);
  ASSERT_NE(zero, nullptr);
  EXPECT_EQ(arena.BlockCount(), 1);
  EXPECT_EQ(arena.Allocate(8), zero);
}

TEST(BlockArena, OutOfRangeSizesGiveNullAndNeverOverlap) {
  // Rounding up by adding 7 could let some of these through: -7 + 7 is 0, and INT_MAX - 6 + 7
  // overflows an int.
  const int sizes[] = {-1, -7, -8, -196608, INT_MIN, 196609, 0x40000, INT_MAX - 6, INT_MAX};
  for (int size : sizes) {
    BlockArena arena;
    unsigned char* before = static_cast<unsigned char*>(arena.Allocate(16));
    EXPECT_EQ(arena.Allocate(size), nullptr) << "size " << size;
    // The failed request left the fill alone: the next piece follows the first.
    EXPECT_EQ(arena.Allocate(16), before + 16) << "size " << size;
    EXPECT_EQ(arena.BlockCount(), 1);
  }
}

TEST(BlockArena, ClearFreesBlocksAndStaysUsable) {
  BlockArena arena;
  // One piece leaves 96608 bytes free, too few for the next, so each request takes its own block.
  for (int i = 0; i < 5; ++i) ASSERT_NE(arena.Allocate(100000), nullptr);
  EXPECT_EQ(arena.BlockCount(), 5);
  arena.Clear();
  EXPECT_EQ(arena.BlockCount(), 0);
  void* piece = arena.Allocate(24);
  ASSERT_NE(piece, nullptr);
  EXPECT_EQ(arena.BlockCount(), 1);
  std::memset(piece, 1, 24);
  arena.Clear();
  arena.Clear();  // clearing an empty arena is harmless
  EXPECT_EQ(arena.BlockCount(), 0);
}

TEST(BlockArena, ConcurrentAllocationsNeverOverlap) {
  BlockArena arena;
  constexpr int kThreads = 4;
  constexpr int kPieces = 4000;
  struct Piece {
    uint32_t* data;
    int words;
  };
  std::vector<std::vector<Piece>> pieces(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < kPieces; ++n) {
        // Sizes run from 4 to 160 bytes and come to 1312000 bytes over all threads, so the threads
        // also compete while blocks change, at least seven blocks in all.
        const int words = 1 + (n * 7 + t) % 40;
        auto* data = static_cast<uint32_t*>(arena.Allocate(words * 4));
        ASSERT_NE(data, nullptr);
        // The value is unique to the thread and piece: thread 1, piece 5 writes 4005. If two
        // pieces shared a word, one of them would read back the other's value.
        for (int w = 0; w < words; ++w) data[w] = static_cast<uint32_t>(t * kPieces + n);
        // Each thread appends only to its own inner vector, and the outer one is sized beforehand,
        // so no lock is needed.
        pieces[t].push_back({data, words});
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    for (int n = 0; n < kPieces; ++n) {
      const Piece& p = pieces[t][n];
      for (int w = 0; w < p.words; ++w) {
        ASSERT_EQ(p.data[w], static_cast<uint32_t>(t * kPieces + n)) << "thread " << t << " piece " << n;
      }
    }
  }
}

}  // namespace
