// The seam stage's passes on hand-made grids with two or three lens windows
// whose valid cells are set by hand.
#include "stitch/seams/SeamSearch.h"

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <numeric>
#include <vector>

#include "stitch/core/JobTestHooks.h"
#include "stitch/engine/CellCandidates.h"
#include "stitch/seams/LensWindow.h"
#include "stitch/seams/MaskPostProcessor.h"
#include "stitch/engine/SeamCellFlags.h"
#include "stitch/seams/SeamGraph.h"
#include "stitch/seams/SeamSearchState.h"
#include "stitch/engine/StitchTables.h"
#include "stitch/seams/tests/SeamRig.h"

namespace {

namespace f = seam_flags;

// A grid of columns x rows cells (no wrap unless `period` > 0) and lenses
// whose windows span the grid, each valid over its own column range.
struct WindowRig {
  PanoCellGrid grid;
  std::vector<LensProjection> projections;
  LensRecordList lenses;
  std::vector<int> order;

  // yaws: the lenses' aims (empty: all 0, towards the grid).
  WindowRig(int columns, int rows, const std::vector<std::pair<int, int>>& validColumns, int period = -1,
            const std::vector<double>& yaws = {})
      : projections(validColumns.size()) {
    grid.originLon = -0.01 * columns;
    grid.originPolar = seam_rig::kPi / 2 - 0.01 * rows;
    grid.cellSize = 0.02;
    grid.columns = columns;
    grid.rows = rows;
    grid.realColumns = period;
    grid.inverseDistancePerStep = 0.01;
    grid.stepsPerInverseDistance = 100;
    grid.cells.assign(static_cast<size_t>(columns * rows), PanoCell());
    for (PanoCell& cell : grid.cells) cell.depthStepHigh = 60;
    const double footprint[4] = {-1, 0, 1, seam_rig::kPi};
    for (size_t i = 0; i < validColumns.size(); ++i) {
      projections[i].Init(1600, 1200, 0, 0, 1.0);
      const double position[3] = {0, 0, 0};
      const double yaw = i < yaws.size() ? yaws[i] : 0.0;
      lenses.push_back(std::make_unique<LensPoseRecord>(&projections[i], position,
                                                        LensOrientation(yaw, seam_rig::kPi / 2, 0), footprint,
                                                        static_cast<int>(i), &grid));
      LensCellGrid& window = lenses.back()->cellGrid;
      // With a wrap, window column c stands for grid column c (1 .. period).
      window.startColumn = 0;
      window.startRow = 0;
      window.width = period > 0 ? period + 1 : columns;
      window.height = rows;
      window.realColumns = period;
      window.originLon = grid.originLon + window.startColumn * grid.cellSize;
      window.originPolar = grid.originPolar;
      window.cellSize = grid.cellSize;
      window.cells.assign(static_cast<size_t>(window.width * rows), LensCell{});
      for (int j = 0; j < rows; ++j)
        for (int c = validColumns[i].first; c <= validColumns[i].second; ++c) {
          int wi, wj;
          if (WindowPosition(window, c, j, &wi, &wj)) window.At(wi, wj).flags = lens_cell_flags::kValid;
        }
      order.push_back(static_cast<int>(i));
    }
  }
  LensCellGrid& Lens(int i) { return lenses[static_cast<size_t>(i)]->cellGrid; }
  int Owner(int c, int r) { return grid.At(c, r).owner ? grid.At(c, r).owner->lensIndex : -1; }
  // Marks the assigned cells the lens covers validly as its overlap; the box
  // around them grown by one cell.
  CellBox MarkOverlap(int lens) {
    CellBox box;
    box.firstColumn = box.firstRow = 32767;
    box.lastColumn = box.lastRow = 0;
    for (int r = 0; r < grid.rows; ++r)
      for (int c = 0; c < grid.columns; ++c) {
        PanoCell& cell = grid.At(c, r);
        if (!(cell.flags & f::kAssigned) || !CoversValidly(Lens(lens), c, r)) continue;
        cell.flags |= f::kOverlap;
        box.firstColumn = std::min<int16_t>(box.firstColumn, static_cast<int16_t>(c));
        box.firstRow = std::min<int16_t>(box.firstRow, static_cast<int16_t>(r));
        box.lastColumn = std::max<int16_t>(box.lastColumn, static_cast<int16_t>(c));
        box.lastRow = std::max<int16_t>(box.lastRow, static_cast<int16_t>(r));
      }
    box.firstColumn = static_cast<int16_t>(box.firstColumn - 1);
    box.lastColumn = static_cast<int16_t>(box.lastColumn + 1);
    box.firstRow = static_cast<int16_t>(std::max(box.firstRow - 1, 0));
    box.lastRow = static_cast<int16_t>(std::min(box.lastRow + 1, grid.rows - 1));
    return box;
  }
  int CountFlag(uint32_t bit) {
    int n = 0;
    for (const PanoCell& cell : grid.cells) n += (cell.flags & bit) ? 1 : 0;
    return n;
  }
};

TEST(LensOrder, TablesAreUsedOnlyAsPermutations) {
  struct Case {
    int n;
    std::vector<int> head;
  } cases[] = {
      {25, {23, 24, 16, 17, 18}},
      {30, {1, 0, 2, 4, 3}},
      {31, {1, 0, 2, 4, 3}},
      {4, {0, 1, 2, 3}}, // the table's first four hold 4: identity
      {2, {1, 0}},
  };
  for (const Case& c : cases) {
    const std::vector<int> order = LensOrder(c.n);
    ASSERT_EQ(static_cast<int>(order.size()), c.n);
    std::vector<int> sorted = order;
    std::sort(sorted.begin(), sorted.end());
    std::vector<int> identity(static_cast<size_t>(c.n));
    std::iota(identity.begin(), identity.end(), 0);
    EXPECT_EQ(sorted, identity) << c.n;
    EXPECT_TRUE(std::equal(c.head.begin(), c.head.end(), order.begin())) << c.n;
  }
  EXPECT_EQ(LensOrder(25).back(), 7);
  const std::vector<int> order31 = LensOrder(31);
  EXPECT_EQ(order31[26], 26);
  EXPECT_EQ(order31[27], 30);
}

TEST(SeamStage, LensWithoutOverlapTakesAllItsValidCells) {
  WindowRig rig(20, 8, {{0, 11}, {8, 19}});
  SeamSearch search(&rig.grid, &rig.lenses, rig.order.data());
  search.AssignLens(rig.Lens(0));
  search.AssignLens(rig.Lens(1)); // no test of what the cell held
  for (int c = 0; c < 20; ++c) EXPECT_EQ(rig.Owner(c, 3), c < 8 ? 0 : 1) << c;
  EXPECT_EQ(rig.CountFlag(f::kAssigned), 20 * 8);
}

// Lens 0 owns columns 0..11, lens 1 covers 8..19: one component (columns
// 8..11), one free border (column 12), two ends on the top and bottom rows.
TEST(SeamStage, ComponentBorderAndEndsOfAnOverlap) {
  WindowRig rig(20, 8, {{0, 11}, {8, 19}});
  SeamSearch search(&rig.grid, &rig.lenses, rig.order.data());
  search.AssignLens(rig.Lens(0));
  const CellBox box = rig.MarkOverlap(1);
  ASSERT_TRUE(search.NextOverlapComponent(rig.Lens(1), box));
  EXPECT_EQ(rig.CountFlag(f::kComponent), 4 * 8);
  EXPECT_EQ(rig.CountFlag(f::kFaceFree), 8);  // column 11
  EXPECT_EQ(rig.CountFlag(f::kFreeEdge), 8);  // column 12
  ASSERT_TRUE(search.NextFreeBorder(rig.Lens(1), box));
  EXPECT_EQ(rig.CountFlag(f::kBorder), 8);
  EXPECT_EQ(rig.CountFlag(f::kBorderSide), 8);
  EXPECT_EQ(search.ClassifyBorder(rig.Lens(1), box, false), 2);
  EXPECT_EQ(rig.CountFlag(f::kEndpoint), 2);
  EXPECT_TRUE(rig.grid.At(11, 0).flags & f::kPathStart);
  EXPECT_TRUE(rig.grid.At(11, 7).flags & f::kPathEnd);
  // The cells between the ends, away from both, seed the new lens.
  for (int r = 2; r <= 5; ++r) EXPECT_TRUE(rig.grid.At(11, r).flags & f::kTakeSeed) << r;
  EXPECT_FALSE(rig.grid.At(11, 1).flags & f::kTakeSeed);
  EXPECT_FALSE(search.NextFreeBorder(rig.Lens(1), box));
  EXPECT_FALSE(search.NextOverlapComponent(rig.Lens(1), box));
}

// A border with one end: nothing is cut. The new lens then floods from its
// first free cell and takes every cell it reaches except those next to cells
// that only the old owner sees.
TEST(SeamStage, OneEndAndTheFloodFromAFreeCell) {
  WindowRig rig(20, 10, {{0, 11}, {6, 19}});
  rig.Lens(1).At(15, 5).flags = 0;
  SeamSearch search(&rig.grid, &rig.lenses, rig.order.data());
  search.AssignLens(rig.Lens(0));
  CellBox box;
  box.firstColumn = 0;
  box.firstRow = 0;
  box.lastColumn = 19;
  box.lastRow = 9;
  for (int c = 12; c <= 14; ++c) rig.grid.At(c, 4).flags |= f::kBorderCorner;
  EXPECT_EQ(search.ClassifyBorder(rig.Lens(1), box, false), 1);
  EXPECT_EQ(rig.CountFlag(f::kEndpoint), 1);
  EXPECT_TRUE(rig.grid.At(14, 4).flags & f::kEndpoint);
  search.FinishLens(rig.Lens(1), box);
  for (int r = 0; r < 10; ++r)
    for (int c = 0; c < 20; ++c) {
      const int expected = c <= 6 ? 0 : (c == 15 && r == 5 ? -1 : 1);
      EXPECT_EQ(rig.Owner(c, r), expected) << c << "," << r;
    }
}

// A cell of a seam between lenses 0 and 1 whose neighbours are owned by lens
// 2 and lens 0: the other span is relabelled with the two lenses.
TEST(SeamStage, AssignSpanLensesRelabelsTheOtherSpan) {
  WindowRig rig(9, 5, {{0, 8}, {0, 8}, {0, 8}});
  SeamSearch search(&rig.grid, &rig.lenses, rig.order.data());
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 9; ++c) {
      PanoCell& cell = rig.grid.At(c, r);
      cell.owner = &rig.Lens(c < 4 ? 0 : 2);
      cell.flags = f::kAssigned;
    }
  PanoCell& seam = rig.grid.At(4, 2);
  seam.flags |= f::kPathCell;
  seam.seamNode = new CellCandidates();
  seam.seamNode->Init(4, 2, 0, 60, 30, 0, 3);
  SeamPath* a = seam.seamNode->AddSpan(1, 0, 60, 30, nullptr);
  SeamPath* b = seam.seamNode->AddSpan(1, 0, 60, 30, nullptr);
  // Owners found: 2 (right), then 0 (left). Neither rule keeps (2, 0), so
  // e = 0, f = 2; the other span already starts at 0 and takes 2.
  ASSERT_TRUE(search.AssignSpanLenses(a));
  EXPECT_EQ(b->lensA, 0);
  EXPECT_EQ(b->lensB, 2);
  EXPECT_EQ(seam.seamNode->primaryLens, 0);
  // A span starting at neither lens is relabelled whole, with the record.
  b->lensA = 1;
  b->lensB = 1;
  ASSERT_TRUE(search.AssignSpanLenses(a));
  EXPECT_EQ(b->lensA, 2);
  EXPECT_EQ(b->lensB, 0);
  EXPECT_EQ(seam.seamNode->primaryLens, 2);
  // A third owner among the neighbours fails.
  rig.grid.At(4, 1).owner = &rig.Lens(1);
  EXPECT_FALSE(search.AssignSpanLenses(a));
}

