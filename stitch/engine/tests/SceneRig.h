// Test rig of the geometry, pose and parallax stages: a 25-lens camera at its
// nominal positions looking outward, a scene of known geometry around it (a
// box-shaped room, or a sphere at infinity), and the match results that a
// perfect matcher would report for that scene.
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "stitch/core/LensPose.h"
#include "stitch/core/LensProjection.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/MatchResultSource.h"

namespace scene_rig {

constexpr int kLenses = 25;
constexpr double kFocal = 1.224; // relative focus 1.2 on the 1600 x 1200 preview

struct Placement {
  double yaw, polar, radius; // lens position, also the direction of its axis
};

// The nominal body of the 25-lens camera: two caps of two lenses and three
// rings of seven.
inline Placement NominalPlacement(int lens) {
  const double deg = M_PI / 180.0;
  if (lens < 2) return {(90.0 - lens * 180.0) * deg, 0.19065555555555555 * M_PI, 0.142722};
  if (lens < 23) {
    const int ring = (lens - 2) / 7, k = (lens - 2) % 7;
    const double polar[3] = {0.305 * M_PI, 0.5 * M_PI, 0.695 * M_PI};
    const double radius[3] = {0.180114, 0.1605, 0.180114};
    return {WrapAngle((180.0 - k * 360.0 / 7.0) * deg), polar[ring], radius[ring]};
  }
  return {(90.0 - (lens - 23) * 180.0) * deg, 0.80934444444444453 * M_PI, 0.142722};
}

inline void SphereToVector(double lon, double polar, double v[3]) {
  v[0] = std::sin(polar) * std::cos(lon);
  v[1] = std::sin(polar) * std::sin(lon);
  v[2] = std::cos(polar);
}

// Scene around the camera centre: distance along a ray from a point.
class Scene {
public:
  virtual ~Scene() = default;
  // Range t >= 0 at which origin + t * dir (unit dir) meets the scene;
  // infinity for a scene at infinity.
  virtual double Range(const double origin[3], const double dir[3]) const = 0;
  // True inverse distance from the camera centre in the direction (lon, polar).
  double InverseDistance(double lon, double polar) const {
    const double zero[3] = {0, 0, 0};
    double dir[3];
    SphereToVector(lon, polar, dir);
    return 1.0 / Range(zero, dir);
  }
};

// An axis-aligned box-shaped room that holds the camera centre.
class RoomScene : public Scene {
public:
  RoomScene(double xMin, double xMax, double yMin, double yMax, double zMin, double zMax)
      : lo_{xMin, yMin, zMin}, hi_{xMax, yMax, zMax} {}
  // A room of 6 x 8 m and 3 m height, the camera 1.6 m above the floor and
  // off the room's centre.
  static RoomScene Typical() { return RoomScene(-2.8, 3.2, -3.5, 4.5, -1.6, 1.4); }

