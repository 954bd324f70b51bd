// The lens cell step built for AVX-512: sixteen samples a vector. Declared
// only where it is built.
#pragma once

#include "stitch/engine/LensCellSamples.h"

namespace lenscellsamples {

// The vector steps take a cell's samples in the order n b + a, in strips of
// rows of at most this many samples (cells of up to 1024 samples a side).
constexpr int kStripSamples = 1024;

}  // namespace lenscellsamples

#if defined(__GNUC__) && defined(__x86_64__)
#define LENS_CELL_SAMPLES_AVX512 1

namespace lenscellsamples {

// The AVX2 step's arithmetic in sixteen lanes, for cells whose corners and
// rows the AVX2 step takes in its lanes (the caller checks) and at most
// 1024 samples a side.
void SampleCellLanes512(const SampleFrame& frame, const CellCorners& corners, uint8_t* out, long stride);

}  // namespace lenscellsamples

#endif
