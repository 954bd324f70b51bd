#include "stitch/render/FullResWarpSamples.h"

#include <cmath>
#include <cstring>

#include "stitch/core/CpuFeatures.h"
#include "stitch/render/FullResLanes.h"
#include "stitch/render/FullResLookupTables.h"
#include "stitch/render/FullResMergeEngine.h"
#include "stitch/render/FullResWarpSamples512.h"

namespace fullreswarp {
namespace {

constexpr int W = FullResMergeEngine::kWidth;
constexpr int H = FullResMergeEngine::kHeight;
constexpr int CW = FullResMergeEngine::kChromaWidth;
constexpr int CH = FullResMergeEngine::kChromaHeight;
constexpr int kTableMask = FullResLookupTables::kEntries - 1;
constexpr int kTableOffset = FullResLookupTables::kOffset;

// The inverse curve's levels (blue, green, red) of the 64 pixels to the
// three channels through the colour matrix rows R', G', B'.
[[gnu::always_inline]] inline void MatrixBlock(const ColorProcessParams& colour, const int32_t level[3][64],
                                               int32_t out[3][64]) {
  const auto& m = colour.inverseColorMatrix;
  for (int row = 0; row < 3; ++row)
    for (int i = 0; i < 64; ++i)
      out[2 - row][i] = (m[row][0] * level[2][i] + m[row][1] * level[1][i] + m[row][2] * level[0][i] + 8192) >> 14;
}

// Each row reads nine luma and nine chroma columns once (the chroma of
// column u is the sample u >> 1, so the right neighbour of column c is
// column c + 1) and weighs them in eight lanes; with fractions in 0..32 the
// sums fit in 32 bits, beyond that they are taken in 64.
template <typename Weight>
[[gnu::always_inline]] inline void ShiftedLevels(const unsigned char* frame, const ColorProcessParams& colour, int ix,
                                                 int iy, Weight fx, Weight fy, int32_t level[3][64]) {
  const unsigned char* Yp = frame;
  const unsigned char* Up = frame + FullResMergeEngine::kPixels;
  const unsigned char* Vp = Up + static_cast<size_t>(CW) * CH;
  const Weight w00 = (32 - fx) * (32 - fy), w10 = fx * (32 - fy), w01 = (32 - fx) * fy, w11 = fx * fy;
  const uint16_t* lookup = colour.lookup;
  for (int r = 0; r < 8; ++r) {
    const int a = iy + r;
    const unsigned char* y0 = Yp + static_cast<size_t>(H - 1 - a) * W + ix;
    const unsigned char* y1 = Yp + static_cast<size_t>(H - 2 - a) * W + ix;
    const size_t c0 = static_cast<size_t>(CH - 1 - (a >> 1)) * CW, c1 = static_cast<size_t>(CH - 1 - ((a + 1) >> 1)) * CW;
    Weight col[6][9];  // luma rows a, a + 1; chroma U and V of both rows
    for (int c = 0; c < 9; ++c) {
      const int h = (ix + c) >> 1;
      col[0][c] = y0[c];
      col[1][c] = y1[c];
      col[2][c] = Up[c0 + h];
      col[3][c] = Up[c1 + h];
      col[4][c] = Vp[c0 + h];
      col[5][c] = Vp[c1 + h];
    }
    uint32_t index[3][8];
    for (int c = 0; c < 8; ++c) {
      const Weight S = w00 * col[0][c] + w10 * col[0][c + 1] + w01 * col[1][c] + w11 * col[1][c + 1];
      const Weight SU = w00 * col[2][c] + w10 * col[2][c + 1] + w01 * col[3][c] + w11 * col[3][c + 1];
      const Weight SV = w00 * col[4][c] + w10 * col[4][c + 1] + w01 * col[5][c] + w11 * col[5][c + 1];
      // 32-bit wrapping arithmetic: only bits 14..27 reach the index.
      const uint32_t yq = static_cast<uint32_t>(S >> 6) * 16384u;
      const uint32_t cb = static_cast<uint32_t>(SU >> 6) - 2048u, cr = static_cast<uint32_t>(SV >> 6) - 2048u;
      index[0][c] = ((yq + 29032u * cb + 16785408u) >> 14) & kTableMask;
      index[1][c] = ((yq - 5638u * cb - 11700u * cr + 16785408u) >> 14) & kTableMask;
      index[2][c] = ((yq + 22970u * cr + 16785408u) >> 14) & kTableMask;
    }
    for (int k = 0; k < 3; ++k)
      for (int c = 0; c < 8; ++c) level[k][8 * r + c] = lookup[index[k][c]];
  }
}

inline bool FractionsWithin32(int64_t fx, int64_t fy) { return fx >= 0 && fx <= 32 && fy >= 0 && fy <= 32; }

// The extrapolating case: 64-bit sums.
[[gnu::always_inline]] inline void SampleShiftedWide(const unsigned char* frame, const ColorProcessParams& colour,
                                                     int ix, int iy, int64_t fx, int64_t fy, int32_t out[3][64]) {
  int32_t level[3][64];
  ShiftedLevels<int64_t>(frame, colour, ix, iy, fx, fy, level);
  MatrixBlock(colour, level, out);
}

[[gnu::flatten]] void SampleShiftedPortable(const unsigned char* frame, const ColorProcessParams& colour, int ix,
                                            int iy, int64_t fx, int64_t fy, int32_t out[3][64]) {
  if (!FractionsWithin32(fx, fy)) return SampleShiftedWide(frame, colour, ix, iy, fx, fy, out);
  int32_t level[3][64];
  ShiftedLevels<int32_t>(frame, colour, ix, iy, static_cast<int32_t>(fx), static_cast<int32_t>(fy), level);
  MatrixBlock(colour, level, out);
}

[[gnu::flatten]] void SampleDirectPortable(const unsigned char* frame, const ColorProcessParams& colour, int X, int Y,
                                           int32_t out[3][64]) {
  const unsigned char* Up = frame + FullResMergeEngine::kPixels;
  const unsigned char* Vp = Up + static_cast<size_t>(CW) * CH;
  const uint16_t* lookup = colour.lookup;
  int32_t level[3][64];
  for (int r = 0; r < 8; ++r) {
    const int a = Y + r;
    const unsigned char* y0 = frame + static_cast<size_t>(H - 1 - a) * W + X;
    const size_t crow = static_cast<size_t>(CH - 1 - (a >> 1)) * CW;
    uint32_t index[3][8];
    for (int c = 0; c < 8; ++c) {
      const int u = X + c;
      const int yq = 16384 * y0[c];
      const int cb = Up[crow + (u >> 1)] - 128, cr = Vp[crow + (u >> 1)] - 128;
      index[0][c] = ((yq + 29032 * cb + 1049088) >> 10) & kTableMask;
      index[1][c] = ((yq - 5638 * cb - 11700 * cr + 1049088) >> 10) & kTableMask;
      index[2][c] = ((yq + 22970 * cr + 1049088) >> 10) & kTableMask;
    }
    for (int k = 0; k < 3; ++k)
      for (int c = 0; c < 8; ++c) level[k][8 * r + c] = lookup[index[k][c]];
  }
  MatrixBlock(colour, level, out);
}

// A cell's 64 values of one channel through its tables. The vector builds
// gather the entries: in the release build that costs about what the scalar
// loads cost, under AddressSanitizer (which checks every scalar load, not
// gathers) it is much cheaper.
void TwoTablesPortable(const uint16_t* first, const uint16_t* second, int shift, int32_t v[64]) {
  for (int k = 0; k < 64; ++k) v[k] = second[(first[(v[k] + kTableOffset) & kTableMask] + shift) & kTableMask];
}
void OneTablePortable(const uint16_t* first, int32_t v[64]) {
  for (int k = 0; k < 64; ++k) v[k] = first[(v[k] + kTableOffset) & kTableMask];
}

void WeighPortable(const double weight[64], int32_t block[3][64]) {
  for (int ch = 0; ch < 3; ++ch)
    for (int i = 0; i < 64; ++i) block[ch][i] = static_cast<int32_t>(std::trunc(block[ch][i] * weight[i] + 0.499));
}

const SampleSteps kPortable{SampleShiftedPortable, SampleDirectPortable, OneTablePortable, TwoTablesPortable,
                            WeighPortable};

#if defined(__GNUC__) && defined(__x86_64__)
#define FULLRES_SAMPLES_HAVE_AVX2 1

#define AVX2_STEP __attribute__((target("avx2")))

// The eight levels of one row through the 16-bit lookup: one gather of the
// 32-bit pairs (the table has an even number of entries, so no read passes
// its end). Gathers were a little faster than eight scalar loads in the
// release build; under AddressSanitizer every scalar load is checked and a
// gather is not.
AVX2_STEP inline __m256i Levels8(const uint16_t* lookup, __m256i index) { return gather16::Entries8(lookup, index); }

// A row's three channels from its levels, stored at out[c] + 8 r.
AVX2_STEP inline void StoreMatrixRow(const int32_t (*m)[3], __m256i b, __m256i g, __m256i r, int32_t out[3][64],
                                     int row) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[2] + 8 * row), fullreslanes::MatrixRow(m[0], r, g, b));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[1] + 8 * row), fullreslanes::MatrixRow(m[1], r, g, b));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out[0] + 8 * row), fullreslanes::MatrixRow(m[2], r, g, b));
}