TEST(SeamStage, RefineWindowFollowsTheBandWidth) {
  WindowRig rig(30, 20, {{0, 29}, {0, 29}});
  struct Case {
    int low, high, middle;
    int sum;       // left + right
    bool symmetric;
    int e;
  } cases[] = {
      {0, 59, 10, 1, false, 0},  // fewer than 60 levels: one cell on one side
      {0, 60, 30, 2, true, 1},   // d = 2
      {0, 120, 60, 4, true, 2},  // d = 4
      {0, 90, 30, 3, false, 1},  // d = 3
      {0, 179, 30, 5, false, 2}, // d = 5
      {0, 180, 90, 6, true, 3},  // 180 levels or more: 3 on every side
      {0, 900, 90, 6, true, 3},
  };
  for (const Case& c : cases) {
    CellCandidates record;
    record.Init(12, 8, 0, 1000, c.middle, 0, 2);
    SeamPath* span = record.AddSpan(1, c.low, c.high, c.middle, nullptr);
    int w[4];
    RefineWindow(*span, rig.Lens(0), rig.Lens(1), 10, w);
    EXPECT_EQ(w[0] + w[1], c.sum) << c.high;
    EXPECT_EQ(w[2] + w[3], c.sum) << c.high;
    EXPECT_EQ(w[0] == w[1], c.symmetric) << c.high;
    EXPECT_EQ(std::min(w[0], w[1]), c.e) << c.high;
  }
}

