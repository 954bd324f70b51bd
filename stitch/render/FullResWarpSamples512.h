// The full-resolution warp's reads and table steps built for AVX-512: two
// cell rows, sixteen pixels, a vector. Declared only where they are built.
#pragma once

#include <cstdint>

#include "stitch/core/ColorProcessParams.h"

#if defined(__GNUC__) && defined(__x86_64__)
#define FULLRES_SAMPLES_HAVE_AVX512 1

namespace fullreswarp {

void SampleDirectAvx512(const unsigned char* frame, const ColorProcessParams& colour, int X, int Y,
                        int32_t out[3][64]);
// The shifted read with fractions fx, fy in 0..32 (the caller takes the
// others).
void SampleShiftedLanes512(const unsigned char* frame, const ColorProcessParams& colour, int ix, int iy, int fx,
                           int fy, int32_t out[3][64]);
void OneTableAvx512(const uint16_t* first, int32_t v[64]);
void TwoTablesAvx512(const uint16_t* first, const uint16_t* second, int shift, int32_t v[64]);
void WeighAvx512(const double weight[64], int32_t block[3][64]);

}  // namespace fullreswarp

#endif
