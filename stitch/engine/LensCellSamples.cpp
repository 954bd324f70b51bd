#include "stitch/engine/LensCellSamples.h"

#include <algorithm>
#include <cstring>

#include "stitch/core/CpuFeatures.h"
#include "stitch/engine/ColourClusters.h"
#include "stitch/engine/LensCellSamples512.h"
#include "stitch/engine/ToneBytes.h"

#if defined(__GNUC__) && defined(__x86_64__)
#define LENS_CELL_SAMPLES_AVX2 1
#include <immintrin.h>
#endif

namespace lenscellsamples {
namespace {

constexpr int kPreviewWidth = 1600, kPreviewHeight = 1200;
constexpr int64_t kMaxX = 32 * kPreviewWidth - 32, kMaxY = 32 * kPreviewHeight - 32;
constexpr int kLinearMax = (1 << 20) - 1;
constexpr int kRadiusMax = 65535;

// Q14 shading strength of a linear colour at a 16-bit luma (bilinear in the
// colour table). A black colour reads the neutral chroma row.
inline int64_t ShadingStrength(const int32_t (*table)[256], int64_t b, int64_t g, int64_t r, int64_t luma) {
  int64_t q = 32768;
  if ((1868 * b + 9617 * g + 4899 * r + 8192) >> 14 > 0) q = ColourClusters::CbRatio(b, g, r);
  q = std::min<int64_t>(std::max<int64_t>(q, 0), 65279);
  const int64_t t = std::min<int64_t>(luma, 65279);
  const int row = static_cast<int>(q >> 8), column = static_cast<int>(t >> 8);
  const int64_t fq = q & 255, ft = t & 255;
  const int64_t sum = table[row][column] * (256 - fq) * (256 - ft) + table[row][column + 1] * (256 - fq) * ft +
                      table[row + 1][column] * fq * (256 - ft) + table[row + 1][column + 1] * fq * ft;
  return (sum + 32768) >> 16;
}

void SampleCellPortable(const SampleFrame& f, const CellCorners& c, uint8_t* cellOut, long stride) {
  // Everything the loop reads is copied out first: the byte stores could
  // otherwise alias it and force a reload after every sample.
  const int n = f.n, rowLength = f.rowLength, count = c.count;
  const bool nadir = f.nadir;
  const int* const fraction = f.fraction;
  const uint8_t* const blue = f.planes[0];
  const uint8_t* const planes[3] = {f.planes[0], f.planes[1], f.planes[2]};
  const int32_t* const decode = f.toneDecode;
  const int32_t (*const colourTable)[256] = f.colourTable;
  const uint16_t* const shading[3] = {f.shading[0], f.shading[1], f.shading[2]};
  const ToneBytes& toneByte = *f.toneBytes;
  const int64_t x00 = c.x[0], x10 = c.x[1], x01 = c.x[2], x11 = c.x[3];
  const int64_t y00 = c.y[0], y10 = c.y[1], y01 = c.y[2], y11 = c.y[3];
  const int64_t r00 = c.radius[0], r10 = c.radius[1], r01 = c.radius[2], r11 = c.radius[3];
  for (int b = 0; b < n; ++b) {
    const int64_t fb = fraction[b];
    uint8_t* out = cellOut + b * stride;
    for (int a = 0; a < n; ++a, out += 3) {
      const int64_t fa = fraction[a];
      const int64_t w00 = (64 - fa) * (64 - fb), w10 = fa * (64 - fb), w01 = (64 - fa) * fb, w11 = fa * fb;
      const int64_t sx = (w00 * x00 + w10 * x10 + w01 * x01 + w11 * x11 + 2048) >> 12;
      const int64_t sy = (w00 * y00 + w10 * y10 + w01 * y01 + w11 * y11 + 2048) >> 12;
      const int64_t radius = (w00 * r00 + w10 * r10 + w01 * r01 + w11 * r11 + 2048) >> 12;
      if (count != 4 && !(sx >= 0 && sx < kMaxX && sy >= 0 && sy < kMaxY)) continue;

      const int px = static_cast<int>(sx >> 5), py = static_cast<int>(sy >> 5);
      const int fx = static_cast<int>(sx & 31), fy = static_cast<int>(sy & 31);
      const size_t at = static_cast<size_t>(py) * rowLength + px;
      const int k00 = (32 - fx) * (32 - fy), k10 = fx * (32 - fy), k01 = (32 - fx) * fy, k11 = fx * fy;
      if (nadir) {
        const uint8_t* p = blue + at;
        if (!p[0] || !p[1] || !p[rowLength] || !p[rowLength + 1]) continue;
      }
      int64_t s[3], lin[3];
      for (int ch = 0; ch < 3; ++ch) {
        const uint8_t* p = planes[ch] + at;
        s[ch] = k00 * p[0] + k10 * p[1] + k01 * p[rowLength] + k11 * p[rowLength + 1];
        lin[ch] = decode[(s[ch] + 2) >> 2];
      }
      int64_t strength = 0;
      if (!nadir) {
        const int64_t luma = (s[0] * 1868 + s[1] * 9617 + s[2] * 4899 + 32768) >> 16;
        strength = ShadingStrength(colourTable, lin[0], lin[1], lin[2], luma);
      }
      const int ri = static_cast<int>(std::min<int64_t>(std::max<int64_t>(radius, 0), kRadiusMax));
      for (int ch = 0; ch < 3; ++ch) {
        const int64_t gain = ((strength * shading[ch][ri]) >> 16) + 16384;
        int64_t corrected = (lin[ch] * gain * 3) >> 15;
        corrected = std::min<int64_t>(std::max<int64_t>(corrected, 0), kLinearMax);
        // A tone below 128 (byte 0) is stored as 1: the sample holds data.
        const uint8_t byte = toneByte(corrected);
        out[ch] = byte == 0 ? 1 : byte;
      }
    }
  }
}

#if defined(LENS_CELL_SAMPLES_AVX2)

// Eight samples of a cell row at once: positions, weights and pixel sums in
// 32-bit lanes, the steps whose products pass 32 bits in doubles, four lanes
// a register. Every double holds an integer below 2^53, so its products,
// sums, floors and truncated quotients are exact and equal the integer steps.
#define CELL_AVX2 __attribute__((target("avx2")))
#define CELL_AVX2_INLINE __attribute__((target("avx2"), always_inline)) inline

struct Halves {
  __m256d lo, hi;
};

CELL_AVX2_INLINE Halves Widen(__m256i v) {
  return {_mm256_cvtepi32_pd(_mm256_castsi256_si128(v)), _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1))};
}