  double Range(const double o[3], const double d[3]) const override {
    double t = INFINITY;
    for (int k = 0; k < 3; ++k) {
      if (d[k] > 1e-12) t = std::min(t, (hi_[k] - o[k]) / d[k]);
      if (d[k] < -1e-12) t = std::min(t, (lo_[k] - o[k]) / d[k]);
    }
    return t;
  }

private:
  double lo_[3], hi_[3];
};

class InfiniteScene : public Scene {
public:
  double Range(const double*, const double*) const override { return INFINITY; }
};

// One lens of the rig: placement, projection and pose.
struct RigLens {
  Placement placement;
  std::unique_ptr<LensProjection> projection;
  std::unique_ptr<LensPose> pose;
  double position[3];
};

// Ideal image point of a lens from its distorted (preview) position.
inline void ImageToIdeal(const LensProjection& p, double u, double v, double* x, double* y) {
  const double du = u - p.principal[0], dv = v - p.principal[1];
  const double m = std::sqrt(du * du + dv * dv) + 1e-9;
  const double scale = p.distortion.IdealRadius(m) / m;
  *x = du * scale;
  *y = dv * scale;
}

// Where a scene point falls in a lens image (distorted, normalised units);
// false when behind the lens or outside the image.
inline bool ProjectToImage(const LensPose& pose, LensProjection& p, const double X[3], double* u, double* v) {
  const double d[3] = {X[0] - pose.position[0], X[1] - pose.position[1], X[2] - pose.position[2]};
  const double n = std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  const double sinTheta = std::sqrt(d[0] * d[0] + d[1] * d[1]) / n, cosTheta = d[2] / n;
  const double phi = std::atan2(d[1], d[0]);
  double a, b, z;
  pose.ToLensFrame(std::sin(phi), std::cos(phi), sinTheta, cosTheta, &a, &b, &z);
  if (z <= 0.05) return false;
  const double x = p.focal * a / z, y = p.focal * b / z;
  const double r = std::sqrt(x * x + y * y);
  const double s = p.distortion.ImageRadius(r) / (r + 1e-9);
  *u = p.principal[0] + s * x;
  *v = p.principal[1] + s * y;
  return std::fabs(*u) < p.unitDiagonal[0] && std::fabs(*v) < p.unitDiagonal[1];
}

// Perfect match results of a scene for the rig's lenses: a depth point at
// every grid point of each image whose scene point another lens also sees,
// and a shift measurement of the given value at the same places.
class SceneMatches : public MatchResultSource {
public:
  std::vector<Placement> placements;
  std::vector<std::vector<MatchPoint>> points;
  std::vector<std::vector<MatchShift>> shifts;

