// The lens cell step in AVX-512: the AVX2 step's arithmetic in sixteen lanes
// (a cell of 10 x 10 samples takes 7 vectors, not 13), its conditions in
// mask registers. Positions, weights and pixel sums stay in 32-bit lanes,
// the steps whose products pass 32 bits in doubles, eight a register; every
// double holds an integer below 2^53, so the products, sums, floors and
// truncated quotients are exact and equal the integer steps.

// GCC 12's AVX-512 intrinsics start some results from a deliberately
// undefined register, which its uninitialised-value check reports inside
// the compiler's own header; the checks are off for this file's code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "stitch/engine/LensCellSamples512.h"

#if defined(LENS_CELL_SAMPLES_AVX512)

#include <immintrin.h>

#include <algorithm>
#include <cstring>

#include "stitch/engine/ToneBytes.h"

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx512f,avx512bw,avx512dq,avx512vl,avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx512f,avx512bw,avx512dq,avx512vl,avx2")
#endif

namespace lenscellsamples {
namespace {

// The helpers take and return whole vectors, so they are inlined by force into the one function
// that uses them.
#define CELL_LANE inline __attribute__((always_inline))

constexpr int kPreviewWidth = 1600, kPreviewHeight = 1200;
// A position must stay below these limits so that its right and lower neighbours exist: x up to
// 51167 gives pixel 1598 with neighbour 1599, and y up to 38367 gives row 1198 with row 1199 below
// it.
constexpr int kMaxX = 32 * kPreviewWidth - 32, kMaxY = 32 * kPreviewHeight - 32;
constexpr int kLinearMax = (1 << 20) - 1;
constexpr int kRadiusMax = 65535;

// Sixteen 32-bit lanes as doubles: lanes 0 to 7 in lo, lanes 8 to 15 in hi.
struct Halves {
  __m512d lo, hi;
};

CELL_LANE Halves Widen(__m512i v) {
  return {_mm512_cvtepi32_pd(_mm512_castsi512_si256(v)), _mm512_cvtepi32_pd(_mm512_extracti64x4_epi64(v, 1))};
}

// The inverse of Widen. The conversion truncates towards zero, which changes nothing here because
// callers pass values already floored or truncated; they must fit in a signed 32-bit lane.
CELL_LANE __m512i Narrow(__m512d lo, __m512d hi) {
  return _mm512_inserti64x4(_mm512_castsi256_si512(_mm512_cvttpd_epi32(lo)), _mm512_cvttpd_epi32(hi), 1);
}

// Rounds towards minus infinity, so that scaling by 1 / 2^k and flooring equals an arithmetic
// right shift by k for negative values too: -1 / 16384 gives -1, not 0.
CELL_LANE __m512d Floor(__m512d v) { return _mm512_roundscale_pd(v, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC); }

// Keeps the low 32 bits of each product, which are the same for signed and unsigned lanes; the
// luma sum relies on this when it uses the top bit.
CELL_LANE __m512i Mul(__m512i a, __m512i b) { return _mm512_mullo_epi32(a, b); }

CELL_LANE __m512d Scale(__m512d v, double k) { return _mm512_mul_pd(v, _mm512_set1_pd(k)); }

// table[index] of a table of 16-bit entries and even length, read as the
// aligned 32-bit pair holding the entry (never past the table's end); lanes
// outside `lanes` are not read and hold 0.
CELL_LANE __m512i Gather16(const uint16_t* table, __m512i index, __mmask16 lanes) {
  // Index 5 reads pair 2, which holds entries 4 and 5; being odd it is then shifted down by 16
  // bits, which leaves entry 5 in the low half.
  const __m512i pair =
      _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), lanes, _mm512_srli_epi32(index, 1), table, 4);
  const __m512i shift = _mm512_slli_epi32(_mm512_and_si512(index, _mm512_set1_epi32(1)), 4);
  return _mm512_and_si512(_mm512_srlv_epi32(pair, shift), _mm512_set1_epi32(0xffff));
}

