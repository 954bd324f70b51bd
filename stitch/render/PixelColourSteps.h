// The steps of one lens's colour of a pixel (tilerender::PixelColour). Each
// step reads at most one round of table entries, so that a block can take
// all its pixels through one step before the next and keep many lookups in
// flight instead of waiting on one pixel's chain of dependent reads. Two
// steps end on a quotient (the colour table's chroma ratio and the chroma
// maps' coordinates); the caller divides.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#define PIXELSTEPS_HAVE_LANES 1
#endif

#include "stitch/render/TileRenderPass.h"

namespace pixelsteps {

constexpr int64_t kLow14 = ~int64_t{16383};

inline int Clamp(int64_t v, int lo, int hi) { return static_cast<int>(v < lo ? lo : v > hi ? hi : v); }

// Luma-weighted chroma ratio of linear blue, green, red (Q14, 32768 = equal),
// for the colour table and the chroma maps.
inline int64_t LumaSum(int64_t b, int64_t g, int64_t r) { return 1868 * b + 9617 * g + 4899 * r; }

// n / d truncated toward zero, as the integer division gives it, for
// |n| < 2^53 and 0 < d < 2^53. Both are exact doubles and the division
// rounds to the nearest double, at most |n / d| 2^-53 away; a quotient that
// is not an integer lies at least 1 / d from the next integer, and
// |n / d| 2^-53 < 1 / d because |n| < 2^53, so the rounding never reaches
// it. Every quotient of the steps qualifies: with 32-bit decoded tones the
// numerators stay below 2^47 and the divisors are at least 1.
inline int64_t ExactQuotient(int64_t n, int64_t d) {
  return static_cast<int64_t>(static_cast<double>(n) / static_cast<double>(d));
}

// One pixel's values between the steps.
struct PixelWork {
  int offset[3];   // colour offsets, tone codes
  int code[3];     // tone codes of the sample, then of the shaded colour
  int64_t lin[3];  // linear light of the sample, then of the shaded colour
  int64_t num, den;  // the colour table's chroma ratio, to divide
  int64_t strength;  // shading strength from the colour table
  int64_t numB, numC, K;  // the chroma maps' coordinates, to divide by K
  int64_t s2;
  int64_t rgb[3];
  int tone[3];  // bright tone codes (tone mapping)
};

// Colour offsets faded out toward the brightest luma; YCbCr (BT.601, Q14)
// to 16-bit tone codes.
inline void Start(int yv, int cbSum, int crSum, const TilePixelSource& p, PixelWork& w) {
  for (int c = 0; c < 3; ++c) w.offset[c] = ((p.offsets[c] + 0x40004) >> 3) - 32768;
  const int yMasked = yv & ~63;
  if (yv >= 901088) {
    const int k = std::max(0, 966656 - yMasked);
    for (int c = 0; c < 3; ++c) w.offset[c] = static_cast<int>((int64_t{w.offset[c]} * k + 32768) >> 16);
  }
  const int64_t y16 = int64_t{yMasked} * 256;
  const int64_t cb = ((cbSum + 32) >> 6) - 8192, cr = ((crSum + 32) >> 6) - 8192;
  w.code[0] = Clamp((y16 + 29032 * cb + 2048) >> 12, 0, 65535);
  w.code[1] = Clamp((y16 - 5638 * cb - 11700 * cr + 2048) >> 12, 0, 65535);
  w.code[2] = Clamp((y16 + 22970 * cr + 2048) >> 12, 0, 65535);
}

// Linear light of the tone codes.
inline void Decode(const TileRenderTables& t, PixelWork& w) {
  for (int c = 0; c < 3; ++c) w.lin[c] = t.toneDecode[w.code[c]];
}

// The colour table's chroma ratio of the sample, as num / den.
inline void RatioTerms(PixelWork& w) {
  const int64_t s = LumaSum(w.lin[0], w.lin[1], w.lin[2]) + 8192;
  const int64_t yl = std::max<int64_t>(s >> 14, 1);
  w.num = yl * 32768 + (s >> 15) + ((8192 * w.lin[0] - 5427 * w.lin[1] - 2765 * w.lin[2]) & kLow14);
  w.den = yl;
}

// Shading strength from the colour table at the quotient of RatioTerms.
inline void ColourTable(const TileRenderTables& t, int64_t quotient, PixelWork& w) {
  const int64_t ratio = Clamp(quotient, 0, 65279);
  const int64_t v = std::min<int64_t>((LumaSum(w.code[0], w.code[1], w.code[2]) + 8192) >> 14, 65279);
  const int32_t* row = t.colourTable + (ratio >> 8) * 256 + (v >> 8);
  const int64_t fr = ratio & 255, fv = v & 255;
  w.strength =
      ((256 - fr) * ((256 - fv) * row[0] + fv * row[1]) + fr * ((256 - fv) * row[256] + fv * row[257]) + 32768) >> 16;
}

// Lens shading and gains in linear light, as indexes of the wide encoder
// (kept in code).
inline void Shade(const TileRenderTables& t, const TileLensInput& in, const TilePixelSource& p, PixelWork& w) {
  const int q = Clamp((p.radial + 8) >> 4, 0, 65535);
  for (int c = 0; c < 3; ++c) {
    const int64_t e = static_cast<int16_t>((int64_t{t.shading[c][q]} * w.strength) >> 16);
    const int64_t scaled = ((((w.lin[c] * (e + 16384) * 3) >> 15) * in.gains[c]) + 8192) >> 14;
    w.code[c] = Clamp(scaled, 0, 2097151);
  }
}

// Back to tone codes with the colour offsets. kCountInstruction: see
// PackedToneTable::At.
template <bool kCountInstruction = false>
inline void EncodeShaded(const TileRenderTables& t, PixelWork& w) {
  for (int c = 0; c < 3; ++c) {
    const int64_t tone =
        t.packedEncodeWide ? t.packedEncodeWide->At<kCountInstruction>(w.code[c]) : t.toneEncodeWide[w.code[c]];
    w.code[c] = Clamp(tone + w.offset[c], 0, 65535);
  }
}

// Linear light of the shaded colour and its chroma map coordinates, as
// numB / K and numC / K.
inline void DecodeShaded(const TileRenderTables& t, PixelWork& w) {
  Decode(t, w);
  const int64_t* lin2 = w.lin;
  w.s2 = LumaSum(lin2[0], lin2[1], lin2[2]);
  const int64_t K = std::max<int64_t>((w.s2 + 8192) >> 14, 1);
  w.K = K;
  w.numB = K * 32768 + ((w.s2 + 8192) >> 15) + ((8192 * lin2[0] - 5427 * lin2[1] - 2765 * lin2[2]) & kLow14);
  w.numC = K * 32768 + ((w.s2 + 8192) >> 15) + ((-1332 * lin2[0] - 6860 * lin2[1] + 8192 * lin2[2]) & kLow14);
}

// Chroma correction through the chroma maps at the quotients of
// DecodeShaded, back to RGB.
inline void ChromaMaps(const TileRenderTables& t, int64_t b, int64_t c, PixelWork& w) {
  if (b - 16384 >= 0 && b - 16384 < 32704 && c - 16384 >= 0 && c - 16384 < 32704) {
    const int64_t i = ((b - 16384) >> 6) + 512 * ((c >> 6) - 256);
    const int64_t fb = b & 63, fc = c & 63;
    const int64_t w00 = (64 - fb) * (64 - fc), w10 = fb * (64 - fc), w01 = (64 - fb) * fc, w11 = fb * fc;
    if (t.chromaPairs) {
      const uint32_t* m = t.chromaPairs->data() + i;
      const uint32_t m00 = m[0], m10 = m[1], m01 = m[512], m11 = m[513];
      b = (w00 * (m00 & 65535) + w10 * (m10 & 65535) + w01 * (m01 & 65535) + w11 * (m11 & 65535) + 2048) >> 12;
      c = (w00 * (m00 >> 16) + w10 * (m10 >> 16) + w01 * (m01 >> 16) + w11 * (m11 >> 16) + 2048) >> 12;
    } else {
      const uint16_t* mx = t.chromaMapX + i;
      const uint16_t* my = t.chromaMapY + i;
      b = (w00 * mx[0] + w10 * mx[1] + w01 * mx[512] + w11 * mx[513] + 2048) >> 12;
      c = (w00 * my[0] + w10 * my[1] + w01 * my[512] + w11 * my[513] + 2048) >> 12;
    }
  }
  const int64_t K = w.K;
  const int64_t cb2 = ((K * b + 8192) >> 14) - 2 * K, cr2 = ((K * c + 8192) >> 14) - 2 * K;
  const int64_t y2 = (w.s2 + 8192) & kLow14;
  w.rgb[0] = (y2 + 29032 * cb2 + 8192) >> 14;
  w.rgb[1] = (y2 - 5638 * cb2 - 11700 * cr2 + 8192) >> 14;
  w.rgb[2] = (y2 + 22970 * cr2 + 8192) >> 14;
}

// The colour without tone mapping.
inline void Plain(const PixelWork& w, int out[3]) {
  for (int k = 0; k < 3; ++k) out[k] = Clamp((w.rgb[k] + 8) >> 4, 0, 65535);
}

// Tone mapping, first half: the job's gains and colour matrix, then the
// bright tone encoder.
template <bool kCountInstruction = false>
inline void ToneEncode(const TileRenderTables& t, PixelWork& w) {
  int64_t g[3];  // blue, green, red
  for (int k = 0; k < 3; ++k) {
    const int64_t product = t.gains[k] * w.rgb[k];
    g[k] = product < 16384 ? 0 : std::min<int64_t>(product >> 14, 1048575);
  }
  for (int k = 0; k < 3; ++k) {
    const int64_t v = Clamp((t.matrix[k][0] * g[2] + t.matrix[k][1] * g[1] + t.matrix[k][2] * g[0] + 128) >> 8, 0,
                            1048575);
    w.tone[k] = t.packedEncodeBright ? t.packedEncodeBright->At<kCountInstruction>(static_cast<int>(v))
                                     : t.toneEncodeBright[v];
  }
}

// One channel of the direction's tone curves: each of the four curves
// around the direction read between entries tone >> 8 and the next (tone
// 0 .. 65,535), mixed with the direction's bilinear factors f (sum 65,536).
inline int CurveMix(const uint16_t* const curves[4], const int64_t f[4], int tone) {
  const int hi = tone >> 8, lo = tone & 255;
  int64_t sum = 32768;
  for (int n = 0; n < 4; ++n)
    sum += f[n] * ((curves[n][hi] * (256 - lo) + curves[n][std::min(hi + 1, 256)] * lo + 128) >> 8);
  return Clamp(sum >> 16, 0, 65535);
}

#if defined(PIXELSTEPS_HAVE_LANES)
// CurveMix with the four curves in 32-bit lanes (f as four 32-bit lanes).
// Entries less 32,768 are signed 16-bit, so one multiply-add per lane
// interpolates; each curve value is at most 65,535 and the factors sum to
// 65,536, so the mixed sum stays below 2^32 and the unsigned lanes add up
// exactly: the same value as CurveMix.
[[gnu::target("sse4.1")]] inline int CurveMixLanes(const uint16_t* const curves[4], __m128i f, int tone) {
  const int hi = tone >> 8, lo = tone & 255;
  int32_t pair[4];  // entries hi (low half) and hi + 1 (high half)
  for (int n = 0; n < 4; ++n) std::memcpy(&pair[n], curves[n] + hi, sizeof pair[n]);
  __m128i v = _mm_set_epi32(pair[3], pair[2], pair[1], pair[0]);
  v = _mm_xor_si128(v, _mm_set1_epi32(static_cast<int>(0x80008000u)));
  v = _mm_madd_epi16(v, _mm_set1_epi32((lo << 16) | (256 - lo)));
  v = _mm_srli_epi32(_mm_add_epi32(v, _mm_set1_epi32(128 + 32768 * 256)), 8);
  v = _mm_mullo_epi32(v, f);
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0x4E));
  v = _mm_add_epi32(v, _mm_shuffle_epi32(v, 0xB1));
  return static_cast<int>((static_cast<uint32_t>(_mm_cvtsi128_si32(v)) + 32768u) >> 16);
}
#endif

