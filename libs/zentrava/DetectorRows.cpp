/*
 * Runs the inner loops of the corner detector over rows of samples: the blur, the gradient
 * products, the corner response with its cell sums and the search for columns above a threshold.
 * The plain scalar loops define the results. Where SSE2 is compiled in, the public functions do
 * most samples in vector steps and finish the rest with scalar code; the blur also turns to AVX2
 * if the processor has it. Vector and scalar code follow the same order of operations, so a change
 * to the arithmetic of one belongs in the other too.
 */
#include "libs/zentrava/DetectorRows.h"

#include <cmath>

#include "stitch/core/CpuFeatures.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#include <immintrin.h>
// Set at compile time. AVX2 is instead asked for at run time, and its functions carry a target
// attribute, so the file itself needs no AVX2 compiler flag.
#define DETECTOR_ROWS_HAVE_SSE2 1
#endif

namespace zentrava {

namespace {

constexpr float kHarrisK = 0.4f;

// With f the root, lo = (a + b - f) / 2 and hi = (a + b + f) / 2, the response is lo - 0.4 * hi,
// cut at 0. For c = 0, a = 100 and b = 80 give 80 - 40 = 40, while a = 100 and b = 30 give 30 -
// 40, so 0.
inline float Response(float a, float b, float c) {
  const float f = std::sqrt((a - b) * (a - b) + c * c);
  const float r = 0.5f * (a + b - f) - kHarrisK * 0.5f * (a + b + f);
  return r > 0 ? r : 0.0f;
}

inline void TensorAt(int gx, int gy, size_t x, float* sxx, float* syy, float* sxy) {
  sxx[x] = static_cast<float>(gx * gx);
  syy[x] = static_cast<float>(gy * gy);
  sxy[x] = static_cast<float>(gx * gy);
}

}  // namespace

// c points at the first centre sample, and r * stride samples before it and after the last centre
// must be readable. A stride of 1 blurs along a row, a stride of the row width down a column. With
// taps {0.5, 0.25}, the samples 4, 8, 4 give 0.5 * 8 + 0.25 * (4 + 4) = 6. An n of 0 does nothing,
// which the vector callers use when no tail is left.
void BlurRunPlain(const float* c, ptrdiff_t stride, float* out, int n, const float* taps, int r) {
  for (int i = 0; i < n; ++i) {
    float sum = taps[0] * c[i];
    for (int t = 1; t <= r; ++t) sum += taps[t] * (c[i - t * stride] + c[i + t * stride]);
    out[i] = sum;
  }
}

void TensorRowPlain(const uint8_t* up, const uint8_t* row, const uint8_t* down, int yScale, int w, float* sxx,
                    float* syy, float* sxy) {
  for (int x = 0; x < w; ++x) {
    // The end columns have one neighbour, so their difference spans one pixel and is doubled to
    // match the two-pixel span elsewhere: 10, 13 at the start gives 6, as 10, 13, 16 does in the
    // middle. Needs w of at least 2.
    const int gx = x == 0       ? 2 * (row[1] - row[0])
                   : x == w - 1 ? 2 * (row[w - 1] - row[w - 2])
                                : row[x + 1] - row[x - 1];
    TensorAt(gx, yScale * (down[x] - up[x]), static_cast<size_t>(x), sxx, syy, sxy);
  }
}

// Overwrites sxx with the response and adds to cellSums without clearing it, so that the rows of
// one cell pile up; the caller zeroes the sums first. With a shift of 5, column 40 counts towards
// cell 1.
void ResponseRowPlain(float* sxx, const float* syy, const float* sxy, int w, float* cellSums, int cellShift) {
  for (int x = 0; x < w; ++x) {
    sxx[x] = Response(sxx[x], syy[x], sxy[x]);
    cellSums[x >> cellShift] += sxx[x];
  }
}

// Writes the columns in ascending order; columns needs room for x1 - x0 entries. The comparison is
// made in double, as the vector version does it.
int ColumnsAbovePlain(const float* R, int x0, int x1, double threshold, int* columns) {
  int n = 0;
  for (int x = x0; x < x1; ++x)
    if (R[x] > threshold) columns[n++] = x;
  return n;
}

#if defined(DETECTOR_ROWS_HAVE_SSE2)

namespace {

// Eight samples a step in AVX2 lanes: each lane the plain loop's operations.
template <int R>
__attribute__((target("avx2"))) int BlurRunAvx2(const float* c, ptrdiff_t stride, float* out, int n, const float* taps,
                                                int r) {
  // A positive R makes the radius a compile-time constant for the tap loop; R = 0 takes it from r.
  const int radius = R > 0 ? R : r;
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    __m256 sum = _mm256_mul_ps(_mm256_set1_ps(taps[0]), _mm256_loadu_ps(c + i));
    for (int t = 1; t <= radius; ++t) {
      const __m256 pair = _mm256_add_ps(_mm256_loadu_ps(c + i - t * stride), _mm256_loadu_ps(c + i + t * stride));
      sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_set1_ps(taps[t]), pair));
    }
    _mm256_storeu_ps(out + i, sum);
  }
  // The number of samples done, a multiple of 8; up to 7 are left to the caller.
  return i;
}

