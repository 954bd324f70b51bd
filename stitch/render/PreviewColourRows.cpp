#include "stitch/render/PreviewColourRows.h"

#include <algorithm>
#include <cstring>

#include "stitch/core/CpuFeatures.h"
#include "stitch/render/PreviewColourRows512.h"

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define PREVIEW_ROWS_HAVE_AVX2 1
#endif

namespace previewcolour {
namespace {

constexpr int kGuardOffset = 1024;
constexpr int kGuardMask = 16383;
constexpr int kBlock = kRowWidth / 16;  // 102 pixels per shading grid step
constexpr int kToneEntries = kMaxToneIndex + 1;
constexpr int64_t kHalf20 = int64_t{1} << 19;
constexpr int64_t kHalf40 = int64_t{1} << 39;
constexpr int64_t kIndexScale = 43691;
// The smallest product y x gain whose index reaches 2^20: every product from
// it on gives the top index.
constexpr int64_t kProductLimit = ((int64_t{1} << 60) - kHalf40 + kIndexScale - 1) / kIndexScale;
static_assert(((kProductLimit - 1) * kIndexScale + kHalf40) >> 40 == kMaxToneIndex &&
                  (kProductLimit * kIndexScale + kHalf40) >> 40 == kMaxToneIndex + 1,
              "the product limit is where the index first passes the table");

// Block and weight of every column of the shading grid.
struct GridColumns {
  int32_t block[kRowWidth];
  int32_t weight[kRowWidth];
  GridColumns() {
    for (int m = 0; m < kRowWidth; ++m) {
      block[m] = m / kBlock;
      weight[m] = ((kBlock - m % kBlock) * 4096 + kBlock / 2) / kBlock;
    }
  }
};
const GridColumns kColumns;

// Column distance of column m from the centre, the radius map's column.
inline int RadiusColumn(int m) { return m < kRadiusWidth ? kRadiusWidth - 1 - m : m - kRadiusWidth; }

inline int ToneIndex(int64_t y, int64_t gain) {
  const int64_t product = y * gain;
  if (product >= kProductLimit) return kMaxToneIndex;
  return static_cast<int>(std::max<int64_t>((product * kIndexScale + kHalf40) >> 40, 0));
}

// The colour path: the three bytes through the inverse tone curve to linear
// levels, then the Q14 colour matrix: (B', G', R').
struct LinearColour {
  const uint16_t* inverse;
  const int32_t (*m)[3];
  void operator()(const uint8_t* bgr, int out[3]) const {
    const int bl = inverse[bgr[0]], gl = inverse[bgr[1]], rl = inverse[bgr[2]];
    const int r = (m[0][0] * rl + m[0][1] * gl + m[0][2] * bl + 8192) >> 14;
    const int g = (m[1][0] * rl + m[1][1] * gl + m[1][2] * bl + 8192) >> 14;
    const int b = (m[2][0] * rl + m[2][1] * gl + m[2][2] * bl + 8192) >> 14;
    out[0] = b;
    out[1] = g;
    out[2] = r;
  }
};

inline int Guarded(int value) { return (value + kGuardOffset) & kGuardMask; }

void CodeRowPortable(const uint8_t* bgr, int count, const uint16_t* inverse, const int32_t (*m)[3],
                     const int32_t* table, uint16_t* plane0, uint16_t* plane1, uint16_t* plane2) {
  const LinearColour colour{inverse, m};
  uint16_t* planes[3] = {plane0, plane1, plane2};
  for (int x = 0; x < count; ++x) {
    int v[3];
    colour(bgr + 3 * x, v);
    for (int c = 0; c < 3; ++c) planes[c][x] = static_cast<uint16_t>(table[Guarded(v[c])]);
  }
}

void FrameLinearPortable(const uint8_t* bgr, int count, const uint16_t* inverse, const int32_t (*m)[3],
                         const int32_t* yTable, LinearPlanes y) {
  const LinearColour colour{inverse, m};
  for (int x = 0; x < count; ++x) {
    int v[3];
    colour(bgr + 3 * x, v);
    for (int c = 0; c < 3; ++c) y[c][x] = yTable[Guarded(v[c])];
  }
}

void CodeLinearPortable(const uint16_t* const codes[3], int count, const int32_t* yTable, LinearPlanes y) {
  for (int c = 0; c < 3; ++c) {
    for (int x = 0; x < count; ++x) y[c][x] = yTable[Guarded(codes[c][x])];
  }
}

void ShadeRowPortable(const ShadeRow& shade, const int32_t* const y[3], const uint8_t* outputByte,
                      uint8_t* const out[3]) {
  for (int m = 0; m < kRowWidth; ++m) {
    const int radius = shade.radius[RadiusColumn(m)];
    const int cb = kColumns.block[m];
    const int64_t cw = kColumns.weight[m];
    for (int c = 0; c < 3; ++c) {
      const int64_t g = (cw * shade.rowBlend[c][cb] + (4096 - cw) * shade.rowBlend[c][cb + 1] + kHalf20) >> 20;
      const int64_t gain = (int64_t{shade.curves[c][radius]} * g + kHalf20) >> 20;
      out[c][m] = outputByte[ToneIndex(y[c][m], gain)];
    }
  }
}

void ToneBytesPortable(const uint16_t* tone, uint8_t* bytes) {
  for (int v = 0; v < kToneEntries; ++v) bytes[v] = static_cast<uint8_t>((tone[v] + 128) >> 8);
}

#if defined(PREVIEW_ROWS_HAVE_AVX2)

#define AVX2_STEP __attribute__((target("avx2")))

// Eight pixels through the inverse curve and the matrix: out[r] is matrix
// row r (R', G', B') with the same products and sums as the plain row. The
// bytes of each channel are picked out of the 24 interleaved bytes and the
// curve is read by 32-bit gathers whose low halves are the entries (the
// curve has 257 entries, so a gather at entry 255 stays inside it).
struct ColourLanes {
  __m256i coefficient[3][3];
  const uint16_t* inverse;
  AVX2_STEP ColourLanes(const uint16_t* inverseCurve, const int32_t (*m)[3]) : inverse(inverseCurve) {
    for (int r = 0; r < 3; ++r) {
      for (int k = 0; k < 3; ++k) coefficient[r][k] = _mm256_set1_epi32(m[r][k]);
    }
  }
  AVX2_STEP void Rows(const uint8_t* p, __m256i out[3]) const {
    // Byte k of pixels 0..5 lies in the first 16 bytes, of pixels 6 and 7 in
    // bytes 16..23; -1 selects zero.
    alignas(16) static const int8_t kLow[3][16] = {{0, 3, 6, 9, 12, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
                                                   {1, 4, 7, 10, 13, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1},
                                                   {2, 5, 8, 11, 14, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1}};
    alignas(16) static const int8_t kHigh[3][16] = {{-1, -1, -1, -1, -1, -1, 2, 5, -1, -1, -1, -1, -1, -1, -1, -1},
                                                    {-1, -1, -1, -1, -1, 0, 3, 6, -1, -1, -1, -1, -1, -1, -1, -1},
                                                    {-1, -1, -1, -1, -1, 1, 4, 7, -1, -1, -1, -1, -1, -1, -1, -1}};
    const __m128i first = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i second = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + 16));
    __m256i linear[3];  // blue, green, red
    for (int k = 0; k < 3; ++k) {
      const __m128i bytes =
          _mm_or_si128(_mm_shuffle_epi8(first, _mm_load_si128(reinterpret_cast<const __m128i*>(kLow[k]))),
                       _mm_shuffle_epi8(second, _mm_load_si128(reinterpret_cast<const __m128i*>(kHigh[k]))));
      const __m256i index = _mm256_cvtepu8_epi32(bytes);
      linear[k] = _mm256_and_si256(_mm256_i32gather_epi32(reinterpret_cast<const int*>(inverse), index, 2),
                                   _mm256_set1_epi32(0xFFFF));
    }
    for (int r = 0; r < 3; ++r) {
      // m[r][0] R + m[r][1] G + m[r][2] B + 8192, added in that order.
      __m256i sum = _mm256_mullo_epi32(coefficient[r][0], linear[2]);
      sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(coefficient[r][1], linear[1]));
      sum = _mm256_add_epi32(sum, _mm256_mullo_epi32(coefficient[r][2], linear[0]));
      out[r] = _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(8192)), 14);
    }
  }
};

