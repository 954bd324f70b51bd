// The AVX-512 steps of the preview colour path and output rows (x86-64 with
// AVX-512 F, BW, VL and VBMI; the caller checks).
#pragma once

#include <cstdint>

#include "stitch/render/PreviewColourRows.h"

#if defined(__GNUC__) && defined(__x86_64__)
#define PREVIEW_ROWS_HAVE_AVX512 1

namespace previewcolour {

// The colour path of CodeRow over the whole groups of sixteen pixels of a
// row, with the codes of the AVX2 row (narrowed as its pack does: below 0
// gives 0, above 65535 gives 65535); returns the pixels done.
int CodeSixteensAvx512(const uint8_t* bgr, int count, const uint16_t* inverse, const int32_t (*matrix)[3],
                       const int32_t* table, uint16_t* plane0, uint16_t* plane1, uint16_t* plane2);

// The shading step of OutputSteps (with the AVX2 step's table ranges, which
// ShadeTablesFit checks) eight columns a step, from the same 64-bit integer
// steps; block and weight are every column's shading grid block and weight.
void ShadeRowAvx512(const ShadeRow& shade, const int32_t* const y[3], const uint8_t* outputByte,
                    uint8_t* const out[3], const int32_t* block, const int32_t* weight);

}  // namespace previewcolour
#endif
