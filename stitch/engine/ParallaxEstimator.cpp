/*
 * Turns matched image points into inverse distances on the panorama grid, has the grid refine them
 * into depth-step ranges, lowers upper bounds that no lens can see, and finally places measured
 * image shifts in each lens's own cells. Run fixes this order because each stage reads what the
 * one before left in the grid: the visibility test needs the step scale set during refinement, and
 * the shifts need the smoothed distances. The grid and the lens list are held by reference, so
 * both must outlive the estimator.
 */
#include "stitch/engine/ParallaxEstimator.h"

#include <cmath>
#include <vector>

#include "stitch/core/LensProjection.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/CellMath.h"
#include "stitch/engine/LensPoseRecord.h"
#include "stitch/engine/FeatureMatcher.h"
#include "stitch/engine/PanoCellGrid.h"

namespace {

// Depth points at or beyond this inverse distance are not used.
constexpr double kNearestPoint = 0.5;
// Cells with no more total confidence than this count as unmeasured, which also keeps the averages
// from dividing by almost nothing.
constexpr double kMinWeight = 1e-9;
constexpr double kDegree = trig::kPi * 0.005555555555555556;

// Unit direction of the viewing ray of ideal image point (x, y) in the
// camera frame (the image x axis is mirrored in the lens frame).
void RayDirection(const LensPose& lens, double x, double y, double ray[3]) {
  const double f = lens.projection->focal;
  lens.FromLensFrame(-x / f, y / f, ray);
  // Unit length makes the ray parameter in LocateOnRay a true distance from the lens.
  const double n = std::sqrt(ray[0] * ray[0] + ray[1] * ray[1] + ray[2] * ray[2]);
  for (int i = 0; i < 3; ++i) ray[i] /= n;
}

} // namespace

ParallaxEstimator::ParallaxEstimator(PanoCellGrid& grid, const std::vector<std::unique_ptr<LensPoseRecord>>& lenses,
                                     double lens0Radius)
    : grid_(grid), lenses_(lenses), lens0Radius_(lens0Radius) {}

void ParallaxEstimator::Run(const FeatureMatcher& matcher) {
  // The later stages take the first lens without checking, so an empty list has to stop here.
  if (lenses_.empty() || !grid_.HasCells()) return;
  AccumulatePoints(matcher);
  grid_.RefineDepth(lenses_.size() == 25, DepthScale());
  LimitDepthNearHorizon();
  BuildShiftFields(matcher);
}

// Corrects the range by the error in distance from the centre until that error is within 1e-5 of
// the target. With the lens 0.1 out along its own ray and a target of 2, the first point lies at
// 2.1, the range drops to 1.9 and the second point fits. The angles are written only on success; a
// search that does not settle within the iteration limit fails.
bool ParallaxEstimator::LocateOnRay(const LensPose& lens, double x, double y, double target, double* longitude,
                                    double* polar) const {
  if (!(target > 0) || !std::isfinite(target)) return false;
  double ray[3];
  RayDirection(lens, x, y, ray);
  // Range t along the ray from the lens such that the point lies at the
  // target distance from the centre.
  const double* p0 = lens.position;
  double t = target, q[3];
  for (int i = 0; i < kMaxRayIterations; ++i) {
    for (int k = 0; k < 3; ++k) q[k] = p0[k] + t * ray[k];
    const double e = target - std::sqrt(q[0] * q[0] + q[1] * q[1] + q[2] * q[2]);
    t += e;
    if (!std::isfinite(t)) return false;
    if (std::fabs(e) <= target * 1e-5) {
      // A point behind the lens is not on its viewing ray.
      if (t <= 0) return false;
      DirectionToSphere(lens.secondRef, q[0], q[1], q[2], longitude, polar);
      return true;
    }
  }
  return false;
}