// Cells of a region that the spreading cannot reach are decided by the vote
// of the seam records around them; ties go to the lower lens.
TEST(SeamStage, LabelRegionsSpreadsOwnersAndVotes) {
  WindowRig rig(12, 6, {{0, 11}, {0, 11}, {0, 11}, {0, 11}});
  SeamSearch search(&rig.grid, &rig.lenses, rig.order.data());
  for (int r = 0; r < 6; ++r)
    for (int c = 0; c < 12; ++c) {
      PanoCell& cell = rig.grid.At(c, r);
      cell.owner = &rig.Lens(2);
      cell.flags = f::kAssigned;
      if (c >= 6) cell.flags |= f::kInOverlapRegion;
    }
  // A wall of seam cells at column 8 (records of lens 3 with a span to lens
  // 0) cuts columns 9..11 off.
  for (int r = 0; r < 6; ++r) {
    PanoCell& cell = rig.grid.At(8, r);
    cell.flags |= f::kSeamCell;
    cell.seamNode = new CellCandidates();
    cell.seamNode->Init(8, r, 0, 60, 30, 3, 4);
    cell.seamNode->AddSpan(0, 0, 60, 30, nullptr);
  }
  // Lens 2 does not see columns 9..11.
  for (int r = 0; r < 6; ++r)
    for (int c = 9; c < 12; ++c) rig.Lens(2).At(c, r).flags = 0;
  for (int r = 0; r < 6; ++r)
    for (int c = 9; c < 12; ++c) rig.grid.At(c, r).owner = &rig.Lens(1);
  search.LabelRegions();
  for (int r = 0; r < 6; ++r) {
    EXPECT_EQ(rig.Owner(7, r), 2) << r;  // reached from outside the regions
    EXPECT_EQ(rig.Owner(10, r), 0) << r; // vote: lens 0 and 3 tie, 0 wins
  }
}

