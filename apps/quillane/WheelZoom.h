// The zoom step of the views' mouse wheel.
#pragma once

#include <algorithm>

// One wheel step: a positive delta zooms in by 1.1, a negative one out by
// the same factor, zero leaves the zoom alone; the result stays in [lo, hi].
inline double WheelZoom(double zoom, int delta, double lo, double hi) {
  if (delta == 0) return zoom;
  zoom *= delta > 0 ? 1.1 : 1.0 / 1.1;
  return std::min(std::max(zoom, lo), hi);
}
