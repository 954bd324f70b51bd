/*
 * Checks, on a scene rig built afresh inside each test, that the matcher's lens estimates reach
 * the lens geometries and from there the pose records. The first test reads each estimate back
 * through the matcher's getters and compares it with the geometry. The second hands over more
 * geometries than the matcher has images. The third follows the values on into the poses and the
 * shared cell grid, whose cell size derives from lens 0.
 */
#include "stitch/engine/LensPoseBuilder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "stitch/core/StitchStatus.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/tests/SceneRig.h"

namespace {

using scene_rig::Rig;

class LensPoseBuilderTest : public ::testing::Test {
protected:
  // Runs after the test body, so the Rig local to that body is already destroyed when the shared
  // status is freed.
  void TearDown() override { StitchStatus::Free(); }
};

TEST_F(LensPoseBuilderTest, GeometriesTakeTheMatchersEstimates) {
  Rig rig;
  for (int i = 0; i < scene_rig::kLenses; ++i) {
    const LensGeometry& g = *rig.geometries[i];
    double o[3], focal, centre[2], yaw, polar, radius;
    // A failed getter must end the test here, because the outputs are uninitialised and the
    // comparisons below would read them.
    ASSERT_EQ(rig.matcher.GetLensOrientation(i, o, &focal, centre), 0);
    ASSERT_EQ(rig.matcher.GetLensPosition(i, &yaw, &polar, &radius), 0);
    EXPECT_EQ(g.projection.width, 1600);
    EXPECT_EQ(g.projection.height, 1200);
    EXPECT_DOUBLE_EQ(g.projection.focal, focal);
    EXPECT_DOUBLE_EQ(g.projection.principal[0], centre[0]);
    EXPECT_DOUBLE_EQ(g.positionPolar, polar);
    EXPECT_DOUBLE_EQ(g.positionRadius, radius);
    // Yaws are compared modulo a full turn: 3.2 and 3.2 - 2 pi = -3.083 are the same direction and
    // must count as equal.
    EXPECT_NEAR(std::fabs(WrapAngle(g.positionYaw - yaw)), 0, 1e-12);
    EXPECT_NEAR(std::fabs(WrapAngle(g.orientation.yaw - o[0])), 0, 1e-12);
    EXPECT_DOUBLE_EQ(g.orientation.pitch, o[1]);
    EXPECT_DOUBLE_EQ(g.orientation.roll, o[2]);
  }
}

TEST_F(LensPoseBuilderTest, ALensTheMatcherDoesNotKnowGetsZeroValues) {
  Rig rig;
  std::vector<std::unique_ptr<LensGeometry>> unknown;
  for (int i = 0; i < 27; ++i) unknown.push_back(std::make_unique<LensGeometry>(i));
  LensPoseBuilder::InitLensGeometry(rig.matcher, unknown); // the matcher has 25 images
  const LensGeometry& g = *unknown[26];
  EXPECT_EQ(g.positionRadius, 0);
  EXPECT_EQ(g.positionYaw, 0);
  EXPECT_EQ(g.orientation.pitch, 0);
  EXPECT_EQ(g.projection.focal, 0);
  EXPECT_TRUE(g.projection.initialised);
}

TEST_F(LensPoseBuilderTest, PosesCarryGeometryAndFootprintOnTheGridOfLensZero) {
  Rig rig;
  const double a0 = rig.geometries[0]->projection.halfAngle;
  // The cast truncates, so a cell is never finer than a0 / 40. With a0 = 1, 40 pi = 125.66 gives K
  // = 125, a cell of 0.02513 rad, 254 columns and 129 rows.
  const int K = static_cast<int>(40 * M_PI / a0);
  EXPECT_DOUBLE_EQ(rig.grid.cellSize, M_PI / K);
  EXPECT_EQ(rig.grid.columns, 2 * K + 4);
  EXPECT_EQ(rig.grid.rows, K + 4);
  ASSERT_EQ(rig.poses.size(), rig.geometries.size());
  for (size_t i = 0; i < rig.poses.size(); ++i) {
    const LensGeometry& g = *rig.geometries[i];
    const LensPoseRecord& p = *rig.poses[i];
    // Footprints start within [-pi, pi]; yaw and its sine stay with them.
    EXPECT_GE(g.footprint.minLon, -M_PI);
    EXPECT_LE(g.footprint.minLon, M_PI);
    EXPECT_NEAR(g.sinYaw, std::sin(g.orientation.yaw), 1e-15);
    EXPECT_GE(g.orientation.yaw, g.footprint.minLon);
    EXPECT_LE(g.orientation.yaw, g.footprint.maxLon);
    // Compares addresses, not values: the pose points into the geometry, so the geometry has to
    // outlive it.
    EXPECT_EQ(p.projection, &g.projection);
    EXPECT_DOUBLE_EQ(p.position[0], g.positionX);
    EXPECT_DOUBLE_EQ(p.position[2], g.positionZ);
    EXPECT_DOUBLE_EQ(p.orientation.yaw, g.orientation.yaw);
    EXPECT_DOUBLE_EQ(p.orientation.polar, g.orientation.pitch);
    EXPECT_DOUBLE_EQ(p.range[0], g.footprint.minLon);
    EXPECT_DOUBLE_EQ(p.range[1], g.footprint.minPolar);
    EXPECT_DOUBLE_EQ(p.range[2], g.footprint.maxLon);
    EXPECT_DOUBLE_EQ(p.range[3], g.footprint.maxPolar);
    // Window and statistics bound to the record.
    EXPECT_EQ(p.cellGrid.owner, &p);
    EXPECT_EQ(p.cellGrid.grid, &rig.grid);
    EXPECT_EQ(p.cellGrid.lensIndex, static_cast<int>(i));
    EXPECT_EQ(p.cellStats.grid, &p.cellGrid);
    EXPECT_EQ(p.cellStats.image, nullptr);
    EXPECT_EQ(p.cellStats.imageWidth, 0);
    // The window covers the footprint: its corners map inside it.
    int c, r;
    EXPECT_TRUE(p.cellGrid.CellOf(g.footprint.minLon, g.footprint.minPolar, &c, &r)) << i;
    // The longitude is pulled in by 1e-9 so that a footprint ending exactly on a cell boundary is
    // not looked up in the next column.
    EXPECT_TRUE(p.cellGrid.CellOf(g.footprint.maxLon - 1e-9, g.footprint.maxPolar, &c, &r)) << i;
  }
}

} // namespace
