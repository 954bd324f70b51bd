#include "stitch/engine/ParallaxEstimator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "stitch/core/StitchStatus.h"
#include "stitch/engine/LensPoseRecord.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/engine/tests/SceneRig.h"

namespace {

using scene_rig::Rig;

ParallaxEstimator EstimatorOf(Rig& rig) { return ParallaxEstimator(rig.grid, rig.poses, rig.Lens0Radius()); }

// One lens of the rig alone.
struct SingleLens {
  std::vector<std::unique_ptr<LensPoseRecord>> poses;
  SingleLens(Rig& rig, int lens) { poses.push_back(std::move(rig.poses[lens])); }
};

class ParallaxEstimatorTest : public ::testing::Test {
protected:
  void TearDown() override { StitchStatus::Free(); }
};

using scene_rig::Norm;

TEST_F(ParallaxEstimatorTest, LocateOnRayFindsThePointAtTheTargetDistance) {
  Rig rig;
  const ParallaxEstimator est = EstimatorOf(rig);
  const LensPoseRecord& lens = *rig.poses[0];
  struct Case {
    double x, y, target;
  } cases[] = {{0.0, 0.0, 2.5}, {0.3, -0.2, 2.01}, {-0.5, 0.4, 40.0}, {0.1, 0.1, 1e6}};
  for (const Case& c : cases) {
    double lon, polar;
    ASSERT_TRUE(est.LocateOnRay(lens, c.x, c.y, c.target, &lon, &polar)) << c.target;
    // The located direction holds a point of the ray at the target distance.
    double dir[3], ray[3];
    scene_rig::SphereToVector(lon, polar, dir);
    lens.FromLensFrame(-c.x / lens.projection->focal, c.y / lens.projection->focal, ray);
    const double q[3] = {c.target * dir[0] - lens.position[0], c.target * dir[1] - lens.position[1],
                         c.target * dir[2] - lens.position[2]};
    const double cosine = (q[0] * ray[0] + q[1] * ray[1] + q[2] * ray[2]) / (Norm(q) * Norm(ray));
    EXPECT_GT(cosine, 1 - 1e-7) << c.target;
  }
}

TEST_F(ParallaxEstimatorTest, LocateOnRayRefusesTargetsWithoutAPointAndStops) {
  Rig rig;
  const ParallaxEstimator est = EstimatorOf(rig);
  double lon = 7, polar = 7;
  // No point of an outward ray lies closer to the centre than the lens.
  EXPECT_FALSE(est.LocateOnRay(*rig.poses[0], 0, 0, 0.05, &lon, &polar));
  EXPECT_FALSE(est.LocateOnRay(*rig.poses[0], 0, 0, 0.0, &lon, &polar));
  EXPECT_FALSE(est.LocateOnRay(*rig.poses[0], 0, 0, -3.0, &lon, &polar));
  EXPECT_FALSE(est.LocateOnRay(*rig.poses[0], 0, 0, NAN, &lon, &polar));
  EXPECT_FALSE(est.LocateOnRay(*rig.poses[0], 0, 0, INFINITY, &lon, &polar));
  EXPECT_EQ(lon, 7);
  EXPECT_EQ(polar, 7);
}

TEST_F(ParallaxEstimatorTest, PointsAtHalfAnInverseUnitOrBeyondAreIgnored) {
  struct Case {
    double inverse;
    bool used;
  } cases[] = {{0.5, false}, {0.49, true}, {0.7, false}, {-0.2, false}, {NAN, false}, {0.0, false}, {0.25, true}};
  for (const Case& c : cases) {
    Rig rig;
    ParallaxEstimator est = EstimatorOf(rig);
    rig.matcher.Image(0)->points = {{0.05, 0.02, c.inverse, 0.8}};
    EXPECT_EQ(est.AccumulatePoints(rig.matcher), c.used) << c.inverse;
    int measured = 0;
    for (int r = 0; r < rig.grid.rows; ++r)
      for (int col = 1; col <= rig.grid.realColumns; ++col) {
        const float v = rig.grid.At(col, r).inverseDistance;
        if (!c.used) {
          EXPECT_FLOAT_EQ(v, 1e-7f); // no mean written at all
        } else if (v != -1.0f) {
          ++measured;
          EXPECT_FLOAT_EQ(v, static_cast<float>(c.inverse));
        }
      }
    EXPECT_EQ(measured, c.used ? 1 : 0) << c.inverse;
  }
}

TEST_F(ParallaxEstimatorTest, CellMeansAreConfidenceWeighted) {
  Rig rig;
  ParallaxEstimator est = EstimatorOf(rig);
  rig.matcher.Image(0)->points = {{0, 0, 0.2, 1.0}, {0, 0, 0.4, 3.0}, {0, 0, 0.3, 0.0}};
  ASSERT_TRUE(est.AccumulatePoints(rig.matcher));
  double lon, polar;
  ASSERT_TRUE(est.LocateOnRay(*rig.poses[0], 0, 0, 1 / 0.3, &lon, &polar));
  int c, r;
  ASSERT_TRUE(rig.grid.CellOf(lon, polar, &c, &r));
  EXPECT_FLOAT_EQ(rig.grid.At(c, r).inverseDistance, 0.35f);
}

TEST_F(ParallaxEstimatorTest, HorizonLimitKeepsVisibleStepsAndSearchesDownOtherwise) {
  const int lens = 9; // middle ring, on the horizon; alone, it leaves the far side unseen
  Rig rig;
  const double yaw = rig.geometries[lens]->orientation.yaw;
  SingleLens single(rig, lens);
  ParallaxEstimator est(rig.grid, single.poses, rig.Lens0Radius());
  rig.grid.SpreadDepthSteps(40.0);
  for (PanoCell& cell : rig.grid.cells) cell.depthStepHigh = 5;
  int axisColumn, axisRow, awayColumn, awayRow;
  ASSERT_TRUE(rig.grid.CellOf(yaw, M_PI / 2, &axisColumn, &axisRow));
  ASSERT_TRUE(rig.grid.CellOf(yaw + M_PI, M_PI / 2, &awayColumn, &awayRow));
  rig.grid.At(awayColumn, awayRow + 1).depthStepHigh = 0;
  est.LimitDepthNearHorizon();
  EXPECT_EQ(rig.grid.At(axisColumn, axisRow).depthStepHigh, 5);
  EXPECT_EQ(rig.grid.At(awayColumn, awayRow).depthStepHigh, 0);
  EXPECT_EQ(rig.grid.At(awayColumn, awayRow + 1).depthStepHigh, 0);
  // Rows outside the band around the horizon are not touched.
  EXPECT_EQ(rig.grid.At(awayColumn, 2).depthStepHigh, 5);
  EXPECT_EQ(rig.grid.At(awayColumn, rig.grid.rows - 2).depthStepHigh, 5);
}

TEST_F(ParallaxEstimatorTest, HorizonLimitBringsUnseenRangesBackToSeenSteps) {
  Rig rig;
  ParallaxEstimator est = EstimatorOf(rig);
  rig.grid.SpreadDepthSteps(est.DepthScale());
  const int kTooNear = 2000; // an inverse distance far above what any lens pair sees
  for (PanoCell& cell : rig.grid.cells) cell.depthStepHigh = kTooNear;
  est.LimitDepthNearHorizon();
  const double f = rig.poses[0]->projection->focal;
  const double windowLon = 1.4 * std::atan(0.8 / f), windowPolar = 1.1 * std::atan(0.6 / f);
  int bandCells = 0, seen = 0;
  for (int r = 0; r < rig.grid.rows; ++r) {
    const double polar = rig.grid.RowPolar(r);
    const bool inBand = std::fabs(polar - M_PI / 2) < 26 * M_PI / 180 - 1e-9;
    for (int c = 0; c < rig.grid.columns; ++c) {
      const int high = rig.grid.At(c, r).depthStepHigh;
      if (!inBand) {
        EXPECT_EQ(high, kTooNear);
        continue;
      }
      ++bandCells;
      EXPECT_LT(high, kTooNear);
      EXPECT_GE(high, 0);
      if (est.CheckCellDepth(rig.grid.ColumnLongitude(c), polar, high, windowLon, windowPolar, 0.8, 0.6) > 0) ++seen;
    }
  }
  EXPECT_GT(bandCells, rig.grid.columns * 10);
  // The search ends one step below its last failed test, which is nearly
  // always a seen step.
  EXPECT_GT(seen, bandCells * 9 / 10);
}

struct FieldError {
  double median, p90, within10;
  int cells;
};

// Relative error of the inverse-distance field against the scene over the
// cells that received depth points.
FieldError CompareWithScene(Rig& rig, const testsupport::SyntheticScene& scene) {
  const std::vector<char> hit = scene_rig::CellsWithDepthPoints(rig.matcher, rig.grid, rig.poses, rig.Lens0Radius());
  std::vector<double> errors;
  for (int r = 0; r < rig.grid.rows; ++r)
    for (int c = 1; c <= rig.grid.realColumns; ++c) {
      if (!hit[static_cast<size_t>(r) * rig.grid.columns + c]) continue;
      const double truth = scene_rig::TrueInverseDistance(scene, rig.grid.ColumnLongitude(c), rig.grid.RowPolar(r));
      errors.push_back(std::fabs(rig.grid.At(c, r).inverseDistance - truth) / truth);
    }
  std::sort(errors.begin(), errors.end());
  FieldError e{};
  e.cells = static_cast<int>(errors.size());
  if (errors.empty()) return e;
  e.median = errors[errors.size() / 2];
  e.p90 = errors[errors.size() * 9 / 10];
  e.within10 = std::count_if(errors.begin(), errors.end(), [](double x) { return x < 0.1; }) /
               static_cast<double>(errors.size());
  return e;
}

TEST_F(ParallaxEstimatorTest, RoomSceneFieldFollowsTheTrueInverseDistance) {
  const testsupport::SyntheticScene room = scene_rig::MakeScene(testsupport::SyntheticSceneKind::kRoom);
  Rig rig;
  rig.SetMatches(room);
  ParallaxEstimator est = EstimatorOf(rig);
  est.Run(rig.matcher);

  const FieldError e = CompareWithScene(rig, room);
  RecordProperty("median_relative_error", std::to_string(e.median));
  RecordProperty("p90_relative_error", std::to_string(e.p90));
  RecordProperty("share_within_10_percent", std::to_string(e.within10));
  std::printf("room scene: %d cells with matches, median %.4f, p90 %.4f, within 10%% %.3f\n", e.cells, e.median,
              e.p90, e.within10);
  EXPECT_GT(e.cells, 1000);
  EXPECT_LT(e.median, 0.03);
  EXPECT_LT(e.p90, 0.1);
  EXPECT_GT(e.within10, 0.9);

  // The field lies inside the depth-step range of every real cell.
  const double perStep = rig.grid.inverseDistancePerStep;
  int outside = 0;
  for (int r = 0; r < rig.grid.rows; ++r)
    for (int c = 1; c <= rig.grid.realColumns; ++c) {
      const PanoCell& cell = rig.grid.At(c, r);
      EXPECT_LE(cell.depthStepLow, cell.depthStepHigh);
      if (cell.inverseDistance < cell.depthStepLow * perStep || cell.inverseDistance > cell.depthStepHigh * perStep)
        ++outside;
    }
  EXPECT_EQ(outside, 0);
}

TEST_F(ParallaxEstimatorTest, SphereAtInfinityGivesAFlatFieldAndNoShift) {
  const testsupport::SyntheticScene sky = scene_rig::MakeScene(testsupport::SyntheticSceneKind::kSphere);
  Rig rig;
  rig.SetMatches(sky);
  ParallaxEstimator est = EstimatorOf(rig);
  est.Run(rig.matcher);
  for (int r = 0; r < rig.grid.rows; ++r)
    for (int c = 1; c <= rig.grid.realColumns; ++c) ASSERT_NEAR(rig.grid.At(c, r).inverseDistance, 0.0, 1e-6);
  for (const auto& record : rig.poses)
    for (const LensCell& cell : record->cellGrid.cells) {
      ASSERT_EQ(cell.shiftX, 0);
      ASSERT_EQ(cell.shiftY, 0);
    }
}

// Shift fields from shift measurements on a grid whose inverse distance is
// set by hand.
TEST_F(ParallaxEstimatorTest, ShiftFieldsFromMeasurements) {
  const testsupport::SyntheticScene room = scene_rig::MakeScene(testsupport::SyntheticSceneKind::kRoom);
  struct Case {
    const char* name;
    float inverseDistance; // of every real cell
    double dx, dy;
    bool lens3HasNoShifts;
    int16_t expectX, expectY; // every cell of every lens with shifts
    bool measured;            // shift-measured flags set on those lenses
  } cases[] = {
      {"constant shift", 0.25f, 0.01, -0.004, false, 327, -131, true},
      // Beyond one normalised unit the mean saturates instead of wrapping.
      {"saturated", 0.25f, 1.5, -1.5, false, 32767, -32768, true},
      // No positive inverse distance: no shift can be placed; the field is 0.
      {"unplaceable", -1.0f, 0.02, 0.02, false, 0, 0, false},
      {"zero field", 0.0f, 0.02, 0.02, false, 0, 0, false},
      {"lens 3 without shifts", 0.25f, 0.01, 0.01, true, 327, 327, true},
  };
  for (const Case& c : cases) {
    Rig rig;
    ParallaxEstimator est = EstimatorOf(rig);
    for (int r = 0; r < rig.grid.rows; ++r)
      for (int col = 0; col < rig.grid.columns; ++col) rig.grid.At(col, r).inverseDistance = c.inverseDistance;
    rig.SetMatches(room, 16, 12, c.dx, c.dy);
    if (c.lens3HasNoShifts) rig.matcher.Image(3)->shifts.clear();
    est.BuildShiftFields(rig.matcher);
    for (int lens = 0; lens < scene_rig::kLenses; ++lens) {
      const bool none = c.lens3HasNoShifts && lens == 3;
      int measured = 0;
      for (const LensCell& cell : rig.poses[lens]->cellGrid.cells) {
        ASSERT_NEAR(cell.shiftX, none ? 0 : c.expectX, none || !c.expectX ? 0 : 1) << c.name << " lens " << lens;
        ASSERT_NEAR(cell.shiftY, none ? 0 : c.expectY, none || !c.expectY ? 0 : 1) << c.name << " lens " << lens;
        if (cell.flags & lens_cell_flags::kShiftMeasured) ++measured;
      }
      const int cells = static_cast<int>(rig.poses[lens]->cellGrid.cells.size());
      if (none) {
        EXPECT_EQ(measured, cells) << c.name; // a lens without shifts: zero, measured everywhere
      } else if (c.measured) {
        EXPECT_GT(measured, 0) << c.name << " lens " << lens;
        EXPECT_LT(measured, cells) << c.name << " lens " << lens;
      } else {
        EXPECT_EQ(measured, 0) << c.name << " lens " << lens;
      }
    }
  }
}

// Shifts that grow across the image (dx with the image x, dy with the image
// y), each at its own place: the lens's shift field at the cell that sees a
// shift's scene point (found here through the lens geometry's own ray) holds
// that shift, not the one of a mirrored or swapped place. The panorama's
// inverse distance is known only around the far directions of the shifts
// (zero elsewhere), so a shift whose distance is read from any other cell
// cannot be placed and its value is missing from the field.
TEST_F(ParallaxEstimatorTest, EachShiftLandsInTheCellOfItsScenePoint) {
  Rig rig;
  ParallaxEstimator est = EstimatorOf(rig);
  const double inverseDistance = 0.02;  // 50 m: seen from the lens or the centre alike
  const int checked[] = {0, 6, 13, 24};
  for (int r = 0; r < rig.grid.rows; ++r)
    for (int col = 0; col < rig.grid.columns; ++col) rig.grid.At(col, r).inverseDistance = 0;
  struct Placed {
    double u, v;
    int x, y;  // Q15
  };
  const double us[] = {-0.6, -0.2, 0.2, 0.6}, vs[] = {-0.5, 0.0, 0.5};
  std::vector<std::vector<Placed>> placed(scene_rig::kLenses);
  int known = 0;
  for (int lens = 0; lens < scene_rig::kLenses; ++lens) {
    const LensProjection& p = *rig.poses[lens]->projection;
    std::vector<MatchShift>& shifts = rig.matcher.Image(lens)->shifts;
    shifts.clear();
    rig.matcher.Image(lens)->points.clear();
    if (std::find(std::begin(checked), std::end(checked), lens) == std::end(checked)) continue;
    for (int iu = 0; iu < 4; ++iu)
      for (int iv = 0; iv < 3; ++iv) {
        MatchShift shift;
        const double u = us[iu] * p.unitDiagonal[0], v = vs[iv] * p.unitDiagonal[1];
        scene_rig::ImageToIdeal(p, u, v, &shift.x, &shift.y);
        shift.dx = 0.004 * (iu + 1);
        shift.dy = -0.004 * (iv + 1);
        shift.confidence = 1;
        shifts.push_back(shift);
        placed[lens].push_back({u, v, static_cast<int>(std::lround(32768 * shift.dx)),
                                static_cast<int>(std::lround(32768 * shift.dy))});
        // The panorama cells around the shift's far direction hold its distance.
        double lon, pol;
        rig.geometries[lens]->PixelToDirection(u, v, 1e12, &lon, &pol);
        int fc, fr;
        ASSERT_TRUE(rig.grid.CellOf(lon, pol, &fc, &fr)) << lens;
        for (int r = std::max(0, fr - 1); r <= std::min(rig.grid.rows - 1, fr + 1); ++r)
          for (int col = 0; col < rig.grid.columns; ++col) {
            const int real = rig.grid.WrapColumn(col);
            const int d = std::abs(real - rig.grid.WrapColumn(fc));
            if (std::min(d, rig.grid.realColumns - d) > 1) continue;
            PanoCell& cell = rig.grid.At(col, r);
            if (cell.inverseDistance == 0) ++known;
            cell.inverseDistance = static_cast<float>(inverseDistance);
          }
      }
  }
  // Few enough cells hold a distance that a lookup elsewhere finds none.
  ASSERT_LT(known, rig.grid.rows * rig.grid.columns / 20);
  est.BuildShiftFields(rig.matcher);
  // Neighbouring places differ by 131 Q15 units; the smoothed field holds
  // each within a quarter of that.
  for (const int lens : checked) {
    const LensCellGrid& window = rig.poses[lens]->cellGrid;
    for (const Placed& at : placed[lens]) {
      double lon, pol;
      rig.geometries[lens]->PixelToDirection(at.u, at.v, 1 / inverseDistance, &lon, &pol);
      int c, r;
      ASSERT_TRUE(window.CellOf(lon, pol, &c, &r)) << lens;
      const LensCell& cell = window.At(c, r);
      EXPECT_NEAR(cell.shiftX, at.x, 33) << "lens " << lens << " at " << at.u << ", " << at.v;
      EXPECT_NEAR(cell.shiftY, at.y, 33) << "lens " << lens << " at " << at.u << ", " << at.v;
    }
  }
}

} // namespace
