// Pose of the nadir image of the 31-image layouts: a plane transform and the
// coded marker positions it was found from. It is part of the stitch template
// file, so the layout is fixed and little-endian (328 bytes).
#pragma once

#include <cstddef>
#include <cstdint>

struct NadirPose {
  static constexpr int kMaxMarkers = 16;
  static constexpr size_t kHeadBytes = 72;   // the fixed fields before the markers
  static constexpr double kNotFoundScale = -2.0;  // scaleX below -1.5: no transform

  double rotation;
  double scaleX;
  double scaleY;
  double perspective;
  double shear;
  double shiftX;
  double shiftY;
  int32_t markerCount;  // at most 16
  int32_t padding;
  double markerSize;
  double markers[kMaxMarkers][2];  // x, y of the first markerCount markers; the rest 0
};

static_assert(sizeof(NadirPose) == 328, "the nadir pose record is 328 bytes");
static_assert(offsetof(NadirPose, markerCount) == 56, "");
static_assert(offsetof(NadirPose, markerSize) == 64, "");
static_assert(offsetof(NadirPose, markers) == NadirPose::kHeadBytes, "");