AVX2_STEP inline __m256i GuardedEntries(const int32_t* table, __m256i value) {
  const __m256i index =
      _mm256_and_si256(_mm256_add_epi32(value, _mm256_set1_epi32(kGuardOffset)), _mm256_set1_epi32(kGuardMask));
  return _mm256_i32gather_epi32(reinterpret_cast<const int*>(table), index, 4);
}

AVX2_STEP void CodeRowAvx2(const uint8_t* bgr, int count, const uint16_t* inverse, const int32_t (*m)[3],
                           const int32_t* table, uint16_t* plane0, uint16_t* plane1, uint16_t* plane2) {
  const ColourLanes lanes(inverse, m);
  uint16_t* planes[3] = {plane2, plane1, plane0};  // by matrix row: R', G', B'
  int x = 0;
  for (; x + 8 <= count; x += 8) {
    __m256i rows[3];
    lanes.Rows(bgr + 3 * x, rows);
    for (int r = 0; r < 3; ++r) {
      const __m256i code = GuardedEntries(table, rows[r]);
      // The codes are 0 .. 65535 (the tables are clipped to 16 bits).
      const __m256i packed = _mm256_packus_epi32(code, code);
      const __m128i eight = _mm256_castsi256_si128(_mm256_permute4x64_epi64(packed, _MM_SHUFFLE(3, 1, 2, 0)));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(planes[r] + x), eight);
    }
  }
  CodeRowPortable(bgr + 3 * x, count - x, inverse, m, table, plane0 + x, plane1 + x, plane2 + x);
}

