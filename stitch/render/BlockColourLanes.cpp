#include "stitch/render/BlockColourLanes.h"

#include <cstdint>

#include "stitch/render/PackedToneTable.h"
#include "stitch/render/TileLensMap.h"

namespace tilerender {

namespace {

constexpr int kMarginX = 16, kMarginY = 12;
constexpr int kExactBound = 1 << 20;

bool Within(int v) { return v > -kExactBound && v < kExactBound; }

}  // namespace

bool LanesTake(const TileRenderTables& t, const TileLensInput& in) {
  if (!t.packedEncodeWide || !t.chromaPairs || (t.toneMapping && !t.packedEncodeBright)) return false;
  for (int c = 0; c < 3; ++c) {
    if (!Within(in.gains[c]) || !Within(t.gains[c])) return false;
    for (int k = 0; k < 3; ++k)
      if (!Within(t.matrix[c][k])) return false;
  }
  return true;
}

}  // namespace tilerender

#if defined(TILERENDER_HAVE_LANES)

#include <immintrin.h>

#pragma GCC push_options
#pragma GCC target("avx2,popcnt,bmi,bmi2")

namespace tilerender {

namespace {

// Eight 32-bit lanes; the operators work on 32-bit lanes (those of the
// compiler's vector type work on 64-bit ones).
struct V {
  __m256i m;
  V() = default;
  V(__m256i v) : m(v) {}  // NOLINT: intrinsics give and take lanes
  operator __m256i() const { return m; }
};

// Eight lanes in double precision, holding integers.
struct D {
  __m256d lo, hi;
};

inline V Set(int v) { return _mm256_set1_epi32(v); }
inline V operator+(V a, V b) { return _mm256_add_epi32(a, b); }
inline V operator-(V a, V b) { return _mm256_sub_epi32(a, b); }
inline V operator*(V a, V b) { return _mm256_mullo_epi32(a, b); }
inline V operator&(V a, V b) { return _mm256_and_si256(a, b); }
inline V operator|(V a, V b) { return _mm256_or_si256(a, b); }
inline V operator+(V a, int b) { return a + Set(b); }
inline V operator-(int a, V b) { return Set(a) - b; }
inline V operator-(V a, int b) { return a - Set(b); }
inline V operator*(V a, int b) { return a * Set(b); }
inline V operator&(V a, int b) { return a & Set(b); }
inline V Shr(V a, int n) { return _mm256_srai_epi32(a, n); }
inline V Clamp(V v, int lo, int hi) { return _mm256_min_epi32(_mm256_max_epi32(v, Set(lo)), Set(hi)); }
inline V Load(const int* p) { return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)); }
inline void Store(int* p, V v) { _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v); }
inline bool Any(V mask) { return !_mm256_testz_si256(mask, mask); }
// Small non-negative factors (products below 2^15).
inline V MulSmall(V a, V b) { return _mm256_mullo_epi16(a, b); }

inline V Gather(const int32_t* base, V index) { return _mm256_i32gather_epi32(base, index, 4); }
inline V Gather(const int32_t* base, V index, V mask) {
  return _mm256_mask_i32gather_epi32(_mm256_setzero_si256(), base, index, mask, 4);
}
// The 16-bit entries index and index + 1, in the low and high half.
inline V GatherPair(const uint16_t* base, V index) {
  return _mm256_i32gather_epi32(reinterpret_cast<const int*>(base), index, 2);
}
inline V GatherPair(const uint16_t* base, V index, V mask, V otherwise) {
  return _mm256_mask_i32gather_epi32(otherwise, reinterpret_cast<const int*>(base), index, mask, 2);
}

