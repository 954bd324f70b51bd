#include "stitch/seams/JunctionList.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "stitch/engine/SeamCellFlags.h"
#include "stitch/seams/SeamGraph.h"

namespace {

// A 7 x 7 region; the listed cells are assigned seam cells whose spans are
// linked along the given cell pairs.
struct JunctionGrid {
  PanoCellGrid grid;
  BlockArena arena;
  CellArena tree{&grid};
  JunctionList list{&grid, &tree};

  JunctionGrid() {
    grid.columns = 7;
    grid.rows = 7;
    grid.realColumns = -1;
    grid.cells.assign(49, PanoCell());
    for (PanoCell& cell : grid.cells) {
      cell.flags = seam_flags::kRegion | seam_flags::kComponent;
      cell.depthStepHigh = 2;
    }
    grid.arena = &arena;
  }
  ~JunctionGrid() {
    grid.ForgetSearchNodes();
    grid.arena = nullptr;
  }
  void Seam(int x, int y, uint32_t side) {
    PanoCell& cell = grid.At(x, y);
    cell.flags |= seam_flags::kAssigned | side;
    cell.seamNode = new CellCandidates();
    cell.seamNode->Init(x, y, 0, 2, 1, 0, 4);
    cell.seamNode->pathCost = 1.0f;
  }
  // Links a span of cell a to a span of cell b (a before b).
  void Link(int ax, int ay, int bx, int by) {
    SeamPath* after = grid.At(bx, by).seamNode->AddSpan(1, 0, 2, 1, nullptr);
    SeamPath* before = grid.At(ax, ay).seamNode->AddSpan(1, 0, 2, 1, after);
    after->previous = before;
  }
  CellBox Box() const {
    CellBox b;
    b.firstColumn = b.firstRow = 0;
    b.lastColumn = b.lastRow = 6;
    return b;
  }
  SearchNode* Node(int x, int y) { return grid.At(x, y).graphNode; }
  void Rank() {
    int sc, sr, ec, er;
    grid.At(0, 3).flags |= seam_flags::kPathStart;
    grid.At(6, 3).flags |= seam_flags::kPathEnd;
    grid.BuildRegionGraph(&sc, &sr, &ec, &er, Box(), 1);
    list.RankJunctions(Box(), sc, sr, ec, er);
  }
};

TEST(JunctionList, ClosedChainHasNoJunctions) {
  JunctionGrid g;
  // A ring of eight seam cells around (3, 3), new side above, old side below.
  const int ring[8][2] = {{2, 2}, {3, 2}, {4, 2}, {4, 3}, {4, 4}, {3, 4}, {2, 4}, {2, 3}};
  for (const auto& c : ring) g.Seam(c[0], c[1], c[1] == 2 ? seam_flags::kNewSide : seam_flags::kOldSide);
  for (int i = 0; i < 8; ++i) g.Link(ring[i][0], ring[i][1], ring[(i + 1) % 8][0], ring[(i + 1) % 8][1]);
  g.Rank();
  EXPECT_TRUE(g.list.Junctions().empty());
  for (const auto& c : ring) {
    SearchNode* n = g.Node(c[0], c[1]);
    ASSERT_NE(n->ownedBuffer, nullptr);
    ASSERT_NE(n->ownedBuffer->group, nullptr);
    EXPECT_EQ(n->ownedBuffer->group->neighbourCount, 2);
    EXPECT_EQ(n->penalty, 0.0f);
    EXPECT_EQ(n->fixed, 0);
  }
  // Side distances: zero on the seeds of each side, growing away from them.
  EXPECT_EQ(g.Node(3, 2)->nodeDistance[0], 0.0f);
  EXPECT_EQ(g.Node(3, 4)->nodeDistance[1], 0.0f);
  EXPECT_GT(g.Node(3, 4)->nodeDistance[0], g.Node(3, 3)->nodeDistance[0]);
}

TEST(JunctionList, BranchingSeamSpreadsLoadsFromItsJunctions) {
  JunctionGrid g;
  // A chain (1,2)-(2,2)-(3,2)-(4,2)-(5,2) with a branch (3,2)-(3,3)-(3,4).
  const int cells[7][2] = {{1, 2}, {2, 2}, {3, 2}, {4, 2}, {5, 2}, {3, 3}, {3, 4}};
  for (const auto& c : cells) g.Seam(c[0], c[1], c[1] == 4 ? seam_flags::kOldSide : seam_flags::kNewSide);
  g.Link(1, 2, 2, 2);
  g.Link(2, 2, 3, 2);
  g.Link(3, 2, 4, 2);
  g.Link(4, 2, 5, 2);
  g.Link(3, 2, 3, 3);
  g.Link(3, 3, 3, 4);
  g.Rank();
  // Junctions: the three chain ends and the branch cell.
  const auto& junctions = g.list.Junctions();
  ASSERT_EQ(junctions.size(), 4u);
  const SeamJunction* branch = nullptr;
  for (const SeamJunction& j : junctions) {
    if (j.neighbourCount == 3) branch = &j;
    else EXPECT_EQ(j.neighbourCount, 1);
    EXPECT_TRUE(j.done);
  }
  ASSERT_NE(branch, nullptr);
  for (int k = 0; k < 3; ++k) EXPECT_GE(branch->links[k], 0);
  EXPECT_EQ(g.Node(3, 2)->fixed, 1);
  EXPECT_EQ(g.Node(2, 2)->fixed, 0);
  // The old-side end is done first (weight 0) and passes its cost to the
  // branch cell; the branch then shares its load between the two open chains,
  // each cell adding its cost on the way.
  const float expected[7] = {3, 2, 2, 2, 3, 1, 0};
  for (int i = 0; i < 7; ++i) EXPECT_FLOAT_EQ(g.Node(cells[i][0], cells[i][1])->penalty, expected[i]) << i;
}

TEST(JunctionList, EverySeamCellGetsAGroup) {
  JunctionGrid g;
  // Two chains side by side on one row, two lone cells side by side, a
  // longer chain below and a chain that turns down a row.
  const std::vector<std::vector<std::pair<int, int>>> chains = {
      {{1, 1}, {2, 1}}, {{4, 1}, {5, 1}}, {{2, 3}}, {{3, 3}}, {{1, 5}, {2, 5}, {3, 5}}, {{6, 4}, {5, 4}, {5, 5}}};
  for (const auto& chain : chains) {
    for (const auto& [x, y] : chain) g.Seam(x, y, y < 3 ? seam_flags::kNewSide : seam_flags::kOldSide);
    for (size_t i = 0; i + 1 < chain.size(); ++i)
      g.Link(chain[i].first, chain[i].second, chain[i + 1].first, chain[i + 1].second);
  }
  // Twice: the second ranking of the list meets new nodes.
  for (int pass = 0; pass < 2; ++pass) {
    g.Rank();
    for (const auto& chain : chains)
      for (const auto& [x, y] : chain) {
        const SearchNode* node = g.Node(x, y);
        ASSERT_NE(node->ownedBuffer, nullptr) << x << ", " << y << ", pass " << pass;
        EXPECT_NE(node->ownedBuffer->group, nullptr) << x << ", " << y << ", pass " << pass;
      }
  }
}

} // namespace