// The AVX-512 steps over the whole groups of sixteen, the AVX2 row after.
void CodeRowAvx512(const uint8_t* bgr, int count, const uint16_t* inverse, const int32_t (*m)[3],
                   const int32_t* table, uint16_t* plane0, uint16_t* plane1, uint16_t* plane2) {
  const int x = CodeSixteensAvx512(bgr, count, inverse, m, table, plane0, plane1, plane2);
  CodeRowAvx2(bgr + 3 * x, count - x, inverse, m, table, plane0 + x, plane1 + x, plane2 + x);
}

AVX2_STEP void FrameLinearAvx2(const uint8_t* bgr, int count, const uint16_t* inverse, const int32_t (*m)[3],
                               const int32_t* yTable, LinearPlanes y) {
  const ColourLanes lanes(inverse, m);
  int32_t* planes[3] = {y[2], y[1], y[0]};  // by matrix row
  int x = 0;
  for (; x + 8 <= count; x += 8) {
    __m256i rows[3];
    lanes.Rows(bgr + 3 * x, rows);
    for (int r = 0; r < 3; ++r)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(planes[r] + x), GuardedEntries(yTable, rows[r]));
  }
  int32_t* const rest[3] = {y[0] + x, y[1] + x, y[2] + x};
  FrameLinearPortable(bgr + 3 * x, count - x, inverse, m, yTable, rest);
}

AVX2_STEP void CodeLinearAvx2(const uint16_t* const codes[3], int count, const int32_t* yTable, LinearPlanes y) {
  const int whole = count & ~7;
  for (int c = 0; c < 3; ++c) {
    for (int x = 0; x < whole; x += 8) {
      const __m256i code = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(codes[c] + x)));
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(y[c] + x), GuardedEntries(yTable, code));
    }
  }
  const uint16_t* const restCodes[3] = {codes[0] + whole, codes[1] + whole, codes[2] + whole};
  int32_t* const rest[3] = {y[0] + whole, y[1] + whole, y[2] + whole};
  CodeLinearPortable(restCodes, count - whole, yTable, rest);
}

// Columns 4q .. 4q + 3 lie in grid blocks low[q] and, from the lanes that
// mask[q] marks on, high[q] (low[q] or the next one).
struct GridQuads {
  static constexpr int kCount = kRowWidth / 4;
  int32_t low[kCount], high[kCount];
  int64_t mask[kCount][4];
  GridQuads() {
    for (int q = 0; q < kCount; ++q) {
      low[q] = kColumns.block[4 * q];
      high[q] = kColumns.block[4 * q + 3];
      for (int i = 0; i < 4; ++i) mask[q][i] = kColumns.block[4 * q + i] == low[q] ? 0 : -1;
    }
  }
};
const GridQuads kQuads;

