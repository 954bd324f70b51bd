// Band matching of the exposure aligner: texture scores, pair sums, block
// selection, block cost maps and the per-band cost cube.
#include "stitch/render/ExposureAligner.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "stitch/core/CpuFeatures.h"
#include "stitch/core/LensModel.h"
#include "stitch/render/ExposureAlignerLanes512.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define ALIGNER_HAS_AVX2_PATH 1
#endif

namespace {

constexpr int kPatch = 8;
constexpr int kMinPairSum = 320;

// Floor of a / b for b > 0.
int FloorDiv(int a, int b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// Window position at a block's column for a window line from `left` at the
// left edge to `right` at the right edge: trunc(x (right - left) / width + 1000.5) - 1000.
int LinePosition(int x, int delta, int width) {
  return static_cast<int>(std::trunc(static_cast<double>(x) * delta / width + 1000.5)) - 1000;
}

constexpr int kMaxLevel = 1023;  // levels above count as 1023 (the merger's greens stay below 256)

int Level(int v) { return std::min(v, kMaxLevel); }

// Brightness offset between two patches: floor((Q - P) / 64 + 0.5) within +-150.
int PatchOffset(int referenceSum, int exposureSum) {
  return std::min(std::max(FloorDiv(referenceSum - exposureSum + 32, 64), -150), 150);
}

#if defined(__SSE2__)
// Eight levels of a reference row, clamped: v - max(v - 1023, 0).
inline __m128i LoadLevels(const uint16_t* p) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return _mm_sub_epi16(v, _mm_subs_epu16(v, _mm_set1_epi16(kMaxLevel)));
}

// The difference curve of eight differences (|d| within int16): the
// smallest of its five lines.
inline __m128i Curve8(__m128i d) {
  const __m128i a = _mm_min_epi16(_mm_max_epi16(d, _mm_sub_epi16(_mm_setzero_si128(), d)), _mm_set1_epi16(kMaxLevel));
  __m128i c = _mm_min_epi16(_mm_slli_epi16(a, 4), _mm_add_epi16(_mm_slli_epi16(a, 3), _mm_set1_epi16(80)));
  c = _mm_min_epi16(c, _mm_add_epi16(_mm_slli_epi16(a, 2), _mm_set1_epi16(200)));
  c = _mm_min_epi16(c, _mm_add_epi16(_mm_slli_epi16(a, 1), _mm_set1_epi16(340)));
  return _mm_min_epi16(c, _mm_add_epi16(a, _mm_set1_epi16(490)));
}

inline int HorizontalSum(__m128i v) {
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(1, 0, 3, 2)));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(v);
}
#endif

// The cost of one window position: twice the robust difference of the two
// 8 x 8 patches after removing their mean difference, plus 2. `e` holds the
// exposure patch's 64 levels.
int PatchCost(const int16_t* e, int exposureSum, const uint16_t* r, int stride) {
#if defined(__SSE2__)
  const __m128i ones = _mm_set1_epi16(1);
  __m128i rows[kPatch];
  __m128i q = _mm_setzero_si128();
  for (int y = 0; y < kPatch; ++y) {
    rows[y] = LoadLevels(r + y * stride);
    q = _mm_add_epi16(q, rows[y]);  // at most 8 x 1023
  }
  const __m128i o = _mm_set1_epi16(static_cast<int16_t>(PatchOffset(HorizontalSum(_mm_madd_epi16(q, ones)), exposureSum)));
  __m128i sum = _mm_setzero_si128();
  for (int y = 0; y < kPatch; ++y) {
    const __m128i ev = _mm_loadu_si128(reinterpret_cast<const __m128i*>(e + y * kPatch));
    sum = _mm_add_epi32(sum, _mm_madd_epi16(Curve8(_mm_add_epi16(_mm_sub_epi16(ev, rows[y]), o)), ones));
  }
  return 2 * HorizontalSum(sum) + 2;
#else
  int q = 0;
  for (int y = 0; y < kPatch; ++y)
    for (int x = 0; x < kPatch; ++x) q += Level(r[y * stride + x]);
  const int o = PatchOffset(q, exposureSum);
  int sum = 0;
  for (int y = 0; y < kPatch; ++y)
    for (int x = 0; x < kPatch; ++x)
      sum += ExposureAligner::DifferenceCost(e[y * kPatch + x] - Level(r[y * stride + x]) + o);
  return 2 * sum + 2;
#endif
}

