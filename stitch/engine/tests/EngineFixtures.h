// Fixtures of the engine tests: calibration records with absolute lens aims
// stored the way the camera stores them (each relative to the lens before it
// in the chain), the job's tone tables, and the check that a match image's
// projections invert each other.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "stitch/core/OriRecords.h"
#include "stitch/engine/CameraLayout.h"
#include "stitch/engine/MatchImage.h"
#include "stitch/engine/StitchTables.h"

namespace enginetest {

struct Aim {
  double yaw, polar;
};

// Bearing and angular distance of the step from `from` to `to`: bearing 0
// heads toward the zenith, positive bearings toward increasing longitude.
inline void StepBetween(const Aim& from, const Aim& to, double* bearing, double* distance) {
  const double st = std::sin(from.polar), ct = std::cos(from.polar);
  const double sp = std::sin(from.yaw), cp = std::cos(from.yaw);
  const double t[3] = {std::sin(to.polar) * std::cos(to.yaw), std::sin(to.polar) * std::sin(to.yaw),
                       std::cos(to.polar)};
  const double p[3] = {st * cp, st * sp, ct};
  const double north[3] = {-ct * cp, -ct * sp, st};
  const double east[3] = {-sp, cp, 0};
  double dot = 0, n = 0, e = 0;
  for (int i = 0; i < 3; ++i) {
    dot += p[i] * t[i];
    n += north[i] * t[i];
    e += east[i] * t[i];
  }
  *distance = std::atan2(std::sqrt(n * n + e * e), dot);
  *bearing = std::atan2(e, n);
}

inline int32_t Stored(double v) { return static_cast<int32_t>(std::lround(v * 1e8)); }

// Records 0 .. aims.size() - 1 with the given absolute aims chained in
// `chain` order; tilt, centre offset and focal as given for every record.
inline std::vector<TagCameraConfInfo> ChainedRecords(const std::vector<Aim>& aims, const int* chain,
                                                     double relaFocus = 1.36, double tilt = 0) {
  std::vector<TagCameraConfInfo> records(aims.size());
  for (size_t i = 0; i < aims.size(); ++i) {
    TagCameraConfInfo& r = records[i];
    r = TagCameraConfInfo{};
    r.imgIdx = static_cast<int16_t>(i);
    r.lensType = 10;
    r.aimInfoTilt = Stored(tilt);
    r.relaFocus = Stored(relaFocus);
  }
  const size_t n = aims.size();
  records[chain[0]].aimInfoDirX = Stored(aims[chain[0]].yaw);
  records[chain[0]].aimInfoDirY = Stored(aims[chain[0]].polar);
  for (size_t i = 1; i < n; ++i) {
    double bearing, distance;
    StepBetween(aims[chain[i - 1]], aims[chain[i]], &bearing, &distance);
    records[chain[i]].aimInfoDirX = Stored(bearing);
    records[chain[i]].aimInfoDirY = Stored(distance);
  }
  return records;
}

// The 25 lenses aimed straight out from their nominal positions.
inline std::vector<TagCameraConfInfo> NominalRingRecords() {
  std::vector<Aim> aims;
  for (int k = 0; k < layout::kRingImages; ++k) {
    const LensPosition p = NominalLensPosition(layout::kRingImages, k);
    aims.push_back({p.yaw, p.polar});
  }
  return ChainedRecords(aims, layout::kRingAimChain);
}

// The three lenses of the column camera at yaw 0 with the given polar angles.
inline std::vector<TagCameraConfInfo> ColumnRecords(double top, double middle, double bottom) {
  return ChainedRecords({{0, top}, {0, middle}, {0, bottom}}, layout::kColumnAimChain);
}

// The job's colour table block with its tone curves built.
inline StitchTables* ToneTables() {
  StitchTables* tables = StitchTables::Instance();
  if (tables->toneDecode[65535] == 0) tables->BuildColourCurves(25, 1, 1, nullptr, 10, 1.0);
  return tables;
}

// Level pixels of a coarse grid over the whole image, corners included.
template <typename F> void ForImageGrid(const MatchImage& image, int level, F f) {
  const int w = image.LevelWidth(level), h = image.LevelHeight(level);
  for (int y = 0; y <= 20; ++y)
    for (int x = 0; x <= 20; ++x) f((w - 1) * x / 20.0, (h - 1) * y / 20.0);
}

inline double Norm(const double v[3]) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Level pixel -> normalised -> ideal -> world ray -> world point, and back
// through every inverse, at every level over the whole image.
inline void ExpectProjectionsInvert(MatchImage& image) {
  for (int level = 0; level < MatchImage::kLevels; ++level) {
    ForImageGrid(image, level, [&](double x, double y) {
      double n[2], ideal[2], back[2], world[3], again[2], point[3], projected[2], lx, ly;
      image.LevelToImage(level, x, y, n);
      image.ImageToIdeal(n, ideal);
      image.IdealToImage(ideal, back); // the radial table against the inverse polynomial
      EXPECT_NEAR(back[0], n[0], 2e-4) << image.index << " " << x << " " << y;
      EXPECT_NEAR(back[1], n[1], 2e-4) << image.index << " " << x << " " << y;

      image.RayToWorld(ideal, world);
      const double f = image.projection.focal;
      const double rayLength = std::sqrt(ideal[0] * ideal[0] + ideal[1] * ideal[1] + f * f);
      EXPECT_NEAR(Norm(world), rayLength / f, 1e-12);
      const double unit[3] = {world[0] / Norm(world), world[1] / Norm(world), world[2] / Norm(world)};
      image.WorldToIdeal(unit, again);
      EXPECT_NEAR(again[0], ideal[0], 1e-12);
      EXPECT_NEAR(again[1], ideal[1], 1e-12);

      image.PointOnRay(ideal, 2.5, f / rayLength, point);
      const double rel[3] = {point[0] - image.centre[0], point[1] - image.centre[1], point[2] - image.centre[2]};
      EXPECT_NEAR(Norm(rel), 2.5, 1e-12);
      image.ProjectPoint(point, projected);
      EXPECT_NEAR(projected[0], back[0], 1e-12);
      EXPECT_NEAR(projected[1], back[1], 1e-12);
      image.ImageToLevel(level, projected, &lx, &ly);
      EXPECT_NEAR(lx, x, 0.05);
      EXPECT_NEAR(ly, y, 0.05);
    });
  }
}

} // namespace enginetest
