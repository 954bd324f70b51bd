#include "stitch/render/FullResOutputRows.h"

#include <algorithm>
#include <cstring>

#include "stitch/core/CpuFeatures.h"
#include "stitch/render/FullResLanes.h"
#include "stitch/render/FullResOutputRows512.h"
#include "stitch/render/Gather16.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define FULLRES_ROWS_HAVE_AVX2 1
#endif

namespace fullresrows {
namespace {

constexpr int kMaxToneIndex = (1 << 20) - 1;
constexpr uint64_t kHalf40 = uint64_t(1) << 39;
constexpr int kLookupMask = 16383;
constexpr int kLinearOffset = 1024;

// Radius of column x: the row's quarter is mirrored about the centre column.
inline int RadiusColumn(int x) { return x < kBlocks ? kBlocks - 1 - x : x - kBlocks; }

// Products at or above this bound would overflow p x scale + 2^39.
inline uint64_t ProductBound(uint64_t scale) { return (~uint64_t(0) - kHalf40) / scale; }

inline int64_t GridGain(int64_t left, int64_t right, int64_t w) {
  return (w * left + (kWeightOne - w) * right + (int64_t(1) << 19)) >> 20;
}

inline bool Within32(int64_t value) { return value >= INT32_MIN && value <= INT32_MAX; }

bool GridGainsPortable(const int64_t* left, const int64_t* right, const int32_t* weights, int64_t* gain) {
  bool narrow = true;
  for (int n = 0; n < kCells; ++n) {
    for (int k = 0; k < kCellBlocks; ++k) {
      const int64_t value = GridGain(left[n], right[n], weights[k]);
      narrow = narrow && Within32(value);
      gain[n * kCellBlocks + k] = value;
    }
  }
  return narrow;
}

void AccumulatedLinearPortable(const uint16_t* const planes[3], const int32_t* toneDecode, Planes lin) {
  for (int c = 0; c < 3; ++c) {
    const uint16_t* plane = planes[c];
    int32_t* out = lin[c];
    for (int x = 0; x < kWidth; ++x) out[x] = std::max(toneDecode[plane[x]], 0);
  }
}

void FrameLinearPortable(const FrameRow& row, Planes lin) {
  const uint16_t* lookup = row.lookup;
  const int32_t* linear = row.linear;
  const int32_t m00 = row.matrix[0][0], m01 = row.matrix[0][1], m02 = row.matrix[0][2];
  const int32_t m10 = row.matrix[1][0], m11 = row.matrix[1][1], m12 = row.matrix[1][2];
  const int32_t m20 = row.matrix[2][0], m21 = row.matrix[2][1], m22 = row.matrix[2][2];
  int32_t* blue = lin[0];
  int32_t* green = lin[1];
  int32_t* red = lin[2];
  for (int x = 0; x < kWidth; ++x) {
    const int cb = row.cb[x >> 1] - 128, cr = row.cr[x >> 1] - 128;
    const int luma = 16384 * row.luma[x];
    const int b = lookup[((luma + 29032 * cb + 1049088) >> 10) & kLookupMask];
    const int g = lookup[((luma - 5638 * cb - 11700 * cr + 1049088) >> 10) & kLookupMask];
    const int r = lookup[((luma + 22970 * cr + 1049088) >> 10) & kLookupMask];
    // Matrix rows R', G', B' give channels 2, 1, 0.
    const int c2 = (m00 * r + m01 * g + m02 * b + 8192) >> 14;
    const int c1 = (m10 * r + m11 * g + m12 * b + 8192) >> 14;
    const int c0 = (m20 * r + m21 * g + m22 * b + 8192) >> 14;
    blue[x] = linear[(c0 + kLinearOffset) & kLookupMask];
    green[x] = linear[(c1 + kLinearOffset) & kLookupMask];
    red[x] = linear[(c2 + kLinearOffset) & kLookupMask];
  }
}

void ShadeCodesPortable(const ShadeRow& shade, ConstPlanes lin, const uint16_t* toneEncode, uint64_t scale,
                        Planes codes) {
  const uint64_t bound = ProductBound(scale);
  const int32_t* curves = shade.curves;
  const uint16_t* radius = shade.radius;
  for (int x = 0; x < kWidth; ++x) {
    const int32_t* curve = curves + kCurveStride * radius[RadiusColumn(x)];
    for (int c = 0; c < 3; ++c) {
      const int64_t g = (shade.vignet[c][x >> 1] * curve[c] + (int64_t(1) << 19)) >> 20;
      const uint64_t p = static_cast<uint64_t>(static_cast<uint32_t>(lin[c][x])) * static_cast<uint64_t>(std::max<int64_t>(g, 0));
      const int index = p >= bound ? kMaxToneIndex
                                   : static_cast<int>(std::min<uint64_t>((p * scale + kHalf40) >> 40, kMaxToneIndex));
      codes[c][x] = toneEncode[index];
    }
  }
}

void WriteRowPairPortable(ConstPlanes first, ConstPlanes second, const RowPairOut& out) {
  const int32_t* const* rows[2] = {first, second};
  for (int dy = 0; dy < 2; ++dy) {
    const int32_t* b = rows[dy][0];
    const int32_t* g = rows[dy][1];
    const int32_t* r = rows[dy][2];
    unsigned char* y = out.y[dy];
    unsigned char* nibble = out.yNibble[dy];
    for (int x = 0; x < kWidth; x += 2) {
      const uint32_t even = 1868u * b[x] + 9617u * g[x] + 4899u * r[x] + (1u << 17);
      const uint32_t odd = 1868u * b[x + 1] + 9617u * g[x + 1] + 4899u * r[x + 1] + (1u << 17);
      y[x] = static_cast<unsigned char>(even >> 22);
      y[x + 1] = static_cast<unsigned char>(odd >> 22);
      nibble[x >> 1] = static_cast<unsigned char>(((even >> 18) & 15) | (((odd >> 18) & 15) << 4));
    }
  }
  for (int k = 0; k < kBlocks; k += 2) {
    unsigned char cbNibble = 0, crNibble = 0;
    for (int b = 0; b < 2; ++b) {
      const int x = 2 * (k + b);
      int64_t sum[3];
      for (int c = 0; c < 3; ++c) sum[c] = int64_t(first[c][x]) + first[c][x + 1] + second[c][x] + second[c][x + 1];
      const int64_t cb = 8192 * sum[0] - 5427 * sum[1] - 2765 * sum[2] + (int64_t(1) << 31) + (int64_t(1) << 19);
      const int64_t cr = 8192 * sum[2] - 1332 * sum[0] - 6860 * sum[1] + (int64_t(1) << 31) + (int64_t(1) << 19);
      out.cb[k + b] = static_cast<unsigned char>(cb >> 24);
      out.cr[k + b] = static_cast<unsigned char>(cr >> 24);
      cbNibble = static_cast<unsigned char>(cbNibble | (((cb >> 20) & 15) << (4 * b)));
      crNibble = static_cast<unsigned char>(crNibble | (((cr >> 20) & 15) << (4 * b)));
    }
    out.cbNibble[k >> 1] = cbNibble;
    out.crNibble[k >> 1] = crNibble;
  }
}

#if defined(FULLRES_ROWS_HAVE_AVX2)

#define AVX2_STEP __attribute__((target("avx2")))
// Lane helpers stay inline in every build, so their operands never pass
// through memory.
#define AVX2_LANE __attribute__((target("avx2"), always_inline)) inline

// Low 64 bits of a x b for 64-bit lanes, b below 2^32.
AVX2_LANE __m256i MulLow64By32(__m256i a, __m256i b) {
  const __m256i low = _mm256_mul_epu32(a, b);
  const __m256i high = _mm256_mul_epu32(_mm256_srli_epi64(a, 32), b);
  return _mm256_add_epi64(low, _mm256_slli_epi64(high, 32));
}

// Four blocks of a cell at a time, the cell's last two in the plain way.
AVX2_STEP bool GridGainsAvx2(const int64_t* left, const int64_t* right, const int32_t* weights, int64_t* gain) {
  const __m256i one = _mm256_set1_epi64x(kWeightOne);
  const __m256i half = _mm256_set1_epi64x(int64_t(1) << 19);
  const __m256i highest = _mm256_set1_epi64x(INT32_MAX), lowest = _mm256_set1_epi64x(INT32_MIN);
  const __m256i zero = _mm256_setzero_si256();
  constexpr int kLanes = kCellBlocks / 4 * 4;
  __m256i wide = zero;
  bool narrow = true;
  for (int n = 0; n < kCells; ++n) {
    const __m256i l = _mm256_set1_epi64x(left[n]), r = _mm256_set1_epi64x(right[n]);
    int64_t* out = gain + n * kCellBlocks;
    for (int k = 0; k < kLanes; k += 4) {
      const __m256i w = _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(weights + k)));
      // The products' low 64 bits are the signed products.
      const __m256i terms = _mm256_add_epi64(MulLow64By32(l, w), MulLow64By32(r, _mm256_sub_epi64(one, w)));
      const __m256i sum = _mm256_add_epi64(terms, half);
      // Arithmetic shift by 20: the logical one with the sign's bits above.
      const __m256i value =
          _mm256_or_si256(_mm256_srli_epi64(sum, 20), _mm256_slli_epi64(_mm256_cmpgt_epi64(zero, sum), 44));
      wide = _mm256_or_si256(wide,
                             _mm256_or_si256(_mm256_cmpgt_epi64(value, highest), _mm256_cmpgt_epi64(lowest, value)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), value);
    }
    for (int k = kLanes; k < kCellBlocks; ++k) {
      const int64_t value = GridGain(left[n], right[n], weights[k]);
      narrow = narrow && Within32(value);
      out[k] = value;
    }
  }
  return narrow && _mm256_testz_si256(wide, wide);
}