#if defined(ALIGNER_HAS_AVX2_PATH)
// PatchCost with two patch rows a register, for processors with AVX2.
__attribute__((target("avx2"))) int PatchCostAvx2(const int16_t* e, int exposureSum, const uint16_t* r,
                                                   int stride) {
  const __m256i ones = _mm256_set1_epi16(1), top = _mm256_set1_epi16(kMaxLevel);
  __m256i rows[kPatch / 2];
  __m256i q = _mm256_setzero_si256();
  for (int y = 0; y < kPatch / 2; ++y) {
    const __m256i v = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(r + 2 * y * stride))),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(r + (2 * y + 1) * stride)), 1);
    rows[y] = _mm256_sub_epi16(v, _mm256_subs_epu16(v, top));
    q = _mm256_add_epi16(q, rows[y]);
  }
  const __m256i q32 = _mm256_madd_epi16(q, ones);
  __m128i q4 = _mm_add_epi32(_mm256_castsi256_si128(q32), _mm256_extracti128_si256(q32, 1));
  q4 = _mm_add_epi32(q4, _mm_shuffle_epi32(q4, _MM_SHUFFLE(1, 0, 3, 2)));
  q4 = _mm_add_epi32(q4, _mm_shuffle_epi32(q4, _MM_SHUFFLE(2, 3, 0, 1)));
  const __m256i o = _mm256_set1_epi16(static_cast<int16_t>(PatchOffset(_mm_cvtsi128_si32(q4), exposureSum)));
  __m256i sum = _mm256_setzero_si256();
  for (int y = 0; y < kPatch / 2; ++y) {
    const __m256i ev = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(e + 2 * y * kPatch));
    const __m256i a = _mm256_min_epi16(_mm256_abs_epi16(_mm256_add_epi16(_mm256_sub_epi16(ev, rows[y]), o)), top);
    __m256i c = _mm256_min_epi16(_mm256_slli_epi16(a, 4), _mm256_add_epi16(_mm256_slli_epi16(a, 3), _mm256_set1_epi16(80)));
    c = _mm256_min_epi16(c, _mm256_add_epi16(_mm256_slli_epi16(a, 2), _mm256_set1_epi16(200)));
    c = _mm256_min_epi16(c, _mm256_add_epi16(_mm256_slli_epi16(a, 1), _mm256_set1_epi16(340)));
    c = _mm256_min_epi16(c, _mm256_add_epi16(a, _mm256_set1_epi16(490)));
    sum = _mm256_add_epi32(sum, _mm256_madd_epi16(c, ones));
  }
  __m128i s4 = _mm_add_epi32(_mm256_castsi256_si128(sum), _mm256_extracti128_si256(sum, 1));
  s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, _MM_SHUFFLE(1, 0, 3, 2)));
  s4 = _mm_add_epi32(s4, _mm_shuffle_epi32(s4, _MM_SHUFFLE(2, 3, 0, 1)));
  return 2 * _mm_cvtsi128_si32(s4) + 2;
}

// One row of window positions j = 0 .. count - 1 of a cost map.
__attribute__((target("avx2"))) void CostRowAvx2(const int16_t* e, int exposureSum, const uint16_t* r, int stride,
                                                 int count, int32_t* out) {
  for (int j = 0; j < count; ++j) out[j] = PatchCostAvx2(e, exposureSum, r + j, stride);
}
#endif

void CostRowPortable(const int16_t* e, int exposureSum, const uint16_t* r, int stride, int count, int32_t* out) {
  for (int j = 0; j < count; ++j) out[j] = PatchCost(e, exposureSum, r + j, stride);
}

