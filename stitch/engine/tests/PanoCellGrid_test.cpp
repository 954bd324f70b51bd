/*
 * Checks how the panorama's cell grid is sized, looked up, spread and freed. Every test first puts
 * a grid frame into the shared StitchStatus, since Build takes no arguments and gets its cell size
 * from there, and only then builds its own grid. The lookup tests go from angles to cells and back
 * through the wrap columns. The spreading tests write depth steps by hand and compare the result
 * with a closed formula.
 */
#include "stitch/engine/PanoCellGrid.h"

#include <gtest/gtest.h>

#include <cmath>

#include "stitch/core/StitchStatus.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/tests/GridFrameTest.h"

namespace {

class PanoCellGridTest : public ::testing::Test {
protected:
  // StitchStatus is one shared instance, so a frame left in it would carry over into the next
  // test.
  void TearDown() override { StitchStatus::Free(); }
  static void SetFrame(int K) { SetGridFrameOfK(K); }
};

TEST_F(PanoCellGridTest, GridFromTheFrameHas2KPlus4By4KPlus4Cells) {
  struct Case {
    // The cases fit K = 40 pi / lensWidth cut to a whole number: 125.66 / 0.775 = 162.1 gives 162,
    // so a cell is about a fortieth of the lens width.
    double lensWidth;
    int K;
  } cases[] = {{0.2, 628}, {0.775, 162}, {M_PI / 2, 80}};
  for (const Case& c : cases) {
    const double frame[4] = {-M_PI, 0, M_PI, M_PI};
    StitchStatus::Instance()->SetGridFrame(frame, c.lensWidth);
    PanoCellGrid grid;
    grid.Build();
    EXPECT_DOUBLE_EQ(grid.cellSize, M_PI / c.K);
    EXPECT_EQ(grid.realColumns, 2 * c.K);
    EXPECT_EQ(grid.columns, 2 * c.K + 4);
    EXPECT_EQ(grid.rows, c.K + 4);
    EXPECT_EQ(grid.cells.size(), static_cast<size_t>(grid.columns) * grid.rows);
    // The origin is the centre of cell (0, 0), one cell before the first real one. Column c is
    // therefore centred at -pi + (c - 1) * cellSize and row r at (r - 1) * cellSize, which puts
    // polar angle pi in row K + 1.
    EXPECT_DOUBLE_EQ(grid.originLon, -M_PI - grid.cellSize);
    EXPECT_DOUBLE_EQ(grid.originPolar, -grid.cellSize);
    EXPECT_EQ(grid.fullBox.lastColumn, 2 * c.K);
    EXPECT_EQ(grid.fullBox.lastRow, c.K);
    EXPECT_EQ(grid.contentBox.firstColumn, 1);
    EXPECT_EQ(grid.contentBox.firstRow, 1);
  }
}

TEST_F(PanoCellGridTest, FreshCellsHoldTheBuildValues) {
  SetFrame(20);
  PanoCellGrid grid;
  grid.Build();
  // Dirties one cell so that a Build which kept existing contents would fail the loop below.
  grid.At(5, 5).inverseDistance = 0.3f;
  grid.At(5, 5).depthStepHigh = 9;
  grid.Build(); // a second build starts afresh
  for (const PanoCell& cell : grid.cells) {
    EXPECT_FLOAT_EQ(cell.inverseDistance, 1e-7f);
    EXPECT_EQ(cell.ownerLens, -1);
    EXPECT_EQ(cell.quadLens, -1);
    EXPECT_EQ(cell.depthStepLow, 0);
    EXPECT_EQ(cell.depthStepHigh, 0);
    EXPECT_EQ(cell.flags, 0u);
    EXPECT_EQ(cell.owner, nullptr);
    EXPECT_EQ(cell.seamNode, nullptr);
  }
}

TEST_F(PanoCellGridTest, WrapColumnsShowTheSameLongitudes) {
  const int K = 36;
  SetFrame(K);
  PanoCellGrid grid;
  grid.Build();
  // Columns 0 and 2K differ by a full turn, so the difference has to be wrapped before it is
  // compared with zero.
  auto sameLongitude = [](double a, double b) { return std::fabs(WrapAngle(a - b)) < 1e-9; };
  EXPECT_TRUE(sameLongitude(grid.ColumnLongitude(0), grid.ColumnLongitude(2 * K)));
  EXPECT_EQ(grid.WrapColumn(0), 2 * K);
  for (int k = 1; k <= 3; ++k) {
    EXPECT_TRUE(sameLongitude(grid.ColumnLongitude(2 * K + k), grid.ColumnLongitude(k)));
    EXPECT_EQ(grid.WrapColumn(2 * K + k), k);
  }
  // Every real column maps back to itself from its centre longitude.
  for (int c = 1; c <= 2 * K; ++c) {
    // CellOf may answer with wrap column 0 for a direction just west of pi, so the column goes
    // through WrapColumn before the comparison.
    int column = -1, row = -1;
    ASSERT_TRUE(grid.CellOf(grid.ColumnLongitude(c), 1.0, &column, &row)) << c;
    EXPECT_EQ(grid.WrapColumn(column), c);
  }
}

TEST_F(PanoCellGridTest, DirectionsMapToTheNearestCentre) {
  const int K = 36;
  SetFrame(K);
  PanoCellGrid grid;
  grid.Build();
  const double h = grid.cellSize;
  // Expected cells come from rounding (angle - origin) / h. For the second case that is 1.49 and
  // 1.51, giving column 1 and row 2; polar -1.6 h gives row -0.6, which rounds to -1 and is
  // refused.
  struct Case {
    double lon, polar;
    bool inside;
    int column, row;
  } cases[] = {
      {-M_PI, 0.0, true, 1, 1},                     // top left real cell
      {-M_PI + 0.49 * h, 0.51 * h, true, 1, 2},     // rounds to the nearer centre
      {M_PI - 0.3 * h, M_PI, true, 1, K + 1},       // just west of pi: the first column's centre is nearer
      {M_PI - 0.7 * h, M_PI / 2, true, 0, K / 2 + 1}, // half a cell west of pi: wrap column 0
      {3 * M_PI, M_PI / 2, true, 1, K / 2 + 1},     // longitude wrapped first
      {0.0, -1.6 * h, false, 0, 0},                 // above the first row
      {0.0, M_PI + 2.6 * h, false, 0, 0},           // below the last row
      {0.0, NAN, false, 0, 0},
  };
  for (const Case& c : cases) {
    int column = -1, row = -1;
    EXPECT_EQ(grid.CellOf(c.lon, c.polar, &column, &row), c.inside) << c.lon << " " << c.polar;
    // The outputs are compared only for accepted directions; what a refused call leaves in them is
    // not tested.
    if (c.inside) {
      EXPECT_EQ(column, c.column) << c.lon << " " << c.polar;
      EXPECT_EQ(row, c.row) << c.lon << " " << c.polar;
    }
  }
}

TEST_F(PanoCellGridTest, SpreadDepthStepsOnEqualRangesChangesNothing) {
  SetFrame(10);
  PanoCellGrid grid;
  grid.Build();
  for (PanoCell& cell : grid.cells) {
    cell.depthStepLow = 7;
    cell.depthStepHigh = 30;
  }
  // Equal neighbours offer only 30 - 2 = 28 as a high and 7 + 2 = 9 as a low, so neither bound can
  // widen.
  grid.SpreadDepthSteps(50.0);
  EXPECT_DOUBLE_EQ(grid.stepsPerInverseDistance, 50.0);
  EXPECT_DOUBLE_EQ(grid.inverseDistancePerStep, 0.02);
  for (const PanoCell& cell : grid.cells) {
    EXPECT_EQ(cell.depthStepLow, 7);
    EXPECT_EQ(cell.depthStepHigh, 30);
  }
}

TEST_F(PanoCellGridTest, SpreadDepthStepsFallsByTwoPerRing) {
  SetFrame(20);
  PanoCellGrid grid;
  grid.Build();
  const int c0 = 15, r0 = 11;
  grid.At(c0, r0).depthStepHigh = 20;
  // A deep low among lows of 30 pulls its rings down the same way.
  for (PanoCell& cell : grid.cells) cell.depthStepLow = 30;
  grid.At(c0, r0).depthStepLow = 0;
  grid.SpreadDepthSteps(10.0);
  for (int r = 0; r < grid.rows; ++r)
    for (int c = 0; c < grid.columns; ++c) {
      // Rings are square: a diagonal neighbour is one step away, like a side neighbour. At ring 3
      // the high is 20 - 6 = 14 and the low is 6; from ring 10 the high stays at 0, and from ring
      // 15 the low stays at 30.
      const int ring = std::max(std::abs(c - c0), std::abs(r - r0));
      const PanoCell& cell = grid.At(c, r);
      EXPECT_EQ(cell.depthStepHigh, std::max(20 - 2 * ring, 0)) << c << "," << r;
      EXPECT_EQ(cell.depthStepLow, std::min(2 * ring, 30)) << c << "," << r;
    }
}

TEST_F(PanoCellGridTest, SpreadDepthStepsDoesNotWrapAcrossTheGridEdge) {
  SetFrame(20);
  PanoCellGrid grid;
  grid.Build();
  // If the spread crossed the edge, the last column would be one step from column 0 and get 8 as
  // well.
  grid.At(0, 10).depthStepHigh = 10;
  grid.SpreadDepthSteps(10.0);
  EXPECT_EQ(grid.At(1, 10).depthStepHigh, 8);
  EXPECT_EQ(grid.At(grid.columns - 1, 10).depthStepHigh, 0);
}

TEST_F(PanoCellGridTest, FreeCellsReleasesLensCellTablesOfRealColumns) {
  SetFrame(10);
  PanoCellGrid grid;
  grid.Build();
  grid.At(3, 4).lensCells = new LensCell*[25]();
  // A wrap cell shares the table of its real column, so deleting through both would free it twice.
  // The release goes by real columns, yet the wrap cell's pointer must be cleared too.
  grid.At(0, 4).lensCells = grid.At(grid.realColumns, 4).lensCells = new LensCell*[25]();
  grid.FreeCellBuffers(); // the leak checker sees each table released once
  EXPECT_EQ(grid.At(3, 4).lensCells, nullptr);
  EXPECT_EQ(grid.At(0, 4).lensCells, nullptr);
  grid.FreeCells();
  EXPECT_FALSE(grid.HasCells());
}

} // namespace