  int GetLensPosition(int lens, double position[3]) const override {
    if (lens < 0 || lens >= static_cast<int>(placements.size())) return -1;
    position[0] = placements[lens].yaw;
    position[1] = placements[lens].polar;
    position[2] = placements[lens].radius;
    return 0;
  }
  int GetLensOrientation(int lens, double orientation[3], double* focal, double centre[2]) const override {
    if (lens < 0 || lens >= static_cast<int>(placements.size())) return -1;
    orientation[0] = placements[lens].yaw;
    orientation[1] = placements[lens].polar;
    orientation[2] = 0;
    *focal = kFocal;
    centre[0] = centre[1] = 0;
    return 0;
  }
  int GetPointCount(int lens) const override {
    return lens < 0 || lens >= static_cast<int>(points.size()) ? -1 : static_cast<int>(points[lens].size());
  }
  int GetPoint(int lens, int i, MatchPoint* point) const override {
    if (i < 0 || i >= GetPointCount(lens)) return -1;
    *point = points[lens][i];
    return 0;
  }
  int GetShiftCount(int lens) const override {
    return lens < 0 || lens >= static_cast<int>(shifts.size()) ? -1 : static_cast<int>(shifts[lens].size());
  }
  int GetShift(int lens, int i, MatchShift* shift) const override {
    if (i < 0 || i >= GetShiftCount(lens)) return -1;
    *shift = shifts[lens][i];
    return 0;
  }
};

// The rig's lenses at their nominal placements, each looking outward along
// its position with roll 0.
inline std::vector<RigLens> MakeLenses() {
  std::vector<RigLens> lenses(kLenses);
  const double range[4] = {-M_PI, 0, M_PI, M_PI};
  for (int i = 0; i < kLenses; ++i) {
    RigLens& l = lenses[i];
    l.placement = NominalPlacement(i);
    SphereToVector(l.placement.yaw, l.placement.polar, l.position);
    for (double& c : l.position) c *= l.placement.radius;
    l.projection = std::make_unique<LensProjection>();
    l.projection->Init(1600, 1200, 0, 0, kFocal);
    l.pose = std::make_unique<LensPose>(l.projection.get(), l.position, l.placement.yaw, l.placement.polar, 0.0, range);
  }
  return lenses;
}

// Match results of a scene: a grid of gridW x gridH points over each image;
// a point is kept when another lens sees its scene point. Scene points at
// infinity get the inverse distance 1e-9.
inline SceneMatches MakeMatches(const Scene& scene, int gridW = 32, int gridH = 24, double shiftX = 0,
                                double shiftY = 0) {
  std::vector<RigLens> lenses = MakeLenses();
  SceneMatches m;
  m.points.resize(kLenses);
  m.shifts.resize(kLenses);
  for (int i = 0; i < kLenses; ++i) {
    m.placements.push_back(lenses[i].placement);
    LensProjection& p = *lenses[i].projection;
    const LensPose& pose = *lenses[i].pose;
    for (int gy = 0; gy < gridH; ++gy)
      for (int gx = 0; gx < gridW; ++gx) {
        const double u = (2.0 * (gx + 0.5) / gridW - 1.0) * p.unitDiagonal[0];
        const double v = (2.0 * (gy + 0.5) / gridH - 1.0) * p.unitDiagonal[1];
        double x, y, dir[3];
        ImageToIdeal(p, u, v, &x, &y);
        pose.FromLensFrame(-x / p.focal, y / p.focal, dir);
        const double n = std::sqrt(dir[0] * dir[0] + dir[1] * dir[1] + dir[2] * dir[2]);
        for (double& c : dir) c /= n;
        const double t = scene.Range(pose.position, dir);
        double X[3], far[3];
        for (int k = 0; k < 3; ++k) {
          X[k] = pose.position[k] + t * dir[k];
          far[k] = pose.position[k] + 1e6 * dir[k];
        }
        const double* seenPoint = std::isinf(t) ? far : X;
        bool seenByOther = false;
        for (int j = 0; j < kLenses && !seenByOther; ++j) {
          double pu, pv;
          if (j != i) seenByOther = ProjectToImage(*lenses[j].pose, *lenses[j].projection, seenPoint, &pu, &pv);
        }
        if (!seenByOther) continue;
        // The matcher reports the far end of its search range (1e-9) for
        // points at infinity.
        const double inverse = std::isinf(t) ? 1e-9 : 1.0 / std::sqrt(X[0] * X[0] + X[1] * X[1] + X[2] * X[2]);
        m.points[i].push_back({x, y, inverse, 0.6});
        m.shifts[i].push_back({x, y, shiftX, shiftY, 0.5});
      }
  }
  return m;
}

// Angular box of a lens image on the sphere from its border seen far away:
// minimum longitude, minimum polar angle, maximum longitude, maximum polar
// angle; a lens that sees a pole gets the whole circle of longitude.
inline void ApproximateFootprint(const RigLens& lens, double box[4]) {
  const LensProjection& p = *lens.projection;
  const double yaw = lens.placement.yaw;
  box[0] = box[1] = INFINITY;
  box[2] = box[3] = -INFINITY;
  const int n = 200;
  for (int k = 0; k < 4 * n; ++k) {
    const double t = 2.0 * (k % n) / n - 1.0;
    const int side = k / n;
    const double u = (side < 2 ? t : (side == 2 ? -1.0 : 1.0)) * p.unitDiagonal[0];
    const double v = (side >= 2 ? t : (side == 0 ? -1.0 : 1.0)) * p.unitDiagonal[1];
    double x, y, dir[3], lon, polar;
    ImageToIdeal(p, u, v, &x, &y);
    lens.pose->FromLensFrame(-x / p.focal, y / p.focal, dir);
    DirectionToSphere(lens.pose->secondRef, dir[0], dir[1], dir[2], &lon, &polar);
    lon -= 2 * M_PI * std::floor((lon - yaw + M_PI) / (2 * M_PI));
    box[0] = std::min(box[0], lon);
    box[2] = std::max(box[2], lon);
    box[1] = std::min(box[1], polar);
    box[3] = std::max(box[3], polar);
  }
  if (WrapAngle(box[2] - box[0]) < 0.1) {
    box[0] = yaw - M_PI;
    box[2] = yaw + M_PI;
    if (lens.placement.polar >= M_PI / 2) box[3] = M_PI; else box[1] = 0;
  }
  while (box[0] < -M_PI) box[0] += 2 * M_PI, box[2] += 2 * M_PI;
  while (box[0] > M_PI) box[0] -= 2 * M_PI, box[2] -= 2 * M_PI;
}

} // namespace scene_rig
