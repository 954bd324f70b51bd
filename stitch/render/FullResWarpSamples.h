// Sampling of the full-resolution warp: the 8 x 8 pixels of one merge cell
// read from a decoded frame (Y 3264 x 2448, then U and V at half size,
// top-down), turned into levels through the inverse-curve lookup and into
// the three channels through the colour matrix, and then through the lens's
// lookup tables. The plain steps run on any processor; on x86-64 an AVX2 and
// an AVX-512 build are chosen at start-up, and all give the same values for
// every input.
#pragma once

#include <cstdint>

#include "stitch/core/ColorProcessParams.h"

namespace fullreswarp {

struct SampleSteps {
  // An exposure read where the alignment put it: bilinear in 1/32 pixel
  // around (ix, iy) (accumulator orientation, 0 <= ix <= W - 9, 0 <= iy <=
  // H - 9) with fractions (fx, fy), which may leave 0..32 near the border
  // (the weights then extrapolate).
  void (*shifted)(const unsigned char* frame, const ColorProcessParams& colour, int ix, int iy, int64_t fx,
                  int64_t fy, int32_t out[3][64]);
  // The exposure the others were aligned to: its own pixels from (X, Y), X a
  // multiple of 8.
  void (*direct)(const unsigned char* frame, const ColorProcessParams& colour, int X, int Y, int32_t out[3][64]);
  // A cell's 64 values of one channel through the lookup tables (16384
  // entries each, read at (v + 1024) & 16383): v = first[(v + 1024) & 16383],
  // then with a second table v = second[(v + shift) & 16383].
  void (*oneTable)(const uint16_t* first, int32_t v[64]);
  void (*twoTables)(const uint16_t* first, const uint16_t* second, int shift, int32_t v[64]);
  // A cross-fade of the cell's three channels: block[c][i] =
  // trunc(block[c][i] weight[i] + 0.499), the product and sum rounded to
  // double each (never fused).
  void (*weigh)(const double weight[64], int32_t block[3][64]);
};

const SampleSteps& PortableSamples();
// The AVX2 steps, or null where the processor lacks AVX2.
const SampleSteps* Avx2Samples();
// The AVX-512 steps (two cell rows a vector), or null where the processor
// lacks AVX-512.
const SampleSteps* Avx512Samples();
// The widest vector steps the processor has, else the plain ones.
const SampleSteps& FastSamples();
bool HaveFastSamples();

}  // namespace fullreswarp