CELL_AVX2_INLINE __m256i Narrow(__m256d lo, __m256d hi) {
  return _mm256_set_m128i(_mm256_cvttpd_epi32(hi), _mm256_cvttpd_epi32(lo));
}

CELL_AVX2_INLINE __m256d Floor(__m256d v) { return _mm256_floor_pd(v); }

CELL_AVX2_INLINE __m256i Mul(__m256i a, __m256i b) { return _mm256_mullo_epi32(a, b); }

// table[index] of a table of 16-bit entries and even length, read as the
// aligned 32-bit pair holding the entry (never past the table's end); lanes
// outside `lanes` are not read and hold 0.
CELL_AVX2_INLINE __m256i Gather16(const uint16_t* table, __m256i index, __m256i lanes) {
  const __m256i pair = _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), reinterpret_cast<const int*>(table),
                                                   _mm256_srli_epi32(index, 1), lanes, 4);
  const __m256i shift = _mm256_slli_epi32(_mm256_and_si256(index, _mm256_set1_epi32(1)), 4);
  return _mm256_and_si256(_mm256_srlv_epi32(pair, shift), _mm256_set1_epi32(0xffff));
}

CELL_AVX2_INLINE __m256i Gather16(const uint16_t* table, __m256i index) {
  return Gather16(table, index, _mm256_set1_epi32(-1));
}

