// CandidateQueue is the arena tree in arrays: after every decrease and pop
// of a random sequence with many equal keys it holds the same root key and
// root candidate as CellArena's candidate tree, for leaf counts that fill
// the last subtree fully and partly; so does a copy with every key open
// again, made from a queue with keys already lowered.
#include "stitch/seams/CandidateQueue.h"

#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "stitch/engine/SeamCellFlags.h"
#include "stitch/seams/SeamGraph.h"

namespace {

struct Grid {
  PanoCellGrid grid;
  BlockArena arena;
  CellBox box;
  Grid(int columns, int rows, int levels) {
    grid.columns = columns;
    grid.rows = rows;
    grid.realColumns = -1;
    grid.cells.assign(static_cast<size_t>(columns * rows), PanoCell());
    for (PanoCell& cell : grid.cells) {
      cell.flags = seam_flags::kRegion;
      cell.depthStepHigh = static_cast<int16_t>(levels - 1);
    }
    grid.arena = &arena;
    box.firstColumn = box.firstRow = 0;
    box.lastColumn = static_cast<int16_t>(columns - 1);
    box.lastRow = static_cast<int16_t>(rows - 1);
    int sc, sr, ec, er;
    grid.BuildRegionGraph(&sc, &sr, &ec, &er, box, 1);
  }
  ~Grid() {
    grid.ForgetSearchNodes();
    grid.arena = nullptr;
  }
};

TEST(CandidateQueue, HandsOutWhatTheArenaTreeHandsOut) {
  const int shapes[][3] = {{1, 1, 1}, {1, 1, 4}, {1, 1, 5}, {2, 2, 4}, {17, 1, 1}, {3, 7, 3}, {13, 11, 4}, {40, 30, 7}};
  std::mt19937 random(99);
  // Second round: every open key the same, so that each pop meets ties.
  for (const bool tied : {false, true})
  for (const auto& shape : shapes) {
    Grid g(shape[0], shape[1], shape[2]);
    // Some inactive nodes: their candidates stay out of both trees.
    for (size_t i = 0; i < g.grid.cells.size(); i += 5)
      if (g.grid.cells.size() > 4) g.grid.cells[i].graphNode->active = 0;
    CellArena arena(&g.grid);
    ASSERT_TRUE(arena.BuildCandidateQueue(g.box));
    CandidateQueue queue;
    ASSERT_TRUE(queue.Build(g.grid, g.box));
    std::vector<SeamCandidate*> all;
    for (PanoCell& cell : g.grid.cells)
      if (cell.graphNode->active)
        for (int l = 0; l < shape[2]; ++l) all.push_back(&cell.graphNode->Candidate(l));
    ASSERT_EQ(queue.RootCandidate(), arena.RootCandidate());
    CandidateQueue used, copy;
    ASSERT_TRUE(used.CopyOpen(queue));
    std::mt19937 lowered(7);
    for (SeamCandidate* c : all) used.DecreaseKey(c->queueLeaf, static_cast<float>(lowered() % 6));
    // The copy served other trees before: it takes the stamp of the original.
    for (int k = 0; k < 3; ++k) copy.Reset();
    ASSERT_TRUE(copy.CopyOpen(used));
    ASSERT_TRUE(copy.Current(all.front()->queueStamp));
    ASSERT_EQ(copy.RootKey(), FLT_MAX);
    ASSERT_EQ(copy.RootCandidate(), arena.RootCandidate());
    std::vector<float> key(all.size(), FLT_MAX);
    std::vector<char> popped(all.size(), 0);
    // Keys from a few values, so that most comparisons meet ties.
    auto someKey = [&] { return static_cast<float>(random() % 6); };
    size_t open = 0, pops = 0;
    for (int step = 0; step < 40 * static_cast<int>(all.size()) + 20; ++step) {
      const size_t i = random() % all.size();
      // Tied: more decreases than pops, so that many equal keys are open.
      if (random() % (tied ? 5 : 2) != (tied ? 4u : 1u) && !popped[i]) {
        const float k = tied ? 1.0f : key[i] == FLT_MAX ? someKey() + 4.0f : key[i] - static_cast<float>(random() % 2);
        if (key[i] == FLT_MAX) ++open;
        key[i] = k;
        CellArena::DecreaseKey(all[i]->leaf, k, all[i]);
        queue.DecreaseKey(all[i]->queueLeaf, k);
        copy.DecreaseKey(all[i]->queueLeaf, k);
      } else if (open > 0) {
        SeamCandidate* c = queue.RootCandidate();
        ASSERT_EQ(c, arena.RootCandidate()) << "shape " << shape[0] << "x" << shape[1] << "x" << shape[2];
        const size_t at = static_cast<size_t>(std::find(all.begin(), all.end(), c) - all.begin());
        ASSERT_LT(at, all.size());
        popped[at] = 1;
        --open;
        ++pops;
        CellArena::Pop(c->leaf);
        queue.Pop(c->queueLeaf);
        copy.Pop(c->queueLeaf);
      }
      ASSERT_EQ(queue.RootKey(), arena.RootKey()) << "step " << step;
      ASSERT_EQ(copy.RootKey(), arena.RootKey()) << "step " << step;
      if (queue.RootKey() < FLT_MAX) {
        ASSERT_EQ(queue.RootCandidate(), arena.RootCandidate()) << "step " << step;
        ASSERT_EQ(copy.RootCandidate(), arena.RootCandidate()) << "step " << step;
      }
    }
    EXPECT_GT(pops, 0u);
  }
}

TEST(CandidateQueue, EmptyBoxAndStaleLeaves) {
  Grid g(3, 2, 2);
  CandidateQueue queue;
  CellBox outside = g.box;
  outside.firstRow = outside.lastRow = 5;
  EXPECT_FALSE(queue.Build(g.grid, outside));
  EXPECT_EQ(queue.RootCandidate(), nullptr);
  EXPECT_EQ(queue.RootKey(), FLT_MAX);
  ASSERT_TRUE(queue.Build(g.grid, g.box));
  SeamCandidate& c = g.grid.At(2, 1).graphNode->Candidate(1);
  EXPECT_EQ(c.queueLeaf, 11);
  EXPECT_TRUE(queue.Current(c.queueStamp));
  const uint32_t stamp = c.queueStamp;
  ASSERT_TRUE(queue.Build(g.grid, g.box));
  EXPECT_FALSE(queue.Current(stamp));
  queue.Reset();
  EXPECT_FALSE(queue.Current(c.queueStamp));
}

}  // namespace