#if defined(ALIGNER_HAS_AVX2_PATH)
// The window positions of a cost map side by side in 16-bit lanes, one lane a
// position. The difference curve is split into its five slopes,
//   curve(a) = a + min(a, 150) + 2 min(a, 70) + 4 min(a, 30) + 8 min(a, 10),
// each term summed over the 64 pixel pairs on its own (every sum of 64 terms
// fits 16 unsigned bits: at most 64 x 1023), and the sums combined once per
// position. Integers throughout, so the costs are those of PatchCost.
constexpr int kLaneRowsMax = 48 + kPatch;       // map rows plus a patch
constexpr int kLaneStride = 48 + kPatch + 16;   // map columns plus a patch, padded
static_assert(kLaneStride == alignerlanes::kLaneStride && kPatch == alignerlanes::kPatch &&
                  kMaxLevel == alignerlanes::kMaxLevel,
              "the AVX-512 lanes read the same windows");

template <int kLanes>
struct LaneOps;

template <>
struct LaneOps<16> {
  using V = __m256i;
  __attribute__((target("avx2"))) static __m256i Load(const int16_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  }
  __attribute__((target("avx2"))) static __m256i Set(int v) { return _mm256_set1_epi16(static_cast<int16_t>(v)); }
  __attribute__((target("avx2"))) static __m256i Add(__m256i a, __m256i b) { return _mm256_add_epi16(a, b); }
  __attribute__((target("avx2"))) static __m256i AbsDiff(__m256i a, __m256i b) {
    return _mm256_abs_epi16(_mm256_sub_epi16(a, b));
  }
  __attribute__((target("avx2"))) static __m256i Min(__m256i a, __m256i b) { return _mm256_min_epu16(a, b); }
  // 2 x (a + t) + 2 for the 16 lanes, a and t unsigned 16-bit.
  __attribute__((target("avx2"))) static void Store(int32_t* out, __m256i a, __m256i t) {
    const __m256i two = _mm256_set1_epi32(2);
    const __m256i lo = _mm256_add_epi32(_mm256_cvtepu16_epi32(_mm256_castsi256_si128(a)),
                                        _mm256_cvtepu16_epi32(_mm256_castsi256_si128(t)));
    const __m256i hi = _mm256_add_epi32(_mm256_cvtepu16_epi32(_mm256_extracti128_si256(a, 1)),
                                        _mm256_cvtepu16_epi32(_mm256_extracti128_si256(t, 1)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_add_epi32(_mm256_slli_epi32(lo, 1), two));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8), _mm256_add_epi32(_mm256_slli_epi32(hi, 1), two));
  }
};

template <>
struct LaneOps<8> {
  using V = __m128i;
  __attribute__((target("avx2"))) static __m128i Load(const int16_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  }
  __attribute__((target("avx2"))) static __m128i Set(int v) { return _mm_set1_epi16(static_cast<int16_t>(v)); }
  __attribute__((target("avx2"))) static __m128i Add(__m128i a, __m128i b) { return _mm_add_epi16(a, b); }
  __attribute__((target("avx2"))) static __m128i AbsDiff(__m128i a, __m128i b) {
    return _mm_abs_epi16(_mm_sub_epi16(a, b));
  }
  __attribute__((target("avx2"))) static __m128i Min(__m128i a, __m128i b) { return _mm_min_epu16(a, b); }
  __attribute__((target("avx2"))) static void Store(int32_t* out, __m128i a, __m128i t) {
    const __m256i sum = _mm256_add_epi32(_mm256_cvtepu16_epi32(a), _mm256_cvtepu16_epi32(t));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out),
                        _mm256_add_epi32(_mm256_slli_epi32(sum, 1), _mm256_set1_epi32(2)));
  }
};

