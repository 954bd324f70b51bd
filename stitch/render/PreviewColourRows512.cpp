// The preview colour path sixteen pixels a step in AVX-512 registers: the
// 48 bytes of a step go through the inverse curve's low and high bytes by
// byte permutes instead of gathers, each channel's levels are picked out
// into 32-bit lanes, and the matrix and the code table follow as in the AVX2
// row, the sums in the same order. The output shading eight columns a step,
// the AVX2 step's 64-bit integer lanes twice as wide.

// GCC 12's AVX-512 intrinsics start some results from a deliberately
// undefined register, which its uninitialised-value check reports inside
// the compiler's own header; the checks are off for this file's code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "stitch/render/PreviewColourRows512.h"

#if defined(PREVIEW_ROWS_HAVE_AVX512)

#include <immintrin.h>

namespace previewcolour {
namespace {

constexpr int kGuardOffset = 1024;
constexpr int kGuardMask = 16383;
constexpr int64_t kHalf20 = int64_t{1} << 19;
constexpr int64_t kHalf40 = int64_t{1} << 39;
constexpr int64_t kIndexScale = 43691;
// The smallest product y x gain whose index reaches 2^20.
constexpr int64_t kProductLimit = ((int64_t{1} << 60) - kHalf40 + kIndexScale - 1) / kIndexScale;

#define AVX512_STEP __attribute__((target("avx2,avx512f,avx512bw,avx512vl,avx512vbmi")))

// A 256-entry byte table in four registers, read by byte permutes: entries
// 0 .. 127 by the low seven bits, 128 .. 255 likewise, chosen by bit 7.
struct ByteTable {
  __m512i quarter[4];
  AVX512_STEP explicit ByteTable(const uint8_t* entries) {
    for (int k = 0; k < 4; ++k) quarter[k] = _mm512_loadu_si512(entries + 64 * k);
  }
  AVX512_STEP __m512i Read(__m512i index) const {
    const __m512i low = _mm512_permutex2var_epi8(quarter[0], index, quarter[1]);
    const __m512i high = _mm512_permutex2var_epi8(quarter[2], index, quarter[3]);
    return _mm512_mask_blend_epi8(_mm512_movepi8_mask(index), low, high);
  }
};

// Columns 8o .. 8o + 7 lie in grid block low and, in the lanes that upper
// marks, high (low or the next one); weight holds their grid weights.
struct Octet {
  __m512i weight;
  int low, high;
  __mmask8 upper;
};

AVX512_STEP inline Octet OctetAt(const int32_t* block, const int32_t* weight, int o) {
  const __m256i blocks = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(block + 8 * o));
  const int low = block[8 * o];
  return {_mm512_cvtepu32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(weight + 8 * o))), low,
          block[8 * o + 7], _mm256_cmpneq_epi32_mask(blocks, _mm256_set1_epi32(low))};
}

// The Q20 grid gains of an octet's eight columns (cw x blend one unsigned
// 32 x 32-bit multiply, as in the AVX2 step).
AVX512_STEP inline __m512i GridGains(const int64_t* blend, const Octet& o) {
  const __m512i rest = _mm512_sub_epi64(_mm512_set1_epi64(4096), o.weight);
  const __m512i left =
      _mm512_mask_blend_epi64(o.upper, _mm512_set1_epi64(blend[o.low]), _mm512_set1_epi64(blend[o.high]));
  const __m512i right =
      _mm512_mask_blend_epi64(o.upper, _mm512_set1_epi64(blend[o.low + 1]), _mm512_set1_epi64(blend[o.high + 1]));
  const __m512i sum = _mm512_add_epi64(_mm512_mul_epu32(o.weight, left), _mm512_mul_epu32(rest, right));
  return _mm512_srli_epi64(_mm512_add_epi64(sum, _mm512_set1_epi64(kHalf20)), 20);
}

// The eight output bytes of an octet of one channel, curve holding the curve
// entries of its columns: the AVX2 step's products, cap and index.
AVX512_STEP inline __m128i ShadeOctet(const int64_t* blend, const Octet& o, __m512i curve, const int32_t* y,
                                      const uint8_t* outputByte) {
  const __m512i gain = _mm512_srli_epi64(
      _mm512_add_epi64(_mm512_mul_epu32(curve, GridGains(blend, o)), _mm512_set1_epi64(kHalf20)), 20);
  const __m512i value = _mm512_cvtepi32_epi64(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(y)));
  const __m512i product = _mm512_min_epi64(_mm512_mul_epu32(value, gain), _mm512_set1_epi64(kProductLimit - 1));
  const __m512i scale = _mm512_set1_epi64(kIndexScale);
  const __m512i low = _mm512_mul_epu32(product, scale);
  const __m512i high = _mm512_mul_epu32(_mm512_srli_epi64(product, 32), scale);
  const __m512i scaled = _mm512_add_epi64(low, _mm512_slli_epi64(high, 32));
  const __m512i index = _mm512_srli_epi64(_mm512_add_epi64(scaled, _mm512_set1_epi64(kHalf40)), 40);
  // Four bytes read at each index: the table has padding behind its end.
  return _mm256_cvtepi32_epi8(_mm512_i64gather_epi32(index, outputByte, 1));
}

}  // namespace

