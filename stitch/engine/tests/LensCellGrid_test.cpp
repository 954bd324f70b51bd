#include "stitch/engine/LensCellGrid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "stitch/core/LensPose.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/tests/GridFrameTest.h"

namespace {

// Windows on the test grid of 5-degree cells.
class LensCellGridTest : public GridFrameTest {
protected:
  // A pose whose footprint is the given box.
  static LensPose Owner(double minLon, double minPolar, double maxLon, double maxPolar) {
    const double position[3] = {0, 0, 0}, box[4] = {minLon, minPolar, maxLon, maxPolar};
    return LensPose(nullptr, position, 0, M_PI / 2, 0, box);
  }
};

TEST_F(LensCellGridTest, WindowCoversTheFootprint) {
  const double h = M_PI / K;
  struct Case {
    double box[4];
    int startColumn, startRow, width, height;
  } cases[] = {
      {{-M_PI, 0.5, M_PI, 1.5}, 0, 5, 2 * K + 4, 17 - 5 + 4},                 // the full circle
      {{-0.5, 1.0, 0.5, 2.0}, 30, 11, 41 - 30 + 4, 23 - 11 + 4},             // around longitude 0
      {{2.8, 1.0, 2.8 + 12 * h, 2.0}, 68, 11, 80 - 68 + 4, 23 - 11 + 4},     // running past pi
      {{-M_PI, 0.0, M_PI, 0.6}, 0, 0, 2 * K + 4, 6 + 4},                    // a cap seeing the pole
  };
  for (const Case& c : cases) {
    LensPose owner = Owner(c.box[0], c.box[1], c.box[2], c.box[3]);
    LensCellGrid window(&owner, 7, &grid);
    EXPECT_EQ(window.startColumn, c.startColumn) << c.box[0];
    EXPECT_EQ(window.startRow, c.startRow) << c.box[0];
    EXPECT_EQ(window.width, c.width) << c.box[0];
    EXPECT_EQ(window.height, c.height) << c.box[0];
    EXPECT_EQ(window.realColumns, 2 * K);
    EXPECT_EQ(window.lensIndex, 7);
    EXPECT_EQ(window.cells.size(), static_cast<size_t>(c.width) * c.height);
    // Window column 0 is panorama column startColumn.
    EXPECT_NEAR(window.originLon, grid.ColumnLongitude(c.startColumn), 1e-12);
    EXPECT_NEAR(window.originPolar, grid.RowPolar(c.startRow), 1e-12);
    for (const LensCell& cell : window.cells) {
      EXPECT_EQ(cell.flags, 0);
      EXPECT_EQ(cell.shiftX, 0);
    }
  }
}

TEST_F(LensCellGridTest, WindowPastPiMapsWrappedLongitudes) {
  const double h = M_PI / K;
  LensPose owner = Owner(2.8, 1.0, 2.8 + 12 * h, 2.0);
  LensCellGrid window(&owner, 3, &grid);
  int c, r;
  // Longitude -3.0 lies east of pi, inside the window's last columns.
  ASSERT_TRUE(window.CellOf(-3.0, 1.5, &c, &r));
  EXPECT_NEAR(WrapAngle(window.originLon + c * h - (-3.0)), 0, h / 2 + 1e-12);
  EXPECT_GT(c, 5);
  EXPECT_FALSE(window.CellOf(0.0, 1.5, &c, &r));
  EXPECT_FALSE(window.CellOf(2.9, 0.2, &c, &r));
}

// Densifying with measured cells at a few places, for a planar and a polar
// (nadir) window.
TEST_F(LensCellGridTest, DensifyFillsFromMeasuredCells) {
  for (int lens : {5, 30}) {
    LensPose owner = lens == 30 ? Owner(-M_PI, 2.5, M_PI, M_PI) : Owner(-0.5, 1.0, 0.5, 2.0);
    struct Case {
      const char* name;
      int measuredEvery; // 0: none
      int16_t x, y;
      int16_t expectX, expectY;
    } cases[] = {
        {"none measured", 0, 0, 0, 0, 0},
        {"all measured zero", 1, 0, 0, 0, 0},
        {"constant on a few cells", 7, 327, -1200, 327, -1200},
        {"constant everywhere", 1, -5000, 32767, -5000, 32767},
    };
    for (const Case& c : cases) {
      LensCellGrid window(&owner, lens, &grid);
      for (size_t i = 0; i < window.cells.size(); ++i) {
        LensCell& cell = window.cells[i];
        if (c.measuredEvery && i % c.measuredEvery == 0) {
          cell.shiftX = c.x;
          cell.shiftY = c.y;
          cell.flags = lens_cell_flags::kShiftMeasured;
        } else {
          cell.shiftX = cell.shiftY = 123; // unmeasured values are overwritten
        }
      }
      window.DensifyShifts();
      // Solved values are truncated back into Q15: within one unit.
      for (const LensCell& cell : window.cells) {
        ASSERT_NEAR(cell.shiftX, c.expectX, c.expectX ? 1 : 0) << c.name << " lens " << lens;
        ASSERT_NEAR(cell.shiftY, c.expectY, c.expectY ? 1 : 0) << c.name << " lens " << lens;
      }
    }
  }
}

TEST_F(LensCellGridTest, DensifyInterpolatesBetweenMeasurements) {
  LensPose owner = Owner(-0.5, 1.0, 0.5, 2.0);
  LensCellGrid window(&owner, 2, &grid);
  // A ramp measured on the first and last columns.
  for (int j = 0; j < window.height; ++j) {
    for (int i : {0, window.width - 1}) {
      window.At(i, j).shiftX = static_cast<int16_t>(i == 0 ? -2000 : 2000);
      window.At(i, j).flags = lens_cell_flags::kShiftMeasured;
    }
  }
  window.DensifyShifts();
  const int mid = window.width / 2, j = window.height / 2;
  for (int i = 1; i < window.width; ++i) EXPECT_GE(window.At(i, j).shiftX, window.At(i - 1, j).shiftX);
  EXPECT_NEAR(window.At(mid, j).shiftX, 0, 400);
  EXPECT_EQ(window.At(mid, j).shiftY, 0);
}

// A nadir window measured with a ramp along one horizontal axis: the filled
// field follows that ramp, so a cell's value comes from the view position of
// its own direction (a mirrored or transposed view would read the ramp of
// another place).
TEST_F(LensCellGridTest, PolarDensifyKeepsARampWhereItWasMeasured) {
  LensPose owner = Owner(-M_PI, 2.5, M_PI, M_PI);
  LensCellGrid window(&owner, 30, &grid);
  const double h = window.cellSize;
  // Ramps in x = p cos(lon) and y = p sin(lon), p the angle from the pole.
  auto rampX = [&](int i, int j) {
    const double p = M_PI - (window.originPolar + j * h), lon = window.originLon + i * h;
    return 3000.0 * p * std::cos(lon);
  };
  auto rampY = [&](int i, int j) {
    const double p = M_PI - (window.originPolar + j * h), lon = window.originLon + i * h;
    return -2000.0 * p * std::sin(lon);
  };
  int unmeasured = 0;
  for (int j = 0; j < window.height; ++j)
    for (int i = 0; i < window.width; ++i) {
      LensCell& cell = window.At(i, j);
      if ((i + 2 * j) % 5 == 0) {
        ++unmeasured;
        continue;
      }
      cell.shiftX = static_cast<int16_t>(std::lround(rampX(i, j)));
      cell.shiftY = static_cast<int16_t>(std::lround(rampY(i, j)));
      cell.flags = lens_cell_flags::kShiftMeasured;
    }
  ASSERT_GT(unmeasured, 20);
  window.DensifyShifts();
  double worstX = 0, worstY = 0, largest = 0;
  for (int j = 0; j < window.height; ++j)
    for (int i = 0; i < window.width; ++i) {
      worstX = std::max(worstX, std::fabs(window.At(i, j).shiftX - rampX(i, j)));
      worstY = std::max(worstY, std::fabs(window.At(i, j).shiftY - rampY(i, j)));
      largest = std::max(largest, std::fabs(rampX(i, j)));
    }
  ASSERT_GT(largest, 1000);
  // Cells that share a view cell and the solver's free edge keep it from
  // being exact: within a sixth of the ramp's size (a mirrored or transposed
  // view is off by up to twice its size).
  EXPECT_LT(worstX, largest / 6);
  EXPECT_LT(worstY, largest / 6);
}

}  // namespace
