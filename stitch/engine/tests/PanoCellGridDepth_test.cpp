#include <gtest/gtest.h>

#include <cmath>

#include "stitch/engine/tests/GridFrameTest.h"

namespace {

class RefineDepthTest : public GridFrameTest {
protected:
  void FillReal(float v) {
    for (int r = 0; r < grid.rows; ++r)
      for (int c = 1; c <= grid.realColumns; ++c) grid.At(c, r).inverseDistance = v;
  }
};

TEST_F(RefineDepthTest, WithoutMeasurementsTheBuildValueStaysAndRangesTakeTheMargin) {
  const double s = 93.7;
  grid.RefineDepth(true, s);
  const int high = static_cast<int>(0.0500001 * s) + 1;
  for (int r = 0; r < grid.rows; ++r)
    for (int c = 1; c <= grid.realColumns; ++c) {
      const PanoCell& cell = grid.At(c, r);
      ASSERT_FLOAT_EQ(cell.inverseDistance, 1e-7f);
      ASSERT_EQ(cell.depthStepLow, 0);
      ASSERT_EQ(cell.depthStepHigh, high);
    }
  EXPECT_DOUBLE_EQ(grid.stepsPerInverseDistance, s);
  EXPECT_DOUBLE_EQ(grid.inverseDistancePerStep, 1 / s);
}

TEST_F(RefineDepthTest, NoKeptMeasurementGivesAZeroFieldNotNan) {
  FillReal(-1.0f);
  grid.RefineDepth(true, 50.0);
  for (int r = 0; r < grid.rows; ++r)
    for (int c = 1; c <= grid.realColumns; ++c) {
      const PanoCell& cell = grid.At(c, r);
      ASSERT_EQ(cell.inverseDistance, 0.0f);
      ASSERT_LE(cell.depthStepLow, cell.depthStepHigh);
    }
}

TEST_F(RefineDepthTest, RejectedOutlierIsSmoothedOverButStillWidensItsRange) {
  const double s = 100.0;
  for (bool is25 : {true, false}) {
    SetUp();
    FillReal(0.1f);
    const int c0 = 20, r0 = 20;
    grid.At(c0, r0).inverseDistance = 0.46f;
    grid.RefineDepth(is25, s);
    EXPECT_NEAR(grid.At(c0, r0).inverseDistance, 0.1, 1e-6);
    // Own range: 0.1 - margin .. 0.46 + margin.
    const int high = static_cast<int>((static_cast<double>(0.46f) + 0.05) * s) + 1;
    EXPECT_EQ(grid.At(c0, r0).depthStepLow, 5);
    EXPECT_EQ(grid.At(c0, r0).depthStepHigh, high);
    // Cells far from it keep the range around the field alone.
    EXPECT_EQ(grid.At(c0 + 30, r0).depthStepLow, 5);
    EXPECT_EQ(grid.At(c0 + 30, r0).depthStepHigh, 16);
    // The widening reaches 12 rows (72 for the other layouts) at the centre
    // column; beyond it the highs fall by 2 per cell.
    EXPECT_EQ(grid.At(c0, r0 + 12).depthStepHigh, high);
    EXPECT_EQ(grid.At(c0, r0 + 19).depthStepHigh, is25 ? high - 14 : high) << is25;
    TearDown();
  }
}

TEST_F(RefineDepthTest, NearThePoleTheRejectionWindowCoversTheWholeCircle) {
  FillReal(-1.0f);
  // The same pattern in a row near the pole and in a row near the horizon: a
  // measurement of 0.4 at column 1 and sixteen of 0.1 half a turn away.
  for (int r : {2, 20}) {
    grid.At(1, r).inverseDistance = 0.4f;
    for (int c = 30; c <= 45; ++c) grid.At(c, r).inverseDistance = 0.1f;
  }
  grid.RefineDepth(true, 100.0);
  // Near the horizon the far cells lie outside the window: the measurement
  // stays pinned. Near the pole they are inside, and outvote it.
  EXPECT_FLOAT_EQ(grid.At(1, 20).inverseDistance, 0.4f);
  EXPECT_LT(grid.At(1, 2).inverseDistance, 0.39f);
}

} // namespace