bool ParallaxEstimator::AccumulatePoints(const FeatureMatcher& matcher) {
  std::vector<double> sum(grid_.cells.size(), 0.0), weight(grid_.cells.size(), 0.0);
  bool any = false;
  for (size_t lens = 0; lens < lenses_.size(); ++lens) {
    const LensPose& pose = *lenses_[lens];
    const int count = matcher.GetPointCount(static_cast<int>(lens));
    for (int j = 0; j < count; ++j) {
      MatchPoint point;
      if (matcher.GetPoint(static_cast<int>(lens), j, &point) != 0) continue;
      const double v = point.inverseDistance;
      // Nearer than the limit, or without a finite distance.
      if (!(v > 0 && v < kNearestPoint) || !std::isfinite(point.confidence)) continue;
      double lon, pol;
      if (!LocateOnRay(pose, point.x, point.y, 1.0 / v, &lon, &pol)) continue;
      int c, r;
      if (!grid_.CellOf(lon, pol, &c, &r)) continue;
      const size_t i = static_cast<size_t>(r) * grid_.columns + c;
      // The cell value becomes a confidence-weighted mean: 0.1 with confidence 1 and 0.2 with
      // confidence 3 give 0.7 / 4 = 0.175.
      sum[i] += v * point.confidence;
      weight[i] += point.confidence;
      any = true;
    }
  }
  // When no point lands on the grid, its former values stay and the refinement runs on those.
  if (!any) return false;
  // Column 0 repeats the last real column and is not read back.
  for (int r = 0; r < grid_.rows; ++r)
    for (int c = 1; c <= grid_.realColumns; ++c) {
      const size_t i = static_cast<size_t>(r) * grid_.columns + c;
      // The value -1 marks a cell without measurement; the refinement accepts positive values only
      // and fills such cells from the smooth field.
      grid_.At(c, r).inverseDistance = weight[i] > kMinWeight ? static_cast<float>(sum[i] / weight[i]) : -1.0f;
    }
  return true;
}

double ParallaxEstimator::DepthScale() const {
  const LensProjection& p = *lenses_.front()->projection;
  const int samples = StitchStatus::Instance()->samplesPerCell;
  // Gives steps per unit of inverse distance. A half angle of 0.5, 4 samples, a radius of 0.1 and
  // a cell size of 0.02 give 0.389 * 8 * 0.1 / 0.02, about 15.6; smaller cells therefore mean
  // finer depth steps.
  return std::sin(0.8 * p.halfAngle) * (2 * samples) * lens0Radius_ / grid_.cellSize;
}

int ParallaxEstimator::CheckCellDepth(double longitude, double polar, int k, double windowLon, double windowPolar,
                                      double halfW, double halfH) const {
  // At 20 steps per unit, step 4 is an inverse distance of 0.2 and a distance of 5. The small
  // addend keeps step 0 finite, at a distance of 1e9.
  const double distance = 1.0 / (k * grid_.inverseDistancePerStep + 1e-9);
  double sinP, cosP, sinL, cosL;
  grid_.trig->SinCos(polar, &sinP, &cosP);
  grid_.trig->SinCos(longitude, &sinL, &cosL);
  const double scene[3] = {distance * sinP * cosL, distance * sinP * sinL, distance * cosP};

  int seen = 0;
  for (const auto& record : lenses_) {
    const LensOrientation& o = record->orientation;
    // A cheap angular test skips lenses pointing elsewhere before the full projection. Wrapping
    // the yaw difference lets directions on both sides of the back seam count as close.
    if (!(std::fabs(polar - o.polar) < windowPolar) || !(std::fabs(WrapAngle(o.yaw - longitude)) < windowLon))
      continue;
    const double d[3] = {scene[0] - record->position[0], scene[1] - record->position[1],
                         scene[2] - record->position[2]};
    // The offset from the lens is split by yaw into forward and lateral parts, then tilted by the
    // polar angle into depth along the viewing axis and a vertical part; roll is applied last, in
    // the image plane.
    const double forward = o.sinYaw * d[1] + o.cosYaw * d[0];
    const double depth = d[2] * o.cosPolar + o.sinPolar * forward;
    if (!(depth > 0)) continue; // behind the lens
    LensProjection& projection = *record->projection;
    const double g = projection.focal / depth;
    const double lateral = o.cosYaw * d[1] - o.sinYaw * d[0];
    const double vertical = d[2] * o.sinPolar - forward * o.cosPolar;
    const double x = g * (vertical * o.sinRoll - lateral * o.cosRoll);
    const double y = g * (lateral * o.sinRoll + vertical * o.cosRoll);
    const double r = std::sqrt(x * x + y * y);
    // Distortion changes only the radius, so one factor serves both coordinates; the addend avoids
    // dividing by zero on the axis.
    const double scale = projection.distortion.ImageRadius(r) / (r + 1e-9);
    const double dx = projection.principal[0] + scale * x;
    const double dy = projection.principal[1] + scale * y;
    if (std::fabs(dx) < halfW && std::fabs(dy) < halfH) ++seen;
  }
  return seen;
}

