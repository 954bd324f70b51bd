// Calibration records for engine tests: absolute lens aims stored the way the
// camera stores them, each relative to the lens before it in the chain.
#pragma once

#include <cmath>
#include <vector>

#include "stitch/core/OriRecords.h"
#include "stitch/engine/CameraLayout.h"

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

} // namespace enginetest
