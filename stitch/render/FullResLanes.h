// AVX2 lane steps shared by the full-resolution warp and output stage: the
// inverse curve's levels of eight pixels of a decoded frame row, and one row
// of the colour matrix over eight pixels. Both follow the plain integer
// arithmetic exactly (32-bit lanes, wrapping like int32 where it wraps).
#pragma once

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>

#include <cstdint>
#include <cstring>

#include "stitch/render/Gather16.h"

namespace fullreslanes {

#define FULLRES_LANES __attribute__((target("avx2"), always_inline)) inline

// Four chroma samples, each for the two pixels of its block, minus 128.
FULLRES_LANES __m256i BlockSamples(const unsigned char* at) {
  int32_t four;
  std::memcpy(&four, at, 4);
  const __m256i wide = _mm256_cvtepu8_epi32(_mm_cvtsi32_si128(four));
  return _mm256_sub_epi32(_mm256_permutevar8x32_epi32(wide, _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3)),
                          _mm256_set1_epi32(128));
}

// (m[0] r + m[1] g + m[2] b + 8192) >> 14 in each lane.
FULLRES_LANES __m256i MatrixRow(const int32_t m[3], __m256i r, __m256i g, __m256i b) {
  __m256i sum = _mm256_mullo_epi32(_mm256_set1_epi32(m[0]), r);
  sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(_mm256_set1_epi32(m[1]), g));
  sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(_mm256_set1_epi32(m[2]), b));
  return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(8192)), 14);
}

// Levels (blue, green, red) of the eight pixels luma[0..7] with their chroma
// samples cb[0..3], cr[0..3] (one per two pixels): lookup[((16384 Y + k Cb +
// k' Cr + 1049088) >> 10) & 16383] with Cb = U - 128, Cr = V - 128.
FULLRES_LANES void FrameLevels(const unsigned char* luma, const unsigned char* cb, const unsigned char* cr,
                               const uint16_t* lookup, __m256i& blue, __m256i& green, __m256i& red) {
  const __m256i bias = _mm256_set1_epi32(1049088), mask = _mm256_set1_epi32(16383);
  const __m256i y = _mm256_slli_epi32(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(luma))), 14);
  const __m256i u = BlockSamples(cb), v = BlockSamples(cr);
  const __m256i blueTerm = _mm256_add_epi32(_mm256_mullo_epi32(u, _mm256_set1_epi32(29032)), bias);
  const __m256i greenTerm = _mm256_add_epi32(
      _mm256_add_epi32(_mm256_mullo_epi32(u, _mm256_set1_epi32(-5638)), _mm256_mullo_epi32(v, _mm256_set1_epi32(-11700))),
      bias);
  const __m256i redTerm = _mm256_add_epi32(_mm256_mullo_epi32(v, _mm256_set1_epi32(22970)), bias);
  blue = gather16::Entries8(lookup, _mm256_and_si256(_mm256_srai_epi32(_mm256_add_epi32(y, blueTerm), 10), mask));
  green = gather16::Entries8(lookup, _mm256_and_si256(_mm256_srai_epi32(_mm256_add_epi32(y, greenTerm), 10), mask));
  red = gather16::Entries8(lookup, _mm256_and_si256(_mm256_srai_epi32(_mm256_add_epi32(y, redTerm), 10), mask));
}

#undef FULLRES_LANES

}  // namespace fullreslanes

#endif