// The Q20 grid gains of the four columns of quad q. Within the checked
// ranges every blend is below 2^31, so cw x blend is one unsigned
// 32 x 32-bit multiply, and the gain below 2^23.
AVX2_STEP inline __m256i GridGains(const int64_t* blend, int q) {
  const __m256i weight =
      _mm256_cvtepu32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(kColumns.weight + 4 * q)));
  const __m256i rest = _mm256_sub_epi64(_mm256_set1_epi64x(4096), weight);
  const __m256i mask = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kQuads.mask[q]));
  const int low = kQuads.low[q], high = kQuads.high[q];
  const __m256i left = _mm256_blendv_epi8(_mm256_set1_epi64x(blend[low]), _mm256_set1_epi64x(blend[high]), mask);
  const __m256i right =
      _mm256_blendv_epi8(_mm256_set1_epi64x(blend[low + 1]), _mm256_set1_epi64x(blend[high + 1]), mask);
  const __m256i sum = _mm256_add_epi64(_mm256_mul_epu32(weight, left), _mm256_mul_epu32(rest, right));
  return _mm256_srli_epi64(_mm256_add_epi64(sum, _mm256_set1_epi64x(kHalf20)), 20);
}

// The four output bytes of quad q of one channel, curve holding the curve
// entries of its four columns. The curve entry is below 2^28, so gain < 2^31;
// y < 2^31 too, so y x gain is one unsigned 32 x 32-bit multiply. Products
// are capped just below the limit, where the index is the top one, so that
// the product with 43691 stays below 2^60; that one is taken in two 32-bit
// halves.
AVX2_STEP inline int32_t ShadeQuad(const int64_t* blend, int q, __m256i curve, const int32_t* y,
                                   const uint8_t* outputByte) {
  const __m256i lastBelow = _mm256_set1_epi64x(kProductLimit - 1);
  const __m256i scale = _mm256_set1_epi64x(kIndexScale);
  const __m256i gain =
      _mm256_srli_epi64(_mm256_add_epi64(_mm256_mul_epu32(curve, GridGains(blend, q)), _mm256_set1_epi64x(kHalf20)), 20);
  const __m256i value = _mm256_cvtepi32_epi64(_mm_loadu_si128(reinterpret_cast<const __m128i*>(y + 4 * q)));
  __m256i product = _mm256_mul_epu32(value, gain);
  product = _mm256_blendv_epi8(product, lastBelow, _mm256_cmpgt_epi64(product, lastBelow));
  const __m256i low = _mm256_mul_epu32(product, scale);
  const __m256i high = _mm256_mul_epu32(_mm256_srli_epi64(product, 32), scale);
  const __m256i scaled = _mm256_add_epi64(low, _mm256_slli_epi64(high, 32));
  const __m256i index = _mm256_srli_epi64(_mm256_add_epi64(scaled, _mm256_set1_epi64x(kHalf40)), 40);
  // Four bytes read at each index: the table has padding behind its end.
  const __m128i entries = _mm256_i64gather_epi32(reinterpret_cast<const int*>(outputByte), index, 1);
  return _mm_cvtsi128_si32(_mm_shuffle_epi8(entries, _mm_setr_epi8(0, 4, 8, 12, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1)));
}

// Columns 816 + d and 815 - d share the radius of column distance d, so each
// curve gather serves a quad right of the centre and its mirror on the left.
AVX2_STEP void ShadeRowAvx2(const ShadeRow& shade, const int32_t* const y[3], const uint8_t* outputByte,
                            uint8_t* const out[3]) {
  constexpr int kCentreQuad = kRadiusWidth / 4;  // 204, the first quad right of the centre
  for (int k = 0; k < kCentreQuad; ++k) {
    const __m128i radius = _mm_cvtepu16_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(shade.radius + 4 * k)));
    const int right = kCentreQuad + k, left = kCentreQuad - 1 - k;
    for (int c = 0; c < 3; ++c) {
      const __m256i curve = _mm256_cvtepi32_epi64(_mm_i32gather_epi32(shade.curves[c], radius, 4));
      const int32_t rightBytes = ShadeQuad(shade.rowBlend[c], right, curve, y[c], outputByte);
      const int32_t leftBytes =
          ShadeQuad(shade.rowBlend[c], left, _mm256_permute4x64_epi64(curve, _MM_SHUFFLE(0, 1, 2, 3)), y[c], outputByte);
      std::memcpy(out[c] + 4 * right, &rightBytes, 4);
      std::memcpy(out[c] + 4 * left, &leftBytes, 4);
    }
  }
}

