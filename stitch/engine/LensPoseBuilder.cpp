/*
 * Turns the matcher's estimates into posed lens geometries, and those into a panorama cell grid
 * and pose records. The two stages meet in the geometry list: InitLensGeometry writes the poses
 * there, and BuildLensPoses, which has to run later, derives the footprints from them, shifts
 * these by whole turns, fixes the grid frame and makes the records on the finished grid. Both
 * report failure by returning false.
 */
#include "stitch/engine/LensPoseBuilder.h"

#include <cmath>
#include <vector>

#include "stitch/core/LensModel.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/FeatureMatcher.h"
#include "stitch/engine/LensGeometry.h"
#include "stitch/engine/LensPoseRecord.h"
#include "stitch/engine/PanoCellGrid.h"

namespace {
constexpr int kMaxFootprintTurns = 4;
} // namespace

bool LensPoseBuilder::InitLensGeometry(const FeatureMatcher& matcher,
                                       const std::vector<std::unique_ptr<LensGeometry>>& geometries) {
  struct Estimate {
    double orientation[3] = {0, 0, 0}, focal = 0, centre[2] = {0, 0};
    double yaw = 0, polar = 0, radius = 0;
  };
  // Every lens is read and checked before the first SetPose, so a NaN or infinity in the last lens
  // leaves all geometries as they were.
  std::vector<Estimate> estimates(geometries.size());
  for (size_t i = 0; i < geometries.size(); ++i) {
    const int lens = static_cast<int>(i);
    Estimate& e = estimates[i];
    matcher.GetLensOrientation(lens, e.orientation, &e.focal, e.centre);
    matcher.GetLensPosition(lens, &e.yaw, &e.polar, &e.radius);
    const double values[] = {e.orientation[0], e.orientation[1], e.orientation[2], e.focal, e.centre[0],
                             e.centre[1], e.yaw, e.polar, e.radius};
    for (const double v : values)
      if (!std::isfinite(v)) return false;
  }
  const LensModel* model = LensModel::Instance();
  for (size_t i = 0; i < geometries.size(); ++i) {
    const Estimate& e = estimates[i];
    // Only the two longitudes are wrapped; the polar angles and the roll go in as estimated.
    geometries[i]->SetPose(model->width, model->height, WrapAngle(e.yaw), e.polar, e.radius,
                           WrapAngle(e.orientation[0]), e.orientation[1], e.orientation[2], e.centre[0], e.centre[1],
                           e.focal);
  }
  return true;
}

bool LensPoseBuilder::BuildLensPoses(const std::vector<std::unique_ptr<LensGeometry>>& geometries,
                                     PanoCellGrid& grid, std::vector<std::unique_ptr<LensPoseRecord>>& poses) {
  if (geometries.empty()) return true;
  for (const auto& geometry : geometries) geometry->ComputeFootprint();

  // Each footprint starts within [-pi, pi]; the lens yaw turns with it. A
  // footprint needs at most a turn or two; one that was not found (its box
  // still at the largest doubles) is left alone.
  for (const auto& geometry : geometries) {
    LensGeometry& g = *geometry;
    auto turn = [&g](double by) {
      g.footprint.minLon += by;
      g.footprint.maxLon += by;
      g.orientation.yaw += by;
    };
    // One count serves both loops and ends them for a box at the largest doubles, which a turn
    // cannot change. A box from -4 to -2 gets one turn and becomes 2.28 to 4.28, so maxLon may lie
    // beyond pi.
    int turns = 0;
    for (; g.footprint.minLon < -trig::kPi && turns < kMaxFootprintTurns; ++turns) turn(trig::kTwoPi);
    for (; g.footprint.minLon > trig::kPi && turns < kMaxFootprintTurns; ++turns) turn(-trig::kTwoPi);
    if (turns > 0) {
      // The stored sine and cosine are taken again so that they belong to the turned yaw.
      g.sinYaw = std::sin(g.orientation.yaw);
      g.cosYaw = std::cos(g.orientation.yaw);
    }
  }

  const double frame[4] = {-trig::kPi, 0, trig::kPi, trig::kPi};
  // The frame comes before Build, and Build before the records, which receive the grid. front() is
  // valid because an empty list has already returned.
  if (!StitchStatus::Instance()->SetGridFrame(frame, geometries.front()->projection.halfAngle)) return false;
  grid.Build();

  for (size_t i = 0; i < geometries.size(); ++i) {
    LensGeometry& g = *geometries[i];
    const double position[3] = {g.positionX, g.positionY, g.positionZ};
    const LensOrientation orientation(g.orientation.yaw, g.orientation.pitch, g.orientation.roll);
    const double footprint[4] = {g.footprint.minLon, g.footprint.minPolar, g.footprint.maxLon, g.footprint.maxPolar};
    poses.push_back(std::make_unique<LensPoseRecord>(&g.projection, position, orientation, footprint,
                                                     static_cast<int>(i), &grid));
  }
  return true;
}
