// The angle between two panorama directions, for the views' tests.
#pragma once

#include <cmath>

namespace spheretest {

// From the chord between the two unit vectors: exact near zero, where the
// arc cosine of the dot product is not.
inline double AngleBetween(double lonA, double polarA, double lonB, double polarB) {
  const double dx = std::cos(lonA) * std::sin(polarA) - std::cos(lonB) * std::sin(polarB);
  const double dy = std::sin(lonA) * std::sin(polarA) - std::sin(lonB) * std::sin(polarB);
  const double dz = std::cos(polarA) - std::cos(polarB);
  return 2 * std::asin(std::sqrt(dx * dx + dy * dy + dz * dz) / 2);
}

}  // namespace spheretest