AVX2_STEP void ToneBytesAvx2(const uint16_t* tone, uint8_t* bytes) {
  // (t + 128) >> 8 in 16 bits: the sums that wrap (t >= 65408) give 0, the
  // low byte of 256.
  const __m256i half = _mm256_set1_epi16(128);
  for (int v = 0; v < kToneEntries; v += 32) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tone + v));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(tone + v + 16));
    const __m256i high = _mm256_packus_epi16(_mm256_srli_epi16(_mm256_add_epi16(a, half), 8),
                                             _mm256_srli_epi16(_mm256_add_epi16(b, half), 8));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(bytes + v), _mm256_permute4x64_epi64(high, _MM_SHUFFLE(3, 1, 2, 0)));
  }
}

// The AVX-512 shading with the columns' grid blocks and weights.
void ShadeRowAvx512Columns(const ShadeRow& shade, const int32_t* const y[3], const uint8_t* outputByte,
                           uint8_t* const out[3]) {
  ShadeRowAvx512(shade, y, outputByte, out, kColumns.block, kColumns.weight);
}

#endif

bool Within(const int32_t* table, int size, int32_t low, int32_t high) {
  int32_t least = table[0], most = table[0];
  for (int i = 1; i < size; ++i) {
    least = std::min(least, table[i]);
    most = std::max(most, table[i]);
  }
  return least >= low && most <= high;
}

const OutputSteps kPortable{FrameLinearPortable, CodeLinearPortable, ShadeRowPortable,
                            ToneBytesPortable};
#if defined(PREVIEW_ROWS_HAVE_AVX2)
const OutputSteps kAvx2{FrameLinearAvx2, CodeLinearAvx2, ShadeRowAvx2, ToneBytesAvx2};
const OutputSteps kAvx512{FrameLinearAvx2, CodeLinearAvx2, ShadeRowAvx512Columns, ToneBytesAvx2};
#endif
const bool kHaveAvx2 = ProcessorHasAvx2();

bool HaveAvx512Rows() {
#if defined(PREVIEW_ROWS_HAVE_AVX2)
  return kHaveAvx2 && ProcessorHasAvx512Vbmi();
#else
  return false;
#endif
}
const bool kHaveAvx512 = HaveAvx512Rows();

}  // namespace

CodeRow PortableRow() { return CodeRowPortable; }

CodeRow FastRow() {
#if defined(PREVIEW_ROWS_HAVE_AVX2)
  if (kHaveAvx512) return CodeRowAvx512;
  if (kHaveAvx2) return CodeRowAvx2;
#endif
  return CodeRowPortable;
}

std::vector<CodeRow> VectorRows() {
  std::vector<CodeRow> rows;
#if defined(PREVIEW_ROWS_HAVE_AVX2)
  if (kHaveAvx2) rows.push_back(CodeRowAvx2);
  if (kHaveAvx512) rows.push_back(CodeRowAvx512);
#endif
  return rows;
}

const OutputSteps& PortableOutputSteps() { return kPortable; }

const OutputSteps& FastOutputSteps() {
#if defined(PREVIEW_ROWS_HAVE_AVX2)
  if (kHaveAvx512) return kAvx512;
  if (kHaveAvx2) return kAvx2;
#endif
  return kPortable;
}

std::vector<const OutputSteps*> VectorOutputSteps() {
  std::vector<const OutputSteps*> steps;
#if defined(PREVIEW_ROWS_HAVE_AVX2)
  if (kHaveAvx2) steps.push_back(&kAvx2);
  if (kHaveAvx512) steps.push_back(&kAvx512);
#endif
  return steps;
}

bool HaveFastOutputSteps() { return kHaveAvx2; }

bool ShadeTablesFit(const int32_t* const grid[3], int gridSize, const int32_t* const curves[3], int curveSize,
                    const int32_t* yTable, int yTableSize) {
  for (int c = 0; c < 3; ++c) {
    if (!Within(grid[c], gridSize, 0, (1 << 19) - 1) || !Within(curves[c], curveSize, 0, (1 << 28) - 1)) return false;
  }
  return Within(yTable, yTableSize, 0, INT32_MAX);
}

}  // namespace previewcolour
