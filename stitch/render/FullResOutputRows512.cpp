// The shading and accumulated-light steps of the output rows in AVX-512:
// sixteen pixels a vector, 16-lane gathers, and the tone index's 64-bit
// products, shifts, clamps and comparisons in 64-bit lanes and mask
// registers, so each takes one instruction where the AVX2 build needs
// several. The values are those of the plain steps.

// GCC 12's AVX-512 intrinsics start some results from a deliberately
// undefined register, which its uninitialised-value check reports inside
// the compiler's own header; the checks are off for this file's code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "stitch/render/FullResOutputRows512.h"

#if defined(FULLRES_ROWS_HAVE_AVX512)

#include <immintrin.h>

#include "stitch/render/Gather16.h"
#include "stitch/render/LaneTarget.h"

LANES_TARGET_PUSH("avx512f,avx512bw,avx512dq,avx512vl,avx2")

namespace fullresrows {
namespace {

// As in the plain step: the tone table's last index, the rounding half of
// the 40-bit shift and the products whose scaled value would overflow.
constexpr int kMaxToneIndex = (1 << 20) - 1;
constexpr uint64_t kHalf40 = uint64_t(1) << 39;
inline uint64_t ProductBound(uint64_t scale) { return (~uint64_t(0) - kHalf40) / scale; }

// Constants of the tone-table index of one scale.
struct IndexSteps {
  __m512i bound, scale, half40, half20, maxIndex;
};

// Tone-table indices of eight pixels (64-bit lanes) from their grid gains
// (within 32 bits), curve gains and linear values (below 2^32): the gain
// max((V c + 2^19) >> 20, 0), the product with the value modulo 2^64, the
// scaled index clamped to the table, and the last index where the scaled
// product would overflow.
LANES_INLINE __m512i ToneIndices(const IndexSteps& k, __m512i vignet, __m512i curve, __m512i value) {
  const __m512i rounded = _mm512_add_epi64(_mm512_mul_epi32(vignet, curve), k.half20);
  const __m512i gain = _mm512_max_epi64(_mm512_srai_epi64(rounded, 20), _mm512_setzero_si512());
  const __m512i product = _mm512_mullo_epi64(gain, value);
  const __mmask8 over = _mm512_cmpge_epu64_mask(product, k.bound);
  const __m512i index = _mm512_srli_epi64(_mm512_add_epi64(_mm512_mullo_epi64(product, k.scale), k.half40), 40);
  return _mm512_mask_mov_epi64(_mm512_min_epu64(index, k.maxIndex), over, k.maxIndex);
}

// Codes of sixteen pixels of one channel: their linear values linear[0 ..
// 15], the grid gains of their eight blocks vignet[0 .. 7] and their curve
// gains.
LANES_INLINE void ShadeGroup(const IndexSteps& k, const int64_t* vignet, __m512i curve, const int32_t* linear,
                             const uint16_t* toneEncode, int32_t* code) {
  const __m512i blocks = _mm512_loadu_si512(vignet);
  const __m512i value = _mm512_loadu_si512(linear);
  const __m512i low = ToneIndices(k, _mm512_permutexvar_epi64(_mm512_setr_epi64(0, 0, 1, 1, 2, 2, 3, 3), blocks),
                                  _mm512_cvtepi32_epi64(_mm512_castsi512_si256(curve)),
                                  _mm512_cvtepu32_epi64(_mm512_castsi512_si256(value)));
  const __m512i high = ToneIndices(k, _mm512_permutexvar_epi64(_mm512_setr_epi64(4, 4, 5, 5, 6, 6, 7, 7), blocks),
                                   _mm512_cvtepi32_epi64(_mm512_extracti64x4_epi64(curve, 1)),
                                   _mm512_cvtepu32_epi64(_mm512_extracti64x4_epi64(value, 1)));
  // Indices stay below 2^20: the low dwords of both hold them, in pixel order.
  const __m512i index = _mm512_permutex2var_epi32(
      low, _mm512_setr_epi32(0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30), high);
  _mm512_storeu_si512(code, gather16::Entries16(toneEncode, index));
}

constexpr int kCurvesAhead = 32;

}  // namespace

void AccumulatedLinearAvx512(const uint16_t* const planes[3], const int32_t* toneDecode, Planes lin) {
  const __m512i zero = _mm512_setzero_si512();
  for (int c = 0; c < 3; ++c) {
    const uint16_t* plane = planes[c];
    int32_t* out = lin[c];
    for (int x = 0; x < kWidth; x += 16) {
      const __m512i code = _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(plane + x)));
      _mm512_storeu_si512(out + x, _mm512_max_epi32(_mm512_i32gather_epi32(code, toneDecode, 4), zero));
    }
  }
}

void ShadeCodesAvx512(const ShadeRow& shade, ConstPlanes lin, const uint16_t* toneEncode, uint64_t scale,
                      Planes codes) {
  const IndexSteps k{_mm512_set1_epi64(static_cast<long long>(ProductBound(scale))),
                     _mm512_set1_epi64(static_cast<long long>(scale)),
                     _mm512_set1_epi64(static_cast<long long>(kHalf40)), _mm512_set1_epi64(int64_t(1) << 19),
                     _mm512_set1_epi64(kMaxToneIndex)};
  const __m512i reverse = _mm512_setr_epi32(15, 14, 13, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0);
  const int32_t* const curves = shade.curves;
  const uint16_t* const radius = shade.radius;
  const int64_t* const vignets[3] = {shade.vignet[0], shade.vignet[1], shade.vignet[2]};
  const int32_t* const linears[3] = {lin[0], lin[1], lin[2]};
  int32_t* const outs[3] = {codes[0], codes[1], codes[2]};
  // A group of sixteen pixels left of the centre column and its mirror image
  // right of it read the same radii in reverse order: one gather of the
  // curves serves both. kBlocks is a multiple of 16, so no group straddles
  // the centre.
  for (int x = 0; x < kBlocks; x += 16) {
    const int mirror = kWidth - 16 - x;
    const __m512i entry = _mm512_slli_epi32(  // the mirror group's curve entries (4 r), in pixel order
        _mm512_cvtepu16_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(radius + kBlocks - 16 - x))), 2);
    // Neighbouring pixels' radii lie a cache line of curves apart: fetch the
    // lines a few groups ahead.
    if (x + kCurvesAhead < kBlocks) {
      const uint16_t* ahead = radius + kBlocks - 16 - x - kCurvesAhead;
      for (int i = 0; i < 16; ++i)
        _mm_prefetch(reinterpret_cast<const char*>(curves + kCurveStride * ahead[i]), _MM_HINT_T0);
    }
    for (int c = 0; c < 3; ++c) {
      const __m512i curve = _mm512_i32gather_epi32(entry, curves + c, 4);
      ShadeGroup(k, vignets[c] + (x >> 1), _mm512_permutexvar_epi32(reverse, curve), linears[c] + x, toneEncode,
                 outs[c] + x);
      ShadeGroup(k, vignets[c] + (mirror >> 1), curve, linears[c] + mirror, toneEncode, outs[c] + mirror);
    }
  }
}

}  // namespace fullresrows

LANES_TARGET_POP()

#endif