// kLanes consecutive positions of one map row: `levels` is the clamped
// reference window at the first position, `offsets` the positions'
// brightness offsets, `spread` the exposure patch's 64 levels, each repeated
// over 16 lanes.
template <int kLanes>
__attribute__((target("avx2"))) void LanePositions(const int16_t* levels, const int16_t* offsets,
                                                   const int16_t* spread, int32_t* out) {
  using Op = LaneOps<kLanes>;
  using V = typename Op::V;
  const V o = Op::Load(offsets);
  const V top = Op::Set(kMaxLevel), s10 = Op::Set(10), s30 = Op::Set(30), s70 = Op::Set(70), s150 = Op::Set(150);
  V a = Op::Set(0), u = a, v = a, w = a, z = a;
  for (int y = 0; y < kPatch; ++y) {
    const int16_t* row = levels + y * kLaneStride;
    for (int x = 0; x < kPatch; ++x) {
      // |e - r + o|, at most 1023 + 150.
      const V d = Op::AbsDiff(Op::Add(Op::Load(spread + (y * kPatch + x) * 16), o), Op::Load(row + x));
      a = Op::Add(a, Op::Min(d, top));
      z = Op::Add(z, Op::Min(d, s150));
      w = Op::Add(w, Op::Min(d, s70));
      v = Op::Add(v, Op::Min(d, s30));
      u = Op::Add(u, Op::Min(d, s10));
    }
  }
  // z + 2 (w + 2 (v + 2u)) = z + 2w + 4v + 8u, at most 64 x 490.
  V t = Op::Add(Op::Add(u, u), v);
  t = Op::Add(Op::Add(t, t), w);
  t = Op::Add(Op::Add(t, t), z);
  Op::Store(out, a, t);
}

// `rows` x `count` window positions of a cost map at once: `r` is the
// reference patch of the first position, `out` its cost, rows `outStride`
// apart. Positions beyond the last full group of eight take PatchCostAvx2.
// With `wide` (the processor has AVX-512) the positions of a row go 32 at a
// time while more than 16 remain, the last such group partly stored; its
// lanes past the row's positions read the zeroed columns behind the window.
__attribute__((target("avx2"))) void CostRowsLanes(const int16_t* e, int exposureSum, const uint16_t* r, int stride,
                                                   int rows, int count, int32_t* out, int outStride, bool wide) {
  alignas(32) int16_t levels[kLaneRowsMax * kLaneStride];
  alignas(32) int16_t spread[kPatch * kPatch * 16];
  alignas(64) int16_t spread32[kPatch * kPatch * 32];
  for (int k = 0; k < kPatch * kPatch; ++k)
    _mm256_store_si256(reinterpret_cast<__m256i*>(spread + 16 * k), _mm256_set1_epi16(e[k]));
  if (wide) {
    for (int k = 0; k < kPatch * kPatch; ++k) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(spread32 + 32 * k), _mm256_set1_epi16(e[k]));
      _mm256_store_si256(reinterpret_cast<__m256i*>(spread32 + 32 * k + 16), _mm256_set1_epi16(e[k]));
    }
  }
  const int windowRows = rows + kPatch - 1, windowColumns = count + kPatch - 1;
  for (int y = 0; y < windowRows; ++y) {
    for (int x = 0; x < windowColumns; ++x)
      levels[y * kLaneStride + x] = static_cast<int16_t>(Level(r[static_cast<size_t>(y) * stride + x]));
    if (wide) std::fill(levels + y * kLaneStride + windowColumns, levels + (y + 1) * kLaneStride, int16_t{0});
  }

  // Column sums of the patch rows, moved down a row at a time, and their
  // running sums along the row: the reference patch sums of every position.
  int columnSums[kLaneStride] = {};
  for (int y = 0; y < kPatch; ++y)
    for (int x = 0; x < windowColumns; ++x) columnSums[x] += levels[y * kLaneStride + x];
  int16_t offsets[48 + 16] = {};
  for (int i = 0; i < rows; ++i) {
    if (i > 0)
      for (int x = 0; x < windowColumns; ++x)
        columnSums[x] += levels[(i + kPatch - 1) * kLaneStride + x] - levels[(i - 1) * kLaneStride + x];
    int q = 0;
    for (int x = 0; x < kPatch; ++x) q += columnSums[x];
    for (int j = 0; j < count; ++j) {
      offsets[j] = static_cast<int16_t>(PatchOffset(q, exposureSum));
      if (j + 1 < count) q += columnSums[j + kPatch] - columnSums[j];
    }
    const int16_t* window = levels + i * kLaneStride;
    int32_t* row = out + static_cast<size_t>(i) * outStride;
    int j = 0;
    if (wide)
      for (; count - j > 16; j += 32)
        alignerlanes::LanePositions32(window + j, offsets + j, spread32, row + j, count - j);
    for (; j + 16 <= count; j += 16) LanePositions<16>(window + j, offsets + j, spread, row + j);
    if (j + 8 <= count) {
      LanePositions<8>(window + j, offsets + j, spread, row + j);
      j += 8;
    }
    for (; j < count; ++j) row[j] = PatchCostAvx2(e, exposureSum, r + static_cast<size_t>(i) * stride + j, stride);
  }
}
#endif

