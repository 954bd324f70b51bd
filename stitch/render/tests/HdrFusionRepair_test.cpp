// Region repair, replacement, feathering and rim re-routing of a fusion
// pass, on small cell grids whose marks and costs the tests set by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "stitch/render/HdrFusion.h"
#include "tests/support/FusionPlanes.h"

namespace {

using testsupport::FusionPlanes;

constexpr uint32_t kStrongGhost = HdrFusion::kGhostStrong | HdrFusion::kClipLike;  // counts like clipped

// A cell grid of cols x rows cells (pixels 4 (cols - 4) x 4 (rows - 4)) with
// zeroed marks, cost 1040 everywhere and random images.
class CellGrid {
public:
  CellGrid(int cols, int rows, uint32_t seed = 1)
      : planes(4 * (cols - 4), 4 * (rows - 4)), cols(cols), rows(rows) {
    std::mt19937 random(seed);
    std::uniform_int_distribution<int> level(100, 3000);
    for (auto& v : planes.a) v = uint16_t(level(random));
    for (auto& v : planes.b) v = uint16_t(level(random));
    std::fill(planes.cellWork.begin(), planes.cellWork.end(), 0u);
    std::fill(planes.cellCost.begin(), planes.cellCost.end(), uint16_t(1040));
    fusion().SetBuffers(planes.a.data(), planes.b.data(), planes.cellWork.data(), planes.cellCost.data(),
                        planes.pathArea.data());
    fusion().ResetPathNodes();
  }
  HdrFusion& fusion() { return *planes.fusion; }
  uint32_t& Mark(int cx, int cy) { return planes.cellWork[size_t(HdrFusion::kMarkPlane) * Cells() + cy * cols + cx]; }
  uint16_t& Cost(int cx, int cy) { return planes.cellCost[size_t(cy) * cols + cx]; }
  int Cells() const { return cols * rows; }
  void Block(int x0, int y0, int x1, int y1, uint32_t mark) {
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) Mark(x, y) |= mark;
  }
  int Count(uint32_t mark) {
    int n = 0;
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < cols; ++x) n += (Mark(x, y) & mark) != 0;
    return n;
  }
  // The pixels of cell (cx, cy), channel c, pixel (x, y) of the cell.
  uint16_t& A(int cx, int cy, int x, int y, int c) { return planes.a[Index(cx, cy, x, y, c)]; }
  uint16_t& B(int cx, int cy, int x, int y, int c) { return planes.b[Index(cx, cy, x, y, c)]; }
  size_t Index(int cx, int cy, int x, int y, int c) const {
    return size_t(c) * planes.pixels + size_t(4 * (cy - 2) + y) * planes.width + 4 * (cx - 2) + x;
  }
  void ResetMarks() { std::fill(planes.cellWork.begin(), planes.cellWork.end(), 0u); }

  FusionPlanes planes;
  int cols, rows;
};

constexpr int kLc = 2000;

// ---- Repair cases ----------------------------------------------------------

TEST(HdrFusionRepair, NoClippedOrGhostCellsGiveNoRegions) {
  for (int direction : {1, 0}) {
    SCOPED_TRACE(direction);
    CellGrid grid(30, 24);
    const std::vector<uint16_t> a = grid.planes.a, b = grid.planes.b;
    grid.fusion().RepairRegions(direction, kLc);
    EXPECT_EQ(grid.Count(0xFFFFFFFF), 0);
    EXPECT_EQ(grid.planes.a, a);
    // Above the reference every cell copies A into B; below nothing is written.
    EXPECT_EQ(grid.planes.b, direction == 1 ? a : b);
  }
}

