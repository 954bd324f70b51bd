// The tone curve of the camera's look, shared by every writer of a DNG
// preview (the camera's raw dump and the stitching library): a smooth rising
// curve of 1,024 values from 0 to 0.9969 through its first values 0, 0,
// 0.0061, 0.014, 0.0218, 0.0295 and the calibrated shoulder, spread to
// 16,384 steps indexed by a 14-bit linear value. Header only: the camera
// program and the stitching library link nothing of each other.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace previewtone {

constexpr int kSteps = 16384;

// The points of the curve (index of 1,024, value).
constexpr int kKnots = 11;
constexpr int kKnotIndex[kKnots] = {0, 1, 2, 3, 4, 5, 256, 512, 768, 1022, 1023};
constexpr double kKnotValue[kKnots] = {0, 0, 0.0061, 0.014, 0.0218, 0.0295, 0.7456, 0.9086, 0.9738, 0.9966, 0.9969};

// The 1,024 values: a monotone cubic through the knots, so the curve never
// falls and never overshoots between them.
inline std::array<double, 1024> Curve() {
  double slope[kKnots - 1], tangent[kKnots];
  for (int k = 0; k + 1 < kKnots; ++k)
    slope[k] = (kKnotValue[k + 1] - kKnotValue[k]) / (kKnotIndex[k + 1] - kKnotIndex[k]);
  tangent[0] = slope[0];
  tangent[kKnots - 1] = slope[kKnots - 2];
  for (int k = 1; k + 1 < kKnots; ++k) {
    if (slope[k - 1] * slope[k] <= 0) {
      tangent[k] = 0;
      continue;
    }
    const double h0 = kKnotIndex[k] - kKnotIndex[k - 1], h1 = kKnotIndex[k + 1] - kKnotIndex[k];
    const double w0 = 2 * h1 + h0, w1 = h1 + 2 * h0;
    tangent[k] = (w0 + w1) / (w0 / slope[k - 1] + w1 / slope[k]);
  }
  std::array<double, 1024> curve{};
  for (int k = 0; k + 1 < kKnots; ++k) {
    const double h = kKnotIndex[k + 1] - kKnotIndex[k];
    for (int i = kKnotIndex[k]; i <= kKnotIndex[k + 1]; ++i) {
      const double s = (i - kKnotIndex[k]) / h, s2 = s * s, s3 = s2 * s;
      curve[i] = (2 * s3 - 3 * s2 + 1) * kKnotValue[k] + (s3 - 2 * s2 + s) * h * tangent[k] +
                 (-2 * s3 + 3 * s2) * kKnotValue[k + 1] + (s3 - s2) * h * tangent[k + 1];
    }
  }
  return curve;
}

// Step i: base k = i >> 4 (at most 1022), fraction f = i / 16 - k; the value
// between curve[k] and curve[k + 1] x 16,384 + 0.5, truncated, at most 16,383.
inline std::array<uint16_t, kSteps> Table() {
  const std::array<double, 1024> curve = Curve();
  std::array<uint16_t, kSteps> table{};
  for (int i = 0; i < kSteps; ++i) {
    const int k = std::min(i >> 4, 1022);
    const double f = i / 16.0 - k;
    const double v = (curve[k] * (1 - f) + curve[k + 1] * f) * 16384 + 0.5;
    table[i] = static_cast<uint16_t>(std::min(16383.0, std::floor(v)));
  }
  return table;
}

}  // namespace previewtone