using CostRowFunction = void (*)(const int16_t*, int, const uint16_t*, int, int, int32_t*);

// One cube row: out[l] = base + the sum of rows[k][l] over `count` map rows,
// for l < n; returns the row's smallest value.
int32_t CubeRowPortable(const int32_t* const* rows, int count, int32_t base, int n, int32_t* out) {
  int32_t smallest = 0;
  for (int l = 0; l < n; ++l) {
    int32_t sum = base;
    for (int k = 0; k < count; ++k) sum += rows[k][l];
    out[l] = sum;
    if (l == 0 || sum < smallest) smallest = sum;
  }
  return smallest;
}

#if defined(ALIGNER_HAS_AVX2_PATH)
// CubeRowPortable for rows of kChunks x 8 values, the sums kept in registers
// over all map rows.
template <int kChunks>
__attribute__((target("avx2"))) int32_t CubeRowChunks(const int32_t* const* rows, int count, int32_t base,
                                                      int32_t* out) {
  __m256i sum[kChunks];
  for (int c = 0; c < kChunks; ++c) sum[c] = _mm256_set1_epi32(base);
  for (int k = 0; k < count; ++k)
    for (int c = 0; c < kChunks; ++c)
      sum[c] = _mm256_add_epi32(sum[c], _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows[k] + 8 * c)));
  __m256i smallest = sum[0];
  for (int c = 0; c < kChunks; ++c) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 8 * c), sum[c]);
    smallest = _mm256_min_epi32(smallest, sum[c]);
  }
  __m128i m = _mm_min_epi32(_mm256_castsi256_si128(smallest), _mm256_extracti128_si256(smallest, 1));
  m = _mm_min_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
  m = _mm_min_epi32(m, _mm_shuffle_epi32(m, _MM_SHUFFLE(2, 3, 0, 1)));
  return _mm_cvtsi128_si32(m);
}

int32_t CubeRowAvx2(const int32_t* const* rows, int count, int32_t base, int n, int32_t* out) {
  if (n == 24) return CubeRowChunks<3>(rows, count, base, out);
  if (n == 48) return CubeRowChunks<6>(rows, count, base, out);
  return CubeRowPortable(rows, count, base, n, out);
}
#endif

using CubeRowFunction = int32_t (*)(const int32_t* const*, int, int32_t, int, int32_t*);

CubeRowFunction SelectCubeRow() {
#if defined(ALIGNER_HAS_AVX2_PATH)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return CubeRowAvx2;
#endif
  return CubeRowPortable;
}

// The AVX-512 lanes where the processor has them; all give the same costs.
bool ProcessorHasAvx512Lanes() {
#if defined(ALIGNER_HAS_AVX2_PATH)
  return ProcessorHasAvx512();
#else
  return false;
#endif
}

CostRowFunction SelectCostRow() {
#if defined(ALIGNER_HAS_AVX2_PATH)
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx2")) return CostRowAvx2;
#endif
  return CostRowPortable;
}

} // namespace

int ExposureAligner::BaseSpacing(int candidates, Scale scale) {
  const int k = scale == Scale::kFull ? 7 : 14;
  for (int d = 2; d < 19; ++d)
    if (candidates < k * (d + 1) * (d + 1) + 1) return d;
  return 19;
}