// A block of strong ghost cells in the middle of a 40 x 40 grid: the region
// around it is replaced above the reference only when it touches a clipped
// cell or comes near the edge.
TEST(HdrFusionRepair, RegionsAboveTheReferenceAreReplacedWhenClippedOrNearTheEdge) {
  struct Case {
    const char* name;
    int x0, y0;          // block of 4 x 4 ghost cells
    bool clippedCell;    // one of them clipped instead
    bool replaced;
  };
  const Case cases[] = {
      {"inside, ghosts only", 18, 18, false, false},
      {"inside, one clipped cell", 18, 18, true, true},
      {"near the edge, ghosts only", 6, 18, false, true},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    CellGrid grid(40, 40);
    grid.Block(k.x0, k.y0, k.x0 + 3, k.y0 + 3, kStrongGhost);
    if (k.clippedCell) grid.Mark(k.x0 + 1, k.y0 + 1) = HdrFusion::kClipMark;
    const std::vector<uint16_t> a = grid.planes.a, b = grid.planes.b;
    grid.fusion().RepairRegions(1, kLc);
    const int replaced = grid.Count(HdrFusion::kReplacedMark);
    if (!k.replaced) {
      EXPECT_EQ(replaced, 0);
      EXPECT_EQ(grid.Count(HdrFusion::kBorderMark), 0);
      EXPECT_EQ(grid.planes.b, a);
      continue;
    }
    // The region's core (cells whose 3 x 3 block is suspect: the ghost block)
    // is replaced; its rim, the suspect ring around it, stays the seam.
    EXPECT_EQ(replaced, 16);
    for (int y = k.y0; y <= k.y0 + 3; ++y)
      for (int x = k.x0; x <= k.x0 + 3; ++x) EXPECT_TRUE(grid.Mark(x, y) & HdrFusion::kReplacedMark) << x << "," << y;
    // Working marks are gone; replaced cells keep B, other cells took A.
    EXPECT_EQ(grid.Count(HdrFusion::kWorkingMarks & ~HdrFusion::kBorderMark), 0);
    EXPECT_GT(grid.Count(HdrFusion::kBorderMark), 0);
    for (int cy = 2; cy < 38; ++cy)
      for (int cx = 2; cx < 38; ++cx) {
        const uint32_t m = grid.Mark(cx, cy);
        EXPECT_FALSE((m & HdrFusion::kReplacedMark) && (m & HdrFusion::kBorderMark));
        const size_t i = grid.Index(cx, cy, 1, 2, 1);
        if (m & HdrFusion::kReplacedMark) {
          EXPECT_EQ(grid.planes.b[i], b[i]);
        } else if (!(m & HdrFusion::kBorderMark)) {
          EXPECT_EQ(grid.planes.b[i], a[i]);
        }
      }
  }
}

TEST(HdrFusionRepair, BelowTheReferenceTwoClippedCandidatesReplaceThePixelsThatPass) {
  for (int clippedCells : {1, 2}) {
    SCOPED_TRACE(clippedCells);
    CellGrid grid(30, 30);
    grid.Block(12, 12, 15, 15, kStrongGhost);
    for (int k = 0; k < clippedCells; ++k) grid.Mark(13 + k, 13) = HdrFusion::kClipMark;
    // Cell (14, 14): pixel (0, 0) is above Lc and B is within T in every
    // channel; pixel (1, 0) has B too far below in one channel; pixel (2, 0)
    // is not above Lc.
    for (int c = 0; c < 3; ++c) {
      grid.A(14, 14, 0, 0, c) = uint16_t(c == 1 ? kLc + 1 : 1500);
      grid.B(14, 14, 0, 0, c) = uint16_t(c == 1 ? kLc + 1 - 899 : 1400);
      grid.A(14, 14, 1, 0, c) = uint16_t(kLc + 500);
      grid.B(14, 14, 1, 0, c) = uint16_t(c == 2 ? kLc + 500 - 900 : kLc + 400);
      grid.A(14, 14, 2, 0, c) = uint16_t(kLc);
      grid.B(14, 14, 2, 0, c) = uint16_t(kLc - 10);
    }
    const std::vector<uint16_t> a = grid.planes.a, b = grid.planes.b;
    grid.fusion().RepairRegions(0, kLc);
    EXPECT_EQ(grid.planes.b, b);
    EXPECT_EQ(grid.Count(HdrFusion::kBorderMark), 0);
    if (clippedCells < 2) {
      EXPECT_EQ(grid.Count(HdrFusion::kReplacedMark), 0);
      EXPECT_EQ(grid.planes.a, a);
      continue;
    }
    // Every candidate (the 3 x 3 dilation of the suspect core) is replaced.
    EXPECT_TRUE(grid.Mark(14, 14) & HdrFusion::kReplacedMark);
    EXPECT_TRUE(grid.Mark(11, 11) & HdrFusion::kReplacedMark);
    EXPECT_TRUE(grid.Mark(16, 16) & HdrFusion::kReplacedMark);
    EXPECT_FALSE(grid.Mark(10, 10) & HdrFusion::kReplacedMark);
    EXPECT_EQ(grid.Count(HdrFusion::kReplacedMark), 36);
    for (int c = 0; c < 3; ++c) {
      EXPECT_EQ(grid.A(14, 14, 0, 0, c), grid.B(14, 14, 0, 0, c));
      EXPECT_EQ(grid.A(14, 14, 1, 0, c), kLc + 500);
      EXPECT_EQ(grid.A(14, 14, 2, 0, c), kLc);
    }
    // Outside the replaced cells nothing is written.
    EXPECT_EQ(grid.A(5, 5, 0, 0, 0), a[grid.Index(5, 5, 0, 0, 0)]);
  }
}