TEST(MaskPostProcessor, IsolatedSeamCellKeepsItsMeanAndEmptyGridsFloor) {
  WindowRig rig(12, 8, {{0, 11}, {0, 11}});
  PatchComparator comparator(&rig.grid, &rig.lenses);
  MaskPostProcessor post(&rig.grid, &rig.lenses, &comparator);
  post.SmoothCellDepth();
  for (const PanoCell& cell : rig.grid.cells) {
    EXPECT_GE(cell.inverseDistance, 1e-7f);
    EXPECT_FALSE(cell.flags & mask_flags::kDepthAnchor);
  }
  PanoCell& seam = rig.grid.At(5, 4);
  seam.flags |= f::kSeamCell;
  seam.seamNode = new CellCandidates();
  seam.seamNode->Init(5, 4, 0, 60, 40, 0, 2);
  seam.seamNode->AddSpan(1, 0, 60, 40, nullptr);
  PanoCell& other = rig.grid.At(9, 4);
  other.flags |= f::kSeamCell;
  other.inverseDistance = 0.5f;
  PanoCell& beside = rig.grid.At(10, 4);
  beside.flags |= f::kSeamCell;
  beside.inverseDistance = 0.2f;
  post.AverageCellDepth();
  EXPECT_NEAR(seam.inverseDistance, 0.4f, 1e-6f);
  EXPECT_NEAR(other.inverseDistance, (4 * 0.5f + 2 * 0.2f) / 6, 1e-6f);
  post.SmoothCellDepth();
  EXPECT_TRUE(seam.flags & mask_flags::kDepthAnchor);
  EXPECT_NEAR(seam.inverseDistance, 0.4f, 0.05f);
}

