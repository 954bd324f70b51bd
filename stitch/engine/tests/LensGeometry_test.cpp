/*
 * Checks the box of directions a lens sees, its footprint, against directions computed pixel by
 * pixel, and how poses are stored. SetPose has to run before ComputeFootprint, since the box
 * follows from the pose. The box must cover near and far points alike, because directions are
 * measured from the camera centre while the lens sits beside it.
 */
#include "stitch/engine/LensGeometry.h"

#include <gtest/gtest.h>

#include <cmath>

#include "stitch/core/TrigTables.h"
#include "stitch/engine/CameraLayout.h"

namespace {

constexpr double kFocal = 1.02 * 1.36;

LensGeometry MakeLens(int index, const LensPosition& p, double yaw, double pitch, double roll,
                      double focal = kFocal) {
  LensGeometry lens(index);
  lens.SetPose(1600, 1200, p.yaw, p.polar, p.radius, yaw, pitch, roll, 0.01, -0.02, focal);
  lens.ComputeFootprint();
  return lens;
}

// True when the direction lies in the lens's box, its longitude taken within
// half a turn of the lens yaw. Between two border samples a direction may
// pass the box by a second-order amount.
bool InFootprint(const LensGeometry& lens, double lon, double polar) {
  const double yaw = lens.orientation.yaw;
  // Brings lon into the turn that starts at yaw - pi, since a box may run past pi. With yaw 3.0, a
  // longitude of -3.0 gives floor(-0.455) = -1 and becomes 3.283.
  lon -= 2 * M_PI * std::floor((lon - yaw + M_PI) / (2 * M_PI));
  const LensGeometry::Footprint& box = lens.footprint;
  const double tolerance = 1e-6; // the border is sampled every 1/1000 of the half diagonal
  return lon >= box.minLon - tolerance && lon <= box.maxLon + tolerance && polar >= box.minPolar - tolerance &&
         polar <= box.maxPolar + tolerance;
}

TEST(LensGeometry, FootprintHoldsEveryDirectionTheImageSees) {
  for (int k = 0; k < 25; ++k) {
    const LensPosition p = NominalLensPosition(25, k);
    const LensGeometry lens = MakeLens(k, p, p.yaw, p.polar, 0.04 * k - 0.5);
    const double halfW = lens.projection.unitDiagonal[0], halfH = lens.projection.unitDiagonal[1];
    for (int j = 0; j <= 30; ++j) {
      for (int i = 0; i <= 40; ++i) {
        const double x = -halfW + 2 * halfW * i / 40, y = -halfH + 2 * halfH * j / 30;
        // At 1e9 the lens offset no longer matters, while at 1.0 it shifts the direction; both
        // must lie in the box.
        for (double distance : {1.0, 1e9}) {
          double lon, polar;
          lens.PixelToDirection(x, y, distance, &lon, &polar);
          EXPECT_TRUE(InFootprint(lens, lon, polar)) << k << " " << x << " " << y << " " << distance;
        }
      }
    }
    const LensGeometry::Footprint& box = lens.footprint;
    EXPECT_LT(box.maxLon - box.minLon, 2 * M_PI + 1e-12) << k;
    EXPECT_LE(box.maxPolar, M_PI) << k;
  }
}

TEST(LensGeometry, PoleLensesCoverTheFullCircleOfLongitudes) {
  // With a pole inside the image every longitude is in view, and the image border alone would miss
  // the pole itself. The box therefore spans a full turn, and its polar range ends exactly at 0 or
  // pi.
  struct Case {
    int k;
    double pitch;
    bool down;
  } cases[] = {{0, 0.1, false}, {1, 0.3, false}, {23, M_PI - 0.3, true}, {24, M_PI - 0.1, true}};
  for (const Case& c : cases) {
    const LensPosition p = NominalLensPosition(25, c.k);
    const LensGeometry lens = MakeLens(c.k, p, p.yaw, c.pitch, 0.2);
    const LensGeometry::Footprint& box = lens.footprint;
    EXPECT_DOUBLE_EQ(box.minLon, p.yaw - M_PI) << c.k;
    EXPECT_DOUBLE_EQ(box.maxLon, p.yaw + M_PI) << c.k;
    if (c.down) {
      EXPECT_EQ(box.maxPolar, M_PI) << c.k;
      EXPECT_GT(box.minPolar, M_PI / 2) << c.k;
    } else {
      EXPECT_EQ(box.minPolar, 0) << c.k;
      EXPECT_LT(box.maxPolar, M_PI / 2) << c.k;
    }
  }
  // A ring lens keeps its own box.
  const LensPosition p = NominalLensPosition(25, 12);
  const LensGeometry ring = MakeLens(12, p, p.yaw, p.polar, 0);
  EXPECT_GT(ring.footprint.minLon, p.yaw - M_PI / 2);
  EXPECT_LT(ring.footprint.maxLon, p.yaw + M_PI / 2);
  EXPECT_GT(ring.footprint.minPolar, 0.3);
  EXPECT_LT(ring.footprint.maxPolar, M_PI - 0.3);
}

TEST(LensGeometry, NearFieldWidensTheBoxByTheLensOffset) {
  // A lens looking past its own position: the near field is seen from the
  // camera centre at other angles than the far field.
  const LensPosition p = NominalLensPosition(25, 10);
  const LensGeometry offCentre = MakeLens(10, p, p.yaw + 0.6, p.polar, 0.1);
  // Far points appear in the same directions from both lenses, so the off-centre box must contain
  // this one, and the near field has to add more than 0.005 radians of longitude.
  const LensGeometry centred = MakeLens(10, LensPosition{}, p.yaw + 0.6, p.polar, 0.1);
  const LensGeometry::Footprint& a = offCentre.footprint;
  const LensGeometry::Footprint& b = centred.footprint;
  EXPECT_LE(a.minLon, b.minLon + 1e-12);
  EXPECT_GE(a.maxLon, b.maxLon - 1e-12);
  EXPECT_LE(a.minPolar, b.minPolar + 1e-12);
  EXPECT_GE(a.maxPolar, b.maxPolar - 1e-12);
  EXPECT_GT(a.maxLon - a.minLon, b.maxLon - b.minLon + 0.005);
}

TEST(LensGeometry, SecondPoseKeepsTheIntrinsicsAndDirectionsOfTheAxes) {
  LensGeometry lens(4);
  EXPECT_EQ(lens.lensIndex, 4);
  EXPECT_FALSE(lens.projection.initialised);
  EXPECT_EQ(lens.cosRoll, 1);
  lens.SetPose(1600, 1200, 0.1, 1.2, 0.18, 0.3, 1.0, 0.2, 0.01, 0.02, 1.4);
  // Only orientation and position are taken from a second call; width, focal and principal point
  // stay as the first call set them.
  lens.SetPose(800, 600, 0.5, 1.4, 0.16, -0.7, 2.0, -0.1, 0.05, 0.06, 1.1);
  EXPECT_EQ(lens.projection.width, 1600);
  EXPECT_EQ(lens.projection.focal, 1.4);
  EXPECT_EQ(lens.projection.principal[1], 0.02);
  EXPECT_EQ(lens.orientation.yaw, -0.7);
  EXPECT_EQ(lens.orientation.pitch, 2.0);
  EXPECT_DOUBLE_EQ(lens.sinRoll, std::sin(-0.1));
  EXPECT_DOUBLE_EQ(lens.positionZ, 0.16 * std::cos(1.4));

  // The principal point looks along the optical axis.
  double lon, polar;
  // This is the principal point of the first pose. At a distance of 1e12 the lens offset of 0.16
  // turns the direction by about 1.6e-13, far below the tolerance.
  lens.PixelToDirection(0.01, 0.02, 1e12, &lon, &polar);
  EXPECT_NEAR(lon, -0.7, 1e-7);
  EXPECT_NEAR(polar, 2.0, 1e-7);
  // Straight up fits every longitude, and the zero vector below has no direction at all; the
  // checks pin the angles callers get for them.
  lens.DirectionToAngles(0, 0, 1, &lon, &polar);
  EXPECT_NEAR(lon, -M_PI / 2, 1e-12);
  EXPECT_EQ(polar, 0);
  lens.DirectionToAngles(0, 0, 0, &lon, &polar);
  EXPECT_DOUBLE_EQ(polar, 3 * M_PI / 2);
}

} // namespace