// The 32-bit words at base + at: bytes 0 and 1 are a pixel and its right
// neighbour (the read reaches two bytes past the plain steps' right-hand
// pixel, inside the row's margin).
CELL_AVX2_INLINE __m256i PixelWords(const uint8_t* base, __m256i at) {
  return _mm256_i32gather_epi32(reinterpret_cast<const int*>(base), at, 1);
}

CELL_AVX2_INLINE __m256i Byte0(__m256i word) { return _mm256_and_si256(word, _mm256_set1_epi32(255)); }
CELL_AVX2_INLINE __m256i Byte1(__m256i word) {
  return _mm256_and_si256(_mm256_srli_epi32(word, 8), _mm256_set1_epi32(255));
}

// The plane's bilinear sum around each lane's pixel (weights k00 .. k11).
CELL_AVX2_INLINE __m256i PlaneSum(const uint8_t* plane, int rowLength, __m256i at, __m256i k00, __m256i k10,
                                  __m256i k01, __m256i k11) {
  const __m256i upper = PixelWords(plane, at), lower = PixelWords(plane + rowLength, at);
  return _mm256_add_epi32(
      _mm256_add_epi32(_mm256_mullo_epi32(k00, Byte0(upper)), _mm256_mullo_epi32(k10, Byte1(upper))),
      _mm256_add_epi32(_mm256_mullo_epi32(k01, Byte0(lower)), _mm256_mullo_epi32(k11, Byte1(lower))));
}

// Lanes where any of the four pixels is 0.
CELL_AVX2_INLINE __m256i AnyDark(const uint8_t* plane, int rowLength, __m256i at) {
  const __m256i upper = PixelWords(plane, at), lower = PixelWords(plane + rowLength, at);
  const __m256i zero = _mm256_setzero_si256();
  return _mm256_or_si256(
      _mm256_or_si256(_mm256_cmpeq_epi32(Byte0(upper), zero), _mm256_cmpeq_epi32(Byte1(upper), zero)),
      _mm256_or_si256(_mm256_cmpeq_epi32(Byte0(lower), zero), _mm256_cmpeq_epi32(Byte1(lower), zero)));
}

// The Q14 shading strength of one half (four lanes): the colour table's
// bilinear sum, rounded.
CELL_AVX2_INLINE __m256d StrengthHalf(__m256d t00, __m256d t10, __m256d t01, __m256d t11, __m256d w00, __m256d w10,
                                      __m256d w01, __m256d w11) {
  const __m256d sum = _mm256_add_pd(_mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(t00, w00), _mm256_mul_pd(t10, w10)),
                                                  _mm256_add_pd(_mm256_mul_pd(t01, w01), _mm256_mul_pd(t11, w11))),
                                    _mm256_set1_pd(32768.0));
  return Floor(_mm256_mul_pd(sum, _mm256_set1_pd(1.0 / 65536)));
}

CELL_AVX2_INLINE __m256d Scale(__m256d v, double k) { return _mm256_mul_pd(v, _mm256_set1_pd(k)); }

// (sum of the weighted corner values + 2048) >> 12.
CELL_AVX2_INLINE __m256i Weighted(__m256i w00, __m256i w10, __m256i w01, __m256i w11, __m256i v00, __m256i v10,
                                  __m256i v01, __m256i v11) {
  const __m256i sum = _mm256_add_epi32(_mm256_add_epi32(Mul(w00, v00), Mul(w10, v10)),
                                       _mm256_add_epi32(Mul(w01, v01), Mul(w11, v11)));
  return _mm256_srai_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(2048)), 12);
}