TEST(HdrFusionRepair, FeatherCodesFromTheCornerGroups) {
  struct Case {
    bool tl, tr, br, bl;
    int code;
  };
  const Case cases[] = {
      {1, 1, 1, 1, 12}, {1, 1, 1, 0, 8}, {0, 1, 1, 1, 9}, {1, 0, 1, 1, 10}, {1, 1, 0, 1, 11}, {1, 1, 0, 0, 4},
      {0, 1, 1, 0, 5},  {0, 0, 1, 1, 6}, {1, 0, 0, 1, 7}, {1, 0, 1, 0, 0},  {0, 1, 0, 1, 1},  {1, 0, 0, 0, 0},
      {0, 1, 0, 0, 1},  {0, 0, 1, 0, 2}, {0, 0, 0, 1, 3},
  };
  for (const Case& k : cases)
    EXPECT_EQ(HdrFusion::FeatherCode(k.tl, k.tr, k.br, k.bl), k.code) << k.tl << k.tr << k.br << k.bl;
  // Steps are clamped to 1..5: the far corner of code 2 and the near one of
  // code 11.
  EXPECT_EQ(HdrFusion::FeatherStep(2, 0, 0), 5);
  EXPECT_EQ(HdrFusion::FeatherStep(11, 0, 0), 1);
  EXPECT_EQ(HdrFusion::FeatherStep(0, 3, 3), 5);
  EXPECT_EQ(HdrFusion::FeatherStep(9, 3, 3), 1);
}

// A replaced cell with nothing around it: its east neighbour has only its
// west neighbour replaced (code 7) and ramps 0.2, 0.4, 0.6, 0.8 from left to
// right; replaced cells in the two outer rings write nothing outside the
// image.
TEST(HdrFusionRepair, BorderCellWithItsWestNeighbourReplacedRampsLeftToRight) {
  CellGrid grid(24, 20);
  std::fill(grid.planes.a.begin(), grid.planes.a.end(), uint16_t(1000));
  std::fill(grid.planes.b.begin(), grid.planes.b.end(), uint16_t(0));
  grid.Mark(10, 10) = HdrFusion::kReplacedMark;
  grid.Mark(1, 1) = HdrFusion::kReplacedMark;
  grid.Mark(0, 19) = HdrFusion::kReplacedMark;
  grid.fusion().RepairRegions(1, kLc);
  EXPECT_TRUE(grid.Mark(11, 10) & HdrFusion::kBorderMark);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(grid.B(11, 10, x, y, c), 200 * (x + 1)) << x << "," << y;
        EXPECT_EQ(grid.B(10, 10, x, y, c), 0);  // the replaced cell keeps B
      }
  // Cell (2, 2) borders the replaced ring cell (1, 1) at its north-west
  // corner only: TL alone, code 0, k = x + y + 1.
  EXPECT_EQ(grid.B(2, 2, 0, 0, 0), 200);
  EXPECT_EQ(grid.B(2, 2, 3, 3, 0), 1000);

  // Below the reference replaced cells in the outer rings are not written.
  CellGrid below(24, 20);
  for (int cy : {0, 1, 18, 19})
    for (int cx = 0; cx < 24; ++cx) below.Mark(cx, cy) = HdrFusion::kReplacedMark;
  for (int cx : {0, 1, 22, 23})
    for (int cy = 0; cy < 20; ++cy) below.Mark(cx, cy) = HdrFusion::kReplacedMark;
  std::fill(below.planes.a.begin(), below.planes.a.end(), uint16_t(kLc + 100));
  std::fill(below.planes.b.begin(), below.planes.b.end(), uint16_t(kLc));
  const std::vector<uint16_t> a = below.planes.a;
  below.fusion().RepairRegions(0, kLc);
  EXPECT_EQ(below.planes.a, a);
}

