// The full-resolution warp's reads of a cell and its table steps in AVX-512:
// two rows of eight pixels a vector, so that every 16-bit lookup is one
// 16-lane gather. The values are those of the plain steps.

// GCC 12's AVX-512 intrinsics start some results from a deliberately
// undefined register, which its uninitialised-value check reports inside
// the compiler's own header; the checks are off for this file's code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wuninitialized"
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#include "stitch/render/FullResWarpSamples512.h"

#if defined(FULLRES_SAMPLES_HAVE_AVX512)

#include <immintrin.h>

#include <cstring>

#include "stitch/render/FullResLookupTables.h"
#include "stitch/render/FullResMergeEngine.h"
#include "stitch/render/Gather16.h"
#include "stitch/render/LaneTarget.h"

LANES_TARGET_PUSH("avx512f,avx512bw,avx512dq,avx512vl,avx2")

namespace fullreswarp {
namespace {

constexpr int W = FullResMergeEngine::kWidth;
constexpr int H = FullResMergeEngine::kHeight;
constexpr int CW = FullResMergeEngine::kChromaWidth;
constexpr int CH = FullResMergeEngine::kChromaHeight;
constexpr int kTableMask = FullResLookupTables::kEntries - 1;
constexpr int kTableOffset = FullResLookupTables::kOffset;

// The four chroma samples of each of two rows, each for the two pixels of
// its block, minus 128.
LANES_INLINE __m512i BlockSamples(const unsigned char* first, const unsigned char* second) {
  int32_t low, high;
  std::memcpy(&low, first, 4);
  std::memcpy(&high, second, 4);
  const __m512i wide = _mm512_cvtepu8_epi32(_mm_setr_epi32(low, high, 0, 0));
  const __m512i pairs = _mm512_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6, 7, 7);
  return _mm512_sub_epi32(_mm512_permutexvar_epi32(pairs, wide), _mm512_set1_epi32(128));
}

// One row of the colour matrix in sixteen lanes: (m0 r + m1 g + m2 b + 8192) >> 14.
struct MatrixRow {
  __m512i m0, m1, m2;
  explicit MatrixRow(const int32_t m[3])
      : m0(_mm512_set1_epi32(m[0])), m1(_mm512_set1_epi32(m[1])), m2(_mm512_set1_epi32(m[2])) {}
  LANES_INLINE __m512i operator()(__m512i r, __m512i g, __m512i b) const {
    __m512i sum = _mm512_mullo_epi32(m0, r);
    sum = _mm512_add_epi32(sum, _mm512_mullo_epi32(m1, g));
    sum = _mm512_add_epi32(sum, _mm512_mullo_epi32(m2, b));
    return _mm512_srai_epi32(_mm512_add_epi32(sum, _mm512_set1_epi32(8192)), 14);
  }
};

}  // namespace

// Rows a and a + 1 of the cell in one vector: their 8-byte luma loads and
// the four chroma samples of each row's chroma row, the levels by 16-lane
// gathers of the lookup, then the matrix rows R', G', B' into channels 2, 1
// and 0, where rows a and a + 1 lie next to each other.
void SampleDirectAvx512(const unsigned char* frame, const ColorProcessParams& colour, int X, int Y,
                        int32_t out[3][64]) {
  const unsigned char* Up = frame + FullResMergeEngine::kPixels;
  const unsigned char* Vp = Up + static_cast<size_t>(CW) * CH;
  const uint16_t* const lookup = colour.lookup;
  const MatrixRow red(colour.inverseColorMatrix[0]), green(colour.inverseColorMatrix[1]),
      blue(colour.inverseColorMatrix[2]);
  const __m512i bias = _mm512_set1_epi32(1049088), mask = _mm512_set1_epi32(kTableMask);
  for (int r = 0; r < 8; r += 2) {
    const int a = Y + r;
    const unsigned char* luma = frame + static_cast<size_t>(H - 1 - a) * W + X;  // row a + 1 is W bytes before
    int64_t upper, lower;
    std::memcpy(&upper, luma, 8);
    std::memcpy(&lower, luma - W, 8);
    const __m512i y = _mm512_slli_epi32(_mm512_cvtepu8_epi32(_mm_set_epi64x(lower, upper)), 14);
    const size_t c0 = static_cast<size_t>(CH - 1 - (a >> 1)) * CW + (X >> 1);
    const size_t c1 = static_cast<size_t>(CH - 1 - ((a + 1) >> 1)) * CW + (X >> 1);
    const __m512i u = BlockSamples(Up + c0, Up + c1), v = BlockSamples(Vp + c0, Vp + c1);
    const __m512i blueTerm = _mm512_add_epi32(_mm512_mullo_epi32(u, _mm512_set1_epi32(29032)), bias);
    const __m512i greenTerm = _mm512_add_epi32(_mm512_add_epi32(_mm512_mullo_epi32(u, _mm512_set1_epi32(-5638)),
                                                                _mm512_mullo_epi32(v, _mm512_set1_epi32(-11700))),
                                               bias);
    const __m512i redTerm = _mm512_add_epi32(_mm512_mullo_epi32(v, _mm512_set1_epi32(22970)), bias);
    const __m512i b =
        gather16::Entries16(lookup, _mm512_and_si512(_mm512_srai_epi32(_mm512_add_epi32(y, blueTerm), 10), mask));
    const __m512i g =
        gather16::Entries16(lookup, _mm512_and_si512(_mm512_srai_epi32(_mm512_add_epi32(y, greenTerm), 10), mask));
    const __m512i rd =
        gather16::Entries16(lookup, _mm512_and_si512(_mm512_srai_epi32(_mm512_add_epi32(y, redTerm), 10), mask));
    _mm512_storeu_si512(out[2] + 8 * r, red(rd, g, b));
    _mm512_storeu_si512(out[1] + 8 * r, green(rd, g, b));
    _mm512_storeu_si512(out[0] + 8 * r, blue(rd, g, b));
  }
}