// The channel's linear value after the shading gain, clamped to the tone
// table: (lin (((d shade) >> 16) + 16384) 3) >> 15.
CELL_AVX2_INLINE __m256d Corrected(__m256d d, __m256d shade, __m256d linear) {
  const __m256d gain = _mm256_add_pd(Floor(Scale(_mm256_mul_pd(d, shade), 1.0 / 65536)), _mm256_set1_pd(16384));
  const __m256d v = Floor(Scale(Scale(_mm256_mul_pd(linear, gain), 3), 1.0 / 32768));
  return _mm256_min_pd(_mm256_max_pd(v, _mm256_setzero_pd()), _mm256_set1_pd(kLinearMax));
}

// One channel's byte: the linear value after the shading gain, then the
// byte of its bucket, or of its tone where the bucket holds none (the tone
// table is read only there); a tone below 128 (byte 0) is stored as 1, the
// sample holds data.
CELL_AVX2_INLINE __m256i ChannelByte(const uint16_t* shading, __m256i ri, __m256d strengthLo, __m256d strengthHi,
                                     __m256i linear, const ToneBytes& toneBytes) {
  const Halves shade = Widen(Gather16(shading, ri));
  const Halves l = Widen(linear);
  const __m256i value = Narrow(Corrected(strengthLo, shade.lo, l.lo), Corrected(strengthHi, shade.hi, l.hi));
  const __m256i c255 = _mm256_set1_epi32(255);
  __m256i byte = Gather16(toneBytes.Buckets(), _mm256_srli_epi32(value, ToneBytes::kBucketShift));
  const __m256i mixed = _mm256_cmpgt_epi32(byte, c255);
  if (!_mm256_testz_si256(mixed, mixed)) {
    const __m256i tone = Gather16(toneBytes.Tone(), value, mixed);
    byte = _mm256_blendv_epi8(byte, _mm256_srli_epi32(_mm256_add_epi32(tone, _mm256_set1_epi32(128)), 8), mixed);
  }
  return _mm256_max_epi32(_mm256_and_si256(byte, c255), _mm256_set1_epi32(1));
}