inline D ToD(V v) {
  return {_mm256_cvtepi32_pd(_mm256_castsi256_si128(v)), _mm256_cvtepi32_pd(_mm256_extracti128_si256(v, 1))};
}
// Integers of 32-bit range back to lanes.
inline V ToV(D d) { return _mm256_set_m128i(_mm256_cvttpd_epi32(d.hi), _mm256_cvttpd_epi32(d.lo)); }
inline D SetD(double v) { return {_mm256_set1_pd(v), _mm256_set1_pd(v)}; }
inline D operator+(D a, D b) { return {_mm256_add_pd(a.lo, b.lo), _mm256_add_pd(a.hi, b.hi)}; }
inline D operator-(D a, D b) { return {_mm256_sub_pd(a.lo, b.lo), _mm256_sub_pd(a.hi, b.hi)}; }
inline D operator*(D a, D b) { return {_mm256_mul_pd(a.lo, b.lo), _mm256_mul_pd(a.hi, b.hi)}; }
inline D operator/(D a, D b) { return {_mm256_div_pd(a.lo, b.lo), _mm256_div_pd(a.hi, b.hi)}; }
inline D operator+(D a, double b) { return a + SetD(b); }
inline D operator*(D a, double b) { return a * SetD(b); }
inline D Max(D a, double b) { return {_mm256_max_pd(a.lo, _mm256_set1_pd(b)), _mm256_max_pd(a.hi, _mm256_set1_pd(b))}; }
inline D Min(D a, double b) { return {_mm256_min_pd(a.lo, _mm256_set1_pd(b)), _mm256_min_pd(a.hi, _mm256_set1_pd(b))}; }
inline D ClampD(D a, double lo, double hi) { return Min(Max(a, lo), hi); }
inline D Trunc(D a) {
  return {_mm256_round_pd(a.lo, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC),
          _mm256_round_pd(a.hi, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC)};
}
// a >> n of an integer: floor(a / 2^n), exact.
inline D Shr(D a, int n) {
  const D s = a * (1.0 / static_cast<double>(int64_t{1} << n));
  return {_mm256_floor_pd(s.lo), _mm256_floor_pd(s.hi)};
}
// a with its low 14 bits cleared.
inline D Low14Cleared(D a) { return Shr(a, 14) * 16384.0; }
// Lanes where lo <= a < hi, as a 32-bit lane mask.
inline V InRange(D a, double lo, double hi) {
  const __m256d l = _mm256_and_pd(_mm256_cmp_pd(a.lo, _mm256_set1_pd(lo), _CMP_GE_OQ),
                                  _mm256_cmp_pd(a.lo, _mm256_set1_pd(hi), _CMP_LT_OQ));
  const __m256d h = _mm256_and_pd(_mm256_cmp_pd(a.hi, _mm256_set1_pd(lo), _CMP_GE_OQ),
                                  _mm256_cmp_pd(a.hi, _mm256_set1_pd(hi), _CMP_LT_OQ));
  // Each 64-bit mask to 32 bits: the low words of the four lanes of each half.
  const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  const __m256i ml = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(l), pick);
  const __m256i mh = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(h), pick);
  return _mm256_permute2x128_si256(ml, mh, 0x20);
}
inline D Select(V mask, D yes, D no) {
  const __m256d ml = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(mask)));
  const __m256d mh = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(mask, 1)));
  return {_mm256_blendv_pd(no.lo, yes.lo, ml), _mm256_blendv_pd(no.hi, yes.hi, mh)};
}
inline V Select(V mask, V yes, V no) { return _mm256_blendv_epi8(no, yes, mask); }

// Set bits of each 64-bit lane.
inline __m256i PopCount64(__m256i v) {
  const __m256i nibbles = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                           2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0f);
  const __m256i counts = _mm256_add_epi8(_mm256_shuffle_epi8(nibbles, _mm256_and_si256(v, low)),
                                         _mm256_shuffle_epi8(nibbles, _mm256_and_si256(_mm256_srli_epi16(v, 4), low)));
  return _mm256_sad_epu8(counts, _mm256_setzero_si256());
}

// Steps at entries 1 .. i of four runs (i in the 64-bit lanes).
inline __m256i StepsUpTo(const void* runWords, __m128i word, __m128i i) {
  const __m256i steps = _mm256_i32gather_epi64(static_cast<const long long*>(runWords), word, 4);
  const __m256i below = _mm256_srlv_epi64(_mm256_set1_epi64x(-1), _mm256_sub_epi64(_mm256_set1_epi64x(63),
                                                                                    _mm256_cvtepi32_epi64(i)));
  return PopCount64(_mm256_and_si256(steps, below));
}