// Rows a and a + 1 of the shifted read in one vector, fractions in 0..32:
// the AVX2 step's byte pairs and weight pairs, rows a and a + 1 of the luma
// in the vector's lower half and rows a + 1 and a + 2 in its upper half (the
// same 16-byte loads from column ix), the chroma loads likewise, so that no
// read leaves the bytes the AVX2 step reads.
void SampleShiftedLanes512(const unsigned char* frame, const ColorProcessParams& colour, int ix, int iy, int fx,
                           int fy, int32_t out[3][64]) {
  const int w00 = (32 - fx) * (32 - fy), w10 = fx * (32 - fy), w01 = (32 - fx) * fy, w11 = fx * fy;
  const __m512i top = _mm512_set1_epi32(w00 | (w10 << 16));
  const __m512i bottom = _mm512_set1_epi32(w01 | (w11 << 16));
  constexpr char Z = -1;  // a zero byte
  const __m512i lumaPairs = _mm512_broadcast_i64x4(_mm256_setr_epi8(0, Z, 1, Z, 1, Z, 2, Z, 2, Z, 3, Z, 3, Z, 4, Z,  //
                                                                    4, Z, 5, Z, 5, Z, 6, Z, 6, Z, 7, Z, 7, Z, 8, Z));
  // Chroma bytes 3 .. 7 of the load are the samples (ix >> 1) .. (ix >> 1) + 4.
  const __m512i chromaPairs = _mm512_broadcast_i64x4(
      (ix & 1) == 0 ? _mm256_setr_epi8(3, Z, 3, Z, 3, Z, 4, Z, 4, Z, 4, Z, 4, Z, 5, Z,  //
                                       5, Z, 5, Z, 5, Z, 6, Z, 6, Z, 6, Z, 6, Z, 7, Z)
                    : _mm256_setr_epi8(3, Z, 4, Z, 4, Z, 4, Z, 4, Z, 5, Z, 5, Z, 5, Z,  //
                                       5, Z, 6, Z, 6, Z, 6, Z, 6, Z, 7, Z, 7, Z, 7, Z));
  const unsigned char* Up = frame + FullResMergeEngine::kPixels;
  const unsigned char* Vp = Up + static_cast<size_t>(CW) * CH;
  const int firstChroma = (ix >> 1) - 3;
  const __m512i centre = _mm512_set1_epi32(2048), bias = _mm512_set1_epi32(16785408);
  const __m512i mask = _mm512_set1_epi32(kTableMask);
  const uint16_t* const lookup = colour.lookup;
  const MatrixRow red(colour.inverseColorMatrix[0]), green(colour.inverseColorMatrix[1]),
      blue(colour.inverseColorMatrix[2]);
  auto sum = [&](__m512i upper, __m512i lower, __m512i pairs) {
    return _mm512_add_epi32(_mm512_madd_epi16(_mm512_shuffle_epi8(upper, pairs), top),
                            _mm512_madd_epi16(_mm512_shuffle_epi8(lower, pairs), bottom));
  };
  // Eight bytes from p (one load).
  auto eight = [](const unsigned char* p) {
    int64_t bytes;
    std::memcpy(&bytes, p, 8);
    return bytes;
  };
  for (int r = 0; r < 8; r += 2) {
    const int a = iy + r;
    const unsigned char* y0 = frame + static_cast<size_t>(H - 1 - a) * W + ix;
    const __m128i row0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y0));
    const __m128i row1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y0 - W));
    const __m128i row2 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(y0 - 2 * W));
    const __m512i upper = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set_m128i(row0, row0)),
                                             _mm256_set_m128i(row1, row1), 1);
    const __m512i lower = _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_set_m128i(row1, row1)),
                                             _mm256_set_m128i(row2, row2), 1);
    const __m512i S = sum(upper, lower, lumaPairs);
    // Chroma rows of rows a, a + 1 and a + 2.
    const ptrdiff_t c0 = static_cast<ptrdiff_t>(CH - 1 - (a >> 1)) * CW + firstChroma;
    const ptrdiff_t c1 = static_cast<ptrdiff_t>(CH - 1 - ((a + 1) >> 1)) * CW + firstChroma;
    const ptrdiff_t c2 = static_cast<ptrdiff_t>(CH - 1 - ((a + 2) >> 1)) * CW + firstChroma;
    const int64_t u0 = eight(Up + c0), u1 = eight(Up + c1), u2 = eight(Up + c2);
    const int64_t v0 = eight(Vp + c0), v1 = eight(Vp + c1), v2 = eight(Vp + c2);
    const __m512i SU = sum(_mm512_set_epi64(u1, u1, u1, u1, u0, u0, u0, u0),
                           _mm512_set_epi64(u2, u2, u2, u2, u1, u1, u1, u1), chromaPairs);
    const __m512i SV = sum(_mm512_set_epi64(v1, v1, v1, v1, v0, v0, v0, v0),
                           _mm512_set_epi64(v2, v2, v2, v2, v1, v1, v1, v1), chromaPairs);
    const __m512i yq = _mm512_add_epi32(_mm512_slli_epi32(_mm512_srli_epi32(S, 6), 14), bias);
    const __m512i cb = _mm512_sub_epi32(_mm512_srli_epi32(SU, 6), centre);
    const __m512i cr = _mm512_sub_epi32(_mm512_srli_epi32(SV, 6), centre);
    const __m512i b0 = _mm512_add_epi32(yq, _mm512_mullo_epi32(cb, _mm512_set1_epi32(29032)));
    const __m512i g0 = _mm512_sub_epi32(_mm512_sub_epi32(yq, _mm512_mullo_epi32(cb, _mm512_set1_epi32(5638))),
                                        _mm512_mullo_epi32(cr, _mm512_set1_epi32(11700)));
    const __m512i r0 = _mm512_add_epi32(yq, _mm512_mullo_epi32(cr, _mm512_set1_epi32(22970)));
    const __m512i b = gather16::Entries16(lookup, _mm512_and_si512(_mm512_srli_epi32(b0, 14), mask));
    const __m512i g = gather16::Entries16(lookup, _mm512_and_si512(_mm512_srli_epi32(g0, 14), mask));
    const __m512i rd = gather16::Entries16(lookup, _mm512_and_si512(_mm512_srli_epi32(r0, 14), mask));
    _mm512_storeu_si512(out[2] + 8 * r, red(rd, g, b));
    _mm512_storeu_si512(out[1] + 8 * r, green(rd, g, b));
    _mm512_storeu_si512(out[0] + 8 * r, blue(rd, g, b));
  }
}

