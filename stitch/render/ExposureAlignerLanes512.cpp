// The exposure aligner's block cost map positions 32 at a time in 16-bit
// lanes of AVX-512 registers: the AVX2 lanes' slope sums twice as wide.

// GCC 12's AVX-512 intrinsics start some results from a deliberately
// undefined register, which its uninitialised-value check reports inside
// the compiler's own header; the checks are off for this file's code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "stitch/render/ExposureAlignerLanes512.h"

#if defined(ALIGNER_HAS_AVX512_LANES)

#include <immintrin.h>

namespace alignerlanes {

#define ALIGNER_AVX512_STEP __attribute__((target("avx2,avx512f,avx512bw,avx512vl")))

ALIGNER_AVX512_STEP void LanePositions32(const int16_t* levels, const int16_t* offsets, const int16_t* spread,
                                         int32_t* out, int count) {
  const __m512i o = _mm512_loadu_si512(offsets);
  const __m512i top = _mm512_set1_epi16(kMaxLevel), s10 = _mm512_set1_epi16(10), s30 = _mm512_set1_epi16(30),
                s70 = _mm512_set1_epi16(70), s150 = _mm512_set1_epi16(150);
  __m512i a = _mm512_setzero_si512(), u = a, v = a, w = a, z = a;
  for (int y = 0; y < kPatch; ++y) {
    const int16_t* row = levels + y * kLaneStride;
    for (int x = 0; x < kPatch; ++x) {
      // |e - r + o|, at most 1023 + 150.
      const __m512i d = _mm512_abs_epi16(
          _mm512_sub_epi16(_mm512_add_epi16(_mm512_loadu_si512(spread + (y * kPatch + x) * 32), o),
                           _mm512_loadu_si512(row + x)));
      a = _mm512_add_epi16(a, _mm512_min_epu16(d, top));
      z = _mm512_add_epi16(z, _mm512_min_epu16(d, s150));
      w = _mm512_add_epi16(w, _mm512_min_epu16(d, s70));
      v = _mm512_add_epi16(v, _mm512_min_epu16(d, s30));
      u = _mm512_add_epi16(u, _mm512_min_epu16(d, s10));
    }
  }
  // z + 2 (w + 2 (v + 2u)) = z + 2w + 4v + 8u, at most 64 x 490.
  __m512i t = _mm512_add_epi16(_mm512_add_epi16(u, u), v);
  t = _mm512_add_epi16(_mm512_add_epi16(t, t), w);
  t = _mm512_add_epi16(_mm512_add_epi16(t, t), z);
  // 2 x (a + t) + 2, lanes 0 .. 15 and 16 .. 31.
  const __m512i two = _mm512_set1_epi32(2);
  const __m512i lo = _mm512_add_epi32(_mm512_cvtepu16_epi32(_mm512_castsi512_si256(a)),
                                      _mm512_cvtepu16_epi32(_mm512_castsi512_si256(t)));
  const __m512i hi = _mm512_add_epi32(_mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(a, 1)),
                                      _mm512_cvtepu16_epi32(_mm512_extracti64x4_epi64(t, 1)));
  const __mmask16 high = static_cast<__mmask16>(count >= 32 ? 0xFFFF : (1u << (count - 16)) - 1);
  _mm512_storeu_si512(out, _mm512_add_epi32(_mm512_slli_epi32(lo, 1), two));
  _mm512_mask_storeu_epi32(out + 16, high, _mm512_add_epi32(_mm512_slli_epi32(hi, 1), two));
}

}  // namespace alignerlanes

#endif