// Sixteen bytes from p (one load), in both halves of the vector.
AVX2_STEP inline __m256i Bytes16(const unsigned char* p) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}
// Eight bytes from p (one load), in all four quarters of the vector.
AVX2_STEP inline __m256i Bytes8(const unsigned char* p) {
  int64_t eight;
  std::memcpy(&eight, p, 8);
  return _mm256_set1_epi64x(eight);
}

// Bilinear sum of one row in eight 32-bit lanes: the byte pairs (column c,
// column c + 1) of rows a and a + 1, picked by `pairs` as 16-bit values, times
// the weight pairs (w00, w10) and (w01, w11); every weight and value fits in
// a signed 16-bit lane and every sum (at most 1024 x 255) in 32 bits.
AVX2_STEP inline __m256i RowSum(__m256i upper, __m256i lower, __m256i pairs, __m256i top, __m256i bottom) {
  return _mm256_add_epi32(_mm256_madd_epi16(_mm256_shuffle_epi8(upper, pairs), top),
                          _mm256_madd_epi16(_mm256_shuffle_epi8(lower, pairs), bottom));
}

// The plain steps with fractions in 0..32, eight pixels a vector. Luma: one
// 16-byte load a row from column ix (the nine columns ix .. ix + 8 and bytes
// after them, still inside the frame since the chroma planes follow the
// luma). Chroma: one 8-byte load a row ending at sample (ix + 8) >> 1, the
// last the row needs, so no read passes the end of the V plane (the first
// bytes may lie in the row or plane before, inside the frame); the columns
// u >> 1 come from a byte shuffle that depends on the parity of ix. The
// index arithmetic wraps at 32 bits like the plain steps (bits 14..27 reach
// the index).
AVX2_STEP void SampleShiftedAvx2(const unsigned char* frame, const ColorProcessParams& colour, int ix, int iy,
                                 int64_t fx64, int64_t fy64, int32_t out[3][64]) {
  if (!FractionsWithin32(fx64, fy64)) return SampleShiftedWide(frame, colour, ix, iy, fx64, fy64, out);
  const int fx = static_cast<int>(fx64), fy = static_cast<int>(fy64);
  const int w00 = (32 - fx) * (32 - fy), w10 = fx * (32 - fy), w01 = (32 - fx) * fy, w11 = fx * fy;
  const __m256i top = _mm256_set1_epi32(w00 | (w10 << 16));
  const __m256i bottom = _mm256_set1_epi32(w01 | (w11 << 16));
  constexpr char Z = -1;  // a zero byte
  const __m256i lumaPairs = _mm256_setr_epi8(0, Z, 1, Z, 1, Z, 2, Z, 2, Z, 3, Z, 3, Z, 4, Z,  //
                                             4, Z, 5, Z, 5, Z, 6, Z, 6, Z, 7, Z, 7, Z, 8, Z);
  // Chroma bytes 3 .. 7 of the load are the samples (ix >> 1) .. (ix >> 1) + 4.
  const __m256i chromaPairs = (ix & 1) == 0 ? _mm256_setr_epi8(3, Z, 3, Z, 3, Z, 4, Z, 4, Z, 4, Z, 4, Z, 5, Z,  //
                                                               5, Z, 5, Z, 5, Z, 6, Z, 6, Z, 6, Z, 6, Z, 7, Z)
                                            : _mm256_setr_epi8(3, Z, 4, Z, 4, Z, 4, Z, 4, Z, 5, Z, 5, Z, 5, Z,  //
                                                               5, Z, 6, Z, 6, Z, 6, Z, 6, Z, 7, Z, 7, Z, 7, Z);
  const unsigned char* Up = frame + FullResMergeEngine::kPixels;
  const unsigned char* Vp = Up + static_cast<size_t>(CW) * CH;
  const int firstChroma = (ix >> 1) - 3;
  const __m256i centre = _mm256_set1_epi32(2048), bias = _mm256_set1_epi32(16785408);
  const __m256i mask = _mm256_set1_epi32(kTableMask);
  for (int r = 0; r < 8; ++r) {
    const int a = iy + r;
    const unsigned char* y0 = frame + static_cast<size_t>(H - 1 - a) * W + ix;
    const ptrdiff_t c0 = static_cast<ptrdiff_t>(CH - 1 - (a >> 1)) * CW + firstChroma;
    const ptrdiff_t c1 = static_cast<ptrdiff_t>(CH - 1 - ((a + 1) >> 1)) * CW + firstChroma;
    const __m256i S = RowSum(Bytes16(y0), Bytes16(y0 - W), lumaPairs, top, bottom);
    const __m256i SU = RowSum(Bytes8(Up + c0), Bytes8(Up + c1), chromaPairs, top, bottom);
    const __m256i SV = RowSum(Bytes8(Vp + c0), Bytes8(Vp + c1), chromaPairs, top, bottom);
    const __m256i yq = _mm256_add_epi32(_mm256_slli_epi32(_mm256_srli_epi32(S, 6), 14), bias);
    const __m256i cb = _mm256_sub_epi32(_mm256_srli_epi32(SU, 6), centre);
    const __m256i cr = _mm256_sub_epi32(_mm256_srli_epi32(SV, 6), centre);
    const __m256i blue = _mm256_add_epi32(yq, _mm256_mullo_epi32(cb, _mm256_set1_epi32(29032)));
    const __m256i green = _mm256_sub_epi32(_mm256_sub_epi32(yq, _mm256_mullo_epi32(cb, _mm256_set1_epi32(5638))),
                                           _mm256_mullo_epi32(cr, _mm256_set1_epi32(11700)));
    const __m256i red = _mm256_add_epi32(yq, _mm256_mullo_epi32(cr, _mm256_set1_epi32(22970)));
    const __m256i b = Levels8(colour.lookup, _mm256_and_si256(_mm256_srli_epi32(blue, 14), mask));
    const __m256i g = Levels8(colour.lookup, _mm256_and_si256(_mm256_srli_epi32(green, 14), mask));
    const __m256i rd = Levels8(colour.lookup, _mm256_and_si256(_mm256_srli_epi32(red, 14), mask));
    StoreMatrixRow(colour.inverseColorMatrix, b, g, rd, out, r);
  }
}