// An uncovered cell between two lenses gets both: a seam record whose first
// lens is the first found in ring order; quads no lens covers stay uncovered.
TEST(MaskPostProcessor, UncoveredCellsAndQuads) {
  WindowRig rig(9, 5, {{0, 4}, {4, 8}});
  PatchComparator comparator(&rig.grid, &rig.lenses);
  MaskPostProcessor post(&rig.grid, &rig.lenses, &comparator);
  for (int r = 0; r < 5; ++r)
    for (int c = 0; c < 9; ++c) {
      if (c == 4) continue;
      PanoCell& cell = rig.grid.At(c, r);
      cell.owner = &rig.Lens(c < 4 ? 0 : 1);
      cell.ownerCell = WindowCell(*cell.owner, c, r);
      cell.flags = mask_flags::kValid;
    }
  post.FillUncoveredCells();
  const PanoCell& middle = rig.grid.At(4, 2);
  ASSERT_TRUE(middle.seamNode);
  EXPECT_EQ(middle.seamNode->primaryLens, 1); // (+1, 0) comes first
  ASSERT_EQ(middle.seamNode->SpanCount(), 1);
  EXPECT_EQ(middle.seamNode->Span(0)->lensB, 0);
  EXPECT_TRUE(middle.flags & mask_flags::kSeam);
  EXPECT_TRUE(middle.flags & mask_flags::kDrawable);
  rig.grid.CopyOwnerLens();
  post.BuildBlendRecords();
  post.AssignQuadLenses();
  EXPECT_EQ(rig.grid.At(0, 0).quadLens, 0);
  EXPECT_EQ(rig.grid.At(0, 0).quadLensValid, 1);
  EXPECT_EQ(rig.grid.At(0, 0).quadOnSeam, 0);
  EXPECT_EQ(rig.grid.At(3, 0).quadLensValid, 1); // the seam cells carry lens 0
  EXPECT_EQ(rig.grid.At(3, 0).quadOnSeam, 1);
  // Without a wrap a last-column quad has no right-hand cells.
  EXPECT_EQ(rig.grid.At(8, 0).quadLensValid, 0);
}

TEST(MaskPostProcessor, WrapColumnsShareTheRealColumnsRecords) {
  WindowRig rig(14, 4, {{1, 10}}, 10);
  rig.grid.At(1, 2).seamNode = new CellCandidates();
  rig.grid.At(10, 2).ownerLens = 7;
  rig.grid.SyncWrapColumns();
  EXPECT_EQ(rig.grid.At(11, 2).seamNode, rig.grid.At(1, 2).seamNode);
  EXPECT_EQ(rig.grid.At(0, 2).ownerLens, 7);
  rig.grid.FreeSeamObjects(); // one delete; LeakSanitizer and ASan check
  WindowRig flat(6, 3, {{0, 5}});
  flat.grid.At(0, 1).ownerLens = 3;
  flat.grid.SyncWrapColumns();
  EXPECT_EQ(flat.grid.At(5, 1).ownerLens, -1);
}