// PackedToneTable::At of eight entries k.
inline V PackedAt(const PackedToneTable& table, V k) {
  const void* runs = table.RunWords();
  const int32_t* words = static_cast<const int32_t*>(runs);
  const V word = _mm256_slli_epi32(_mm256_srli_epi32(k, 6), 2);
  const V i = k & 63;
  const V first = Gather(words, word), plain = Gather(words, word + 1);
  const V stepWord = word + 2;
  const __m256i low = StepsUpTo(runs, _mm256_castsi256_si128(stepWord), _mm256_castsi256_si128(i));
  const __m256i high = StepsUpTo(runs, _mm256_extracti128_si256(stepWord, 1), _mm256_extracti128_si256(i, 1));
  // Counts in the low words of the 64-bit lanes: interleave, then order.
  const V counts = _mm256_permutevar8x32_epi32(_mm256_or_si256(low, _mm256_slli_epi64(high, 32)),
                                               _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7));
  const V packed = first + counts;
  const V plainRun = _mm256_cmpgt_epi32(plain, Set(-1));
  if (!Any(plainRun)) return packed;
  return Select(plainRun, Gather(table.PlainEntries(), plain + i, plainRun), packed);
}

inline V Low(V m) { return m & 0xffff; }
inline V High(V m) { return _mm256_srli_epi32(m, 16); }

// One block's map values of eight pixels (lanes).
struct Lanes {
  V sourceX, sourceY, radial, offset[3], colatitude, longitude;
};