// Per 128-bit half: the floats of high:low from byte `Bytes` of low on.
template <int Bytes>
__attribute__((target("avx2"))) inline __m256 AlignFloats(__m256 high, __m256 low) {
  // With Bytes = 12, the halves low = 0 1 2 3 and high = 4 5 6 7 give 3 4 5 6. The shift doesn't
  // cross from one half to the other, which is why the callers pass views that lie 4 samples
  // apart.
  return _mm256_castsi256_ps(_mm256_alignr_epi8(_mm256_castps_si256(high), _mm256_castps_si256(low), Bytes));
}

// Eight samples of a run along a row (stride 1) a step, radius 3: each
// step loads eight new samples and takes the six shifted views of the
// kernel from them and the step before by in-register shuffles. The run
// reads samples -3 .. n + 2 only; it begins at sample 1 so that its first
// view, samples -3 .. 4, lies inside. Returns the samples done, from `from`.
__attribute__((target("avx2"))) int BlurRowAvx2(const float* c, float* out, int n, const float* taps, int* from) {
  const int i0 = 1;
  *from = i0;
  // A step loads up to sample i + 15 and the last readable one is n + 2, hence i + 13 <= n. For n
  // = 16 one step does samples 1 to 8, and the next, at i = 9, would need n = 22.
  if (i0 + 13 > n) return 0;
  const __m256 k0 = _mm256_set1_ps(taps[0]), k1 = _mm256_set1_ps(taps[1]), k2 = _mm256_set1_ps(taps[2]),
               k3 = _mm256_set1_ps(taps[3]);
  __m256 before = _mm256_loadu_ps(c + i0 - 4);  // samples i - 4 .. i + 3
  __m256 centre = _mm256_loadu_ps(c + i0);      // samples i .. i + 7
  int i = i0;
  for (; i + 13 <= n; i += 8) {
    const __m256 next = _mm256_loadu_ps(c + i + 8);                   // samples i + 8 .. i + 15
    const __m256 after = _mm256_permute2f128_ps(centre, next, 0x21);  // samples i + 4 .. i + 11
    const __m256 m1 = AlignFloats<12>(centre, before), m2 = AlignFloats<8>(centre, before),
                 m3 = AlignFloats<4>(centre, before);
    const __m256 p1 = AlignFloats<4>(after, centre), p2 = AlignFloats<8>(after, centre),
                 p3 = AlignFloats<12>(after, centre);
    __m256 sum = _mm256_mul_ps(k0, centre);
    sum = _mm256_add_ps(sum, _mm256_mul_ps(k1, _mm256_add_ps(m1, p1)));
    sum = _mm256_add_ps(sum, _mm256_mul_ps(k2, _mm256_add_ps(m2, p2)));
    sum = _mm256_add_ps(sum, _mm256_mul_ps(k3, _mm256_add_ps(m3, p3)));
    _mm256_storeu_ps(out + i, sum);
    // The views move on by 8: after began at i + 4, which is 4 before the new centre, just what
    // before has to hold.
    before = after;
    centre = next;
  }
  return i - i0;
}

