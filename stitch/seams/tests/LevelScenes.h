// Scenes of the levelling tests and benchmark: vectors, the zenith of level
// angles and a rendered grey panorama whose near-vertical lines meet at a
// tilted zenith.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "stitch/seams/LineDetector.h"

namespace level_scenes {

constexpr double kPi = 3.14159265358979323846;

inline void Normalise(double v[3]) {
  const double n = std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
  for (int i = 0; i < 3; ++i) v[i] /= n;
}

inline void Cross(const double a[3], const double b[3], double out[3]) {
  out[0] = a[1] * b[2] - a[2] * b[1];
  out[1] = a[2] * b[0] - a[0] * b[2];
  out[2] = a[0] * b[1] - a[1] * b[0];
}

// The up direction that level angles (a about y, b about x) stand for.
inline void ZenithOfAngles(double a, double b, double z[3]) {
  z[0] = -std::sin(a);
  z[1] = std::cos(a) * std::sin(b);
  z[2] = std::cos(a) * std::cos(b);
}

// Two unit vectors completing z to an orthonormal frame.
inline void Frame(const double z[3], double e1[3], double e2[3]) {
  const double x[3] = {1, 0, 0};
  Cross(z, x, e2);
  Normalise(e2);
  Cross(e2, z, e1);
}

// A grey 2048 x 1024 panorama of 24 sectors around a tilted zenith, within 40
// degrees of its horizon: the sector borders are arcs of great circles
// through the zenith (near-vertical lines, like wall corners and door frames).
inline void RenderSectors(LineDetector& detector, const double z[3]) {
  const int W = 2048, H = 1024;
  detector.Allocate(W + 8, H, W, static_cast<int>(H * 3.08 / kPi + 0.5));
  double e1[3], e2[3];
  Frame(z, e1, e2);
  uint8_t* grey = detector.Plane(0);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      int bright = 0;
      for (int s = 0; s < 4; ++s) {  // 2 x 2 samples per pixel
        const double lon = 2 * kPi * (x + 0.25 + 0.5 * (s & 1)) / W - kPi;
        const double polar = (y + 0.25 + 0.5 * (s >> 1)) * 2 * kPi / W;
        const double v[3] = {std::sin(polar) * std::cos(lon), std::sin(polar) * std::sin(lon), std::cos(polar)};
        const double u1 = v[0] * e1[0] + v[1] * e1[1] + v[2] * e1[2];
        const double u2 = v[0] * e2[0] + v[1] * e2[1] + v[2] * e2[2];
        const double up = v[0] * z[0] + v[1] * z[1] + v[2] * z[2];
        if (std::fabs(up) > std::sin(40 * kPi / 180)) {
          bright += 1;  // mid grey: half of the two sector tones
          continue;
        }
        const int sector = static_cast<int>(std::floor((std::atan2(u2, u1) + kPi) / (2 * kPi / 24)));
        bright += 2 * (sector & 1);
      }
      grey[static_cast<size_t>(y) * (W + 8) + x] = static_cast<uint8_t>(60 + 15 * bright);
    }
  for (int y = 0; y < H; ++y) std::copy(grey + y * (W + 8), grey + y * (W + 8) + 8, grey + y * (W + 8) + W);
}

}  // namespace level_scenes