// ---- Rim cases -------------------------------------------------------------

// A rectangular region: core cells x0..x1, y0..y1, the rim the ring around it.
struct Region {
  int x0, y0, x1, y1;
  int RimLength() const { return 2 * (x1 - x0 + 3) + 2 * (y1 - y0 + 1); }
};

void MakeRegion(CellGrid& grid, const Region& r) {
  grid.Block(r.x0, r.y0, r.x1, r.y1, HdrFusion::kCore);
  for (int y = r.y0 - 1; y <= r.y1 + 1; ++y)
    for (int x = r.x0 - 1; x <= r.x1 + 1; ++x)
      if (!(grid.Mark(x, y) & HdrFusion::kCore)) grid.Mark(x, y) |= HdrFusion::kRim | HdrFusion::kUntraced | HdrFusion::kWall;
}

struct Trace {
  int box[4];
  int seeds = 0;
};

Trace TraceFromCorner(CellGrid& grid, const Region& r) {
  Trace t{{r.x0 - 1, r.y0 - 1, r.x1 + 1, r.y1 + 1}};
  grid.fusion().TraceRegionRim(r.x0 - 1, r.y0 - 1, t.box, &t.seeds);
  return t;
}

TEST(HdrFusionRim, RimWithoutHotCellsIsUnchangedAndSeedsItsWholeLength) {
  CellGrid grid(40, 40);
  const Region r{15, 15, 22, 20};
  MakeRegion(grid, r);
  const Trace t = TraceFromCorner(grid, r);
  EXPECT_EQ(grid.Count(HdrFusion::kHot), 0);
  EXPECT_EQ(grid.Count(HdrFusion::kUntraced), 0);
  EXPECT_EQ(grid.Count(HdrFusion::kTraced), r.RimLength());
  EXPECT_EQ(grid.Count(HdrFusion::kWall), r.RimLength());
  EXPECT_EQ(t.box[0], r.x0 - 1);
  EXPECT_EQ(t.box[1], r.y0 - 1);
  // Two seeds a step, all on the core side.
  ASSERT_EQ(t.seeds, 2 * r.RimLength());
  const uint32_t* seeds = grid.planes.cellWork.data() + size_t(HdrFusion::kSeedPlane) * grid.Cells();
  for (int i = 0; i < t.seeds; ++i) {
    const int x = int(seeds[i] & 0xFFFF), y = int(seeds[i] >> 16);
    EXPECT_TRUE(grid.Mark(x, y) & (HdrFusion::kCore | HdrFusion::kWall)) << x << "," << y;
  }
}

// A costly stretch along the top of the rim with cheap cells above it: the
// seam moves out round it and the stretch opens into the region.
TEST(HdrFusionRim, HotStretchIsReroutedThroughCheapCells) {
  CellGrid grid(40, 40);
  const Region r{12, 15, 25, 22};
  MakeRegion(grid, r);
  for (int x = 16; x <= 21; ++x) grid.Cost(x, r.y0 - 1) = 5000;
  const Trace t = TraceFromCorner(grid, r);
  for (int x = 17; x <= 20; ++x) {
    EXPECT_FALSE(grid.Mark(x, r.y0 - 1) & HdrFusion::kWall) << x;
    EXPECT_TRUE(grid.Mark(x, r.y0 - 2) & HdrFusion::kWall) << x;
  }
  EXPECT_EQ(t.box[1], r.y0 - 2);
  EXPECT_EQ(grid.Count(HdrFusion::kBarrier), 0);
  // The bottom keeps its wall.
  for (int x = r.x0 - 1; x <= r.x1 + 1; ++x) EXPECT_TRUE(grid.Mark(x, r.y1 + 1) & HdrFusion::kWall);
  // Path nodes are all unreached again.
  for (int i = 0; i < grid.Cells(); ++i) ASSERT_EQ(grid.planes.pathArea[i].cost, 0xFFFFFFFFu) << i;
}