// Eight samples of two runs a step: the eight rows from -3 to +4 loaded once.
__attribute__((target("avx2"))) int BlurRunPairAvx2(const float* c, ptrdiff_t stride, float* out0, float* out1, int n,
                                                    const float* taps) {
  const __m256 k0 = _mm256_set1_ps(taps[0]), k1 = _mm256_set1_ps(taps[1]), k2 = _mm256_set1_ps(taps[2]),
               k3 = _mm256_set1_ps(taps[3]);
  int i = 0;
  for (; i + 8 <= n; i += 8) {
    const float* p = c + i;
    // Two neighbouring radius-3 kernels share six of their rows, so eight loads serve both sums
    // instead of fourteen.
    const __m256 m3 = _mm256_loadu_ps(p - 3 * stride), m2 = _mm256_loadu_ps(p - 2 * stride);
    const __m256 m1 = _mm256_loadu_ps(p - stride), z = _mm256_loadu_ps(p);
    const __m256 p1 = _mm256_loadu_ps(p + stride), p2 = _mm256_loadu_ps(p + 2 * stride);
    const __m256 p3 = _mm256_loadu_ps(p + 3 * stride), p4 = _mm256_loadu_ps(p + 4 * stride);
    __m256 sum0 = _mm256_mul_ps(k0, z);
    sum0 = _mm256_add_ps(sum0, _mm256_mul_ps(k1, _mm256_add_ps(m1, p1)));
    sum0 = _mm256_add_ps(sum0, _mm256_mul_ps(k2, _mm256_add_ps(m2, p2)));
    sum0 = _mm256_add_ps(sum0, _mm256_mul_ps(k3, _mm256_add_ps(m3, p3)));
    // The second run is centred one row further on, at p1, so its neighbours are z and p2, then m1
    // and p3, then m2 and p4.
    __m256 sum1 = _mm256_mul_ps(k0, p1);
    sum1 = _mm256_add_ps(sum1, _mm256_mul_ps(k1, _mm256_add_ps(z, p2)));
    sum1 = _mm256_add_ps(sum1, _mm256_mul_ps(k2, _mm256_add_ps(m1, p3)));
    sum1 = _mm256_add_ps(sum1, _mm256_mul_ps(k3, _mm256_add_ps(m2, p4)));
    _mm256_storeu_ps(out0 + i, sum0);
    _mm256_storeu_ps(out1 + i, sum1);
  }
  return i;
}

// Sixteen bytes widened to two halves of 16-bit lanes.
inline __m128i Low16(__m128i v) { return _mm_unpacklo_epi8(v, _mm_setzero_si128()); }
inline __m128i High16(__m128i v) { return _mm_unpackhi_epi8(v, _mm_setzero_si128()); }

// Four signed 16-bit lanes (the low or the high four) as floats.
inline __m128 LowFloats(__m128i v) { return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpacklo_epi16(v, v), 16)); }
// Unpacking a lane with itself puts it in the upper 16 bits of a 32-bit lane; the arithmetic shift
// brings it down again with its sign, so negative gradients stay negative.
inline __m128 HighFloats(__m128i v) { return _mm_cvtepi32_ps(_mm_srai_epi32(_mm_unpackhi_epi16(v, v), 16)); }

// The squares and the product of gradients up to 2 x 255 are below 2^24, so
// the float products are the exact integer products.
inline void StoreTensor4(__m128 gx, __m128 gy, float* sxx, float* syy, float* sxy) {
  _mm_storeu_ps(sxx, _mm_mul_ps(gx, gx));
  _mm_storeu_ps(syy, _mm_mul_ps(gy, gy));
  _mm_storeu_ps(sxy, _mm_mul_ps(gx, gy));
}

inline void StoreTensor8(__m128i gx, __m128i gy, float* sxx, float* syy, float* sxy) {
  StoreTensor4(LowFloats(gx), LowFloats(gy), sxx, syy, sxy);
  StoreTensor4(HighFloats(gx), HighFloats(gy), sxx + 4, syy + 4, sxy + 4);
}

inline __m128 Response4(__m128 a, __m128 b, __m128 c) {
  const __m128 d = _mm_sub_ps(a, b);
  const __m128 f = _mm_sqrt_ps(_mm_add_ps(_mm_mul_ps(d, d), _mm_mul_ps(c, c)));
  const __m128 s = _mm_add_ps(a, b);
  const __m128 r = _mm_sub_ps(_mm_mul_ps(_mm_set1_ps(0.5f), _mm_sub_ps(s, f)),
                              _mm_mul_ps(_mm_set1_ps(kHarrisK * 0.5f), _mm_add_ps(s, f)));
  // The mask keeps r where it is above 0 and gives 0 elsewhere, as the scalar Response does, also
  // for NaN.
  return _mm_and_ps(r, _mm_cmpgt_ps(r, _mm_setzero_ps()));
}

}  // namespace

namespace {

// Four samples a step in SSE2 lanes.
template <int R>
int BlurRunSse2Steps(const float* c, ptrdiff_t stride, float* out, int n, const float* taps, int r) {
  const int radius = R > 0 ? R : r;
  int i = 0;
  for (; i + 4 <= n; i += 4) {
    __m128 sum = _mm_mul_ps(_mm_set1_ps(taps[0]), _mm_loadu_ps(c + i));
    for (int t = 1; t <= radius; ++t) {
      const __m128 pair = _mm_add_ps(_mm_loadu_ps(c + i - t * stride), _mm_loadu_ps(c + i + t * stride));
      sum = _mm_add_ps(sum, _mm_mul_ps(_mm_set1_ps(taps[t]), pair));
    }
    _mm_storeu_ps(out + i, sum);
  }
  return i;
}

}  // namespace