// A seam cell whose second lens no longer sees it at its depth hands that
// lens's neighbours a seam record, in the rows the pass covers: every row
// with 25 lenses, otherwise down to lens 2's window end less 4, clamped to
// the grid.
TEST(MaskPostProcessor, ExtendSeamsRowsAndTheLensThatLostItsCell) {
  StitchTables* tables = StitchTables::Instance();
  const int layout = tables->lensCount;
  struct Case {
    int lensCount, lens2Height, seamRow;
    int extended;  // cells that get a seam record
  } cases[] = {
      {25, 8, 7, 5},  // last grid row: the neighbours of rows 6 and 7
      {30, 8, 4, 8},  // lens 2 ends at row 7: rows up to 4
      {30, 8, 5, 0},
      {30, 40, 7, 5}, // a window far below the grid: up to the last row
  };
  for (const Case& t : cases) {
    tables->lensCount = t.lensCount;
    // Lens 1 looks away: none of its cells is valid at any depth.
    WindowRig rig(9, 8, {{0, 8}, {0, 8}, {0, 8}}, -1, {0.0, seam_rig::kPi, 0.0});
    rig.Lens(2).height = t.lens2Height;
    rig.Lens(2).cells.assign(static_cast<size_t>(rig.Lens(2).width * t.lens2Height), LensCell{});
    PatchComparator comparator(&rig.grid, &rig.lenses);
    MaskPostProcessor post(&rig.grid, &rig.lenses, &comparator);
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 9; ++c) {
        PanoCell& cell = rig.grid.At(c, r);
        const bool ring = std::abs(c - 4) <= 1 && std::abs(r - t.seamRow) <= 1 && !(c == 4 && r == t.seamRow);
        cell.owner = &rig.Lens(ring ? 1 : 0);
        cell.flags = mask_flags::kValid | mask_flags::kDrawable;
        cell.inverseDistance = 0.1f;
      }
    PanoCell& seam = rig.grid.At(4, t.seamRow);
    seam.seamNode = new CellCandidates();
    seam.seamNode->Init(4, t.seamRow, 0, 60, 30, 0, 3);
    seam.seamNode->AddSpan(1, 0, 60, 30, nullptr);
    seam.flags |= mask_flags::kSeam;
    post.ExtendSeams();
    int extended = 0;
    for (int r = 0; r < 8; ++r)
      for (int c = 0; c < 9; ++c) {
        const PanoCell& cell = rig.grid.At(c, r);
        if (&cell == &seam || !cell.seamNode) continue;
        ++extended;
        EXPECT_TRUE(cell.flags & mask_flags::kSeam);
        EXPECT_EQ(cell.seamNode->primaryLens, 0);
        ASSERT_EQ(cell.seamNode->SpanCount(), 1);
        EXPECT_EQ(cell.seamNode->Span(0)->lensB, 1);
      }
    EXPECT_EQ(extended, t.extended) << t.lensCount << " lenses, seam row " << t.seamRow;
    rig.grid.FreeSeamObjects();
  }
  tables->lensCount = layout;
}