// Core cells 15..20 x 15..19; every rim cell costs 4000 but (21, 17),
// which costs 3000.
Region HotRimWithOneCheaperCell(CellGrid& grid) {
  const Region r{15, 15, 20, 19};
  MakeRegion(grid, r);
  for (int y = r.y0 - 1; y <= r.y1 + 1; ++y)
    for (int x = r.x0 - 1; x <= r.x1 + 1; ++x)
      if (grid.Mark(x, y) & HdrFusion::kRim) grid.Cost(x, y) = 4000;
  grid.Cost(r.x1 + 1, 17) = 3000;
  return r;
}

TEST(HdrFusionRim, RimHotEverywhereOpensAtItsCheapestCell) {
  CellGrid grid(40, 40);
  const Region r = HotRimWithOneCheaperCell(grid);
  TraceFromCorner(grid, r);
  EXPECT_FALSE(grid.Mark(r.x1 + 1, 17) & HdrFusion::kHot);
  EXPECT_EQ(grid.Count(HdrFusion::kHot), r.RimLength() - 1);
}

// The same rim, hot everywhere but one cell: the stretch runs from the cell
// after the cheap one round to the cell before it, and its barrier runs
// from the far side of the region through the cheap cell and on out, so
// that the path cannot take the short way round the cheap cell. The
// barrier's ends of the stretch beside the cheap cell are hot: left open,
// the path leaves its start, goes round the region through the cheap cells
// outside the rim and reaches its end; the rim opens everywhere but on the
// side of the cheap cell.
TEST(HdrFusionRim, BarrierLeavesTheHotStretchOpen) {
  CellGrid grid(40, 40);
  const Region r = HotRimWithOneCheaperCell(grid);
  const Trace t = TraceFromCorner(grid, r);
  int rimWalls = 0, outsideWalls = 0;
  for (int y = 0; y < grid.rows; ++y)
    for (int x = 0; x < grid.cols; ++x) {
      if (!(grid.Mark(x, y) & HdrFusion::kWall)) continue;
      ++(grid.Mark(x, y) & HdrFusion::kRim ? rimWalls : outsideWalls);
      if (grid.Mark(x, y) & HdrFusion::kRim) {
        EXPECT_EQ(x, r.x1 + 1) << x << "," << y;
      }
    }
  // The side of the cheap cell, between its corners: the cheap cell and the
  // path's first and last steps.
  EXPECT_EQ(rimWalls, r.y1 - r.y0 + 1);
  EXPECT_GE(outsideWalls, r.RimLength());  // a ring round the rim
  EXPECT_EQ(grid.Count(HdrFusion::kBarrier), 0);
  EXPECT_LT(t.box[0], r.x0 - 1);
  EXPECT_GT(t.box[3], r.y1 + 1);
}

