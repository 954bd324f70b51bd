// Results of the feature matching, one list of each per lens image. Positions
// are ideal image coordinates of that image: the viewing ray is (x, y, focal).
#pragma once

#include <type_traits>

// One kept depth measurement.
struct MatchPoint {
  double x = 0, y = 0;
  double inverseDistance = 0; // 1 / distance of the scene point from the camera centre
  double confidence = 0;      // distinctiveness along the search segment, > 0.2
};

// One kept shift measurement.
struct MatchShift {
  double x = 0, y = 0;
  double dx = 0, dy = 0;  // residual shift of this view, smoothed over its neighbourhood
  double confidence = 0;  // distinctiveness across the search segment, > 0.3
};

static_assert(sizeof(MatchPoint) == 32 && std::is_trivially_copyable<MatchPoint>::value,
              "MatchPoint is four doubles");
static_assert(sizeof(MatchShift) == 40 && std::is_trivially_copyable<MatchShift>::value,
              "MatchShift is five doubles");
