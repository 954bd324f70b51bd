// Fixed colour set-up of the HDR merge code and the per-lens raw export: two
// factors, two levels, a colour matrix with its inverse, and a 257-point tone
// curve with the tables built from it. Every holder constructs its own copy;
// only the merge threshold is written after construction.
#pragma once

#include <cstdint>

struct ColorProcessParams {
  static constexpr int kCurvePoints = 257;
  static constexpr int kLookupSize = 16384;
  // The lookup is read at (v + kLookupOffset) & (kLookupSize - 1) for a signed
  // channel value v on the 12-bit scale.
  static constexpr int kLookupOffset = 1024;

  double firstFactor;                 // tone exponent, 0.3
  double secondFactor;                // black offset, 3.5
  int32_t firstLevel;                 // white level, 216
  int32_t mergeThreshold;             // 900, overwritten by the mergers
  int32_t colorMatrix[3][3];          // row-major, Q8 (256 = 1.0)
  int32_t inverseColorMatrix[3][3];   // row-major, Q14 (16384 = 1.0)
  uint16_t toneCurve[kCurvePoints];   // linear level (0 .. 4080) per 1/256 step
  uint16_t inverseCurve[kCurvePoints];  // 8-bit level i -> linear level where the curve reaches 16 i
  uint16_t lookup[kLookupSize];       // inverse curve at 1/16 steps, index 16 * level + 1024

  ColorProcessParams();

  // Builds inverseCurve and lookup from toneCurve.
  void BuildCurveLut();
};