// The 32-bit words at base + at: bytes 0 and 1 are a pixel and its right
// neighbour (inside the row's margin, as in the AVX2 step).
CELL_LANE __m512i PixelWords(const uint8_t* base, __m512i at) { return _mm512_i32gather_epi32(at, base, 1); }

CELL_LANE __m512i Byte0(__m512i word) { return _mm512_and_si512(word, _mm512_set1_epi32(255)); }
CELL_LANE __m512i Byte1(__m512i word) {
  return _mm512_and_si512(_mm512_srli_epi32(word, 8), _mm512_set1_epi32(255));
}

// The plane's bilinear sum around each lane's pixel (weights k00 .. k11).
CELL_LANE __m512i PlaneSum(const uint8_t* plane, int rowLength, __m512i at, __m512i k00, __m512i k10, __m512i k01,
                           __m512i k11) {
  // The weights add up to 1024, so the sum is at most 255 * 1024 = 261120, the pixel value with
  // ten fraction bits.
  const __m512i upper = PixelWords(plane, at), lower = PixelWords(plane + rowLength, at);
  return _mm512_add_epi32(_mm512_add_epi32(Mul(k00, Byte0(upper)), Mul(k10, Byte1(upper))),
                          _mm512_add_epi32(Mul(k01, Byte0(lower)), Mul(k11, Byte1(lower))));
}

// Lanes where any of the four pixels is 0.
CELL_LANE __mmask16 AnyDark(const uint8_t* plane, int rowLength, __m512i at) {
  // Tests the same four pixels that PlaneSum blends, even those whose weight is 0.
  const __m512i upper = PixelWords(plane, at), lower = PixelWords(plane + rowLength, at);
  const __m512i zero = _mm512_setzero_si512();
  return _mm512_cmpeq_epi32_mask(Byte0(upper), zero) | _mm512_cmpeq_epi32_mask(Byte1(upper), zero) |
         _mm512_cmpeq_epi32_mask(Byte0(lower), zero) | _mm512_cmpeq_epi32_mask(Byte1(lower), zero);
}

// Bilinear mean of four colour table entries for eight lanes. The weights add up to 65536, so
// adding 32768 before the floor rounds to the nearest integer. With entries within 2^24 the sum
// stays near 2^40, which a double holds exactly but a 32-bit lane could not.
CELL_LANE __m512d StrengthHalf(__m512d t00, __m512d t10, __m512d t01, __m512d t11, __m512d w00, __m512d w10,
                               __m512d w01, __m512d w11) {
  const __m512d sum = _mm512_add_pd(_mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(t00, w00), _mm512_mul_pd(t10, w10)),
                                                  _mm512_add_pd(_mm512_mul_pd(t01, w01), _mm512_mul_pd(t11, w11))),
                                    _mm512_set1_pd(32768.0));
  return Floor(_mm512_mul_pd(sum, _mm512_set1_pd(1.0 / 65536)));
}

// (sum of the weighted corner values + 2048) >> 12.
CELL_LANE __m512i Weighted(__m512i w00, __m512i w10, __m512i w01, __m512i w11, __m512i v00, __m512i v10, __m512i v01,
                           __m512i v11) {
  // The weights add up to 4096, so corner values must stay below about 2^19 in size or the 32-bit
  // sum overflows. Halfway between corners 100 and 132 on the upper edge both weights are 2048:
  // the sum is 475136, and (475136 + 2048) >> 12 gives 116.
  const __m512i sum = _mm512_add_epi32(_mm512_add_epi32(Mul(w00, v00), Mul(w10, v10)),
                                       _mm512_add_epi32(Mul(w01, v01), Mul(w11, v11)));
  return _mm512_srai_epi32(_mm512_add_epi32(sum, _mm512_set1_epi32(2048)), 12);
}