void ExposureAligner::TextureScores(const Pass& p) {
  const size_t needed = static_cast<size_t>(p.columns) * p.rows;
  if (needed > scores_.size()) {
    scores_.assign(needed + needed / 2, 0);
    pairs_.assign(needed + needed / 2, 0);
  }
  std::fill(scores_.begin(), scores_.begin() + needed, -2);
  for (int r = 0; r < p.rows; ++r)
    for (int c = 0; c < p.columns; ++c)
      if (r == 0 || c == 0 || r == p.rows - 1 || c == p.columns - 1) scores_[r * p.columns + c] = -1;
  if (p.columns < 3 || p.rows < 3) return;
  constexpr int kRowsPerBlock = 8;
  ForRowBlocks(loops_, p.rows - 2, kRowsPerBlock,
               [&](int begin, int end) { TextureScoreRows(p, begin + 1, end + 1); });
}

void ExposureAligner::TextureScoreRows(const Pass& p, int begin, int end) {
  // Per pixel of a cell row: curve(p(x, y) - p(x + 1, y)) + curve(p(x, y) -
  // p(x, y + 1)), summed over the cell's six rows; then five columns a cell.
  const int w = p.planeWidth;
  const int x0 = p.originX + 6, count = 6 * (p.columns - 2);
  std::vector<int32_t> columnCost(count + 8);
  for (int r = begin; r < end; ++r) {
    std::fill(columnCost.begin(), columnCost.end(), 0);
    for (int y = 0; y < 6; ++y) {
      const uint16_t* row = p.exposure + static_cast<size_t>(p.originY + 6 * r + y) * w + x0;
      const uint16_t* below = row + w;
      int x = 0;
#if defined(__SSE2__)
      const __m128i zero = _mm_setzero_si128();
      for (; x + 8 <= count; x += 8) {
        const __m128i v = LoadLevels(row + x);
        const __m128i cost = _mm_add_epi16(Curve8(_mm_sub_epi16(v, LoadLevels(row + x + 1))),
                                           Curve8(_mm_sub_epi16(v, LoadLevels(below + x))));
        __m128i* out = reinterpret_cast<__m128i*>(&columnCost[x]);
        _mm_storeu_si128(out, _mm_add_epi32(_mm_loadu_si128(out), _mm_unpacklo_epi16(cost, zero)));
        _mm_storeu_si128(out + 1, _mm_add_epi32(_mm_loadu_si128(out + 1), _mm_unpackhi_epi16(cost, zero)));
      }
#endif
      for (; x < count; ++x) {
        const int v = Level(row[x]);
        columnCost[x] += DifferenceCost(v - Level(row[x + 1])) + DifferenceCost(v - Level(below[x]));
      }
    }
    for (int c = 1; c < p.columns - 1; ++c) {
      const int32_t* cell = &columnCost[6 * (c - 1)];
      scores_[r * p.columns + c] = cell[0] + cell[1] + cell[2] + cell[3] + cell[4];
    }
  }
}

void ExposureAligner::PairSums(const Pass& p) {
  const int cols = p.columns;
  std::fill(pairs_.begin(), pairs_.begin() + static_cast<size_t>(cols) * p.rows, -1);
  for (int i = 0; i + 1 < p.rows; ++i)
    for (int j = 0; j + 1 < cols; ++j) {
      const int* s = &scores_[i * cols + j];
      if (s[0] < 0 || s[1] < 0 || s[cols] < 0 || s[cols + 1] < 0) continue;
      const int sum = s[0] + s[1] + s[cols] + s[cols + 1];
      if (sum > kMinPairSum) pairs_[i * cols + j] = sum;
    }
}

