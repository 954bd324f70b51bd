// Lens cell projection, coverage, island trimming and gains, and the cell
// statistics image, on single lenses over the test grid of 5-degree cells.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

#include "stitch/engine/JobSingletons.h"
#include "stitch/core/LensPose.h"
#include "stitch/core/LensProjection.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/engine/LensCellGrid.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/engine/tests/GridFrameTest.h"
#include "stitch/engine/LensCellMath.h"
#include "stitch/engine/LensCellStats.h"
#include "stitch/engine/StitchTables.h"

namespace {

namespace flag = lens_cell_flags;

// One lens at the camera centre with its window over a box of half size
// `span` around its axis.
struct TestLens {
  TestLens(int index, double yaw, double polar, double roll, double focal, PanoCellGrid& grid, double span = 1.0) {
    projection.Init(1600, 1200, 0, 0, focal);
    const double position[3] = {0, 0, 0};
    const double box[4] = {yaw - span, std::max(polar - span, 0.0), yaw + span, std::min(polar + span, M_PI)};
    pose = std::make_unique<LensPose>(&projection, position, yaw, polar, roll, box);
    window = std::make_unique<LensCellGrid>(pose.get(), index, &grid);
    stats = std::make_unique<LensCellStats>(window.get());
  }
  LensProjection projection;
  std::unique_ptr<LensPose> pose;
  std::unique_ptr<LensCellGrid> window;
  std::unique_ptr<LensCellStats> stats;
};

class LensCellProjectionTest : public GridFrameTest {
protected:
  void SetUp() override {
    SetupJobSingletons();
    GridFrameTest::SetUp();
    tables_ = StitchTables::Instance();  // lens count 25
    tables_->BuildColourCurves(25, 1, 1, nullptr, 10, 1.0);
    for (auto& row : tables_->colourTable) std::fill(std::begin(row), std::end(row), 16384);
  }
  void TearDown() override {
    GridFrameTest::TearDown();
    FreeJobSingletons();
  }
  // Window column of the longitude nearest `lon` on the window's raster.
  static int ColumnNear(const LensCellGrid& w, double lon) {
    return static_cast<int>(std::lround((lon - w.originLon) / w.cellSize));
  }
  static int RowNear(const LensCellGrid& w, double polar) {
    return static_cast<int>(std::lround((polar - w.originPolar) / w.cellSize));
  }
  StitchTables* tables_ = nullptr;
};

TEST_F(LensCellProjectionTest, ACellOnTheImageBorderIsNotInside) {
  TestLens lens(0, 0, M_PI / 2, 0, 1.0, grid);
  LensCellGrid& w = *lens.window;
  const int i = ColumnNear(w, 0.45), j = RowNear(w, M_PI / 2);
  const double noShift[2] = {0, 0};
  const LensLanding land = LandScenePoint(*lens.pose, *w.trig, w.originLon + i * w.cellSize,
                                          w.originPolar + j * w.cellSize, 1e7, true, noShift);
  ASSERT_TRUE(land.inside);
  // Move the principal point so that the cell lands exactly on the border.
  const double halfW = lens.projection.unitDiagonal[0];
  const double edge = land.q[0] > 0 ? halfW : -halfW;
  double p = edge - land.q[0];
  while (p + land.q[0] != edge) p = std::nextafter(p, (p + land.q[0] < edge) ? 1.0 : -1.0);
  struct Case {
    double principal;
    uint8_t flags;
  } cases[] = {{p, 0}, {p - (edge > 0 ? 1e-9 : -1e-9), flag::kValid | flag::kInside}};
  for (const Case& c : cases) {
    lens.projection.principal[0] = c.principal;
    w.At(i, j).flags = 0xFF;
    w.ProjectCell(i, j);
    EXPECT_EQ(w.At(i, j).flags, c.flags) << c.principal;
  }
}

// In the 25-lens layout a ring lens takes no cell more than 45 degrees from
// its yaw, even one that lands in its image; a cap lens has no such rule.
TEST_F(LensCellProjectionTest, RingLensesKeepToTheirYaw) {
  struct Case {
    int lens;
    double degrees;
    uint8_t flags;
  } cases[] = {{5, 50, 0}, {5, 40, flag::kValid | flag::kInside}, {0, 50, flag::kValid | flag::kInside},
               {5, -50, 0}};
  for (const Case& c : cases) {
    TestLens lens(c.lens, 0, M_PI / 2, 0, 0.6, grid, 1.3);
    LensCellGrid& w = *lens.window;
    const int i = ColumnNear(w, c.degrees * M_PI / 180), j = RowNear(w, M_PI / 2);
    ASSERT_NEAR(w.originLon + i * w.cellSize, c.degrees * M_PI / 180, 1e-9);
    w.ProjectCell(i, j);
    EXPECT_EQ(w.At(i, j).flags, c.flags) << c.lens << " at " << c.degrees;
    // The same cell re-projected at another depth follows the same rule.
    w.At(i, j).flags = flag::kInside;
    w.ProjectCellAtDepth(i, j, 0.01);
    EXPECT_EQ(w.At(i, j).flags & flag::kValid, c.flags & flag::kValid) << c.lens << " at " << c.degrees;
  }
}

TEST_F(LensCellProjectionTest, SamplePositionsFollowTheWindowRaster) {
  TestLens lens(3, 0.3, 1.4, 0.2, 1.04, grid);
  LensCellGrid& w = *lens.window;
  w.ProjectAllCells();
  int checked = 0;
  for (int j = 0; j < w.height; ++j)
    for (int i = 0; i < w.width; ++i) {
      const LensCell& cell = w.At(i, j);
      if (!(cell.flags & flag::kInside)) continue;
      const bool onRaster = i >= 1 && 10 * i <= 10 * (w.width - 1) - 1 && 10 * j <= 10 * (w.height - 1) - 1;
      EXPECT_EQ(cell.sampleX, onRaster ? 10 * i : 0) << i << " " << j;
      EXPECT_EQ(cell.sampleY, onRaster ? 10 * j : 0) << i << " " << j;
      checked += onRaster;
    }
  EXPECT_GT(checked, 100);
}

TEST_F(LensCellProjectionTest, OnlyTheNadirImageNeedsItsInsideFlagAtAnotherDepth) {
  struct Case {
    int lens;
    uint8_t before, after;
  } cases[] = {{30, 0, 0},
               {30, flag::kInside, flag::kInside | flag::kValid},
               {7, 0, flag::kValid},
               {7, flag::kShared | flag::kVisited, flag::kShared | flag::kVisited | flag::kValid}};
  for (const Case& c : cases) {
    TestLens lens(c.lens, 0, 2.9, 0, 1.04, grid, 0.6);
    LensCellGrid& w = *lens.window;
    const int i = ColumnNear(w, 0), j = RowNear(w, 2.9);
    w.At(i, j).flags = c.before;
    w.ProjectCellAtDepth(i, j, 1e-7);
    EXPECT_EQ(w.At(i, j).flags, c.after) << c.lens << " " << int(c.before);
  }
}

// A window over the directions behind a lens: its points are mirrored by the
// projection formula but never inside.
TEST_F(LensCellProjectionTest, PointsBehindTheLensAreNeverInside) {
  LensProjection projection;
  projection.Init(1600, 1200, 0, 0, 1.04);
  const double position[3] = {0, 0, 0}, box[4] = {M_PI - 0.5, 1.0, M_PI + 0.5, 2.1};
  LensPose pose(&projection, position, 0, M_PI / 2, 0, box);
  LensCellGrid w(&pose, 0, &grid);
  w.ProjectAllCells();
  for (int j = 0; j < w.height; ++j)
    for (int i = 0; i < w.width; ++i) {
      EXPECT_EQ(w.At(i, j).flags, 0) << i << " " << j;
      EXPECT_EQ(w.At(i, j).borderWeight, 0);
      w.ProjectCellAtDepth(i, j, 0.5);
      EXPECT_EQ(w.At(i, j).flags, 0);
    }
}

// A region of free cells (valid, not shared) smaller than the limit loses
// the cells on its border; one of the limit's size stays whole.
TEST_F(LensCellProjectionTest, SmallFreeIslandsLoseTheirBorder) {
  struct Case {
    int columns, rows;
    int validLeft;
  } cases[] = {{3, 3, 1}, {2, 5, 10}, {1, 1, 0}, {5, 2, 10}};
  for (const Case& c : cases) {
    TestLens lens(7, 0, M_PI / 2, 0, 1.04, grid);
    LensCellGrid& w = *lens.window;
    for (LensCell& cell : w.cells) cell.flags = 0;
    for (int j = 4; j < 4 + c.rows; ++j)
      for (int i = 5; i < 5 + c.columns; ++i) w.At(i, j).flags = flag::kValid;
    // A shared cell nearby takes no part.
    w.At(1, 1).flags = flag::kValid | flag::kShared;
    int regions = 0;
    while (w.TrimFreeRegions(10)) ++regions;
    EXPECT_EQ(regions, 1);
    int valid = 0;
    for (int j = 4; j < 4 + c.rows; ++j)
      for (int i = 5; i < 5 + c.columns; ++i) {
        valid += (w.At(i, j).flags & flag::kValid) != 0;
        EXPECT_TRUE(w.At(i, j).flags & flag::kVisited);
      }
    EXPECT_EQ(valid, c.validLeft) << c.columns << " x " << c.rows;
    EXPECT_EQ(w.At(1, 1).flags, flag::kValid | flag::kShared);
  }
}

TEST_F(LensCellProjectionTest, CoverageFindsTheAssignedCellsTheLensOverlaps) {
  TestLens lens(0, 0, M_PI / 2, 0, 1.04, grid, 0.8);
  LensCellGrid& w = *lens.window;
  grid.inverseDistancePerStep = 0.01;
  {
    const LensCellGrid::Coverage nothing = w.MeasureCoverage();
    EXPECT_FALSE(nothing.overlaps);
    EXPECT_TRUE(nothing.free);
    EXPECT_EQ(nothing.box[0], 32767);
    EXPECT_EQ(nothing.box[2], 0);
  }
  // Cells assigned to another lens around the lens axis.
  const int c0 = w.startColumn + ColumnNear(w, -0.1), c1 = w.startColumn + ColumnNear(w, 0.1);
  const int r0 = w.startRow + RowNear(w, 1.45), r1 = w.startRow + RowNear(w, 1.7);
  for (int r = r0; r <= r1; ++r)
    for (int c = c0; c <= c1; ++c) grid.At(grid.WrapColumn(c), r).flags |= 1u;
  const LensCellGrid::Coverage some = w.MeasureCoverage();
  EXPECT_TRUE(some.overlaps);
  EXPECT_TRUE(some.free);
  EXPECT_EQ(some.box[0], c0);
  EXPECT_EQ(some.box[1], r0);
  EXPECT_EQ(some.box[2], c1);
  EXPECT_EQ(some.box[3], r1);
  int shared = 0;
  for (const LensCell& cell : w.cells) shared += (cell.flags & flag::kShared) != 0;
  EXPECT_EQ(shared, (c1 - c0 + 1) * (r1 - r0 + 1));
  EXPECT_TRUE(grid.At(grid.WrapColumn(c0), r0).flags & (1u << 3));
}

// Which lens may take a cell in the coverage test, by layout: in the 25-lens
// layout a ring lens reaches 45 degrees of longitude from its yaw; in the
// other layouts a column lens reaches 90 degrees in the cap above 22.5
// degrees of polar angle and 30 degrees below it, and the nadir image has no
// reach. The lens sees every cell of the table in its image.
TEST_F(LensCellProjectionTest, CoverageReachesOfEachLayout) {
  struct Case {
    int layout, lens;
    double lonDegrees, polarDegrees;
    bool valid;
  } cases[] = {
      {25, 5, 40, 60, true},  {25, 5, 50, 60, false}, {25, 5, 50, 20, false}, {25, 0, 95, 20, true},
      {30, 4, 25, 25, true},  {30, 4, 35, 25, false}, {30, 4, 85, 20, true},  {30, 4, 95, 20, false},
      {30, 4, 35, 60, false}, {31, 4, 85, 20, true},  {31, 4, 35, 25, false}, {31, 30, 35, 25, true},
      {31, 30, 95, 20, true},
  };
  grid.inverseDistancePerStep = 0.01;
  for (const Case& c : cases) {
    tables_->lensCount = c.layout;
    TestLens lens(c.lens, 0, 0.6, 0, 0.3, grid, 2.0);
    LensCellGrid& w = *lens.window;
    const int i = ColumnNear(w, c.lonDegrees * M_PI / 180), j = RowNear(w, c.polarDegrees * M_PI / 180);
    ASSERT_NEAR(w.originLon + i * w.cellSize, c.lonDegrees * M_PI / 180, 1e-9);
    ASSERT_NEAR(w.originPolar + j * w.cellSize, c.polarDegrees * M_PI / 180, 1e-9);
    const double noShift[2] = {0, 0};
    ASSERT_TRUE(LandScenePoint(*lens.pose, *w.trig, w.originLon + i * w.cellSize, w.originPolar + j * w.cellSize,
                               1e7, true, noShift)
                    .inside);
    for (LensCell& cell : w.cells) cell.flags = flag::kInside;
    w.MeasureCoverage();
    EXPECT_EQ((w.At(i, j).flags & flag::kValid) != 0, c.valid)
        << c.layout << " lenses, lens " << c.lens << " at " << c.lonDegrees << ", " << c.polarDegrees;
  }
  tables_->lensCount = 25;
}

TEST_F(LensCellProjectionTest, GainsScaleTheLinearColourOfValidCells) {
  TestLens lens(4, 0, M_PI / 2, 0, 1.04, grid);
  LensCellGrid& w = *lens.window;
  struct Case {
    int32_t gain;
    int16_t colour;
    bool valid;
  } cases[] = {{16384, 8000, true}, {32768, 6000, true}, {8192, 12000, true}, {32768, 6000, false},
               {16384 * 4, 16000, true}};
  for (const Case& c : cases) {
    LensCell& cell = w.At(3, 3);
    cell.flags = c.valid ? flag::kValid : 0;
    for (int16_t& v : cell.colour) v = c.colour;
    const int32_t gains[3] = {c.gain, c.gain, c.gain};
    w.ApplyGains(gains);
    const double before = tables_->toneDecode[4 * c.colour];
    const double expected = c.valid ? std::min(before * c.gain / 16384, 1048575.0) : before;
    for (int16_t v : cell.colour) EXPECT_NEAR(tables_->toneDecode[4 * v] / expected, 1.0, 0.01) << c.gain;
  }
  w.At(2, 2).correction[1] = 55;
  w.ClearAccumulators();
  EXPECT_EQ(w.At(2, 2).correction[1], 0);
}

// The cell statistics image.
TEST_F(LensCellProjectionTest, DarkSamplesHoldOne) {
  TestLens lens(3, 0.2, 1.5, 0.1, 1.04, grid);
  LensCellGrid& w = *lens.window;
  std::vector<uint8_t> planes(3 * 1632 * 1224, 0);
  w.ProjectAllCells();
  lens.stats->Sample(planes.data() + 1632 * 12 + 16, 1632, 1632 * 1224);
  const LensCellStats& s = *lens.stats;
  EXPECT_EQ(s.Width(), 10 * (w.width - 1));
  EXPECT_EQ(s.Height(), 10 * (w.height - 1));
  EXPECT_EQ(s.Stride() % 4, 0);
  int full = 0;
  for (int j = 0; j + 1 < w.height; ++j)
    for (int i = 0; i + 1 < w.width; ++i) {
      if (s.cornerCounts[j * w.width + i] != 4) continue;
      ++full;
      const uint8_t* p = s.At(10 * i + 5, 10 * j + 5);
      EXPECT_EQ(p[0], 1);
      EXPECT_EQ(p[1], 1);
      EXPECT_EQ(p[2], 1);
    }
  EXPECT_GT(full, 50);
  lens.stats->ComputeCellStats();
  int valid = 0;
  for (const LensCell& cell : w.cells) {
    if (!(cell.flags & flag::kValid)) continue;
    ++valid;
    EXPECT_EQ(cell.colour[1], 64);
    EXPECT_EQ(cell.lumaRange, 0);
  }
  EXPECT_GT(valid, 50);
}

// Each sample of the statistics image is read at its place between the
// four corner projections of its cell: along the top edge of a cell it moves
// from the cell's own corner towards the corner on its right, along the left
// edge towards the corner below. The preview is bright in blue left of a
// column and bright in green above a row, both through the middle of a cell.
TEST_F(LensCellProjectionTest, SamplesLieBetweenTheCornersOfTheirCell) {
  TestLens lens(3, 0.2, 1.5, 0, 1.04, grid);
  LensCellGrid& w = *lens.window;
  const int i = w.width / 2, j = w.height / 2, n = 10;
  const double noShift[2] = {0, 0};
  auto corner = [&](int ci, int cj) {
    const LensLanding land = LandScenePoint(*lens.pose, *w.trig, w.originLon + ci * w.cellSize,
                                            w.originPolar + cj * w.cellSize, 1.0, false, noShift);
    EXPECT_TRUE(land.inside);
    std::pair<int32_t, int32_t> p;
    SourcePosition(lens.projection, land, &p.first, &p.second);
    return p;
  };
  const auto c00 = corner(i, j), c10 = corner(i + 1, j), c01 = corner(i, j + 1);
  const int edgeX = (c00.first + c10.first) / 64, edgeY = (c00.second + c01.second) / 64;
  ASSERT_GT(std::abs(c10.first - c00.first), 32 * 40);  // the cell is some 90 pixels wide
  ASSERT_GT(std::abs(c01.second - c00.second), 32 * 40);
  std::vector<uint8_t> planes(3 * 1632 * 1224);
  for (int y = 0; y < 1224; ++y)
    for (int x = 0; x < 1632; ++x) {
      const size_t at = static_cast<size_t>(y) * 1632 + x;
      planes[at] = x - 16 < edgeX ? 220 : 20;
      planes[1632 * 1224 + at] = y - 12 < edgeY ? 220 : 20;
      planes[2 * 1632 * 1224 + at] = 120;
    }
  lens.stats->Sample(planes.data() + 1632 * 12 + 16, 1632, 1632 * 1224);
  ASSERT_EQ(lens.stats->cornerCounts[j * w.width + i], 4);
  const int fraction[10] = {0, 6, 13, 19, 26, 32, 38, 45, 51, 58};
  int bright[2] = {0, 0}, dark[2] = {0, 0};
  for (int k = 0; k < n; ++k) {
    const int f = fraction[k];
    // Top edge: blue follows the interpolated column; left edge: green the row.
    const int64_t x = (static_cast<int64_t>(64 - f) * 64 * c00.first + int64_t{f} * 64 * c10.first + 2048) >> 12;
    const int64_t y = (static_cast<int64_t>(64 - f) * 64 * c00.second + int64_t{f} * 64 * c01.second + 2048) >> 12;
    const int edges[2][2] = {{static_cast<int>(x >> 5) - edgeX, lens.stats->At(i * n + k, j * n)[0]},
                             {static_cast<int>(y >> 5) - edgeY, lens.stats->At(i * n, j * n + k)[1]}};
    for (int e = 0; e < 2; ++e) {
      const int offset = edges[e][0], value = edges[e][1];
      if (offset < -1) {
        ++bright[e];
        EXPECT_GT(value, 150) << (e ? "left edge " : "top edge ") << k;
      } else if (offset > 0) {
        ++dark[e];
        EXPECT_LT(value, 60) << (e ? "left edge " : "top edge ") << k;
      }
    }
  }
  for (int e = 0; e < 2; ++e) {
    EXPECT_GE(bright[e], 3);
    EXPECT_GE(dark[e], 3);
  }
}

// A lens whose whole image lies inside one window cell: no corner of any
// cell is inside, so nothing is sampled although the cell's middle sees it.
TEST_F(LensCellProjectionTest, CellsWithAllCornersOutsideHoldNoSamples) {
  TestLens lens(3, 0.02, 1.5, 0, 200.0, grid, 0.3);
  std::vector<uint8_t> planes(3 * 1632 * 1224, 200);
  lens.stats->Sample(planes.data() + 1632 * 12 + 16, 1632, 1632 * 1224);
  const LensCellStats& s = *lens.stats;
  ASSERT_GT(s.Width(), 0);
  for (int i = 0; i < lens.window->width * lens.window->height; ++i) EXPECT_EQ(s.cornerCounts[i], 0);
  for (int y = 0; y < s.Height(); ++y)
    for (int x = 0; x < s.Width(); ++x) ASSERT_FALSE(s.HasData(x, y));
}

// The nadir image: samples touching a pixel without blue stay empty, and a
// cell keeps its valid flag only when every visited sample holds data.
TEST_F(LensCellProjectionTest, TheNadirImageKeepsOnlyCellsFullOfData) {
  TestLens lens(30, 0, M_PI / 2, 0, 1.04, grid, 0.9);
  LensCellGrid& w = *lens.window;
  std::vector<uint8_t> planes(3 * 1632 * 1224, 150);
  for (int y = 0; y < 1224; ++y) std::memset(&planes[static_cast<size_t>(y) * 1632], 0, 816);  // blue: left half 0
  w.ProjectAllCells();
  lens.stats->Sample(planes.data() + 1632 * 12 + 16, 1632, 1632 * 1224);
  lens.stats->ComputeCellStats();
  // Blue is missing left of preview column 800; a cell averages samples up
  // to 0.4 cells (some 36 pixels) around its centre.
  int kept = 0, dropped = 0;
  for (const LensCell& cell : w.cells) {
    if (!(cell.flags & flag::kInside) && !(cell.flags & flag::kValid)) {
      dropped += cell.srcX / 32 >= 790 && cell.srcX / 32 < 836;  // straddling the edge
      continue;
    }
    ASSERT_TRUE(cell.flags & flag::kValid);
    ++kept;
    EXPECT_GT(cell.srcX / 32, 815);
  }
  EXPECT_GT(dropped, 3);
}

}  // namespace