// A rim in the shape of an eight passes its middle cell twice. That cell is
// costly; widened by two cells both ways its hot run would cover five cells
// on each pass, but as a revisited cell it loses its hot mark, which leaves
// hot stretches of one and two cells: they keep their walls.
TEST(HdrFusionRim, RevisitedCellIsNeverHotAndShortHotStretchesStayWalls) {
  CellGrid grid(30, 30);
  const int o = 10;
  const int loop[][2] = {{0, 0}, {1, 0}, {2, 0}, {2, 1}, {2, 2}, {1, 2}, {0, 2}, {0, 1},
                         {3, 2}, {4, 2}, {4, 3}, {4, 4}, {3, 4}, {2, 4}, {2, 3}};
  for (const auto& c : loop) grid.Mark(o + c[0], o + c[1]) = HdrFusion::kRim | HdrFusion::kUntraced | HdrFusion::kWall;
  grid.Cost(o + 2, o + 2) = 3000;
  int box[4] = {o, o, o + 4, o + 4};
  int seeds = 0;
  grid.fusion().TraceRegionRim(o, o, box, &seeds);
  const int hot[][2] = {{2, 0}, {2, 1}, {3, 2}, {4, 2}, {2, 4}, {2, 3}, {1, 2}, {0, 2}};
  for (const auto& c : hot) EXPECT_TRUE(grid.Mark(o + c[0], o + c[1]) & HdrFusion::kHot) << c[0] << "," << c[1];
  // The backward widening runs round the closed rim: the start cell follows
  // the last two and becomes a hot stretch of one cell.
  EXPECT_TRUE(grid.Mark(o, o) & HdrFusion::kHot);
  EXPECT_FALSE(grid.Mark(o + 2, o + 2) & HdrFusion::kHot);
  EXPECT_EQ(grid.Count(HdrFusion::kHot), 9);
  EXPECT_EQ(grid.Count(HdrFusion::kTraced), 15);
  EXPECT_EQ(grid.Count(HdrFusion::kWall), 15);
  for (const auto& c : loop) EXPECT_TRUE(grid.Mark(o + c[0], o + c[1]) & HdrFusion::kWall);
  EXPECT_EQ(box[0], o);
  EXPECT_EQ(box[1], o);
  EXPECT_EQ(box[2], o + 4);
  EXPECT_EQ(box[3], o + 4);
}

// The loop closed by a path must turn the same way as the rim.
TEST(HdrFusionRim, PathClosingTheLoopTheWrongWayIsRejected) {
  struct Case {
    long long rimArea, restArea;
    int result;
  };
  // A straight path from (5, 10) to (15, 10) eastwards adds +10 * 10 = 100.
  const Case cases[] = {{-1, -50, -1}, {-1, -150, 0}, {1, -50, 0}, {1, -150, -1}, {1, -100, -1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << k.rimArea << " " << k.restArea);
    CellGrid grid(30, 20);
    int box[4] = {100, 100, 0, 0};
    EXPECT_EQ(grid.fusion().FindSeamPath(5, 10, 15, 10, box, k.rimArea, k.restArea), k.result);
    EXPECT_EQ(grid.Count(HdrFusion::kWall), k.result == 0 ? 11 : 0);
    EXPECT_EQ(box[0], 5);
    EXPECT_EQ(box[2], 15);
  }
  // An end walled in cannot be reached: rejected, nodes reset.
  CellGrid grid(30, 20);
  grid.Block(19, 9, 21, 11, HdrFusion::kWall);
  grid.Mark(20, 10) = 0;
  int box[4] = {100, 100, 0, 0};
  EXPECT_EQ(grid.fusion().FindSeamPath(5, 10, 20, 10, box, 1, 1), -2);
  for (int i = 0; i < grid.Cells(); ++i) ASSERT_EQ(grid.planes.pathArea[i].cost, 0xFFFFFFFFu) << i;
}

// The least-cost path follows a cheap detour rather than a costly straight
// line, and ties go to the first minimum.
TEST(HdrFusionRim, PathSearchFindsTheLeastCostRoute) {
  CellGrid grid(40, 30);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) grid.Cost(x, y) = 3000;
  // A cheap U: down from (5, 10) to row 20, across, and up to (30, 10).
  for (int y = 10; y <= 20; ++y) grid.Cost(5, y) = grid.Cost(30, y) = 1040;
  for (int x = 5; x <= 30; ++x) grid.Cost(x, 20) = 1040;
  int box[4] = {100, 100, 0, 0};
  ASSERT_EQ(grid.fusion().FindSeamPath(5, 10, 30, 10, box, 1, 1000), 0);
  EXPECT_EQ(box[3], 20);
  EXPECT_EQ(grid.Count(HdrFusion::kWall), 11 + 11 + 24);
}

}  // namespace