AVX2_STEP void AccumulatedLinearAvx2(const uint16_t* const planes[3], const int32_t* toneDecode, Planes lin) {
  const __m256i zero = _mm256_setzero_si256();
  for (int c = 0; c < 3; ++c) {
    const uint16_t* plane = planes[c];
    int32_t* out = lin[c];
    for (int x = 0; x < kWidth; x += 8) {
      const __m256i code = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(plane + x)));
      const __m256i value = _mm256_i32gather_epi32(toneDecode, code, 4);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + x), _mm256_max_epi32(value, zero));
    }
  }
}

AVX2_LANE __m256i LinearOf(const int32_t* linear, __m256i channel) {
  const __m256i index = _mm256_and_si256(_mm256_add_epi32(channel, _mm256_set1_epi32(kLinearOffset)),
                                         _mm256_set1_epi32(kLookupMask));
  return _mm256_i32gather_epi32(linear, index, 4);
}

AVX2_STEP void FrameLinearAvx2(const FrameRow& row, Planes lin) {
  using fullreslanes::MatrixRow;
  // Local copies: the stores into the planes cannot change them, so the
  // matrix and the row pointers stay in registers.
  int32_t matrix[3][3];
  std::memcpy(matrix, row.matrix, sizeof matrix);
  const unsigned char* const luma = row.luma;
  const unsigned char* const cb = row.cb;
  const unsigned char* const cr = row.cr;
  const uint16_t* const lookup = row.lookup;
  const int32_t* const linear = row.linear;
  int32_t* const blue = lin[0];
  int32_t* const green = lin[1];
  int32_t* const red = lin[2];
  for (int x = 0; x < kWidth; x += 8) {
    __m256i b, g, r;
    fullreslanes::FrameLevels(luma + x, cb + (x >> 1), cr + (x >> 1), lookup, b, g, r);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(red + x), LinearOf(linear, MatrixRow(matrix[0], r, g, b)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(green + x), LinearOf(linear, MatrixRow(matrix[1], r, g, b)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(blue + x), LinearOf(linear, MatrixRow(matrix[2], r, g, b)));
  }
}

// Curve entries (4 r) of the eight radii radius[at .. at + 7].
AVX2_LANE __m256i EntriesAt(const uint16_t* radius, int at) {
  return _mm256_slli_epi32(_mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(radius + at))), 2);
}

