// Scenes for feature-matching tests: a textured sphere at a known distance
// around the camera centre, or a textured box room, rendered straight into
// the pyramids of a matcher's images through each image's own lens geometry
// (no JPEG round trip). The texture is seeded value noise on the 3-D scene
// point, so that every lens sees the same surface pattern from its own
// position.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "stitch/core/LensModel.h"
#include "stitch/core/OriRecords.h"
#include "stitch/engine/FeatureMatcher.h"
#include "stitch/engine/MatchImage.h"
#include "stitch/engine/MatchPyramid.h"
#include "stitch/engine/TrackObservation.h"
#include "stitch/engine/tests/EngineFixtures.h"
#include "stitch/engine/ColourMetricTables.h"
#include "stitch/engine/StitchTables.h"

namespace matchscene {

// The job's tone tables for a camera of `lensCount` images and the metric
// tables built from them, as the job set-up leaves them for the engine.
inline void BuildJobTables(int lensCount = layout::kRingImages) {
  StitchTables::Instance()->BuildColourCurves(lensCount, 1, 1, nullptr, 10, 1.0);
  ColourMetricTables::Build(ColourMetricTables::Create());
}

// Relative focus of the test lenses (focal 1.0404 in half-diagonal units).
constexpr double kRelaFocus = 1.02;

class Scene {
public:
  virtual ~Scene() = default;
  // Distance t >= 0 at which origin + t * dir (unit dir) meets the scene.
  virtual double Range(const double origin[3], const double dir[3]) const = 0;
};

// Sphere of radius D around the camera centre.
class SphereScene : public Scene {
public:
  explicit SphereScene(double distance) : d_(distance) {}
  double Range(const double o[3], const double u[3]) const override {
    const double b = o[0] * u[0] + o[1] * u[1] + o[2] * u[2];
    const double c = o[0] * o[0] + o[1] * o[1] + o[2] * o[2] - d_ * d_;
    return -b + std::sqrt(std::max(b * b - c, 0.0));
  }

private:
  double d_;
};

// Axis-aligned box holding the camera centre.
class RoomScene : public Scene {
public:
  RoomScene(const double lo[3], const double hi[3]) {
    for (int k = 0; k < 3; ++k) lo_[k] = lo[k], hi_[k] = hi[k];
  }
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

inline uint32_t Hash(int32_t x, int32_t y, int32_t z, uint32_t seed) {
  uint32_t h = seed * 0x9E3779B9u ^ static_cast<uint32_t>(x) * 0x85EBCA6Bu ^ static_cast<uint32_t>(y) * 0xC2B2AE35u ^
               static_cast<uint32_t>(z) * 0x27D4EB2Fu;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  h *= 0x297A2D39u;
  h ^= h >> 15;
  return h;
}

// Smooth value noise in [0, 1) of a 3-D point, lattice spacing 1.
inline double ValueNoise(const double p[3], uint32_t seed) {
  int32_t c[3];
  double f[3];
  for (int k = 0; k < 3; ++k) {
    const double fl = std::floor(p[k]);
    c[k] = static_cast<int32_t>(fl);
    const double t = p[k] - fl;
    f[k] = t * t * (3 - 2 * t);
  }
  double v = 0;
  for (int corner = 0; corner < 8; ++corner) {
    const int dx = corner & 1, dy = (corner >> 1) & 1, dz = corner >> 2;
    const double w = (dx ? f[0] : 1 - f[0]) * (dy ? f[1] : 1 - f[1]) * (dz ? f[2] : 1 - f[2]);
    v += w * (Hash(c[0] + dx, c[1] + dy, c[2] + dz, seed) >> 8) * (1.0 / 16777216.0);
  }
  return v;
}

// Texture code (8-bit tone value) of a scene point: three octaves of noise
// with lattice spacings of 3, 8 and 20 centimetres, scaled by `grain`.
inline int TextureCode(const double X[3], double grain, uint32_t seed) {
  static const double kSpacing[3] = {0.03, 0.08, 0.2};
  static const double kAmplitude[3] = {0.45, 0.35, 0.2};
  double v = 0;
  for (int o = 0; o < 3; ++o) {
    const double s = 1.0 / (kSpacing[o] * grain);
    const double p[3] = {X[0] * s, X[1] * s, X[2] * s};
    v += kAmplitude[o] * ValueNoise(p, seed + 17 * o);
  }
  const double contrast = std::min(std::max((v - 0.5) * 2.2 + 0.5, 0.0), 1.0);
  return static_cast<int>(30 + 180 * contrast + 0.5);
}

// Renders level 2 of `target`'s pyramid as `camera` sees the scene (camera
// and target may be the same image; a different camera gives the target an
// aim error) and reduces it into levels 1 and 0. A flat value replaces the
// texture when `flat` is 0 or more.
inline void RenderImage(const MatchImage& camera, const Scene& scene, MatchImage* target, double grain = 1.0,
                        uint32_t seed = 7, int flat = -1) {
  const int w = target->LevelWidth(2), h = target->LevelHeight(2);
  uint8_t* level2 = target->pyramid[2].get();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      int code = flat;
      if (flat < 0) {
        double n[2], ideal[2], ray[3];
        camera.LevelToImage(2, x, y, n);
        camera.ImageToIdeal(n, ideal);
        camera.RayToWorld(ideal, ray);
        const double len = std::sqrt(ray[0] * ray[0] + ray[1] * ray[1] + ray[2] * ray[2]);
        for (double& r : ray) r /= len;
        const double t = scene.Range(camera.centre, ray);
        const double X[3] = {camera.centre[0] + t * ray[0], camera.centre[1] + t * ray[1],
                             camera.centre[2] + t * ray[2]};
        code = TextureCode(X, grain, seed);
      }
      level2[static_cast<long>(y) * w + x] = static_cast<uint8_t>(code);
    }
  ReduceLevel(target->pyramid[2].get(), w, h, target->pyramid[1].get());
  ReduceLevel(target->pyramid[1].get(), target->LevelWidth(1), target->LevelHeight(1), target->pyramid[0].get());
}

// Renders every listed image of the matcher (all when `only` is empty) on a
// few threads; the others are left as they are.
inline void RenderAll(FeatureMatcher* matcher, const Scene& scene, const std::vector<int>& only = {},
                      double grain = 1.0) {
  std::vector<int> list = only;
  if (list.empty())
    for (int k = 0; k < matcher->ImageCount(); ++k) list.push_back(k);
  // Each image builds its radial table before the threads share it.
  for (int k : list) {
    double ideal[2] = {0, 0}, n[2];
    matcher->Image(k)->IdealToImage(ideal, n);
  }
  std::vector<std::thread> threads;
  const int workers = 4;
  for (int t = 0; t < workers; ++t)
    threads.emplace_back([&, t] {
      for (size_t i = t; i < list.size(); i += workers) {
        MatchImage* image = matcher->Image(list[i]);
        RenderImage(*image, scene, image, grain);
      }
    });
  for (auto& th : threads) th.join();
}

// The 25-lens camera with every lens aimed straight out from its position.
inline std::vector<TagCameraConfInfo> RingRecords() {
  std::vector<enginetest::Aim> aims;
  for (int k = 0; k < layout::kRingImages; ++k) {
    const LensPosition p = NominalLensPosition(layout::kRingImages, k);
    aims.push_back({p.yaw, p.polar});
  }
  return enginetest::ChainedRecords(aims, layout::kRingAimChain, kRelaFocus);
}

// Unit direction and true distance from the camera centre of the scene point
// seen by `image` at ideal point p.
inline double TrueInverseDistance(const MatchImage& image, const Scene& scene, const double ideal[2]) {
  double ray[3];
  image.RayToWorld(ideal, ray);
  const double len = std::sqrt(ray[0] * ray[0] + ray[1] * ray[1] + ray[2] * ray[2]);
  for (double& r : ray) r /= len;
  const double t = scene.Range(image.centre, ray);
  const double X[3] = {image.centre[0] + t * ray[0], image.centre[1] + t * ray[1], image.centre[2] + t * ray[2]};
  return 1.0 / std::sqrt(X[0] * X[0] + X[1] * X[1] + X[2] * X[2]);
}

// Image 9 of the nominal ring seen from image 10: an observation of the
// point at normalised (0.5, 0.1) of image 9 made through Init.
struct NeighbourView {
  FeatureMatcher matcher;
  MatchImage* own = nullptr;
  MatchImage* other = nullptr;
  double normalised[2] = {0.5, 0.1};
  double ideal[2] = {0, 0};
  double cosine = 0;

  NeighbourView() {
    BuildJobTables();
    const auto records = RingRecords();
    matcher.SetupLayout(records.data(), layout::kRingImages);
    own = matcher.Image(9);
    other = matcher.Image(10);
    own->ImageToIdeal(normalised, ideal);
    const double f = own->projection.focal;
    cosine = f / std::sqrt(ideal[0] * ideal[0] + ideal[1] * ideal[1] + f * f);
  }
  bool Init(TrackObservation& o, int level, const double farPair[2], const double nearPair[2], bool fromOwn = false) {
    return o.Init(level, 3, 4, own, fromOwn ? own : other, normalised, ideal, cosine, farPair, nearPair);
  }
};

inline double Median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

inline double Quantile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  const size_t k = std::min(v.size() - 1, static_cast<size_t>(q * v.size()));
  std::nth_element(v.begin(), v.begin() + k, v.end());
  return v[k];
}

}  // namespace matchscene