// The clamped Cb / Y ratio of one half, 32768 where the luma sum is below
// one step.
CELL_AVX2_INLINE __m256d ChromaHalf(__m256d lb, __m256d lg, __m256d lr) {
  const __m256d sum = _mm256_add_pd(_mm256_add_pd(Scale(lb, 1868), Scale(lg, 9617)),
                                    _mm256_add_pd(Scale(lr, 4899), _mm256_set1_pd(8192)));
  const __m256d y = Floor(Scale(sum, 1.0 / 16384));
  const __m256d chroma = _mm256_sub_pd(_mm256_sub_pd(Scale(lb, 8192), Scale(lg, 5427)), Scale(lr, 2765));
  const __m256d numerator = _mm256_add_pd(_mm256_add_pd(Scale(Floor(Scale(chroma, 1.0 / 16384)), 16384),
                                                        Floor(Scale(sum, 1.0 / 32768))),
                                          Scale(y, 32768));
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d quotient =
      _mm256_round_pd(_mm256_div_pd(numerator, _mm256_max_pd(y, one)), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  const __m256d q = _mm256_blendv_pd(_mm256_set1_pd(32768), quotient, _mm256_cmp_pd(y, one, _CMP_GE_OQ));
  return _mm256_min_pd(_mm256_max_pd(q, _mm256_setzero_pd()), _mm256_set1_pd(65279));
}


// Whether the vector steps take the cell: the positions' weighted sums stay
// in 32 bits for corners within 2^18, and so do the pixel offsets for rows of
// at most 2^16 bytes.
bool LanesTake(const SampleFrame& f, const CellCorners& c) {
  if (f.rowLength < 2 || f.rowLength > (1 << 16) || f.n > kStripSamples) return false;
  for (int k = 0; k < 4; ++k)
    if (c.x[k] <= -(1 << 18) || c.x[k] >= (1 << 18) || c.y[k] <= -(1 << 18) || c.y[k] >= (1 << 18) ||
        c.radius[k] < 0 || c.radius[k] > kRadiusMax)
      return false;
  return true;
}

CELL_AVX2 void SampleCellAvx2(const SampleFrame& f, const CellCorners& c, uint8_t* cellOut, long stride) {
  if (!LanesTake(f, c)) return SampleCellPortable(f, c, cellOut, stride);
  const int n = f.n, rowLength = f.rowLength;
  const bool nadir = f.nadir, allInside = c.count == 4;
  const int32_t* const decode = f.toneDecode;
  const int* const table = &f.colourTable[0][0];
  const ToneBytes& toneBytes = *f.toneBytes;
  // Every vector is a named value (no arrays), so that the sanitizers' builds
  // keep them in registers too.
  const __m256i x00 = _mm256_set1_epi32(static_cast<int>(c.x[0])), x10 = _mm256_set1_epi32(static_cast<int>(c.x[1]));
  const __m256i x01 = _mm256_set1_epi32(static_cast<int>(c.x[2])), x11 = _mm256_set1_epi32(static_cast<int>(c.x[3]));
  const __m256i y00 = _mm256_set1_epi32(static_cast<int>(c.y[0])), y10 = _mm256_set1_epi32(static_cast<int>(c.y[1]));
  const __m256i y01 = _mm256_set1_epi32(static_cast<int>(c.y[2])), y11 = _mm256_set1_epi32(static_cast<int>(c.y[3]));
  const __m256i r00 = _mm256_set1_epi32(static_cast<int>(c.radius[0]));
  const __m256i r10 = _mm256_set1_epi32(static_cast<int>(c.radius[1]));
  const __m256i r01 = _mm256_set1_epi32(static_cast<int>(c.radius[2]));
  const __m256i r11 = _mm256_set1_epi32(static_cast<int>(c.radius[3]));
  const __m256i laneIndex = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256i c64 = _mm256_set1_epi32(64), c32 = _mm256_set1_epi32(32), c31 = _mm256_set1_epi32(31);
  const __m256i c256 = _mm256_set1_epi32(256), c255 = _mm256_set1_epi32(255);
  const __m256i stride32 = _mm256_set1_epi32(rowLength);
  const __m256i packBytes = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, 0, 1, 2, 4, 5,
                                             6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);

  // The samples in the order s = n b + a, eight a vector, so that one vector
  // holds the last samples of a row and the first of the next (a cell of 10 x
  // 10 takes 13 vectors, not 20): per strip of rows, each sample's fractions
  // and output offset in tables on the stack.
  alignas(32) int32_t fractionA[kStripSamples + 8], fractionB[kStripSamples + 8];
  long offset[kStripSamples];
  const int stripRows = kStripSamples / n;
  for (int b0 = 0; b0 < n; b0 += stripRows) {
    const int count = std::min(stripRows, n - b0) * n;
    for (int k = 0, b = b0; k < count; ++b) {
      for (int a = 0; a < n; ++a, ++k) {
        fractionA[k] = f.fraction[a];
        fractionB[k] = f.fraction[b];
        offset[k] = b * stride + 3 * a;
      }
    }
    for (int k = count; k < count + 8; ++k) fractionA[k] = fractionB[k] = 0;
    for (int s0 = 0; s0 < count; s0 += 8) {
      const int lanes = std::min(8, count - s0);
      const __m256i fa = _mm256_load_si256(reinterpret_cast<const __m256i*>(fractionA + s0));
      const __m256i fb = _mm256_load_si256(reinterpret_cast<const __m256i*>(fractionB + s0));
      const __m256i ga = _mm256_sub_epi32(c64, fa), gb = _mm256_sub_epi32(c64, fb);
      const __m256i w00 = Mul(ga, gb), w10 = Mul(fa, gb), w01 = Mul(ga, fb), w11 = Mul(fa, fb);
      const __m256i sx = Weighted(w00, w10, w01, w11, x00, x10, x01, x11);
      const __m256i sy = Weighted(w00, w10, w01, w11, y00, y10, y01, y11);
      const __m256i radius = Weighted(w00, w10, w01, w11, r00, r10, r01, r11);
      __m256i take = _mm256_cmpgt_epi32(_mm256_set1_epi32(lanes), laneIndex);
      if (!allInside) {
        const __m256i minusOne = _mm256_set1_epi32(-1);
        const __m256i inX = _mm256_and_si256(_mm256_cmpgt_epi32(sx, minusOne),
                                             _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(kMaxX)), sx));
        const __m256i inY = _mm256_and_si256(_mm256_cmpgt_epi32(sy, minusOne),
                                             _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(kMaxY)), sy));
        take = _mm256_and_si256(take, _mm256_and_si256(inX, inY));
      }
      if (_mm256_testz_si256(take, take)) continue;

      const __m256i fx = _mm256_and_si256(sx, c31), fy = _mm256_and_si256(sy, c31);
      // Lanes not taken read the first pixel, so every read stays in the planes.
      const __m256i at = _mm256_and_si256(
          take, _mm256_add_epi32(Mul(_mm256_srai_epi32(sy, 5), stride32), _mm256_srai_epi32(sx, 5)));
      const __m256i gx = _mm256_sub_epi32(c32, fx), gy = _mm256_sub_epi32(c32, fy);
      const __m256i k00 = Mul(gx, gy), k10 = Mul(fx, gy), k01 = Mul(gx, fy), k11 = Mul(fx, fy);
      if (nadir) {
        take = _mm256_andnot_si256(AnyDark(f.planes[0], rowLength, at), take);
        if (_mm256_testz_si256(take, take)) continue;
      }
      const __m256i sB = PlaneSum(f.planes[0], rowLength, at, k00, k10, k01, k11);
      const __m256i sG = PlaneSum(f.planes[1], rowLength, at, k00, k10, k01, k11);
      const __m256i sR = PlaneSum(f.planes[2], rowLength, at, k00, k10, k01, k11);
      const __m256i two = _mm256_set1_epi32(2);
      const __m256i linB = _mm256_i32gather_epi32(decode, _mm256_srli_epi32(_mm256_add_epi32(sB, two), 2), 4);
      const __m256i linG = _mm256_i32gather_epi32(decode, _mm256_srli_epi32(_mm256_add_epi32(sG, two), 2), 4);
      const __m256i linR = _mm256_i32gather_epi32(decode, _mm256_srli_epi32(_mm256_add_epi32(sR, two), 2), 4);
      __m256d strengthLo = _mm256_setzero_pd(), strengthHi = _mm256_setzero_pd();
      if (!nadir) {
        const Halves lb = Widen(linB), lg = Widen(linG), lr = Widen(linR);
        // The luma sum stays below 2^32: unsigned 32-bit lanes hold it.
        const __m256i lumaSum =
            _mm256_add_epi32(_mm256_add_epi32(Mul(sB, _mm256_set1_epi32(1868)), Mul(sG, _mm256_set1_epi32(9617))),
                             _mm256_add_epi32(Mul(sR, _mm256_set1_epi32(4899)), _mm256_set1_epi32(32768)));
        const __m256i t = _mm256_min_epi32(_mm256_srli_epi32(lumaSum, 16), _mm256_set1_epi32(65279));
        const __m256i q = Narrow(ChromaHalf(lb.lo, lg.lo, lr.lo), ChromaHalf(lb.hi, lg.hi, lr.hi));
        const __m256i index = _mm256_add_epi32(_mm256_slli_epi32(_mm256_srli_epi32(q, 8), 8), _mm256_srli_epi32(t, 8));
        const __m256i fq = _mm256_and_si256(q, c255), ft = _mm256_and_si256(t, c255);
        const __m256i gq = _mm256_sub_epi32(c256, fq), gt = _mm256_sub_epi32(c256, ft);
        const Halves t00 = Widen(_mm256_i32gather_epi32(table, index, 4));
        const Halves t10 = Widen(_mm256_i32gather_epi32(table, _mm256_add_epi32(index, _mm256_set1_epi32(1)), 4));
        const Halves t01 = Widen(_mm256_i32gather_epi32(table, _mm256_add_epi32(index, c256), 4));
        const Halves t11 = Widen(_mm256_i32gather_epi32(table, _mm256_add_epi32(index, _mm256_set1_epi32(257)), 4));
        const Halves v00 = Widen(Mul(gq, gt)), v10 = Widen(Mul(gq, ft)), v01 = Widen(Mul(fq, gt)),
                     v11 = Widen(Mul(fq, ft));
        strengthLo = StrengthHalf(t00.lo, t10.lo, t01.lo, t11.lo, v00.lo, v10.lo, v01.lo, v11.lo);
        strengthHi = StrengthHalf(t00.hi, t10.hi, t01.hi, t11.hi, v00.hi, v10.hi, v01.hi, v11.hi);
      }
      const __m256i ri = _mm256_min_epi32(_mm256_max_epi32(radius, _mm256_setzero_si256()), _mm256_set1_epi32(kRadiusMax));
      const __m256i bgr = _mm256_or_si256(
          _mm256_or_si256(ChannelByte(f.shading[0], ri, strengthLo, strengthHi, linB, toneBytes),
                          _mm256_slli_epi32(ChannelByte(f.shading[1], ri, strengthLo, strengthHi, linG, toneBytes), 8)),
          _mm256_slli_epi32(ChannelByte(f.shading[2], ri, strengthLo, strengthHi, linR, toneBytes), 16));
      alignas(32) uint8_t packed[32];
      const __m256i bytes = _mm256_shuffle_epi8(bgr, packBytes);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(packed), _mm256_castsi256_si128(bytes));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(packed + 12), _mm256_extracti128_si256(bytes, 1));
      const int takenMask = _mm256_movemask_ps(_mm256_castsi256_ps(take));
      for (int l = 0; l < lanes; ++l)
        if (takenMask & (1 << l)) std::memcpy(cellOut + offset[s0 + l], packed + 3 * l, 3);
    }
  }
}