// Applies the shading to eight linear values. The strength d times the shading entry moves the
// gain away from 16384; with d = 0 the result is floor(1.5 * linear), so 1000 becomes 1500.
CELL_LANE __m512d Corrected(__m512d d, __m512d shade, __m512d linear) {
  const __m512d gain = _mm512_add_pd(Floor(Scale(_mm512_mul_pd(d, shade), 1.0 / 65536)), _mm512_set1_pd(16384));
  const __m512d v = Floor(Scale(Scale(_mm512_mul_pd(linear, gain), 3), 1.0 / 32768));
  // A strongly negative strength can turn the gain below zero and a large one can pass the table's
  // end; the clamp keeps the value a valid index into the 2^20 tone entries.
  return _mm512_min_pd(_mm512_max_pd(v, _mm512_setzero_pd()), _mm512_set1_pd(kLinearMax));
}

// Turns one channel's linear values into output bytes: shading by radius, Corrected on both
// halves, then the tone curve. The bucket table answers for a whole range of values at once, and
// the large tone table is read just for lanes whose bucket has no single byte.
CELL_LANE __m512i ChannelByte(const uint16_t* shading, __m512i ri, __m512d strengthLo, __m512d strengthHi,
                              __m512i linear, const ToneBytes& toneBytes) {
  const Halves shade = Widen(Gather16(shading, ri, 0xffff));
  const Halves l = Widen(linear);
  const __m512i value = Narrow(Corrected(strengthLo, shade.lo, l.lo), Corrected(strengthHi, shade.hi, l.hi));
  const __m512i c255 = _mm512_set1_epi32(255);
  __m512i byte = Gather16(toneBytes.Buckets(), _mm512_srli_epi32(value, ToneBytes::kBucketShift), 0xffff);
  // A bucket entry above 255 is no byte but the sign that the bucket's values do not share one, so
  // those lanes look up their own tone and round it from 16 to 8 bits.
  const __mmask16 mixed = _mm512_cmpgt_epi32_mask(byte, c255);
  if (mixed) {
    const __m512i tone = Gather16(toneBytes.Tone(), value, mixed);
    byte = _mm512_mask_mov_epi32(byte, mixed, _mm512_srli_epi32(_mm512_add_epi32(tone, _mm512_set1_epi32(128)), 8));
  }
  // The floor of 1 keeps a sample with data from looking empty, since a blue byte of 0 marks no
  // data.
  return _mm512_max_epi32(_mm512_and_si512(byte, c255), _mm512_set1_epi32(1));
}

// Blue-against-luma ratio for eight lanes, centred on 32768 and used to pick the colour table row.
// The chroma weights cancel (8192 - 5427 - 2765 = 0), so any grey gives 32768. For blue 200, green
// 100, red 100: y is 111, the numerator 819200 + 55 + 3637248 = 4456503, and the quotient 40148.
CELL_LANE __m512d ChromaHalf(__m512d lb, __m512d lg, __m512d lr) {
  const __m512d sum = _mm512_add_pd(_mm512_add_pd(Scale(lb, 1868), Scale(lg, 9617)),
                                    _mm512_add_pd(Scale(lr, 4899), _mm512_set1_pd(8192)));
  const __m512d y = Floor(Scale(sum, 1.0 / 16384));
  const __m512d chroma = _mm512_sub_pd(_mm512_sub_pd(Scale(lb, 8192), Scale(lg, 5427)), Scale(lr, 2765));
  // The middle term is about y / 2 and makes the truncating division round to nearest. The y *
  // 32768 term adds the centre 32768 to the quotient.
  const __m512d numerator = _mm512_add_pd(_mm512_add_pd(Scale(Floor(Scale(chroma, 1.0 / 16384)), 16384),
                                                        Floor(Scale(sum, 1.0 / 32768))),
                                          Scale(y, 32768));
  const __m512d one = _mm512_set1_pd(1.0);
  const __m512d quotient = _mm512_roundscale_pd(_mm512_div_pd(numerator, _mm512_max_pd(y, one)),
                                                _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  // Where y is 0 the ratio has no meaning and the neutral 32768 stands in; the divisor was raised
  // to 1 so that these lanes do not divide by zero.
  const __m512d q = _mm512_mask_blend_pd(_mm512_cmp_pd_mask(y, one, _CMP_GE_OQ), _mm512_set1_pd(32768), quotient);
  // 65279 is 254 * 256 + 255, so the table row is at most 254 and the row after it, needed for the
  // blend, still exists.
  return _mm512_min_pd(_mm512_max_pd(q, _mm512_setzero_pd()), _mm512_set1_pd(65279));
}

}  // namespace