void ParallaxEstimator::LimitDepthNearHorizon() {
  const LensProjection& p0 = *lenses_.front()->projection;
  const double halfW = p0.unitDiagonal[0], halfH = p0.unitDiagonal[1], f = p0.focal;
  const bool is25 = lenses_.size() == 25;
  // The 25-lens layout takes its longitude window from the image's first half extent and the
  // others from the second, with the polar window using the opposite one. The factors 1.1 and 1.4
  // widen the windows beyond the plain half angles.
  const double windowLon = is25 ? 1.4 * std::atan(halfW / f) : 1.1 * std::atan(halfH / f);
  const double windowPolar = is25 ? 1.1 * std::atan(halfH / f) : 1.4 * std::atan(halfW / f);
  const double centre = is25 ? 90 : 83, half = is25 ? 26 : 34;

  for (int r = 0; r < grid_.rows; ++r) {
    const double polar = grid_.RowPolar(r);
    // The band runs from 64 to 116 degrees for 25 lenses and from 49 to 117 degrees otherwise;
    // rows outside it keep their bounds.
    if (!((centre - half) * kDegree < polar && polar < (centre + half) * kDegree)) continue;
    for (int c = 0; c < grid_.columns; ++c) {
      PanoCell& cell = grid_.At(c, r);
      const double longitude = grid_.ColumnLongitude(c);
      auto seen = [&](int k) { return CheckCellDepth(longitude, polar, k, windowLon, windowPolar, halfW, halfH) != 0; };
      const int v = cell.depthStepHigh;
      if (seen(v)) continue;
      // Halving search for the largest visible step below v.
      int step = v, candidate = v;
      // Goes down after an unseen step and up after a seen one, which relies on visibility not
      // returning above the first unseen step. With v = 10 and steps up to 6 visible, the
      // candidates are 0, 5, 8, 6 and 7; the last is unseen, so the result is 6.
      bool ok = false;
      for (;;) {
        candidate += ok ? step : -step;
        if (candidate < 0) break;
        ok = seen(candidate);
        if (step <= 1) break;
        step = (step + 1) / 2;
      }
      // A negative candidate ends below 0 either way.
      int result = ok ? candidate : candidate - 1;
      // When even step 0 is unseen the search ends below zero, and the bound becomes 0.
      if (result < 0) result = 0;
      cell.depthStepHigh = static_cast<int16_t>(result);
    }
  }
}

void ParallaxEstimator::BuildShiftFields(const FeatureMatcher& matcher) {
  std::vector<double> sumX, sumY, weight;
  for (size_t lens = 0; lens < lenses_.size(); ++lens) {
    LensPoseRecord& record = *lenses_[lens];
    LensCellGrid& window = record.cellGrid;
    const size_t cells = window.cells.size();
    sumX.assign(cells, 0.0);
    sumY.assign(cells, 0.0);
    weight.assign(cells, 0.0);

    const int count = matcher.GetShiftCount(static_cast<int>(lens));
    for (int j = 0; j < count; ++j) {
      MatchShift shift;
      if (matcher.GetShift(static_cast<int>(lens), j, &shift) != 0) continue;
      // The scene distance seen along the shift's ray, from its far direction.
      double ray[3], lon, pol;
      // The distance is not known yet, so the bare ray direction, as if the scene were infinitely
      // far, picks the grid cell to read it from. LocateOnRay then repeats the placement with that
      // distance, which moves the point by the lens's offset from the centre.
      RayDirection(record, shift.x, shift.y, ray);
      DirectionToSphere(record.secondRef, ray[0], ray[1], ray[2], &lon, &pol);
      int c, r;
      double inverseDistance = 0;
      // The lookup can return a wrap column, so the index is folded back to the real cell.
      if (grid_.CellOf(lon, pol, &c, &r)) inverseDistance = grid_.At(grid_.WrapColumn(c), r).inverseDistance;
      // Without a positive inverse distance the shift cannot be placed.
      if (!(inverseDistance > 0)) continue;
      if (!LocateOnRay(record, shift.x, shift.y, 1.0 / inverseDistance, &lon, &pol)) continue;
      if (!window.CellOf(lon, pol, &c, &r)) continue;
      const size_t i = static_cast<size_t>(r) * window.width + c;
      sumX[i] += shift.confidence * shift.dx;
      sumY[i] += shift.confidence * shift.dy;
      weight[i] += shift.confidence;
    }

    if (count > 0) {
      for (size_t i = 0; i < cells; ++i) {
        if (!(weight[i] > kMinWeight)) continue;
        LensCell& cell = window.cells[i];
        // Shifts are stored in units of 1 / 32768: a mean of 0.25 becomes 8192, while 1.0 would be
        // 32768, one more than 16 bits can hold, hence the saturation.
        cell.shiftX = SaturateToInt16(32768.0 * sumX[i] / weight[i]);
        cell.shiftY = SaturateToInt16(32768.0 * sumY[i] / weight[i]);
        cell.flags |= lens_cell_flags::kShiftMeasured;
      }
    } else {
      // A lens without any shifts gets zero shift in all its cells, marked as measured, so that no
      // older values remain when the grid is densified.
      for (LensCell& cell : window.cells) {
        cell.shiftX = cell.shiftY = 0;
        cell.flags |= lens_cell_flags::kShiftMeasured;
      }
    }
    window.DensifyShifts();
  }
}