constexpr int kCurvesAhead = 32;

AVX2_LANE void Prefetch4(const int32_t* curves, __m128i entries) {
  _mm_prefetch(reinterpret_cast<const char*>(curves + _mm_cvtsi128_si32(entries)), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(curves + _mm_extract_epi32(entries, 1)), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(curves + _mm_extract_epi32(entries, 2)), _MM_HINT_T0);
  _mm_prefetch(reinterpret_cast<const char*>(curves + _mm_extract_epi32(entries, 3)), _MM_HINT_T0);
}

// Constants of the tone-table index of one scale.
struct IndexSteps {
  __m256i sign, lastBelow, scale, half40, half20, maxIndex;
};

// Tone-table indices of four pixels (64-bit lanes) from their grid gains,
// curve gains and linear values, as in the plain step.
AVX2_LANE __m256i ToneIndices(const IndexSteps& k, __m256i vignet, __m256i curve, __m256i value) {
  const __m256i rounded = _mm256_add_epi64(_mm256_mul_epi32(vignet, curve), k.half20);
  const __m256i gain = _mm256_andnot_si256(_mm256_cmpgt_epi64(_mm256_setzero_si256(), rounded),
                                           _mm256_srli_epi64(rounded, 20));
  // value < 2^32: value x gain = value x low + (value x high) << 32.
  const __m256i product = MulLow64By32(gain, value);
  const __m256i over = _mm256_cmpgt_epi64(_mm256_xor_si256(product, k.sign), k.lastBelow);
  const __m256i index = _mm256_srli_epi64(_mm256_add_epi64(MulLow64By32(product, k.scale), k.half40), 40);
  return _mm256_blendv_epi8(index, k.maxIndex, _mm256_or_si256(over, _mm256_cmpgt_epi64(index, k.maxIndex)));
}

