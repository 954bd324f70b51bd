// The full-resolution warp's direct read of a cell and its table steps in
// AVX-512: two rows of eight pixels a vector, so that every 16-bit lookup is
// one 16-lane gather. The values are those of the plain steps.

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

}  // namespace fullreswarp

LANES_TARGET_POP()

#endif