void BlurRunSse2(const float* c, ptrdiff_t stride, float* out, int n, const float* taps, int r) {
  const int done =
      r == 3 ? BlurRunSse2Steps<3>(c, stride, out, n, taps, r) : BlurRunSse2Steps<0>(c, stride, out, n, taps, r);
  // Finishes the last 0 to 3 samples.
  BlurRunPlain(c + done, stride, out + done, n - done, taps, r);
}

void BlurRun(const float* c, ptrdiff_t stride, float* out, int n, const float* taps, int r) {
  // Asked once, at the first call, and kept for later ones.
  static const bool avx2 = ProcessorHasAvx2();
  if (!avx2) {
    BlurRunSse2(c, stride, out, n, taps, r);
    return;
  }
  // Rows at radius 3 take the shuffling version. It starts at sample 1, so the plain loop does
  // sample 0 and then what is left at the end. In a run of fewer than 14 samples done is 0 and the
  // plain loop does them all. As from is 1 in any case, n must be at least 1 here.
  if (stride == 1 && r == 3) {
    int from = 0;
    const int done = BlurRowAvx2(c, out, n, taps, &from);
    BlurRunPlain(c, stride, out, from, taps, r);
    BlurRunPlain(c + from + done, stride, out + from + done, n - from - done, taps, r);
    return;
  }
  // The detector's own kernel (radius 3) fixed at compile time keeps its
  // taps in registers.
  const int done = r == 3 ? BlurRunAvx2<3>(c, stride, out, n, taps, r) : BlurRunAvx2<0>(c, stride, out, n, taps, r);
  BlurRunPlain(c + done, stride, out + done, n - done, taps, r);
}

void BlurRunPair(const float* c, ptrdiff_t stride, float* out0, float* out1, int n, const float* taps, int r) {
  static const bool avx2 = ProcessorHasAvx2();
  // The paired version is written for exactly three taps on each side; other radii fall back to
  // two separate runs with the same result layout.
  if (!avx2 || r != 3) {
    BlurRun(c, stride, out0, n, taps, r);
    BlurRun(c + stride, stride, out1, n, taps, r);
    return;
  }
  const int done = BlurRunPairAvx2(c, stride, out0, out1, n, taps);
  BlurRunPlain(c + done, stride, out0 + done, n - done, taps, r);
  BlurRunPlain(c + stride + done, stride, out1 + done, n - done, taps, r);
}