// Codes of eight pixels of one channel: their linear values linear[0 .. 7],
// the grid gains of their four blocks vignet[0 .. 3] and their curve gains.
AVX2_LANE void ShadeGroup(const IndexSteps& k, const int64_t* vignet, __m256i curve, const int32_t* linear,
                          const uint16_t* toneEncode, int32_t* code) {
  const __m256i blocks = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(vignet));
  const __m256i value = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(linear));
  const __m256i low = ToneIndices(k, _mm256_permute4x64_epi64(blocks, 0x50),
                                  _mm256_cvtepi32_epi64(_mm256_castsi256_si128(curve)),
                                  _mm256_cvtepu32_epi64(_mm256_castsi256_si128(value)));
  const __m256i high = ToneIndices(k, _mm256_permute4x64_epi64(blocks, 0xfa),
                                   _mm256_cvtepi32_epi64(_mm256_extracti128_si256(curve, 1)),
                                   _mm256_cvtepu32_epi64(_mm256_extracti128_si256(value, 1)));
  // Indices stay below 2^20, so the high dword of every lane is free: the
  // high group's indices go there, and one permutation puts pixel i in dword i.
  const __m256i index = _mm256_permutevar8x32_epi32(_mm256_or_si256(low, _mm256_slli_epi64(high, 32)),
                                                    _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(code), gather16::Entries8(toneEncode, index));
}

AVX2_STEP void ShadeCodesAvx2(const ShadeRow& shade, ConstPlanes lin, const uint16_t* toneEncode, uint64_t scale,
                              Planes codes) {
  const uint64_t sign = uint64_t(1) << 63;
  const IndexSteps k{_mm256_set1_epi64x(static_cast<long long>(sign)),
                     _mm256_set1_epi64x(static_cast<long long>((ProductBound(scale) - 1) ^ sign)),
                     _mm256_set1_epi64x(static_cast<long long>(scale)),
                     _mm256_set1_epi64x(static_cast<long long>(kHalf40)),
                     _mm256_set1_epi64x(int64_t(1) << 19),
                     _mm256_set1_epi64x(kMaxToneIndex)};
  const __m256i reverse = _mm256_setr_epi32(7, 6, 5, 4, 3, 2, 1, 0);
  const int32_t* const curves = shade.curves;
  const uint16_t* const radius = shade.radius;
  const int64_t* const vignets[3] = {shade.vignet[0], shade.vignet[1], shade.vignet[2]};
  const int32_t* const linears[3] = {lin[0], lin[1], lin[2]};
  int32_t* const outs[3] = {codes[0], codes[1], codes[2]};
  // A group of eight pixels left of the centre column and its mirror image
  // right of it read the same radii in reverse order: one gather of the
  // curves serves both. kBlocks is a multiple of 8, so no group straddles
  // the centre.
  for (int x = 0; x < kBlocks; x += 8) {
    const int mirror = kWidth - 8 - x;
    const __m256i entry = EntriesAt(radius, kBlocks - 8 - x);  // the mirror group's, in pixel order
    // Neighbouring pixels' radii lie a cache line of curves apart: fetch the
    // lines a few groups ahead.
    if (x + kCurvesAhead < kBlocks) {
      const __m256i ahead = EntriesAt(radius, kBlocks - 8 - x - kCurvesAhead);
      Prefetch4(curves, _mm256_castsi256_si128(ahead));
      Prefetch4(curves, _mm256_extracti128_si256(ahead, 1));
    }
    for (int c = 0; c < 3; ++c) {
      const __m256i curve = _mm256_i32gather_epi32(curves + c, entry, 4);
      ShadeGroup(k, vignets[c] + (x >> 1), _mm256_permutevar8x32_epi32(curve, reverse), linears[c] + x, toneEncode,
                 outs[c] + x);
      ShadeGroup(k, vignets[c] + (mirror >> 1), curve, linears[c] + mirror, toneEncode, outs[c] + mirror);
    }
  }
}

