// Records of the LiDAR calibration run: the five red disc targets one above
// the other in front of the camera, as the camera sees them and as each half
// of the LiDAR sweep measures the boards that carry them, the operator's
// view crops and the calibration files written from the fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "stitch/core/OriRecords.h"
#include "stitch/output/LidarExtrinsics.h"

constexpr int kCalibTargets = 5;
constexpr int kViewSide = 448;  // pixels of a view image's side
constexpr size_t kViewBytes = static_cast<size_t>(kViewSide) * kViewSide * 3;

// A target's direction (the conventions of DepthPoint).
struct CalibTarget {
  double longitude;
  double polar;
};

// A target's angular radius and the radius reduced by cos^2 of its latitude.
struct TargetSize {
  double radius;
  double reduced;
};

// The mean of one half's samples on a target's board.
struct TargetMeasure {
  double motorAngle;  // radians
  double sweepAngle;  // radians, before the sweep offset
  double distance;    // metres
};

// The camera crops around the five targets (blue, green, red) and their
// origins in the panorama.
struct CalibrationCrops {
  // The panorama the crops were cut from: its size and the polar angles of
  // its top and bottom edges.
  int width = 0, height = 0;
  double polarTop = 0, polarBottom = 3.141592653589793;
  int originX[kCalibTargets] = {};
  int originY[kCalibTargets] = {};
  std::vector<unsigned char> pixels = std::vector<unsigned char>(kViewBytes * kCalibTargets);
  unsigned char* View(int k) { return pixels.data() + kViewBytes * k; }
};

// "LidarConf_800": the range record (count 7) followed by the fitted pose.
constexpr size_t kLidarConfBytes = sizeof(TagPanoRangeInfo) + sizeof(LidarExtrinsics);
static_assert(sizeof(TagPanoRangeInfo) == 264, "range record is 264 bytes");
static_assert(kLidarConfBytes == 320, "LidarConf_800 is 320 bytes");
// "LidarConfResult": per target the camera's, front and back directions.
constexpr size_t kLidarConfResultBytes = kCalibTargets * 3 * 2 * sizeof(double);
static_assert(kLidarConfResultBytes == 240, "LidarConfResult is 240 bytes");

// The names of the calibration files in the output folder.
constexpr const char* kLidarConfName = "LidarConf_800";
constexpr const char* kLidarConfResultName = "LidarConfResult";

// A pixel of a blue, green, red picture that belongs to a red target.
inline bool IsTargetRed(const unsigned char* bgr) {
  const int b = bgr[0], g = bgr[1], r = bgr[2];
  return r - (g > b ? g : b) >= 61 && (g > b ? g - b : b - g) <= 34;
}

// The coarse targets: in the middle ninth of the panorama's columns, the
// column with exactly five qualifying red runs and the largest total run
// length. False when no column has five. *column gets the column and
// centres[] the five run centres, top to bottom.
bool FindTargetColumn(const unsigned char* picture, int width, int height, int* column, int centres[kCalibTargets]);

// Reads the job's panorama from the container at the context's output path,
// finds the five targets and fills their sizes and crops. False when the
// panorama does not read or the targets are not found.
bool RenderViews(CalibTarget targets[kCalibTargets], TargetSize sizes[kCalibTargets], CalibrationCrops& crops);

// Writes one view as a JPEG (quality 99, full chroma) under a temporary
// name, renamed onto path when complete.
bool WriteViewJpgFile(const char* path, const unsigned char* view);
