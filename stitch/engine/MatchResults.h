// Result records that the feature matcher leaves in every match image after
// matching: depth measurements (MatchPoint) and residual shift measurements
// (MatchShift). Positions are in the image's ideal coordinates: normalised,
// principal-point centred and distortion corrected, so that the viewing ray of
// (x, y) is (x, y, f).
#pragma once

#include <type_traits>

// One kept depth measurement of an image.
struct MatchPoint {
  double x; // ideal image position
  double y;
  double inverseDistance; // 1 / distance of the scene point from the camera body's centre
  double confidence;      // distinctiveness along the search segment, > 0.2
};

// One kept shift measurement of an image.
struct MatchShift {
  double x; // ideal image position
  double y;
  double dx; // residual shift of this view, smoothed over its neighbourhood
  double dy;
  double confidence; // distinctiveness across the search segment, > 0.3
};

static_assert(sizeof(MatchPoint) == 32, "MatchPoint is four doubles");
static_assert(sizeof(MatchShift) == 40, "MatchShift is five doubles");
static_assert(std::is_standard_layout<MatchPoint>::value && std::is_trivially_copyable<MatchPoint>::value,
              "MatchPoint is a plain record");
static_assert(std::is_standard_layout<MatchShift>::value && std::is_trivially_copyable<MatchShift>::value,
              "MatchShift is a plain record");
