#include "stitch/render/PaintImagePool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "stitch/core/BlockArena.h"
#include "stitch/engine/LensCellGrid.h"
#include "stitch/render/PanoTile.h"
#include "stitch/render/TileMapCells.h"

namespace {

TEST(PaintImagePool, ThreadCountIsClampedToOneToFour) {
  const struct {
    int requested, workers;
  } cases[] = {{0, 1}, {-3, 1}, {1, 1}, {2, 2}, {4, 4}, {7, 4}};
  for (const auto& c : cases) {
    PaintImagePool pool(c.requested, 0);
    EXPECT_TRUE(pool.Started());
    EXPECT_EQ(pool.WorkerCount(), c.workers) << c.requested;
  }
}

TEST(PaintImagePool, ZeroJobBatchDrains) {
  PaintImagePool pool(3, 0);
  pool.StartBatch();
  pool.WaitIdle();
  EXPECT_TRUE(pool.AllIdle());
}

// The owner plays the worker: a job taken keeps the pool busy until it is
// reported done, even with an empty stack.
TEST(PaintImagePool, BatchIsNotDoneWhileAJobRuns) {
  PaintImagePool pool(1, 0);
  pool.JoinAll();  // no worker competes with the owner below
  PanoTile tile(0, 0, 0, 1, 1, 255, 255, 0.0, 256, 0);
  pool.AddJob(&tile);
  EXPECT_EQ(pool.TakeJob(), nullptr);  // not started
  pool.StartBatch();
  EXPECT_EQ(pool.TakeJob(), &tile);
  EXPECT_FALSE(pool.AllIdle());  // the stack is empty but the job is in flight
  pool.JobDone();
  EXPECT_TRUE(pool.AllIdle());
}

// Lens batches, the owner playing the worker: the oldest batch goes first
// (its last tile first), a tile whose job of an earlier lens still runs is
// passed over, a job hands the tile its own lens's inputs, and a group is
// done only when its last job is.
TEST(PaintImagePool, LensBatchesTakeOldestFirstAndOneJobPerTile) {
  PaintImagePool pool(1, 0);
  pool.JoinAll();
  PanoTile a(0, 0, 0, 3, 1, 15, 15, 1.0, 16, 2), b(0, 1, 0, 3, 1, 15, 15, 1.0, 16, 2),
      c(0, 2, 0, 3, 1, 15, 15, 1.0, 16, 2);
  TileLensInput first, second;
  first.lens = 0;
  second.lens = 1;
  pool.AddLensBatch({&a, &b}, &first, 0);
  pool.AddLensBatch({&a, &c}, &second, 1);
  EXPECT_EQ(pool.TakeJob(), &b);
  EXPECT_EQ(b.input.lens, 0);
  EXPECT_EQ(pool.TakeJob(), &a);
  EXPECT_EQ(a.input.lens, 0);
  EXPECT_EQ(pool.TakeJob(), &c);
  EXPECT_EQ(c.input.lens, 1);
  EXPECT_EQ(pool.TakeJob(), nullptr);  // a's second lens waits for its first
  EXPECT_EQ(a.input.lens, 0);
  pool.JobDone(&a);
  EXPECT_FALSE(pool.GroupDone(0));  // b still runs
  EXPECT_EQ(pool.TakeJob(), &a);
  EXPECT_EQ(a.input.lens, 1);
  pool.JobDone(&b);
  EXPECT_TRUE(pool.GroupDone(0));
  pool.JobDone(&c);
  EXPECT_FALSE(pool.GroupDone(1));
  pool.JobDone(&a);
  EXPECT_TRUE(pool.GroupDone(1));
  EXPECT_TRUE(pool.AllIdle());
}

// Every cell covered by lens 0: each map job on a tile adds one map, so a
// tile's map count is the number of times its job ran.
class OneLensCells : public TileMapCells {
public:
  bool Covered(int, int) const override { return true; }
  bool Blended(int, int) const override { return false; }
  int AssignedLens(int, int) const override { return 0; }
  const LensCell* Cell(int, int, int lens) const override { return lens == 0 ? &cell_ : nullptr; }
  int BlendRecords(int, int, const TileBlendRecord** records) const override {
    *records = nullptr;
    return 0;
  }

private:
  LensCell cell_{};
};

TEST(PaintImagePool, ManyShortBatchesRunEveryJobOnce) {
  OneLensCells cells;
  TileMapGeometry geometry;
  geometry.cellStep = 0.01;
  geometry.lensCount = 1;
  geometry.cells = &cells;
  BlockArena arena;
  std::vector<std::unique_ptr<PanoTile>> tiles;
  for (int i = 0; i < 12; ++i) {
    tiles.emplace_back(new PanoTile(0, i, 0, 12, 1, 15, 15, 1.0, 16, 1));
    tiles.back()->geometry = &geometry;
    tiles.back()->arena = &arena;
  }
  std::vector<size_t> expected(tiles.size(), 0);
  PaintImagePool pool(4, 1);
  ASSERT_TRUE(pool.Started());
  for (int batch = 0; batch < 80; ++batch) {
    const int jobs = batch % 7;
    for (int i = 0; i < jobs; ++i) {
      pool.AddJob(tiles[i].get());
      ++expected[i];
    }
    pool.StartBatch();
    pool.WaitIdle();
    // Done means done: every job of the batch has finished its work.
    for (size_t i = 0; i < tiles.size(); ++i) ASSERT_EQ(tiles[i]->maps.size(), expected[i]) << batch << " " << i;
  }
}

}  // namespace