// The colours (blue, green, red) of eight pixels before their weights.
void LaneColours(const TileRenderTables& t, const TileLensInput& in, const Lanes& p, V colour[3]) {
  // Source position, clamped to the image and its margins.
  const int pxMax = 32 * (kMarginX + in.width) - 32, pyMax = 32 * (kMarginY + in.height) - 32;
  const V px = Clamp(Shr(p.sourceX + 8, 4), -32 * kMarginX, pxMax);
  const V py = Clamp(Shr(p.sourceY + 8, 4), -32 * kMarginY, pyMax);

  // Bilinear luma and chroma. The samples hold 12 bits, the factors at
  // most 256: one signed 16-bit multiply-add per pair of samples.
  const V X = Shr(px, 4), Y = Shr(py, 4), fx = px & 15, fy = py & 15, gx = 16 - fx, gy = 16 - fy;
  const V top = MulSmall(gx, gy) | V(_mm256_slli_epi32(MulSmall(fx, gy), 16));
  const V bottom = MulSmall(gx, fy) | V(_mm256_slli_epi32(MulSmall(fx, fy), 16));
  const int L = in.yRowLength, C = L / 2;
  const V yAt = Y * L + X;
  V yv = V(_mm256_madd_epi16(GatherPair(in.y, yAt), top)) + V(_mm256_madd_epi16(GatherPair(in.y, yAt + L), bottom));
  // A chroma pair reads the sample right of the one it needs; on the last
  // column that one may lie past the plane, so those lanes read one by one.
  const V lastColumn = _mm256_cmpeq_epi32(px, Set(pxMax));
  const V inside = _mm256_andnot_si256(lastColumn, Set(-1));
  const V odd = _mm256_cmpeq_epi32(X & 1, Set(1)), down = _mm256_cmpeq_epi32(Y & 1, Set(1));
  const V uAt = Shr(py, 5) * C + Shr(px, 5);
  V chroma[2];
  for (int plane = 0; plane < 2; ++plane) {
    const V at = uAt + plane * (in.yPlaneSize / 4);
    V first = GatherPair(in.uv, at, inside, _mm256_setzero_si256());
    V second = GatherPair(in.uv, at + C, _mm256_and_si256(inside, down), first);
    // An even column takes its own sample twice.
    const V firstLow = first & 0xffff, secondLow = second & 0xffff;
    first = Select(odd, first, firstLow | V(_mm256_slli_epi32(firstLow, 16)));
    second = Select(odd, second, secondLow | V(_mm256_slli_epi32(secondLow, 16)));
    chroma[plane] = V(_mm256_madd_epi16(first, top)) + V(_mm256_madd_epi16(second, bottom));
  }
  V cbSum = chroma[0], crSum = chroma[1];
  if (Any(lastColumn)) {
    alignas(32) int x[8], y[8], yvs[8], cbs[8], crs[8], last[8];
    Store(x, px), Store(y, py), Store(yvs, yv), Store(cbs, cbSum), Store(crs, crSum), Store(last, lastColumn);
    for (int l = 0; l < 8; ++l)
      if (last[l]) SampleLens(in, x[l], y[l], &yvs[l], &cbs[l], &crs[l]);
    yv = Load(yvs), cbSum = Load(cbs), crSum = Load(crs);
  }

  // Colour offsets, faded out toward the brightest luma: (o k + 32768) >> 16
  // with k split into its high and low byte, in 32-bit lanes.
  V offset[3];
  for (int c = 0; c < 3; ++c) offset[c] = Shr(p.offset[c] + 0x40004, 3) - 32768;
  const V yMasked = yv & ~63;
  const V bright = _mm256_cmpgt_epi32(yv, Set(901087));
  if (Any(bright)) {
    const V k = _mm256_max_epi32(966656 - yMasked, _mm256_setzero_si256());
    const V kHigh = Shr(k, 8), kLow = k & 255;
    for (int c = 0; c < 3; ++c) {
      const V faded = Shr(offset[c] * kHigh + Shr(offset[c] * kLow + 32768, 8), 8);
      offset[c] = Select(bright, faded, offset[c]);
    }
  }
  const V y16 = _mm256_slli_epi32(yMasked, 8);
  const V cb = Shr(cbSum + 32, 6) - 8192, cr = Shr(crSum + 32, 6) - 8192;
  V code[3] = {Clamp(Shr(y16 + cb * 29032 + 2048, 12), 0, 65535),
               Clamp(Shr(y16 - cb * 5638 - cr * 11700 + 2048, 12), 0, 65535),
               Clamp(Shr(y16 + cr * 22970 + 2048, 12), 0, 65535)};
  V lin[3];
  for (int c = 0; c < 3; ++c) lin[c] = Gather(t.toneDecode, code[c]);

  // Shading strength from the colour table (none for the nadir lens).
  D strength = SetD(0);
  if (in.lens != 30) {
    const D b = ToD(lin[0]), g = ToD(lin[1]), r = ToD(lin[2]);
    const D s = b * 1868.0 + g * 9617.0 + r * 4899.0 + 8192.0;
    const D yl = Max(Shr(s, 14), 1.0);
    const D num = yl * 32768.0 + Shr(s, 15) + Low14Cleared(b * 8192.0 - g * 5427.0 - r * 2765.0);
    const V ratio = ToV(ClampD(Trunc(num / yl), 0, 65279));
    const V v = _mm256_min_epi32(Shr(code[0] * 1868 + code[1] * 9617 + code[2] * 4899 + 8192, 14), Set(65279));
    const V at = V(_mm256_slli_epi32(Shr(ratio, 8), 8)) + Shr(v, 8);
    const D fr = ToD(ratio & 255), fv = ToD(v & 255);
    const D gr = SetD(256) - fr, gv = SetD(256) - fv;
    const D t00 = ToD(Gather(t.colourTable, at)), t01 = ToD(Gather(t.colourTable, at + 1));
    const D t10 = ToD(Gather(t.colourTable, at + 256)), t11 = ToD(Gather(t.colourTable, at + 257));
    strength = Shr(gr * (gv * t00 + fv * t01) + fr * (gv * t10 + fv * t11) + 32768.0, 16);
  }

  // Lens shading and gains in linear light, back to tone codes with the
  // offsets. A shading pair starts at an even entry, inside the table.
  const V q = Clamp(Shr(p.radial + 8, 4), 0, 65535);
  const V qEven = q & ~1, qShift = _mm256_slli_epi32(q & 1, 4);
  for (int c = 0; c < 3; ++c) {
    const V shading = V(_mm256_srlv_epi32(GatherPair(t.shading[c], qEven), qShift)) & 0xffff;
    V e = ToV(Shr(ToD(shading) * strength, 16));
    e = _mm256_srai_epi32(_mm256_slli_epi32(e, 16), 16);
    const D scaled = Shr(Shr(ToD(lin[c]) * ToD((e + 16384) * 3), 15) * static_cast<double>(in.gains[c]) + 8192.0, 14);
    const V wide = ToV(ClampD(scaled, 0, 2097151));
    code[c] = Clamp(PackedAt(*t.packedEncodeWide, wide) + offset[c], 0, 65535);
  }

  // Linear light of the shaded colour, chroma maps, back to RGB.
  const D B2 = ToD(Gather(t.toneDecode, code[0])), G2 = ToD(Gather(t.toneDecode, code[1])),
          R2 = ToD(Gather(t.toneDecode, code[2]));
  const D s2 = B2 * 1868.0 + G2 * 9617.0 + R2 * 4899.0;
  const D K = Max(Shr(s2 + 8192.0, 14), 1.0);
  const D half = Shr(s2 + 8192.0, 15);
  D b = Trunc((K * 32768.0 + half + Low14Cleared(B2 * 8192.0 - G2 * 5427.0 - R2 * 2765.0)) / K);
  D c = Trunc((K * 32768.0 + half + Low14Cleared(B2 * -1332.0 - G2 * 6860.0 + R2 * 8192.0)) / K);
  const V mapped = _mm256_and_si256(InRange(b, 16384, 49088), InRange(c, 16384, 49088));
  if (Any(mapped)) {
    const V bi = ToV(ClampD(b, 16384, 49087)), ci = ToV(ClampD(c, 16384, 49087));
    const V at = Shr(bi - 16384, 6) + (Shr(ci, 6) - 256) * 512;
    const V fb = bi & 63, fc = ci & 63, gb = 64 - fb, gc = 64 - fc;
    const V w00 = MulSmall(gb, gc), w10 = MulSmall(fb, gc), w01 = MulSmall(gb, fc), w11 = MulSmall(fb, fc);
    const int32_t* pairs = reinterpret_cast<const int32_t*>(t.chromaPairs->data());
    const V m00 = Gather(pairs, at, mapped), m10 = Gather(pairs, at + 1, mapped);
    const V m01 = Gather(pairs, at + 512, mapped), m11 = Gather(pairs, at + 513, mapped);
    const V nb = Shr(w00 * Low(m00) + w10 * Low(m10) + w01 * Low(m01) + w11 * Low(m11) + 2048, 12);
    const V nc = Shr(w00 * High(m00) + w10 * High(m10) + w01 * High(m01) + w11 * High(m11) + 2048, 12);
    b = Select(mapped, ToD(nb), b);
    c = Select(mapped, ToD(nc), c);
  }
  const D cb2 = Shr(K * b + 8192.0, 14) - K * 2.0, cr2 = Shr(K * c + 8192.0, 14) - K * 2.0;
  const D y2 = Low14Cleared(s2 + 8192.0);
  const D rgb[3] = {Shr(y2 + cb2 * 29032.0 + 8192.0, 14), Shr(y2 - cb2 * 5638.0 - cr2 * 11700.0 + 8192.0, 14),
                    Shr(y2 + cr2 * 22970.0 + 8192.0, 14)};
  if (!t.toneMapping) {
    for (int k = 0; k < 3; ++k) colour[k] = ToV(ClampD(Shr(rgb[k] + 8.0, 4), 0, 65535));
    return;
  }

  // Tone mapping: the job's gains and colour matrix, the bright encoder,
  // then the direction's four tone curves.
  D g[3];
  for (int k = 0; k < 3; ++k) {
    const D product = rgb[k] * static_cast<double>(t.gains[k]);
    const __m256d zl = _mm256_cmp_pd(product.lo, _mm256_set1_pd(16384), _CMP_LT_OQ);
    const __m256d zh = _mm256_cmp_pd(product.hi, _mm256_set1_pd(16384), _CMP_LT_OQ);
    const D scaled = Min(Shr(product, 14), 1048575);
    g[k] = {_mm256_andnot_pd(zl, scaled.lo), _mm256_andnot_pd(zh, scaled.hi)};
  }
  V tone[3];
  for (int k = 0; k < 3; ++k) {
    const D v = Shr(g[2] * static_cast<double>(t.matrix[k][0]) + g[1] * static_cast<double>(t.matrix[k][1]) +
                        g[0] * static_cast<double>(t.matrix[k][2]) + 128.0,
                    8);
    tone[k] = PackedAt(*t.packedEncodeBright, ToV(ClampD(v, 0, 1048575)));
  }
  const V phi = p.colatitude + 8;
  const V row = _mm256_min_epi32(Shr(phi, 12), Set(31)), fphi = Shr(phi, 4) & 255;
  const V lambda = Shr(p.longitude + 8, 4) & 16383;
  const V column = Shr(lambda, 8), flambda = lambda & 255, column1 = (column + 1) & 63;
  const V curve[4] = {(column + row * 64) * 257, (column1 + row * 64) * 257, (column + (row + 1) * 64) * 257,
                      (column1 + (row + 1) * 64) * 257};
  const V f[4] = {(256 - fphi) * (256 - flambda), (256 - fphi) * flambda, fphi * (256 - flambda), fphi * flambda};
  // As CurveMixLanes: entries less 32,768 as signed 16 bits, one
  // multiply-add per curve; the mixed sum stays below 2^32.
  for (int k = 0; k < 3; ++k) {
    const V hi = Shr(tone[k], 8), lo = tone[k] & 255;
    const V factors = (256 - lo) | V(_mm256_slli_epi32(lo, 16));
    V sum = Set(32768);
    for (int n = 0; n < 4; ++n) {
      const V pair = _mm256_xor_si256(GatherPair(t.directionCurves, curve[n] + hi), Set(static_cast<int>(0x80008000u)));
      const V mixed = _mm256_srli_epi32(V(_mm256_madd_epi16(pair, factors)) + (128 + 32768 * 256), 8);
      sum = sum + mixed * f[n];
    }
    colour[k] = _mm256_srli_epi32(sum, 16);
  }
}