// Bytes of four vectors of 32-bit lanes below 256 each: lane i of a, b, c, d
// in bytes i, 8 + i, 16 + i and 24 + i.
AVX2_LANE __m256i PackBytes(__m256i a, __m256i b, __m256i c, __m256i d) {
  // The packs work within 128-bit halves: dwords a0-3, b0-3, c0-3, d0-3 | a4-7, b4-7, c4-7, d4-7.
  const __m256i bytes = _mm256_packus_epi16(_mm256_packus_epi32(a, b), _mm256_packus_epi32(c, d));
  return _mm256_permutevar8x32_epi32(bytes, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Nibbles n of 32 bytes (each below 16) packed in pairs: byte k of the result
// is n[2k] | n[2k + 1] << 4.
AVX2_LANE __m128i PackNibbles(__m256i nibbles) {
  const __m256i pairs =
      _mm256_and_si256(_mm256_or_si256(nibbles, _mm256_srli_epi16(nibbles, 4)), _mm256_set1_epi16(0xff));
  // Each half's eight pair bytes land in its low quadword.
  return _mm256_castsi256_si128(_mm256_permute4x64_epi64(_mm256_packus_epi16(pairs, pairs), 0x08));
}

AVX2_LANE __m256i Load8(const int32_t* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }

AVX2_LANE __m256i Weighted(__m256i b, __m256i g, __m256i r, int wb, int wg, int wr, uint32_t bias) {
  __m256i sum = _mm256_mullo_epi32(b, _mm256_set1_epi32(wb));
  sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(g, _mm256_set1_epi32(wg)));
  sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(r, _mm256_set1_epi32(wr)));
  return _mm256_add_epi32(sum, _mm256_set1_epi32(static_cast<int>(bias)));
}

// Byte (a >> shift) & mask of every lane.
AVX2_LANE __m256i BitsOf(__m256i a, int shift, int mask) {
  return _mm256_and_si256(_mm256_srli_epi32(a, shift), _mm256_set1_epi32(mask));
}

// Cb and Cr of the eight blocks of pixels x .. x + 15 of the row pair.
AVX2_LANE void BlockChroma(ConstPlanes first, ConstPlanes second, int x, __m256i& cb, __m256i& cr) {
  // Only bits 20..31 of the sums reach the output, and the low 32 bits carry
  // them: 32-bit lanes that wrap give the same bytes.
  const uint32_t bias = (1u << 31) + (1u << 19);
  __m256i sum[3];
  for (int c = 0; c < 3; ++c) {
    const __m256i a = _mm256_add_epi32(Load8(first[c] + x), Load8(second[c] + x));
    const __m256i b = _mm256_add_epi32(Load8(first[c] + x + 8), Load8(second[c] + x + 8));
    // hadd pairs lanes within each 128-bit half: a0+a1, a2+a3, b0+b1, b2+b3 | a4+a5, ...
    sum[c] = _mm256_permute4x64_epi64(_mm256_hadd_epi32(a, b), 0xd8);
  }
  cb = Weighted(sum[0], sum[1], sum[2], 8192, -5427, -2765, bias);
  cr = Weighted(sum[0], sum[1], sum[2], -1332, -6860, 8192, bias);
}

