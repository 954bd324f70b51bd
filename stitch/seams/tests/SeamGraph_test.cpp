/*
 * Checks the grid and graph that seam searches run on, and the priority tree that orders their
 * candidates. BuildRegionGraph turns region flags and level ranges into linked nodes with one
 * candidate per level. The tree is then built over the same box and gives those candidates their
 * leaves, so the graph has to come first. Nodes live in an arena the grid borrows and must be
 * forgotten before it goes. The last test drives the tree beside a standard sorted container.
 */
#include "stitch/seams/SeamGraph.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <vector>

#include "stitch/engine/SeamCellFlags.h"

namespace {

// A grid of region cells with levels 0 .. levels - 1 and its node arena.
struct GraphGrid {
  PanoCellGrid grid;
  BlockArena arena;
  // The level count is stored as the highest level, levels - 1, so a count of 1 gives one
  // candidate at level 0.
  GraphGrid(int columns, int rows, int levels, int wrap = -1) {
    grid.columns = columns;
    grid.rows = rows;
    grid.realColumns = wrap;
    grid.cells.assign(static_cast<size_t>(columns * rows), PanoCell());
    for (PanoCell& cell : grid.cells) {
      cell.flags = seam_flags::kRegion;
      cell.depthStepHigh = static_cast<int16_t>(levels - 1);
    }
    grid.arena = &arena;
  }
  ~GraphGrid() {
    // The arena is declared after the grid and destroyed before it, so the grid must drop its node
    // pointers here.
    grid.ForgetSearchNodes();
    grid.arena = nullptr;
  }
  CellBox Box(int x0, int y0, int x1, int y1) const {
    CellBox b;
    b.firstColumn = static_cast<int16_t>(x0);
    b.firstRow = static_cast<int16_t>(y0);
    b.lastColumn = static_cast<int16_t>(x1);
    b.lastRow = static_cast<int16_t>(y1);
    return b;
  }
};

TEST(PanoCellGridSeams, ClearPassFlagsKeepsTheStageBits) {
  PanoCellGrid grid;
  grid.columns = 2;
  grid.rows = 1;
  grid.cells.assign(2, PanoCell());
  // Pairs of flags before and after. The all-ones row fixes the full set of kept bits; the named
  // rows show path marks going while overlap, hole and seam cell marks stay.
  const uint32_t cases[][2] = {{0xFFFFFFFFu, 0xFCE10007u}, {0x00000000u, 0u}, {seam_flags::kPathStart, 0u},
                               {seam_flags::kInOverlapRegion | seam_flags::kHole, seam_flags::kInOverlapRegion | seam_flags::kHole},
                               {seam_flags::kSeamCell | seam_flags::kPathCell, seam_flags::kSeamCell}};
  for (const auto& c : cases) {
    grid.At(1, 0).flags = c[0];
    grid.ClearPassFlags();
    EXPECT_EQ(grid.At(1, 0).flags, c[1]) << std::hex << c[0];
  }
}

TEST(PanoCellGridSeams, ResetForgetsOwnersAndFreesRecords) {
  GraphGrid g(4, 2, 3);
  LensCellGrid* someLens = reinterpret_cast<LensCellGrid*>(&g); // only compared
  int sc, sr, ec, er;
  g.grid.BuildRegionGraph(&sc, &sr, &ec, &er, g.Box(0, 0, 3, 1), 1);
  for (PanoCell& cell : g.grid.cells) {
    cell.owner = someLens;
    cell.ownerLens = 3;
    cell.lensCount = 2;
    cell.flags = 0xFFFFFFFFu;
    cell.seamNode = new CellCandidates();
    cell.seamNode->Init(0, 0, 0, 5, 2, 1, 25);
    cell.seamNode->AddSpan(2, 0, 5, 2, nullptr);
  }
  g.grid.Reset();
  for (const PanoCell& cell : g.grid.cells) {
    EXPECT_EQ(cell.owner, nullptr);
    EXPECT_EQ(cell.ownerCell, nullptr);
    EXPECT_EQ(cell.ownerLens, -1);
    EXPECT_EQ(cell.lensCount, 0);
    EXPECT_EQ(cell.flags, 0u);
    EXPECT_EQ(cell.graphNode, nullptr);
    EXPECT_EQ(cell.seamNode, nullptr);
  }
}

TEST(SeamGraph, RegionGraphNodesLinksAndEnds) {
  GraphGrid g(6, 3, 4, 4); // wrap 4: columns 1..4 are real
  g.grid.At(2, 1).flags |= seam_flags::kPathStart;
  g.grid.At(3, 2).flags |= seam_flags::kPathEnd;
  g.grid.At(3, 0).flags = 0; // not a region cell
  int sc, sr, ec, er;
  g.grid.BuildRegionGraph(&sc, &sr, &ec, &er, g.Box(1, 0, 4, 2), 7);
  EXPECT_EQ(sc, 2);
  EXPECT_EQ(sr, 1);
  EXPECT_EQ(ec, 3);
  EXPECT_EQ(er, 2);
  EXPECT_EQ(g.grid.At(3, 0).graphNode, nullptr);
  SearchNode* n = g.grid.At(1, 1).graphNode;
  ASSERT_NE(n, nullptr);
  EXPECT_EQ(n->secondLens, 7);
  EXPECT_EQ(n->firstLens, -1);
  EXPECT_EQ(n->CandidateCount(), 4);
  EXPECT_EQ(n->Candidate(2).level, 2);
  EXPECT_EQ(n->Candidate(2).dataCost, -1.0f);
  // Right, left (column 1 wraps to 4), below, above.
  ASSERT_EQ(n->neighbourCount, 4);
  EXPECT_EQ(n->neighbours[0], g.grid.At(2, 1).graphNode);
  EXPECT_EQ(n->neighbours[1], g.grid.At(4, 1).graphNode);
  EXPECT_EQ(n->neighbours[2], g.grid.At(1, 2).graphNode);
  EXPECT_EQ(n->neighbours[3], g.grid.At(1, 0).graphNode);
  EXPECT_EQ(g.grid.At(3, 1).graphNode->neighbourCount, 3); // the cell above is not in the region
}

TEST(SeamGraph, NodeLevelSteps) {
  // Pairs of highest level and expected step. The step equals the range at 1, 19 and 20, is still
  // 20 at 179 and becomes 21 at 180; a single level gets 1, not 0.
  const int cases[][2] = {{0, 1}, {1, 1}, {19, 19}, {20, 20}, {179, 20}, {180, 21}};
  for (const auto& c : cases) {
    GraphGrid g(1, 1, c[0] + 1);
    int sc, sr, ec, er;
    g.grid.BuildRegionGraph(&sc, &sr, &ec, &er, g.Box(0, 0, 0, 0), 1);
    ASSERT_NE(g.grid.At(0, 0).graphNode, nullptr);
    EXPECT_EQ(g.grid.At(0, 0).graphNode->levelStep, c[1]) << c[0];
  }
}

TEST(SeamGraph, ResetForRefineKeepsCostsOnlyForTheSamePair) {
  GraphGrid g(1, 1, 3);
  int sc, sr, ec, er;
  g.grid.BuildRegionGraph(&sc, &sr, &ec, &er, g.Box(0, 0, 0, 0), 1);
  SearchNode& n = *g.grid.At(0, 0).graphNode;
  for (int l = 0; l < 3; ++l) {
    n.Candidate(l).dataCost = 5.0f + l;
    // kMissing belongs to the data cost and must survive with it; kStart belongs to one search and
    // must not.
    n.Candidate(l).flags = SeamCandidate::kMissing | SeamCandidate::kStart;
    n.Candidate(l).forward = 1.0f;
  }
  n.firstSamples[0][0] = 3.0f;
  n.ResetForRefine(9, 0, n.firstLens, n.secondLens, nullptr);
  EXPECT_EQ(n.Candidate(1).dataCost, 6.0f);
  EXPECT_EQ(n.Candidate(1).flags, SeamCandidate::kMissing);
  EXPECT_EQ(n.Candidate(1).forward, FLT_MAX);
  EXPECT_EQ(n.Candidate(1).rawColumn, 9);
  EXPECT_EQ(n.firstSamples[0][0], 3.0f);
  // A new second lens makes it a different comparison, so the costs return to -1, and so do the
  // first lens's samples although that lens is unchanged.
  n.ResetForRefine(9, 0, n.firstLens, 4, nullptr);
  EXPECT_EQ(n.Candidate(1).dataCost, -1.0f);
  EXPECT_EQ(n.secondLens, 4);
  EXPECT_EQ(n.firstSamples[0][0], -1.0f);
}

// Settled answers what MarkSettled last said for every level, past the
// mirrored levels too, and resetting a candidate (as a refinement does)
// makes it open again; the neighbouring node's levels stay as they were.
TEST(SeamGraph, SettledLevelsOfALongRange) {
  const int levels = 300;
  GraphGrid g(2, 1, levels);
  int sc, sr, ec, er;
  g.grid.BuildRegionGraph(&sc, &sr, &ec, &er, g.Box(0, 0, 1, 0), 1);
  SearchNode& n = *g.grid.At(0, 0).graphNode;
  SearchNode& other = *g.grid.At(1, 0).graphNode;
  std::mt19937 random(3);
  std::vector<char> settled(levels, 0);
  for (int step = 0; step < 4000; ++step) {
    const int l = static_cast<int>(random() % levels);
    settled[static_cast<size_t>(l)] = static_cast<char>(random() % 2);
    n.MarkSettled(l, settled[static_cast<size_t>(l)] != 0);
  }
  other.MarkSettled(70, true);
  for (int l = 0; l < levels; ++l) ASSERT_EQ(n.Settled(l), settled[static_cast<size_t>(l)] != 0) << l;
  n.ResetForRefine(0, 0, n.firstLens, n.secondLens, nullptr);
  for (int l = 0; l < levels; ++l) ASSERT_FALSE(n.Settled(l)) << l;
  for (int l = 0; l < levels; ++l) ASSERT_EQ(other.Settled(l), l == 70) << l;
}

TEST(SeamGraph, NodeTooLargeForOneBlockIsLeftOut) {
  GraphGrid g(2, 1, 11);
  // Its 20001 candidates do not fit in one arena block. The cell gets no node, and its neighbour
  // must then count no link to it.
  g.grid.At(0, 0).depthStepHigh = 20000;
  int sc, sr, ec, er;
  g.grid.BuildRegionGraph(&sc, &sr, &ec, &er, g.Box(0, 0, 1, 0), 1);
  EXPECT_EQ(g.grid.At(0, 0).graphNode, nullptr);
  ASSERT_NE(g.grid.At(1, 0).graphNode, nullptr);
  EXPECT_EQ(g.grid.At(1, 0).graphNode->neighbourCount, 0);
}

TEST(CellArenaTree, FanOutAndShape) {
  // Pairs of candidate count and candidates per child of the root: the largest power of 4 below
  // the count, or 1 for a single candidate. So 16 gives 4 and 17 gives 16.
  const int fanOut[][2] = {{1, 1}, {4, 1}, {5, 4}, {16, 4}, {17, 16}, {65, 64}};
  for (const auto& c : fanOut) EXPECT_EQ(CellArena::FanOut(c[0]), c[1]) << c[0];

  GraphGrid one(1, 1, 1);
  int sc, sr, ec, er;
  one.grid.BuildRegionGraph(&sc, &sr, &ec, &er, one.Box(0, 0, 0, 0), 1);
  CellArena tree1(&one.grid);
  ASSERT_TRUE(tree1.BuildCandidateQueue(one.Box(0, 0, 0, 0)));
  EXPECT_EQ(tree1.Root()->childCount, 1);
  EXPECT_EQ(one.grid.At(0, 0).graphNode->Candidate(0).leaf, tree1.Root()->child[0]);

  GraphGrid five(1, 1, 5);
  five.grid.BuildRegionGraph(&sc, &sr, &ec, &er, five.Box(0, 0, 0, 0), 1);
  CellArena tree(&five.grid);
  ASSERT_TRUE(tree.BuildCandidateQueue(five.Box(0, 0, 0, 0)));
  SearchNode& n = *five.grid.At(0, 0).graphNode;
  QueueNode* root = tree.Root();
  // Five candidates at four per child: the first child takes levels 0 to 3, the second level 4
  // alone.
  ASSERT_EQ(root->childCount, 2);
  EXPECT_EQ(root->child[0]->childCount, 4);
  EXPECT_EQ(root->child[1]->childCount, 1);
  EXPECT_EQ(root->child[1]->child[0], n.Candidate(4).leaf);
  EXPECT_EQ(root->child[0]->child[3], n.Candidate(3).leaf);
  EXPECT_EQ(tree.RootCandidate(), &n.Candidate(0));
  // Level 4 gets the key first and level 1 the same key afterwards, so the later one must not
  // displace it.
  CellArena::DecreaseKey(n.Candidate(4).leaf, 2.0f, &n.Candidate(4));
  CellArena::DecreaseKey(n.Candidate(1).leaf, 2.0f, &n.Candidate(1));
  EXPECT_EQ(tree.RootCandidate(), &n.Candidate(4)); // ties keep the entry that was there
  CellArena::Pop(n.Candidate(4).leaf);
  EXPECT_EQ(tree.RootCandidate(), &n.Candidate(1));
  EXPECT_EQ(tree.RootKey(), 2.0f);
}

TEST(CellArenaTree, PopsLikeAReferenceHeap) {
  GraphGrid g(13, 11, 4);
  int sc, sr, ec, er;
  const CellBox box = g.Box(0, 0, 12, 10);
  g.grid.BuildRegionGraph(&sc, &sr, &ec, &er, box, 1);
  CellArena tree(&g.grid);
  ASSERT_TRUE(tree.BuildCandidateQueue(box));
  std::vector<SeamCandidate*> all;
  for (PanoCell& cell : g.grid.cells)
    for (int l = 0; l < 4; ++l) all.push_back(&cell.graphNode->Candidate(l));
  std::mt19937 random(1234);
  std::uniform_real_distribution<float> keyOf(0.0f, 1000.0f);
  std::multiset<float> reference;
  std::vector<float> key(all.size(), FLT_MAX);
  std::vector<char> popped(all.size(), 0);
  // Gives a new key to both the reference and the tree. Popped candidates and keys that are not
  // lower are skipped, so DecreaseKey sees queued entries and strictly lower keys.
  auto lower = [&](size_t i, float k) {
    if (popped[i] || !(k < key[i])) return;
    // Erasing through find removes one copy; erasing by value would drop every equal key.
    if (key[i] != FLT_MAX) reference.erase(reference.find(key[i]));
    key[i] = k;
    reference.insert(k);
    CellArena::DecreaseKey(all[i]->leaf, k, all[i]);
  };
  // Half of the 572 candidates get keys before the first pop. The others stay at FLT_MAX and may
  // enter while the tree is being drained.
  for (size_t i = 0; i < all.size(); i += 2) lower(i, keyOf(random));
  size_t pops = 0;
  while (!reference.empty()) {
    if (random() % 3 == 0) {
      const size_t i = random() % all.size();
      lower(i, key[i] == FLT_MAX ? keyOf(random) : key[i] * 0.5f);
      continue;
    }
    // Keys are compared, not candidates, since the reference cannot tell which of two equal keys
    // comes first. Equality is exact because both sides were given the same float.
    ASSERT_EQ(tree.RootKey(), *reference.begin());
    SeamCandidate* c = tree.RootCandidate();
    const size_t i = static_cast<size_t>(std::find(all.begin(), all.end(), c) - all.begin());
    ASSERT_LT(i, all.size());
    ASSERT_EQ(key[i], tree.RootKey());
    reference.erase(reference.find(key[i]));
    popped[i] = 1;
    CellArena::Pop(c->leaf);
    ++pops;
  }
  // Candidates that never got a key are still in the tree, so FLT_MAX at the root means no keyed
  // entry is left.
  EXPECT_EQ(tree.RootKey(), FLT_MAX);
  // The 286 candidates keyed at the start are exactly half, so passing this needs late entries to
  // have been popped too.
  EXPECT_GT(pops, all.size() / 2);
}

} // namespace