// For each vector of samples: blend position and radius from the corners, mask out lanes without a
// source pixel, blend the three planes and decode them to linear values, find the shading strength
// from luma and chroma, then tone each channel and write the taken lanes. The 64-bit corner values
// are cut to 32 bits, so they must fit.
void SampleCellLanes512(const SampleFrame& f, const CellCorners& c, uint8_t* cellOut, long stride) {
  const int n = f.n, rowLength = f.rowLength;
  // With all four corners inside, a blended position lies between them, and the per-lane bounds
  // test is skipped.
  const bool nadir = f.nadir, allInside = c.count == 4;
  const int32_t* const decode = f.toneDecode;
  const int* const table = &f.colourTable[0][0];
  const ToneBytes& toneBytes = *f.toneBytes;
  const __m512i x00 = _mm512_set1_epi32(static_cast<int>(c.x[0])), x10 = _mm512_set1_epi32(static_cast<int>(c.x[1]));
  const __m512i x01 = _mm512_set1_epi32(static_cast<int>(c.x[2])), x11 = _mm512_set1_epi32(static_cast<int>(c.x[3]));
  const __m512i y00 = _mm512_set1_epi32(static_cast<int>(c.y[0])), y10 = _mm512_set1_epi32(static_cast<int>(c.y[1]));
  const __m512i y01 = _mm512_set1_epi32(static_cast<int>(c.y[2])), y11 = _mm512_set1_epi32(static_cast<int>(c.y[3]));
  const __m512i r00 = _mm512_set1_epi32(static_cast<int>(c.radius[0]));
  const __m512i r10 = _mm512_set1_epi32(static_cast<int>(c.radius[1]));
  const __m512i r01 = _mm512_set1_epi32(static_cast<int>(c.radius[2]));
  const __m512i r11 = _mm512_set1_epi32(static_cast<int>(c.radius[3]));
  const __m512i c64 = _mm512_set1_epi32(64), c32 = _mm512_set1_epi32(32), c31 = _mm512_set1_epi32(31);
  const __m512i c256 = _mm512_set1_epi32(256), c255 = _mm512_set1_epi32(255);
  const __m512i stride32 = _mm512_set1_epi32(rowLength);
  // Each 128-bit quarter's four lanes to their first twelve bytes.
  const __m512i packBytes = _mm512_broadcast_i32x4(_mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1));

  // The samples in the order s = n b + a, sixteen a vector, per strip of
  // rows with each sample's fractions and output offset in tables.
  alignas(64) int32_t fractionA[kStripSamples + 16], fractionB[kStripSamples + 16];
  long offset[kStripSamples];
  // Whole rows per strip: n = 10 allows 102 rows, so its 100 samples form one strip, and n = 1024
  // gives one row. A larger n would give 0 and the strip loop would not advance.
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
    // The last vector loads sixteen entries even when fewer remain, so the tail must be set; a
    // fraction of 0 puts those spare lanes on corner (i, j).
    for (int k = count; k < count + 16; ++k) fractionA[k] = fractionB[k] = 0;
    for (int s0 = 0; s0 < count; s0 += 16) {
      const int lanes = std::min(16, count - s0);
      const __m512i fa = _mm512_load_si512(fractionA + s0), fb = _mm512_load_si512(fractionB + s0);
      const __m512i ga = _mm512_sub_epi32(c64, fa), gb = _mm512_sub_epi32(c64, fb);
      const __m512i w00 = Mul(ga, gb), w10 = Mul(fa, gb), w01 = Mul(ga, fb), w11 = Mul(fa, fb);
      const __m512i sx = Weighted(w00, w10, w01, w11, x00, x10, x01, x11);
      const __m512i sy = Weighted(w00, w10, w01, w11, y00, y10, y01, y11);
      const __m512i radius = Weighted(w00, w10, w01, w11, r00, r10, r01, r11);
      // The low bits mark real samples: 100 samples leave 4 for the seventh vector, so its mask is
      // 0xf. The shift is done in 32 bits, so sixteen lanes give 0xffff.
      __mmask16 take = static_cast<__mmask16>((1u << lanes) - 1);
      if (!allInside) {
        const __m512i minusOne = _mm512_set1_epi32(-1);
        take &= _mm512_cmpgt_epi32_mask(sx, minusOne) & _mm512_cmpgt_epi32_mask(_mm512_set1_epi32(kMaxX), sx) &
                _mm512_cmpgt_epi32_mask(sy, minusOne) & _mm512_cmpgt_epi32_mask(_mm512_set1_epi32(kMaxY), sy);
      }
      if (!take) continue;

      // A position splits into a whole pixel (shifted by 5) and 32nds: 1000 is pixel 31 with
      // fraction 8.
      const __m512i fx = _mm512_and_si512(sx, c31), fy = _mm512_and_si512(sy, c31);
      // Lanes not taken read the first pixel, so every read stays in the planes.
      const __m512i at = _mm512_maskz_add_epi32(take, Mul(_mm512_srai_epi32(sy, 5), stride32), _mm512_srai_epi32(sx, 5));
      const __m512i gx = _mm512_sub_epi32(c32, fx), gy = _mm512_sub_epi32(c32, fy);
      const __m512i k00 = Mul(gx, gy), k10 = Mul(fx, gy), k01 = Mul(gx, fy), k11 = Mul(fx, fy);
      if (nadir) {
        // A nadir sample touching a no-data pixel is dropped whole, as blending in its 0 would
        // darken the result. The blue plane alone carries the mark.
        take &= static_cast<__mmask16>(~AnyDark(f.planes[0], rowLength, at));
        if (!take) continue;
      }
      const __m512i sB = PlaneSum(f.planes[0], rowLength, at, k00, k10, k01, k11);
      const __m512i sG = PlaneSum(f.planes[1], rowLength, at, k00, k10, k01, k11);
      const __m512i sR = PlaneSum(f.planes[2], rowLength, at, k00, k10, k01, k11);
      const __m512i two = _mm512_set1_epi32(2);
      // Rounds the ten fraction bits to eight, giving an index of at most 65280, inside the 65536
      // decode entries.
      const __m512i linB = _mm512_i32gather_epi32(_mm512_srli_epi32(_mm512_add_epi32(sB, two), 2), decode, 4);
      const __m512i linG = _mm512_i32gather_epi32(_mm512_srli_epi32(_mm512_add_epi32(sG, two), 2), decode, 4);
      const __m512i linR = _mm512_i32gather_epi32(_mm512_srli_epi32(_mm512_add_epi32(sR, two), 2), decode, 4);
      // Strength 0 stays in force for the nadir image and leaves the gain at 16384, whatever the
      // shading table holds.
      __m512d strengthLo = _mm512_setzero_pd(), strengthHi = _mm512_setzero_pd();
      if (!nadir) {
        const Halves lb = Widen(linB), lg = Widen(linG), lr = Widen(linR);
        // The luma sum stays below 2^32: unsigned 32-bit lanes hold it.
        const __m512i lumaSum =
            _mm512_add_epi32(_mm512_add_epi32(Mul(sB, _mm512_set1_epi32(1868)), Mul(sG, _mm512_set1_epi32(9617))),
                             _mm512_add_epi32(Mul(sR, _mm512_set1_epi32(4899)), _mm512_set1_epi32(32768)));
        // Full white gives 65280 here, one too many: the limit 65279 keeps the luma column at 254
        // or less, so its right neighbour exists.
        const __m512i t = _mm512_min_epi32(_mm512_srli_epi32(lumaSum, 16), _mm512_set1_epi32(65279));
        const __m512i q = Narrow(ChromaHalf(lb.lo, lg.lo, lr.lo), ChromaHalf(lb.hi, lg.hi, lr.hi));
        // Chroma picks the row and luma the column, with the low bytes as blend fractions. For q =
        // 32768 and t = 1000 the index is 128 * 256 + 3 = 32771 and the luma fraction 232.
        const __m512i index = _mm512_add_epi32(_mm512_slli_epi32(_mm512_srli_epi32(q, 8), 8), _mm512_srli_epi32(t, 8));
        const __m512i fq = _mm512_and_si512(q, c255), ft = _mm512_and_si512(t, c255);
        const __m512i gq = _mm512_sub_epi32(c256, fq), gt = _mm512_sub_epi32(c256, ft);
        const Halves t00 = Widen(_mm512_i32gather_epi32(index, table, 4));
        const Halves t10 = Widen(_mm512_i32gather_epi32(_mm512_add_epi32(index, _mm512_set1_epi32(1)), table, 4));
        const Halves t01 = Widen(_mm512_i32gather_epi32(_mm512_add_epi32(index, c256), table, 4));
        const Halves t11 = Widen(_mm512_i32gather_epi32(_mm512_add_epi32(index, _mm512_set1_epi32(257)), table, 4));
        const Halves v00 = Widen(Mul(gq, gt)), v10 = Widen(Mul(gq, ft)), v01 = Widen(Mul(fq, gt)),
                     v11 = Widen(Mul(fq, ft));
        strengthLo = StrengthHalf(t00.lo, t10.lo, t01.lo, t11.lo, v00.lo, v10.lo, v01.lo, v11.lo);
        strengthHi = StrengthHalf(t00.hi, t10.hi, t01.hi, t11.hi, v00.hi, v10.hi, v01.hi, v11.hi);
      }
      // Blending can follow corner radii outside the table, so the index is held to its 65536
      // entries.
      const __m512i ri =
          _mm512_min_epi32(_mm512_max_epi32(radius, _mm512_setzero_si512()), _mm512_set1_epi32(kRadiusMax));
      const __m512i bgr = _mm512_or_si512(
          _mm512_or_si512(ChannelByte(f.shading[0], ri, strengthLo, strengthHi, linB, toneBytes),
                          _mm512_slli_epi32(ChannelByte(f.shading[1], ri, strengthLo, strengthHi, linG, toneBytes), 8)),
          _mm512_slli_epi32(ChannelByte(f.shading[2], ri, strengthLo, strengthHi, linR, toneBytes), 16));
      alignas(64) uint8_t packed[64];
      const __m512i bytes = _mm512_shuffle_epi8(bgr, packBytes);
      // Each store writes twelve packed bytes and four zeros, and the next one, twelve bytes on,
      // covers those zeros. The ascending order matters: reversed, the zeros would wipe the start
      // of the following quarter.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(packed), _mm512_castsi512_si128(bytes));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(packed + 12), _mm512_extracti32x4_epi32(bytes, 1));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(packed + 24), _mm512_extracti32x4_epi32(bytes, 2));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(packed + 36), _mm512_extracti32x4_epi32(bytes, 3));
      // Exactly three bytes go out per taken lane, so skipped samples and whatever follows the row
      // keep their contents.
      for (int l = 0; l < lanes; ++l)
        if (take & (1u << l)) std::memcpy(cellOut + offset[s0 + l], packed + 3 * l, 3);
    }
  }
}

}  // namespace lenscellsamples

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
