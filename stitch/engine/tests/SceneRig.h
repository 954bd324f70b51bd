// Test rig of the geometry, pose and parallax stages: a feature matcher set up
// for the 25-lens camera with its lenses aimed straight out, the lens
// geometries and pose records the stages build from it, and the match
// results that a perfect matcher would report for one of the capture
// generator's scenes (its box room, or its sphere at infinity).
#pragma once

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "stitch/core/LensPose.h"
#include "stitch/core/LensProjection.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/engine/FeatureMatcher.h"
#include "stitch/engine/LensGeometry.h"
#include "stitch/engine/LensPoseBuilder.h"
#include "stitch/engine/LensPoseRecord.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/engine/tests/EngineFixtures.h"
#include "tests/support/SyntheticScene.h"

namespace scene_rig {

constexpr int kLenses = 25;

inline void SphereToVector(double lon, double polar, double v[3]) {
  v[0] = std::sin(polar) * std::cos(lon);
  v[1] = std::sin(polar) * std::sin(lon);
  v[2] = std::cos(polar);
}

inline double Norm(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// The generator's scene of the given kind (its default room: a box of
// 5.5 x 5 m and 2.8 m height around the camera).
inline testsupport::SyntheticScene MakeScene(testsupport::SyntheticSceneKind kind) {
  testsupport::SyntheticScene scene = testsupport::SyntheticScene::Procedural(1, 64);
  scene.SetKind(kind);
  return scene;
}

// True inverse distance of the scene from the camera centre in the direction
// (lon, polar).
inline double TrueInverseDistance(const testsupport::SyntheticScene& scene, double lon, double polar) {
  const double zero[3] = {0, 0, 0};
  double dir[3];
  SphereToVector(lon, polar, dir);
  return 1.0 / scene.Distance(zero, dir);
}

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
inline bool ProjectToImage(const LensPose& pose, const double X[3], double* u, double* v) {
  LensProjection& p = *pose.projection;
  const double d[3] = {X[0] - pose.position[0], X[1] - pose.position[1], X[2] - pose.position[2]};
  const double n = Norm(d);
  const double phi = std::atan2(d[1], d[0]);
  double a, b, z;
  pose.ToLensFrame(std::sin(phi), std::cos(phi), std::sqrt(d[0] * d[0] + d[1] * d[1]) / n, d[2] / n, &a, &b, &z);
  if (z <= 0.05) return false;
  const double x = p.focal * a / z, y = p.focal * b / z;
  const double r = std::sqrt(x * x + y * y);
  const double s = p.distortion.ImageRadius(r) / (r + 1e-9);
  *u = p.principal[0] + s * x;
  *v = p.principal[1] + s * y;
  return std::fabs(*u) < p.unitDiagonal[0] && std::fabs(*v) < p.unitDiagonal[1];
}

// The 25-lens camera through the geometry and pose stages. Tear down with
// StitchStatus::Free (the stages set the job's grid frame).
struct Rig {
  FeatureMatcher matcher;
  std::vector<std::unique_ptr<LensGeometry>> geometries;
  PanoCellGrid grid;
  std::vector<std::unique_ptr<LensPoseRecord>> poses;

  Rig() {
    const std::vector<TagCameraConfInfo> records = enginetest::NominalRingRecords();
    matcher.SetupLayout(records.data(), kLenses);
    for (int i = 0; i < kLenses; ++i) geometries.push_back(std::make_unique<LensGeometry>(i));
    LensPoseBuilder::InitLensGeometry(matcher, geometries);
    LensPoseBuilder::BuildLensPoses(geometries, grid, poses);
  }

  double Lens0Radius() const { return geometries.front()->positionRadius; }

  // Gives the matcher the results of a perfect match of the scene: a depth
  // point at every point of a gridW x gridH grid over each image whose scene
  // point another lens also sees, and a shift measurement (dx, dy) at the same
  // places. Points at infinity get the matcher's far limit, 1e-9.
  void SetMatches(const testsupport::SyntheticScene& scene, int gridW = 32, int gridH = 24, double dx = 0, double dy = 0) {
    for (int i = 0; i < kLenses; ++i) {
      const LensPose& pose = *poses[i];
      const LensProjection& p = *pose.projection;
      std::vector<MatchPoint>& points = matcher.Image(i)->points;
      std::vector<MatchShift>& shifts = matcher.Image(i)->shifts;
      points.clear();
      shifts.clear();
      for (int gy = 0; gy < gridH; ++gy)
        for (int gx = 0; gx < gridW; ++gx) {
          const double u = (2.0 * (gx + 0.5) / gridW - 1.0) * p.unitDiagonal[0];
          const double v = (2.0 * (gy + 0.5) / gridH - 1.0) * p.unitDiagonal[1];
          double x, y, dir[3];
          ImageToIdeal(p, u, v, &x, &y);
          pose.FromLensFrame(-x / p.focal, y / p.focal, dir);
          const double n = Norm(dir);
          for (double& c : dir) c /= n;
          const double t = scene.Distance(pose.position, dir);
          const double reach = std::isinf(t) ? 1e6 : t;
          double X[3];
          for (int k = 0; k < 3; ++k) X[k] = pose.position[k] + reach * dir[k];
          bool seenByOther = false;
          for (int j = 0; j < kLenses && !seenByOther; ++j) {
            double pu, pv;
            if (j != i) seenByOther = ProjectToImage(*poses[j], X, &pu, &pv);
          }
          if (!seenByOther) continue;
          const double inverse = std::isinf(t) ? 1e-9 : 1.0 / Norm(X);
          points.push_back({x, y, inverse, 0.6});
          shifts.push_back({x, y, dx, dy, 0.5});
        }
    }
  }
};

} // namespace scene_rig