// Eight pixels a vector: one 8-byte luma load and the row's four chroma
// samples of each plane.
AVX2_STEP void SampleDirectAvx2(const unsigned char* frame, const ColorProcessParams& colour, int X, int Y,
                                int32_t out[3][64]) {
  const unsigned char* Up = frame + FullResMergeEngine::kPixels;
  const unsigned char* Vp = Up + static_cast<size_t>(CW) * CH;
  for (int r = 0; r < 8; ++r) {
    const int a = Y + r;
    const size_t crow = static_cast<size_t>(CH - 1 - (a >> 1)) * CW + (X >> 1);
    __m256i b, g, rd;
    fullreslanes::FrameLevels(frame + static_cast<size_t>(H - 1 - a) * W + X, Up + crow, Vp + crow, colour.lookup, b,
                              g, rd);
    StoreMatrixRow(colour.inverseColorMatrix, b, g, rd, out, r);
  }
}

AVX2_STEP void TwoTablesAvx2(const uint16_t* first, const uint16_t* second, int shift, int32_t v[64]) {
  const __m256i mask = _mm256_set1_epi32(kTableMask), offset = _mm256_set1_epi32(kTableOffset);
  const __m256i by = _mm256_set1_epi32(shift);
  for (int k = 0; k < 64; k += 8) {
    __m256i* at = reinterpret_cast<__m256i*>(v + k);
    const __m256i a = gather16::Entries8(first, _mm256_and_si256(_mm256_add_epi32(_mm256_loadu_si256(at), offset), mask));
    _mm256_storeu_si256(at, gather16::Entries8(second, _mm256_and_si256(_mm256_add_epi32(a, by), mask)));
  }
}
AVX2_STEP void OneTableAvx2(const uint16_t* first, int32_t v[64]) {
  const __m256i mask = _mm256_set1_epi32(kTableMask), offset = _mm256_set1_epi32(kTableOffset);
  for (int k = 0; k < 64; k += 8) {
    __m256i* at = reinterpret_cast<__m256i*>(v + k);
    _mm256_storeu_si256(at, gather16::Entries8(first, _mm256_and_si256(_mm256_add_epi32(_mm256_loadu_si256(at), offset), mask)));
  }
}

