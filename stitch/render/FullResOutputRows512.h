// The output rows' steps built for AVX-512 (sixteen pixels a vector, the
// 64-bit index steps in 64-bit lanes); the other steps stay with the AVX2
// build. Declared only where they are built.
#pragma once

#include "stitch/render/FullResOutputRows.h"

#if defined(__GNUC__) && defined(__x86_64__)
#define FULLRES_ROWS_HAVE_AVX512 1

namespace fullresrows {

void AccumulatedLinearAvx512(const uint16_t* const planes[3], const int32_t* toneDecode, Planes lin);
void ShadeCodesAvx512(const ShadeRow& shade, ConstPlanes lin, const uint16_t* toneEncode, uint64_t scale,
                      Planes codes);

}  // namespace fullresrows

#endif
