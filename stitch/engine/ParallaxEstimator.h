// The parallax stage: the scene's inverse distance per panorama cell from the
// matcher's depth points, refined into depth-step ranges, a visibility limit
// on those ranges near the horizon, and every lens's parallax shift field from
// its shift measurements.
#pragma once

#include <memory>
#include <vector>

class LensPose;
class LensPoseRecord;
class FeatureMatcher;
class PanoCellGrid;

class ParallaxEstimator {
public:
  // Most updates of the range along a ray before the point is given up.
  static constexpr int kMaxRayIterations = 64;

  // lenses: the engine's lens records in lens order (lens 0 sets the scale);
  // lens0Radius: the distance of lens 0 from the camera centre.
  ParallaxEstimator(PanoCellGrid& grid, const std::vector<std::unique_ptr<LensPoseRecord>>& lenses,
                    double lens0Radius);

  // The whole stage.
  void Run(const FeatureMatcher& matcher);

  // Steps of the stage, in order.
  // Confidence-weighted mean inverse distance of the depth points per real
  // cell (-1 where none fell); false, with the grid untouched, when no point
  // fell into the grid.
  bool AccumulatePoints(const FeatureMatcher& matcher);
  // Depth steps per unit of inverse distance.
  double DepthScale() const;
  // Lowers the high depth step of the cells near the horizon to the nearest
  // step at which some lens still sees the cell's scene point.
  void LimitDepthNearHorizon();
  // Each lens's dense shift field from its shift measurements.
  void BuildShiftFields(const FeatureMatcher& matcher);

  // The scene point on the viewing ray of ideal image point (x, y) of a lens
  // that lies at distance `target` from the camera centre, as a direction from
  // the centre. False for a target that is not positive and finite, when the
  // range does not settle, or when the only such point lies behind the lens.
  bool LocateOnRay(const LensPose& lens, double x, double y, double target, double* longitude, double* polar) const;
  // Number of lenses that see the scene point at depth step k in direction
  // (longitude, polar), counting the lenses whose axis lies within the window
  // angles (A in longitude, B in polar angle) and whose image, of half sizes
  // halfW x halfH, holds the point.
  int CheckCellDepth(double longitude, double polar, int k, double windowLon, double windowPolar, double halfW,
                     double halfH) const;

private:
  PanoCellGrid& grid_;
  const std::vector<std::unique_ptr<LensPoseRecord>>& lenses_;
  double lens0Radius_;
};