// Four pixels a vector; the build has no fused multiply-add, so the product
// and the sum round as in the plain step.
AVX2_STEP void WeighAvx2(const double weight[64], int32_t block[3][64]) {
  const __m256d half = _mm256_set1_pd(0.499);
  for (int ch = 0; ch < 3; ++ch) {
    for (int i = 0; i < 64; i += 4) {
      __m128i* at = reinterpret_cast<__m128i*>(block[ch] + i);
      const __m256d product = _mm256_mul_pd(_mm256_cvtepi32_pd(_mm_loadu_si128(at)), _mm256_loadu_pd(weight + i));
      _mm_storeu_si128(at, _mm256_cvttpd_epi32(_mm256_add_pd(product, half)));
    }
  }
}

const SampleSteps kAvx2{SampleShiftedAvx2, SampleDirectAvx2, OneTableAvx2, TwoTablesAvx2, WeighAvx2};
#endif
#if defined(FULLRES_SAMPLES_HAVE_AVX512)
void SampleShiftedAvx512(const unsigned char* frame, const ColorProcessParams& colour, int ix, int iy, int64_t fx,
                         int64_t fy, int32_t out[3][64]) {
  if (!FractionsWithin32(fx, fy)) return SampleShiftedWide(frame, colour, ix, iy, fx, fy, out);
  SampleShiftedLanes512(frame, colour, ix, iy, static_cast<int>(fx), static_cast<int>(fy), out);
}
const SampleSteps kAvx512{SampleShiftedAvx512, SampleDirectAvx512, OneTableAvx512, TwoTablesAvx512, WeighAvx512};
#endif

const bool kHaveAvx2 = ProcessorHasAvx2();
const bool kHaveAvx512 = ProcessorHasAvx512();

}  // namespace

const SampleSteps& PortableSamples() { return kPortable; }

const SampleSteps* Avx2Samples() {
#if defined(FULLRES_SAMPLES_HAVE_AVX2)
  if (kHaveAvx2) return &kAvx2;
#endif
  return nullptr;
}

const SampleSteps* Avx512Samples() {
#if defined(FULLRES_SAMPLES_HAVE_AVX512)
  if (kHaveAvx512) return &kAvx512;
#endif
  return nullptr;
}

const SampleSteps& FastSamples() {
  if (const SampleSteps* widest = Avx512Samples()) return *widest;
  if (const SampleSteps* steps = Avx2Samples()) return *steps;
  return kPortable;
}

bool HaveFastSamples() { return kHaveAvx2; }

}  // namespace fullreswarp
