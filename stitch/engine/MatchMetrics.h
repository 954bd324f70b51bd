// Table lookups and fixed-point rounding shared by the feature detection,
// the patch comparison and the observation searches. Every index is clamped
// into its table, so that an offset or a level out of range reads the nearest
// entry instead of memory beside the table.
#pragma once

#include <cmath>
#include <cstdint>

#include "stitch/engine/ColourMetricTables.h"

namespace matchmetrics {

constexpr int kInvalidScore = 32767;  // comparison without enough overlap
constexpr int kUncached = 65535;      // window cell not yet compared
constexpr int kMaxLevel = 3;

inline int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

// The job's tables, built from the job's tone curves when no job made them.
const ColourMetricTables* Tables();

// Difference cost T(d) of two 8-bit codes, d = -255 .. 255.
inline int DifferenceCost(const ColourMetricTables* t, int d) { return t->diffWeight[256 + Clamp(d, -255, 255)]; }
// Offset penalty Pen_s(i) of pyramid level s (0 .. 3), i = -255 .. 255.
inline int Penalty(const ColourMetricTables* t, int level, int i) {
  return t->lightness[Clamp(level, 0, kMaxLevel)][256 + Clamp(i, -255, 255)];
}
// Score curve S(j), j = 0 .. 32767.
inline int ScoreCurve(const ColourMetricTables* t, int j) { return t->rootCompress[Clamp(j, 0, 32767)]; }
// Brightness transfer row B_k, k = 0 .. 255.
inline const int32_t* BrightenRow(const ColourMetricTables* t, int k) { return t->shiftedCode[Clamp(k, 0, 255)]; }

// Floor division by 65536 of a value in 1/65536 units after adding one half:
// the nearest integer, halves rounded up, for any sign.
inline int64_t RoundQ16(int64_t v) {
  const int64_t s = v + 32768;
  return s >= 0 ? s / 65536 : -((-s + 65535) / 65536);
}
// A real value in 1/65536 units, rounded half up: trunc(r * 65536 + 1000000.5) - 1000000.
inline int32_t ToQ16(double r) {
  const double v = std::floor(r * 65536.0 + 0.5);
  return v > -2e9 && v < 2e9 ? static_cast<int32_t>(v) : (v > 0 ? 2000000000 : -2000000000);
}
// Patch origin (top-left pixel) whose centre is nearest to level coordinate v:
// trunc(v + 9993) - 10000.
// Values beyond the reach of any window (or not a number) end far outside.
inline int32_t PatchOrigin(double v) {
  const double o = std::floor(v - 7.0);
  return o > -1e6 && o < 1e6 ? static_cast<int32_t>(o) : -1000000;
}

}  // namespace matchmetrics