// The Q4 factors of the block corners at the pixels of the block's two
// halves (pixel 4 j + k).
struct Factors {
  alignas(32) int at[4][16];
  Factors() {
    for (int i = 0; i < 16; ++i) {
      const int k = i % 4, j = i / 4;
      at[0][i] = (4 - k) * (4 - j);
      at[1][i] = k * (4 - j);
      at[2][i] = (4 - k) * j;
      at[3][i] = k * j;
    }
  }
};

}  // namespace

void BlockColoursLanes(const TileRenderTables& t, const TileLensInput& in, const TileLensMapEntry* const e[4],
                       const BlockBlend& blend, int weight[16], int out[16][3]) {
  static const Factors factors;
  int any = 0;
  for (int i = 0; i < 16; ++i) any |= (weight[i] = blend.Weight(i % 4, i / 4)) >= 1;
  if (!any) return;
  const int codes[4] = {e[0]->longitude, e[1]->longitude, e[2]->longitude, e[3]->longitude};
  int lon[4];
  UnwrapLongitudes(codes, lon);
  // The corners' values mixed with 32-bit wrapping products, as the
  // portable steps' unsigned sums.
  auto mix = [&](int half, int c0, int c1, int c2, int c3) {
    return Load(factors.at[0] + 8 * half) * c0 + Load(factors.at[1] + 8 * half) * c1 +
           Load(factors.at[2] + 8 * half) * c2 + Load(factors.at[3] + 8 * half) * c3;
  };
  for (int half = 0; half < 2; ++half) {
    Lanes p;
    p.sourceX = mix(half, e[0]->sourceX, e[1]->sourceX, e[2]->sourceX, e[3]->sourceX);
    p.sourceY = mix(half, e[0]->sourceY, e[1]->sourceY, e[2]->sourceY, e[3]->sourceY);
    p.radial = mix(half, e[0]->radial, e[1]->radial, e[2]->radial, e[3]->radial);
    p.offset[0] = mix(half, e[0]->blue, e[1]->blue, e[2]->blue, e[3]->blue);
    p.offset[1] = mix(half, e[0]->green, e[1]->green, e[2]->green, e[3]->green);
    p.offset[2] = mix(half, e[0]->red, e[1]->red, e[2]->red, e[3]->red);
    p.colatitude = mix(half, e[0]->colatitude, e[1]->colatitude, e[2]->colatitude, e[3]->colatitude);
    p.longitude = mix(half, lon[0], lon[1], lon[2], lon[3]);
    V colour[3];
    LaneColours(t, in, p, colour);
    const V d = Load(weight + 8 * half);
    const V partial = _mm256_cmpgt_epi32(Set(16384), d);
    alignas(32) int value[3][8];
    for (int c = 0; c < 3; ++c) Store(value[c], Select(partial, Shr(d * colour[c] + 8192, 14), colour[c]));
    for (int l = 0; l < 8; ++l) {
      const int i = 8 * half + l;
      if (weight[i] < 1) continue;
      for (int c = 0; c < 3; ++c) out[i][c] = value[c][l];
    }
  }
}

}  // namespace tilerender

#pragma GCC pop_options

#endif