// The bottom fill mirrors the rows above a column's lowest non-empty pixel
// into the empty rows below it, only as far as such rows exist.
TEST(MaskPostProcessor, BottomFillMirrorsOnlyRowsThatExist) {
  constexpr int W = 4, H = 5;
  // Blue of each pixel per column, rows from the top; 0 = empty.
  const int columns[W][H] = {{1, 2, 3, 4, 5}, {10, 20, 30, 0, 0}, {7, 0, 0, 0, 0}, {0, 0, 0, 0, 0}};
  const int expected[W][H] = {{1, 2, 3, 4, 5}, {10, 20, 30, 30, 20}, {7, 7, 0, 0, 0}, {0, 0, 0, 0, 0}};
  std::vector<uint16_t> image(W * H * 3, 0);
  for (int x = 0; x < W; ++x)
    for (int y = 0; y < H; ++y) {
      uint16_t* p = &image[(y * W + x) * 3];
      p[0] = static_cast<uint16_t>(columns[x][y]);
      p[1] = p[2] = static_cast<uint16_t>(columns[x][y] ? 100 * y + 1 : 0);
    }
  MirrorEmptyBottomRows(image.data(), W, H);
  for (int x = 0; x < W; ++x)
    for (int y = 0; y < H; ++y) {
      const uint16_t* p = &image[(y * W + x) * 3];
      EXPECT_EQ(p[0], expected[x][y]) << x << "," << y;
      // The whole pixel is copied.
      int source = y;
      for (int k = 0; k < H; ++k)
        if (columns[x][k] == expected[x][y] && expected[x][y] != 0) source = k;
      EXPECT_EQ(p[1], expected[x][y] ? 100 * source + 1 : 0) << x << "," << y;
    }
}

// The content bounds: the first full row among the top third, the last
// among the bottom third (their edges when none is full), the last row
// also within the grid's second-last row and half the last column.
TEST(MaskPostProcessor, ContentBoxFromTheFullRows) {
  struct Case {
    int period;                  // wrap count (-1: none)
    std::vector<int> brokenRows; // rows holding a cell no lens sees
    CellBox box;
  } cases[] = {
      {30, {0, 1, 10, 11}, {1, 2, 30, 9}},
      {30, {0, 1, 2, 3, 4, 8, 9, 10, 11}, {1, 4, 30, 8}},
      {30, {}, {1, 1, 30, 10}},
      {10, {}, {1, 1, 10, 5}},    // half the last column
      {-1, {1, 11}, {0, 1, 31, 10}},
  };
  for (const Case& t : cases) {
    WindowRig rig(32, 12, {{0, 31}}, t.period);
    PatchComparator comparator(&rig.grid, &rig.lenses);
    MaskPostProcessor post(&rig.grid, &rig.lenses, &comparator);
    for (int r = 0; r < 12; ++r)
      for (int c = 0; c < 32; ++c) {
        PanoCell& cell = rig.grid.At(c, r);
        const bool broken = c == 5 && std::find(t.brokenRows.begin(), t.brokenRows.end(), r) != t.brokenRows.end();
        cell.owner = broken ? nullptr : &rig.Lens(0);
        cell.flags = broken ? 0 : mask_flags::kValid | mask_flags::kDrawable;
        cell.inverseDistance = 0.1f;
      }
    post.RefreshCellLenses();
    const CellBox& box = rig.grid.contentBox;
    EXPECT_EQ(box.firstColumn, t.box.firstColumn) << t.period;
    EXPECT_EQ(box.firstRow, t.box.firstRow) << t.period;
    EXPECT_EQ(box.lastColumn, t.box.lastColumn) << t.period;
    EXPECT_EQ(box.lastRow, t.box.lastRow) << t.period;
    // A cell no lens sees is drawable while a valid cell lies beside it.
    if (!t.brokenRows.empty()) {
      EXPECT_TRUE(rig.grid.At(5, t.brokenRows[0]).flags & mask_flags::kDrawable);
    }
  }
}