AVX512_STEP void ShadeRowAvx512(const ShadeRow& shade, const int32_t* const y[3], const uint8_t* outputByte,
                                uint8_t* const out[3], const int32_t* block, const int32_t* weight) {
  // Columns 816 + d and 815 - d share the radius of column distance d, so
  // each curve gather serves an octet right of the centre and, reversed, its
  // mirror on the left.
  constexpr int kCentreOctet = kRadiusWidth / 8;
  const __m512i reverse = _mm512_set_epi64(0, 1, 2, 3, 4, 5, 6, 7);
  for (int k = 0; k < kCentreOctet; ++k) {
    const __m256i radius =
        _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(shade.radius + 8 * k)));
    const int right = kCentreOctet + k, left = kCentreOctet - 1 - k;
    const Octet rightOctet = OctetAt(block, weight, right), leftOctet = OctetAt(block, weight, left);
    for (int c = 0; c < 3; ++c) {
      const __m512i curve = _mm512_cvtepi32_epi64(_mm256_i32gather_epi32(shade.curves[c], radius, 4));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out[c] + 8 * right),
                       ShadeOctet(shade.rowBlend[c], rightOctet, curve, y[c] + 8 * right, outputByte));
      _mm_storel_epi64(reinterpret_cast<__m128i*>(out[c] + 8 * left),
                       ShadeOctet(shade.rowBlend[c], leftOctet, _mm512_permutexvar_epi64(reverse, curve),
                                  y[c] + 8 * left, outputByte));
    }
  }
}

AVX512_STEP int CodeSixteensAvx512(const uint8_t* bgr, int count, const uint16_t* inverse, const int32_t (*m)[3],
                                   const int32_t* table, uint16_t* plane0, uint16_t* plane1, uint16_t* plane2) {
  uint8_t lowBytes[256], highBytes[256];
  for (int v = 0; v < 256; ++v) {
    lowBytes[v] = static_cast<uint8_t>(inverse[v] & 0xFF);
    highBytes[v] = static_cast<uint8_t>(inverse[v] >> 8);
  }
  const ByteTable low(lowBytes), high(highBytes);
  // Byte 4i of lane i takes the low byte of pixel i's channel k, byte 4i + 1
  // its high byte (bit 6 picks the second register); the upper two bytes of
  // every lane are zeroed.
  __m512i pick[3];
  for (int k = 0; k < 3; ++k) {
    alignas(64) uint8_t order[64] = {};
    for (int i = 0; i < 16; ++i) {
      order[4 * i] = static_cast<uint8_t>(3 * i + k);
      order[4 * i + 1] = static_cast<uint8_t>(64 + 3 * i + k);
    }
    pick[k] = _mm512_load_si512(order);
  }
  const __mmask64 kLevelBytes = 0x3333333333333333ULL;
  const __mmask64 kPixelBytes = 0x0000FFFFFFFFFFFFULL;
  __m512i coefficient[3][3];
  for (int r = 0; r < 3; ++r) {
    for (int k = 0; k < 3; ++k) coefficient[r][k] = _mm512_set1_epi32(m[r][k]);
  }
  const __m512i round = _mm512_set1_epi32(8192), guardOffset = _mm512_set1_epi32(kGuardOffset),
                guardMask = _mm512_set1_epi32(kGuardMask), zero = _mm512_setzero_si512();
  uint16_t* planes[3] = {plane2, plane1, plane0};  // by matrix row: R', G', B'
  int x = 0;
  for (; x + 16 <= count; x += 16) {
    const __m512i bytes = _mm512_maskz_loadu_epi8(kPixelBytes, bgr + 3 * x);
    const __m512i lows = low.Read(bytes), highs = high.Read(bytes);
    __m512i linear[3];  // blue, green, red
    for (int k = 0; k < 3; ++k) linear[k] = _mm512_maskz_permutex2var_epi8(kLevelBytes, lows, pick[k], highs);
    for (int r = 0; r < 3; ++r) {
      // m[r][0] R + m[r][1] G + m[r][2] B + 8192, added in that order.
      __m512i sum = _mm512_mullo_epi32(coefficient[r][0], linear[2]);
      sum = _mm512_add_epi32(sum, _mm512_mullo_epi32(coefficient[r][1], linear[1]));
      sum = _mm512_add_epi32(sum, _mm512_mullo_epi32(coefficient[r][2], linear[0]));
      const __m512i value = _mm512_srai_epi32(_mm512_add_epi32(sum, round), 14);
      const __m512i index = _mm512_and_si512(_mm512_add_epi32(value, guardOffset), guardMask);
      const __m512i code = _mm512_i32gather_epi32(index, table, 4);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(planes[r] + x),
                          _mm512_cvtusepi32_epi16(_mm512_max_epi32(code, zero)));
    }
  }
  return x;
}

}  // namespace previewcolour

#endif