void OneTableAvx512(const uint16_t* first, int32_t v[64]) {
  const __m512i mask = _mm512_set1_epi32(kTableMask), offset = _mm512_set1_epi32(kTableOffset);
  for (int k = 0; k < 64; k += 16) {
    const __m512i at = _mm512_and_si512(_mm512_add_epi32(_mm512_loadu_si512(v + k), offset), mask);
    _mm512_storeu_si512(v + k, gather16::Entries16(first, at));
  }
}

void TwoTablesAvx512(const uint16_t* first, const uint16_t* second, int shift, int32_t v[64]) {
  const __m512i mask = _mm512_set1_epi32(kTableMask), offset = _mm512_set1_epi32(kTableOffset);
  const __m512i by = _mm512_set1_epi32(shift);
  for (int k = 0; k < 64; k += 16) {
    const __m512i a =
        gather16::Entries16(first, _mm512_and_si512(_mm512_add_epi32(_mm512_loadu_si512(v + k), offset), mask));
    _mm512_storeu_si512(v + k, gather16::Entries16(second, _mm512_and_si512(_mm512_add_epi32(a, by), mask)));
  }
}

// Eight pixels a vector; the build has no fused multiply-add, so the
// product and the sum round as in the plain step.
void WeighAvx512(const double weight[64], int32_t block[3][64]) {
  const __m512d half = _mm512_set1_pd(0.499);
  for (int ch = 0; ch < 3; ++ch) {
    for (int i = 0; i < 64; i += 8) {
      __m256i* at = reinterpret_cast<__m256i*>(block[ch] + i);
      const __m512d product = _mm512_mul_pd(_mm512_cvtepi32_pd(_mm256_loadu_si256(at)), _mm512_loadu_pd(weight + i));
      _mm256_storeu_si256(at, _mm512_cvttpd_epi32(_mm512_add_pd(product, half)));
    }
  }
}

}  // namespace fullreswarp

LANES_TARGET_POP()

#endif