void TensorRow(const uint8_t* up, const uint8_t* row, const uint8_t* down, int yScale, int w, float* sxx, float* syy,
               float* sxy) {
  // The first vector step covers columns 1 to 16 and reads column 17 as a right neighbour, so it
  // needs at least 18 columns.
  if (w < 18) {
    TensorRowPlain(up, row, down, yScale, w, sxx, syy, sxy);
    return;
  }
  // The first and last columns have no neighbour on one side and are done apart, with the doubled
  // difference; the loops between cover columns 1 to w - 2.
  TensorAt(2 * (row[1] - row[0]), yScale * (down[0] - up[0]), 0, sxx, syy, sxy);
  const __m128i scale = _mm_set1_epi16(static_cast<int16_t>(yScale));
  auto load = [](const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
  int x = 1;
  // Sixteen columns a step while the right neighbours x + 1 .. x + 16 exist.
  for (; x + 16 <= w - 1; x += 16) {
    const __m128i left = load(row + x - 1), right = load(row + x + 1), above = load(up + x), below = load(down + x);
    // Bytes are widened before the subtraction, because a difference runs from -255 to 255.
    // Doubled by yScale it reaches 510, still well inside 16 bits.
    const __m128i gxLow = _mm_sub_epi16(Low16(right), Low16(left)), gxHigh = _mm_sub_epi16(High16(right), High16(left));
    const __m128i gyLow = _mm_mullo_epi16(_mm_sub_epi16(Low16(below), Low16(above)), scale);
    const __m128i gyHigh = _mm_mullo_epi16(_mm_sub_epi16(High16(below), High16(above)), scale);
    StoreTensor8(gxLow, gyLow, sxx + x, syy + x, sxy + x);
    StoreTensor8(gxHigh, gyHigh, sxx + x + 8, syy + x + 8, sxy + x + 8);
  }
  // The columns left over when fewer than 16 remain before the last one.
  for (; x < w - 1; ++x)
    TensorAt(row[x + 1] - row[x - 1], yScale * (down[x] - up[x]), static_cast<size_t>(x), sxx, syy, sxy);
  TensorAt(2 * (row[w - 1] - row[w - 2]), yScale * (down[w - 1] - up[w - 1]), static_cast<size_t>(w - 1), sxx, syy,
           sxy);
}

void ResponseRow(float* sxx, const float* syy, const float* sxy, int w, float* cellSums, int cellShift) {
  const int cell = 1 << cellShift;
  for (int x0 = 0; x0 < w; x0 += cell) {
    // One cell's run: its sum stays in a register, the responses added one
    // lane after the other as the plain loop adds them.
    const int x1 = x0 + cell < w ? x0 + cell : w;
    // Starts from the sum of the rows before, as this row is one of several that fall into the
    // cell.
    float sum = cellSums[x0 >> cellShift];
    int x = x0;
    for (; x + 4 <= x1; x += 4) {
      __m128 r = Response4(_mm_loadu_ps(sxx + x), _mm_loadu_ps(syy + x), _mm_loadu_ps(sxy + x));
      _mm_storeu_ps(sxx + x, r);
      for (int lane = 0; lane < 4; ++lane) {
        sum += _mm_cvtss_f32(r);
        // Rotates the lanes down by one, so that the next response comes to lane 0, where
        // _mm_cvtss_f32 reads it. Adding all four lanes at once would round differently from the
        // plain loop.
        r = _mm_shuffle_ps(r, r, _MM_SHUFFLE(0, 3, 2, 1));
      }
    }
    // Reached when a cell's run isn't a multiple of 4, as in the last cell of a row: with w = 37
    // it holds columns 32 to 36, four by vector and one here.
    for (; x < x1; ++x) {
      sxx[x] = Response(sxx[x], syy[x], sxy[x]);
      sum += sxx[x];
    }
    cellSums[x0 >> cellShift] = sum;
  }
}

int ColumnsAbove(const float* R, int x0, int x1, double threshold, int* columns) {
  const __m128d t = _mm_set1_pd(threshold);
  int n = 0, x = x0;
  // Four columns a step in double lanes (a float converts exactly); most
  // steps find none above.
  for (; x + 4 <= x1; x += 4) {
    const __m128 r = _mm_loadu_ps(R + x);
    // Bits 0 and 1 come from the low two lanes; movehl brings down lanes 2 and 3, whose bits are
    // shifted up by 2. A mask of binary 1010 yields columns x + 1 and x + 3.
    const int above = _mm_movemask_pd(_mm_cmpgt_pd(_mm_cvtps_pd(r), t)) |
                      _mm_movemask_pd(_mm_cmpgt_pd(_mm_cvtps_pd(_mm_movehl_ps(r, r)), t)) << 2;
    for (int lane = 0; lane < 4; ++lane)
      if (above >> lane & 1) columns[n++] = x + lane;
  }
  // The tail writes on behind the n columns found so far, which keeps the list ascending.
  return n + ColumnsAbovePlain(R, x, x1, threshold, columns + n);
}

#else

// Without SSE2 the public functions pass straight to the plain loops, so callers see the same
// interface on any processor.
void BlurRun(const float* c, ptrdiff_t stride, float* out, int n, const float* taps, int r) {
  BlurRunPlain(c, stride, out, n, taps, r);
}
void BlurRunPair(const float* c, ptrdiff_t stride, float* out0, float* out1, int n, const float* taps, int r) {
  BlurRunPlain(c, stride, out0, n, taps, r);
  // The second run is the same blur one stride further on.
  BlurRunPlain(c + stride, stride, out1, n, taps, r);
}
void TensorRow(const uint8_t* up, const uint8_t* row, const uint8_t* down, int yScale, int w, float* sxx, float* syy,
               float* sxy) {
  TensorRowPlain(up, row, down, yScale, w, sxx, syy, sxy);
}
void ResponseRow(float* sxx, const float* syy, const float* sxy, int w, float* cellSums, int cellShift) {
  ResponseRowPlain(sxx, syy, sxy, w, cellSums, cellShift);
}
int ColumnsAbove(const float* R, int x0, int x1, double threshold, int* columns) {
  return ColumnsAbovePlain(R, x0, x1, threshold, columns);
}

#endif

}  // namespace zentrava