// Tone mapping, second half: the direction's tone curves. kLanes: CurveMixLanes
// (code built for SSE4.1 only).
template <bool kLanes = false>
inline void DirectionCurves(const TileRenderTables& t, const TilePixelSource& p, const PixelWork& w, int out[3]) {
  const int phi = p.colatitude + 8;
  const int row = std::min(phi >> 12, 31), fphi = (phi >> 4) & 255;
  const int lambda = ((p.longitude + 8) >> 4) & 16383;
  const int column = lambda >> 8, flambda = lambda & 255;
  const int column1 = (column + 1) & 63;
  const uint16_t* curves[4] = {t.directionCurves + 257 * (column + 64 * row),
                               t.directionCurves + 257 * (column1 + 64 * row),
                               t.directionCurves + 257 * (column + 64 * (row + 1)),
                               t.directionCurves + 257 * (column1 + 64 * (row + 1))};
  const int64_t f[4] = {int64_t{256 - fphi} * (256 - flambda), int64_t{256 - fphi} * flambda,
                        int64_t{fphi} * (256 - flambda), int64_t{fphi} * flambda};
#if defined(PIXELSTEPS_HAVE_LANES)
  if constexpr (kLanes) {
    const __m128i lanes = _mm_set_epi32(static_cast<int>(f[3]), static_cast<int>(f[2]), static_cast<int>(f[1]),
                                        static_cast<int>(f[0]));
    for (int k = 0; k < 3; ++k) out[k] = CurveMixLanes(curves, lanes, w.tone[k]);
    return;
  }
#endif
  for (int k = 0; k < 3; ++k) out[k] = CurveMix(curves, f, w.tone[k]);
}

}  // namespace pixelsteps