AVX2_STEP void WriteRowPairAvx2(ConstPlanes first, ConstPlanes second, const RowPairOut& out) {
  const int32_t* const* rows[2] = {first, second};
  for (int dy = 0; dy < 2; ++dy) {
    const int32_t* const b = rows[dy][0];
    const int32_t* const g = rows[dy][1];
    const int32_t* const r = rows[dy][2];
    unsigned char* const y = out.y[dy];
    unsigned char* const nibble = out.yNibble[dy];
    for (int x = 0; x < kWidth; x += 32) {
      __m256i yp[4];
      for (int i = 0; i < 4; ++i)
        yp[i] = Weighted(Load8(b + x + 8 * i), Load8(g + x + 8 * i), Load8(r + x + 8 * i), 1868, 9617, 4899, 1u << 17);
      const __m256i high =
          PackBytes(BitsOf(yp[0], 22, 255), BitsOf(yp[1], 22, 255), BitsOf(yp[2], 22, 255), BitsOf(yp[3], 22, 255));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(y + x), high);
      const __m256i low =
          PackBytes(BitsOf(yp[0], 18, 15), BitsOf(yp[1], 18, 15), BitsOf(yp[2], 18, 15), BitsOf(yp[3], 18, 15));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(nibble + (x >> 1)), PackNibbles(low));
    }
  }
  for (int x = 0; x < kWidth; x += 32) {
    __m256i cb[2], cr[2];
    BlockChroma(first, second, x, cb[0], cr[0]);
    BlockChroma(first, second, x + 16, cb[1], cr[1]);
    // Sixteen Cb bytes, then sixteen Cr bytes.
    const __m256i high = PackBytes(BitsOf(cb[0], 24, 255), BitsOf(cb[1], 24, 255), BitsOf(cr[0], 24, 255),
                                   BitsOf(cr[1], 24, 255));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.cb + (x >> 1)), _mm256_castsi256_si128(high));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out.cr + (x >> 1)), _mm256_extracti128_si256(high, 1));
    const __m128i nibbles = PackNibbles(
        PackBytes(BitsOf(cb[0], 20, 15), BitsOf(cb[1], 20, 15), BitsOf(cr[0], 20, 15), BitsOf(cr[1], 20, 15)));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out.cbNibble + (x >> 2)), nibbles);
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out.crNibble + (x >> 2)), _mm_unpackhi_epi64(nibbles, nibbles));
  }
}

#endif

const RowSteps kPortable{GridGainsPortable, AccumulatedLinearPortable, FrameLinearPortable, ShadeCodesPortable,
                         WriteRowPairPortable};
#if defined(FULLRES_ROWS_HAVE_AVX2)
const RowSteps kAvx2{GridGainsAvx2, AccumulatedLinearAvx2, FrameLinearAvx2, ShadeCodesAvx2, WriteRowPairAvx2};
#endif
#if defined(FULLRES_ROWS_HAVE_AVX512)
const RowSteps kAvx512{GridGainsAvx2, AccumulatedLinearAvx512, FrameLinearAvx2, ShadeCodesAvx512, WriteRowPairAvx2};
#endif
const bool kHaveAvx2 = ProcessorHasAvx2();
const bool kHaveAvx512 = ProcessorHasAvx512();

}  // namespace

const RowSteps& PortableSteps() { return kPortable; }

const RowSteps* Avx2Steps() {
#if defined(FULLRES_ROWS_HAVE_AVX2)
  if (kHaveAvx2) return &kAvx2;
#endif
  return nullptr;
}

const RowSteps* Avx512Steps() {
#if defined(FULLRES_ROWS_HAVE_AVX512)
  if (kHaveAvx512) return &kAvx512;
#endif
  return nullptr;
}

const RowSteps& FastSteps() {
  if (const RowSteps* widest = Avx512Steps()) return *widest;
  if (const RowSteps* steps = Avx2Steps()) return *steps;
  return kPortable;
}

bool HaveFastSteps() { return kHaveAvx2; }

}  // namespace fullresrows