#if defined(LENS_CELL_SAMPLES_AVX512)
void SampleCellAvx512(const SampleFrame& f, const CellCorners& c, uint8_t* cellOut, long stride) {
  if (!LanesTake(f, c)) return SampleCellPortable(f, c, cellOut, stride);
  SampleCellLanes512(f, c, cellOut, stride);
}
const bool kHaveAvx512 = ProcessorHasAvx512();
#endif

const bool kHaveAvx2 = ProcessorHasAvx2();

#endif

}  // namespace

SampleCell PortableCell() { return SampleCellPortable; }

SampleCell Avx2Cell() {
#if defined(LENS_CELL_SAMPLES_AVX2)
  if (kHaveAvx2) return SampleCellAvx2;
#endif
  return nullptr;
}

SampleCell Avx512Cell() {
#if defined(LENS_CELL_SAMPLES_AVX512)
  if (kHaveAvx512) return SampleCellAvx512;
#endif
  return nullptr;
}

SampleCell FastCell() {
  if (SampleCell widest = Avx512Cell()) return widest;
  if (SampleCell cell = Avx2Cell()) return cell;
  return SampleCellPortable;
}

bool HaveFastCell() {
#if defined(LENS_CELL_SAMPLES_AVX2)
  return kHaveAvx2;
#else
  return false;
#endif
}

bool SampleTablesFit(const int32_t* toneDecode, const int32_t (*colourTable)[256]) {
  for (int k = 0; k < 65536; ++k)
    if (toneDecode[k] < 0 || toneDecode[k] >= (1 << 21)) return false;
  for (int row = 0; row < 256; ++row)
    for (int column = 0; column < 256; ++column)
      if (colourTable[row][column] <= -(1 << 24) || colourTable[row][column] >= (1 << 24)) return false;
  return true;
}

}  // namespace lenscellsamples
