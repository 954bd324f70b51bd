// The lens geometry, pose and parallax stages on the results of the real
// matching stage over rendered scenes: a box room (the field against the true
// inverse distance) and a sphere far away (a flat field and no shift).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <vector>

#include "stitch/core/StitchStatus.h"
#include "stitch/engine/LensGeometry.h"
#include "stitch/engine/LensPoseBuilder.h"
#include "stitch/engine/LensPoseRecord.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/engine/ParallaxEstimator.h"
#include "stitch/engine/tests/MatchScene.h"
#include "stitch/engine/tests/SceneRig.h"

namespace {

using namespace matchscene;

// The matcher of the 25-lens camera after matching a rendered scene, and the
// three stages run on its results.
struct MatchedJob {
  FeatureMatcher matcher;
  std::vector<std::unique_ptr<LensGeometry>> geometries;
  PanoCellGrid grid;
  std::vector<std::unique_ptr<LensPoseRecord>> poses;

  MatchedJob(const Scene& scene, double grain) {
    BuildJobTables();
    const auto records = RingRecords();
    matcher.SetupLayout(records.data(), layout::kRingImages);
    RenderAll(&matcher, scene, {}, grain);
    matcher.RefineMatches();
    for (int i = 0; i < matcher.ImageCount(); ++i) geometries.push_back(std::make_unique<LensGeometry>(i));
    LensPoseBuilder::InitLensGeometry(matcher, geometries);
    LensPoseBuilder::BuildLensPoses(geometries, grid, poses);
    ParallaxEstimator(grid, poses, geometries.front()->positionRadius).Run(matcher);
  }
  ~MatchedJob() { StitchStatus::Free(); }
};

TEST(LensStagesOnMatches, RoomFieldFollowsTheTrueInverseDistance) {
  const double lo[3] = {-2.8, -3.5, -1.6}, hi[3] = {3.2, 4.5, 1.4};
  const RoomScene room(lo, hi);
  MatchedJob job(room, 1.0);
  const PanoCellGrid& grid = job.grid;

  const std::vector<char> hit =
      scene_rig::CellsWithDepthPoints(job.matcher, job.grid, job.poses, job.geometries.front()->positionRadius);
  std::vector<double> errors;
  int outsideRange = 0;
  const double perStep = grid.inverseDistancePerStep;
  for (int r = 0; r < grid.rows; ++r)
    for (int c = 1; c <= grid.realColumns; ++c) {
      const PanoCell& cell = grid.At(c, r);
      if (cell.inverseDistance < cell.depthStepLow * perStep || cell.inverseDistance > cell.depthStepHigh * perStep)
        ++outsideRange;
      if (!hit[static_cast<size_t>(r) * grid.columns + c]) continue;
      const double polar = grid.RowPolar(r), lon = grid.ColumnLongitude(c);
      const double zero[3] = {0, 0, 0};
      const double dir[3] = {std::sin(polar) * std::cos(lon), std::sin(polar) * std::sin(lon), std::cos(polar)};
      const double truth = 1 / room.Range(zero, dir);
      errors.push_back(std::fabs(cell.inverseDistance - truth) / truth);
    }
  const double within10 =
      std::count_if(errors.begin(), errors.end(), [](double e) { return e < 0.1; }) / static_cast<double>(errors.size());
  std::printf("room field: %zu cells with matches, relative error median %.4f, 90%% %.4f, within 10%% %.3f\n",
              errors.size(), Median(errors), Quantile(errors, 0.9), within10);
  EXPECT_GT(errors.size(), 2000u);
  EXPECT_LT(Median(errors), 0.03);
  EXPECT_LT(Quantile(errors, 0.9), 0.08);
  EXPECT_GT(within10, 0.95);
  EXPECT_EQ(outsideRange, 0);
}

TEST(LensStagesOnMatches, FarSphereGivesAFlatFieldAndNoShift) {
  // A sphere 1 km away, its texture scaled with the distance.
  const double distance = 1000;
  const MatchedJob job(SphereScene(distance), distance / 2);
  const PanoCellGrid& grid = job.grid;
  double lowest = 1, highest = -1;
  std::vector<double> field;
  for (int r = 0; r < grid.rows; ++r)
    for (int c = 1; c <= grid.realColumns; ++c) {
      lowest = std::min<double>(lowest, grid.At(c, r).inverseDistance);
      highest = std::max<double>(highest, grid.At(c, r).inverseDistance);
      field.push_back(grid.At(c, r).inverseDistance);
    }
  int largest = 0;
  std::vector<double> shifts;
  for (const auto& pose : job.poses)
    for (const LensCell& cell : pose->cellGrid.cells) {
      largest = std::max({largest, std::abs(cell.shiftX), std::abs(cell.shiftY)});
      shifts.push_back(std::hypot(cell.shiftX, cell.shiftY) / 32768);
    }
  std::printf("far sphere: field %.5f .. %.5f, 99%% below %.5f (true %.5f, one depth step %.5f); dense shifts "
              "median %.5f, 90%% %.5f, largest %.5f\n",
              lowest, highest, Quantile(field, 0.99), 1 / distance, grid.inverseDistancePerStep, Median(shifts),
              Quantile(shifts, 0.9), largest / 32768.0);
  // Flat: within the first depth step almost everywhere, never beyond the
  // second (the matched points scatter by some 0.01 around the truth).
  EXPECT_GE(lowest, 0.0);
  EXPECT_LT(Quantile(field, 0.99), grid.inverseDistancePerStep);
  EXPECT_LT(highest, 3 * grid.inverseDistancePerStep);
  // Ideal units: one level-2 pixel is about 0.002.
  EXPECT_LT(Median(shifts), 0.0005);
  EXPECT_LT(Quantile(shifts, 0.9), 0.001);
}

} // namespace