void ExposureAligner::MatchBands(Scale scale) {
  const Pass p = MakePass(scale);
  if (!p.exposure || !p.reference || !maps_ || !cubes_) return;
  TextureScores(p);
  PairSums(p);
  if (p.rows < 5) return;
  (scale == Scale::kFull ? bandCount_ : quarterBandCount_) = p.bandCount;
  // Each band reads the pair sums and writes its own state, cost maps and
  // cube.
  if (loops_)
    loops_->For(p.bandCount, [&](int b) { MatchBand(p, p.bands, b); });
  else
    for (int b = 0; b < p.bandCount; ++b) MatchBand(p, p.bands, b);
  int valid = 0;
  for (int b = 0; b < p.bandCount; ++b)
    if (p.bands[b].Valid()) ++valid;
  if (valid >= 2) AgreeBands(p.bands, p.bandCount, cubes_.get(), p.n);

  if (scale == Scale::kQuarter) {
    if (valid >= 1 && innerHeight_ >= 30)
      PredictFullBands(p.bands, p.bandCount, bands_, std::min(innerHeight_ / 30, kMaxBands));
  } else if (LensModel::Instance()->stitchSubMode == 0) {
    FitBlocks(p.bands, p.bandCount, cubes_.get(), p.n, blocks_);
  } else {
    for (auto& block : blocks_) std::fill(block, block + kMaxBands, static_cast<double>(kNeutral));
  }
}

void ExposureAligner::MatchBand(const Pass& p, AlignBand* bands, int b) {
  AlignBand& band = bands[b];
  band.accepted = 0;
  band.bestCost = 0;
  struct Candidate {
    int sum, col, row;
  };
  std::vector<Candidate> candidates;
  for (int row = 5 * b; row < std::min(5 * b + 4, p.rows); ++row)
    for (int col = 0; col + 1 < p.columns; ++col) {
      const int v = pairs_[row * p.columns + col];
      if (v >= 0) candidates.push_back({v, col, row});
    }
  if (candidates.size() <= 3) {
    for (int k = 0; k < 3; ++k) {
      band.minimum[k] = p.c;
      band.values[k] = p.c + band.prediction[k];
    }
    return;
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.sum > b.sum; });

  const bool full = p.scale == Scale::kFull;
  const int d0 = BaseSpacing(static_cast<int>(candidates.size()), p.scale);
  int cols[AlignBand::kMaxBlocks], rows[AlignBand::kMaxBlocks];
  for (const Candidate& cand : candidates) {
    if (band.accepted == AlignBand::kMaxBlocks) break;
    int spacing = d0;
    if (full && cand.sum < 8000) spacing += static_cast<int>(16 - 0.002 * cand.sum);
    if (!full && cand.sum < 6000) spacing += static_cast<int>(6 - 0.001 * cand.sum);
    bool free = true;
    for (int k = 0; k < band.accepted && free; ++k)
      free = !(std::abs(cols[k] - cand.col) < spacing && std::abs(rows[k] - cand.row) < spacing);
    if (!free) continue;
    cols[band.accepted] = cand.col;
    rows[band.accepted] = cand.row;
    ++band.accepted;
  }

  const int lp = band.prediction[0], rp = band.prediction[1], ph = band.prediction[2];
  int32_t* maps = maps_ + static_cast<size_t>(b) * AlignBand::kMaxBlocks * p.mapStride;
  for (int k = 0; k < band.accepted; ++k) {
    AlignBlock& block = band.blocks[k];
    block.x = static_cast<int16_t>(6 * cols[k] + 6);
    block.y = static_cast<int16_t>(6 * rows[k] + 6);
    const int pv = lp + LinePosition(block.x, rp - lp, p.bandWidth);
    block.windowX = static_cast<int16_t>(block.x + ph);
    block.windowY = static_cast<int16_t>(block.y + pv);
    block.mapColumn = block.mapRow = 0;
    block.nodeCount = 0;
    BlockCostMap(p, block, ph, pv, maps + static_cast<size_t>(k) * p.mapStride);
  }
  BuildCube(p, band, maps, cubes_.get() + static_cast<size_t>(b) * p.n * p.n * p.n);
}