// A refinement window keeps its widths and moves, within the box, to the
// placement with the most cells that have a node and that both lenses see;
// only a strictly better placement replaces the one before.
TEST(SeamStage, PlaceWindowMovesTowardsUsableCells) {
  struct Case {
    int column, row;
    int lens1Last;              // last column lens 1 sees
    int nodeColumn, nodeRow;    // nodes from here on (right and down)
    int lastRow;                // box
    std::array<int, 4> window;  // left, right, up, down after placing
  } cases[] = {
      {15, 10, 29, 0, 0, 19, {1, 1, 1, 1}},   // centred already
      {0, 10, 29, 0, 0, 19, {0, 2, 0, 2}},    // the grid's first column clips the left side
      {15, 10, 29, 15, 10, 19, {0, 2, 0, 2}}, // nodes only right of and below the cell
      {15, 10, 15, 0, 0, 19, {2, 0, 0, 2}},   // lens 1 sees nothing right of the cell
      {15, 10, 29, 0, 0, 10, {0, 2, 2, 0}},   // the box ends at the cell's row
  };
  SearchNode node{};
  for (const Case& t : cases) {
    WindowRig rig(30, 20, {{0, 29}, {0, t.lens1Last}});
    for (int r = t.nodeRow; r < 20; ++r)
      for (int c = t.nodeColumn; c < 30; ++c) rig.grid.At(c, r).graphNode = &node;
    SeamSearchState state(&rig.grid, &rig.lenses);
    CellCandidates record;
    record.Init(t.column, t.row, 0, 60, 30, 0, 2);
    const SeamPath* span = record.AddSpan(1, 0, 60, 30, nullptr);
    CellBox box;
    box.firstColumn = 0;
    box.firstRow = 0;
    box.lastColumn = 29;
    box.lastRow = static_cast<int16_t>(t.lastRow);
    int window[4] = {1, 1, 1, 1};
    state.PlaceWindow(window, *span, box);
    EXPECT_EQ((std::array<int, 4>{window[0], window[1], window[2], window[3]}), t.window)
        << t.column << "," << t.row << " lens 1 to " << t.lens1Last << " box to row " << t.lastRow;
    for (PanoCell& cell : rig.grid.cells) cell.graphNode = nullptr;
  }
}

} // namespace

// Seam chains over a grid of period 12 that cross the wrap column: the box
// follows the chain's columns unwrapped step by step, grown by 3 cells, and
// a chain whose columns reach into the first four is moved right by one
// period, so the same chain walked either way gets the same box. The region's
// ends are brought into the box.
TEST(SeamStage, ChainAcrossTheWrapColumnGetsOneBox) {
  struct Case {
    std::vector<int> columns; // of the chain's cells, rows 2, 3, ...
    int firstColumn, lastColumn, boxStart, boxEnd;
  } cases[] = {
      {{11, 12, 1, 2}, 8, 17, 11, 14},
      {{2, 1, 12, 11}, 8, 17, 14, 11},
      {{1, 2, 3}, 10, 18, 13, 15},
      {{6, 7, 8}, 3, 11, 6, 8},
  };
  for (const Case& t : cases) {
    WindowRig rig(16, 10, {{1, 12}, {1, 12}}, 12);
    SeamSearch search(&rig.grid, &rig.lenses, rig.order.data());
    std::vector<SeamPath*> spans;
    SeamPath* next = nullptr;
    for (int i = static_cast<int>(t.columns.size()) - 1; i >= 0; --i) {
      PanoCell& cell = rig.grid.At(t.columns[static_cast<size_t>(i)], 2 + i);
      cell.seamNode = new CellCandidates();
      cell.seamNode->Init(t.columns[static_cast<size_t>(i)], 2 + i, 0, 60, 30, 0, 2);
      SeamPath* span = cell.seamNode->AddSpan(1, 20, 40, 30, next);
      if (next) next->previous = span;
      next = span;
      spans.insert(spans.begin(), span);
    }
    search.BuildOverlapRegions(spans);
    ASSERT_EQ(search.regions.size(), 1u);
    const OverlapRegion& region = search.regions[0];
    EXPECT_EQ(region.box.firstColumn, t.firstColumn) << t.columns[0];
    EXPECT_EQ(region.box.lastColumn, t.lastColumn) << t.columns[0];
    EXPECT_EQ(region.box.firstRow, 0);
    EXPECT_EQ(region.box.lastRow, static_cast<int>(t.columns.size()) + 4);
    EXPECT_EQ(region.startColumn, t.columns.front());
    EXPECT_EQ(region.endColumn, t.columns.back());
    EXPECT_EQ(region.boxStartColumn, t.boxStart) << t.columns[0];
    EXPECT_EQ(region.boxEndColumn, t.boxEnd) << t.columns[0];
    EXPECT_EQ(region.first, spans.front());
    EXPECT_EQ(region.last, spans.back());
  }
}