void ExposureAligner::BlockCostMap(const Pass& p, const AlignBlock& block, int ph, int pv, int32_t* map) const {
  const int n = p.n, c = p.c;
  const int w = p.planeWidth, h = p.planeHeight;
  std::fill(map, map + n * n, 0);
  const int ex = p.originX + block.x - 4, ey = p.originY + block.y - 4;
  if (ex < 0 || ey < 0 || ex + kPatch > w || ey + kPatch > h) return;
  int16_t e[kPatch * kPatch];
  int exposureSum = 0;
  for (int y = 0; y < kPatch; ++y)
    for (int x = 0; x < kPatch; ++x) {
      e[y * kPatch + x] = static_cast<int16_t>(Level(p.exposure[(ey + y) * w + ex + x]));
      exposureSum += e[y * kPatch + x];
    }

  // Window positions whose reference patch lies inside the plane.
  const int jlo = std::max(0, c - ph - ex), jhi = std::min(n - 1, w - kPatch - ex + c - ph);
  const int ilo = std::max(0, c - pv - ey), ihi = std::min(n - 1, h - kPatch - ey + c - pv);
  if (jlo > jhi || ilo > ihi) return;
  static const CostRowFunction costRow = SelectCostRow();
  const uint16_t* first = p.reference + static_cast<size_t>(ey + ilo - c + pv) * w + ex - c + ph + jlo;
#if defined(ALIGNER_HAS_AVX2_PATH)
  const bool lanes = !portableRows_ && costRow == CostRowAvx2 && n <= 48;
  static const bool wideLanes = ProcessorHasAvx512Lanes();
  if (lanes)
    CostRowsLanes(e, exposureSum, first, w, ihi - ilo + 1, jhi - jlo + 1, map + ilo * n + jlo, n,
                  wideLanes && !avx2Lanes_);
#else
  const bool lanes = false;
#endif
  for (int i = ilo; i <= ihi; ++i) {
    if (!lanes)
      (portableRows_ ? CostRowPortable : costRow)(e, exposureSum, first + static_cast<size_t>(i - ilo) * w, w,
                                                  jhi - jlo + 1, map + i * n + jlo);
    for (int j = 0; j < jlo; ++j) map[i * n + j] = map[i * n + jlo] + 1;
    for (int j = jhi + 1; j < n; ++j) map[i * n + j] = map[i * n + jhi] + 1;
  }
  for (int i = 0; i < ilo; ++i)
    for (int j = 0; j < n; ++j) map[i * n + j] = map[ilo * n + j] + 1;
  for (int i = ihi + 1; i < n; ++i)
    for (int j = 0; j < n; ++j) map[i * n + j] = map[ihi * n + j] + 1;
}

void ExposureAligner::BuildCube(const Pass& p, AlignBand& band, const int32_t* maps, int32_t* cube) const {
  const int n = p.n;
  // Row offset of every block for every slope J - m.
  std::vector<int> offsets(static_cast<size_t>(2 * n - 1) * band.accepted);
  for (int d = -(n - 1); d <= n - 1; ++d)
    for (int k = 0; k < band.accepted; ++k)
      offsets[(d + n - 1) * band.accepted + k] = LinePosition(band.blocks[k].x, d, p.bandWidth);

  static const CubeRowFunction fastRow = SelectCubeRow();
  const CubeRowFunction cubeRow = portableRows_ ? CubeRowPortable : fastRow;
  int best = 0, bm = 0, bj = 0, bh = 0;
  bool first = true;
  const int32_t* rows[AlignBand::kMaxBlocks];
  for (int m = 0; m < n; ++m)
    for (int J = 0; J < n; ++J) {
      const int* off = &offsets[(J - m + n - 1) * band.accepted];
      for (int k = 0; k < band.accepted; ++k)
        rows[k] = maps + static_cast<size_t>(k) * p.mapStride + std::min(std::max(m + off[k], 0), n - 1) * n;
      int32_t* out = cube + (m * n + J) * n;
      const int32_t smallest = cubeRow(rows, band.accepted, std::abs(m - J), n, out);
      // The first minimum in the order m, J, Nh.
      if (!first && smallest >= best) continue;
      best = smallest;
      bm = m;
      bj = J;
      bh = static_cast<int>(std::find(out, out + n, smallest) - out);
      first = false;
    }
  band.bestCost = best;
  band.minimum[0] = bm;
  band.minimum[1] = bj;
  band.minimum[2] = bh;
  for (int k = 0; k < 3; ++k) band.values[k] = band.minimum[k] + band.prediction[k];
}
