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
  if (!t.packedEncodeWide || !t.packedEncodeWide->LaneWords() || !t.chromaPairs || !t.shadingTriples) return false;
  if (t.toneMapping && (!t.packedEncodeBright || !t.packedEncodeBright->LaneWords() || !t.curvePairs)) return false;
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

#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,popcnt,bmi,bmi2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,popcnt,bmi,bmi2")
#endif

namespace tilerender {

namespace {

// The 16 pixels of a block in two sets of eight 32-bit lanes; every step
// runs on both sets side by side, so that their table reads overlap.
struct V {
  __m256i h[2];
};

#define LANES_BINARY(name, op)                                             \
  inline V name(V a, V b) { return {{op(a.h[0], b.h[0]), op(a.h[1], b.h[1])}}; }
#define LANES_SHIFT(name, op) \
  inline V name(V a, int n) { return {{op(a.h[0], n), op(a.h[1], n)}}; }
LANES_BINARY(operator+, _mm256_add_epi32)
LANES_BINARY(operator-, _mm256_sub_epi32)
LANES_BINARY(operator*, _mm256_mullo_epi32)
LANES_BINARY(operator&, _mm256_and_si256)
LANES_BINARY(operator|, _mm256_or_si256)
LANES_BINARY(AndNot, _mm256_andnot_si256)  // ~a & b
LANES_BINARY(Max, _mm256_max_epi32)
LANES_BINARY(Min, _mm256_min_epi32)
LANES_BINARY(CmpEq, _mm256_cmpeq_epi32)
LANES_BINARY(CmpGt, _mm256_cmpgt_epi32)
LANES_BINARY(Srlv, _mm256_srlv_epi32)
// Pairs of signed 16-bit halves multiplied and added.
LANES_BINARY(Madd, _mm256_madd_epi16)
// Small non-negative factors (products below 2^15).
LANES_BINARY(MulSmall, _mm256_mullo_epi16)
LANES_SHIFT(Shr, _mm256_srai_epi32)
LANES_SHIFT(ShrU, _mm256_srli_epi32)
LANES_SHIFT(Shl, _mm256_slli_epi32)
#undef LANES_BINARY
#undef LANES_SHIFT

inline V Set(int v) {
  const __m256i s = _mm256_set1_epi32(v);
  return {{s, s}};
}
inline V operator+(V a, int b) { return a + Set(b); }
inline V operator-(int a, V b) { return Set(a) - b; }
inline V operator-(V a, int b) { return a - Set(b); }
inline V operator*(V a, int b) { return a * Set(b); }
inline V operator&(V a, int b) { return a & Set(b); }
inline V Clamp(V v, int lo, int hi) { return Min(Max(v, Set(lo)), Set(hi)); }
inline V Load(const int* p) {
  return {{_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
           _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 8))}};
}
inline void Store(int* p, V v) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v.h[0]);
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(p + 8), v.h[1]);
}
inline bool Any(V mask) {
  const __m256i m = _mm256_or_si256(mask.h[0], mask.h[1]);
  return !_mm256_testz_si256(m, m);
}
inline V Select(V mask, V yes, V no) {
  return {{_mm256_blendv_epi8(no.h[0], yes.h[0], mask.h[0]), _mm256_blendv_epi8(no.h[1], yes.h[1], mask.h[1])}};
}

inline V Gather(const int32_t* base, V index) {
  return {{_mm256_i32gather_epi32(base, index.h[0], 4), _mm256_i32gather_epi32(base, index.h[1], 4)}};
}
inline V Gather(const int32_t* base, V index, V mask) {
  const __m256i zero = _mm256_setzero_si256();
  return {{_mm256_mask_i32gather_epi32(zero, base, index.h[0], mask.h[0], 4),
           _mm256_mask_i32gather_epi32(zero, base, index.h[1], mask.h[1], 4)}};
}
// The 16-bit entries index and index + 1, in the low and high half.
inline V GatherPair(const uint16_t* base, V index) {
  const int* b = reinterpret_cast<const int*>(base);
  return {{_mm256_i32gather_epi32(b, index.h[0], 2), _mm256_i32gather_epi32(b, index.h[1], 2)}};
}
inline V GatherPair(const uint16_t* base, V index, V mask, V otherwise) {
  const int* b = reinterpret_cast<const int*>(base);
  return {{_mm256_mask_i32gather_epi32(otherwise.h[0], b, index.h[0], mask.h[0], 2),
           _mm256_mask_i32gather_epi32(otherwise.h[1], b, index.h[1], mask.h[1], 2)}};
}

// Entries index and index + 1 of a 32-bit table, read as one 64-bit
// element each (half the elements of two 32-bit gathers); masked lanes
// read nothing and give 0.
struct Adjacent {
  V first, second;
};
inline Adjacent GatherAdjacent(const int32_t* base, V index, V mask) {
  const long long* b = reinterpret_cast<const long long*>(base);
  const __m256i order = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7), zero = _mm256_setzero_si256();
  Adjacent a;
  for (int h = 0; h < 2; ++h) {
    const __m128i lowIndex = _mm256_castsi256_si128(index.h[h]), highIndex = _mm256_extracti128_si256(index.h[h], 1);
    const __m256i lowMask = _mm256_cvtepi32_epi64(_mm256_castsi256_si128(mask.h[h]));
    const __m256i highMask = _mm256_cvtepi32_epi64(_mm256_extracti128_si256(mask.h[h], 1));
    // Each quarter as [first of its four lanes | second of its four lanes].
    const __m256i low = _mm256_permutevar8x32_epi32(_mm256_mask_i32gather_epi64(zero, b, lowIndex, lowMask, 4), order);
    const __m256i high =
        _mm256_permutevar8x32_epi32(_mm256_mask_i32gather_epi64(zero, b, highIndex, highMask, 4), order);
    a.first.h[h] = _mm256_permute2x128_si256(low, high, 0x20);
    a.second.h[h] = _mm256_permute2x128_si256(low, high, 0x31);
  }
  return a;
}

// The 16 lanes in double precision, holding integers (four lanes a quarter).
struct D {
  __m256d q[4];
};

inline D ToD(V v) {
  D d;
  for (int i = 0; i < 2; ++i) {
    d.q[2 * i] = _mm256_cvtepi32_pd(_mm256_castsi256_si128(v.h[i]));
    d.q[2 * i + 1] = _mm256_cvtepi32_pd(_mm256_extracti128_si256(v.h[i], 1));
  }
  return d;
}
// Integers of 32-bit range back to lanes.
inline V ToV(D d) {
  return {{_mm256_set_m128i(_mm256_cvttpd_epi32(d.q[1]), _mm256_cvttpd_epi32(d.q[0])),
           _mm256_set_m128i(_mm256_cvttpd_epi32(d.q[3]), _mm256_cvttpd_epi32(d.q[2]))}};
}
#define LANES_DOUBLE(name, op)                               \
  inline D name(D a, D b) {                                  \
    D r;                                                     \
    for (int i = 0; i < 4; ++i) r.q[i] = op(a.q[i], b.q[i]); \
    return r;                                                \
  }
LANES_DOUBLE(operator+, _mm256_add_pd)
LANES_DOUBLE(operator-, _mm256_sub_pd)
LANES_DOUBLE(operator*, _mm256_mul_pd)
LANES_DOUBLE(operator/, _mm256_div_pd)
LANES_DOUBLE(MaxD, _mm256_max_pd)
LANES_DOUBLE(MinD, _mm256_min_pd)
#undef LANES_DOUBLE
inline D SetD(double v) {
  const __m256d s = _mm256_set1_pd(v);
  return {{s, s, s, s}};
}
inline D operator+(D a, double b) { return a + SetD(b); }
inline D operator*(D a, double b) { return a * SetD(b); }
inline D Max(D a, double b) { return MaxD(a, SetD(b)); }
inline D Min(D a, double b) { return MinD(a, SetD(b)); }
inline D ClampD(D a, double lo, double hi) { return Min(Max(a, lo), hi); }
inline D Trunc(D a) {
  for (__m256d& q : a.q) q = _mm256_round_pd(q, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
  return a;
}
// a >> n of an integer: floor(a / 2^n), exact.
inline D Shr(D a, int n) {
  D s = a * (1.0 / static_cast<double>(int64_t{1} << n));
  for (__m256d& q : s.q) q = _mm256_floor_pd(q);
  return s;
}
// a with its low 14 bits cleared.
inline D Low14Cleared(D a) { return Shr(a, 14) * 16384.0; }
// value where a >= bound, 0 elsewhere.
inline D ZeroBelow(D a, double bound, D value) {
  for (int i = 0; i < 4; ++i)
    value.q[i] = _mm256_andnot_pd(_mm256_cmp_pd(a.q[i], _mm256_set1_pd(bound), _CMP_LT_OQ), value.q[i]);
  return value;
}
// Lanes where lo <= a < hi, as a 32-bit lane mask.
inline V InRange(D a, double lo, double hi) {
  // Each 64-bit mask to 32 bits: the low words of the four lanes of a quarter.
  const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
  __m256i m[4];
  for (int i = 0; i < 4; ++i) {
    const __m256d in = _mm256_and_pd(_mm256_cmp_pd(a.q[i], _mm256_set1_pd(lo), _CMP_GE_OQ),
                                     _mm256_cmp_pd(a.q[i], _mm256_set1_pd(hi), _CMP_LT_OQ));
    m[i] = _mm256_permutevar8x32_epi32(_mm256_castpd_si256(in), pick);
  }
  return {{_mm256_permute2x128_si256(m[0], m[1], 0x20), _mm256_permute2x128_si256(m[2], m[3], 0x20)}};
}
inline D Select(V mask, D yes, D no) {
  for (int i = 0; i < 4; ++i) {
    const __m128i m = i % 2 ? _mm256_extracti128_si256(mask.h[i / 2], 1) : _mm256_castsi256_si128(mask.h[i / 2]);
    no.q[i] = _mm256_blendv_pd(no.q[i], yes.q[i], _mm256_castsi256_pd(_mm256_cvtepi32_epi64(m)));
  }
  return no;
}

// Set bits of each 32-bit lane whose high half is clear.
inline V PopCount16(V v) {
  const __m256i nibbles = _mm256_setr_epi8(0, 1, 1, 2, 1, 2, 2, 3, 1, 2, 2, 3, 2, 3, 3, 4, 0, 1, 1, 2, 1, 2, 2, 3, 1, 2,
                                           2, 3, 2, 3, 3, 4);
  const __m256i low = _mm256_set1_epi8(0x0f), ones = _mm256_set1_epi8(1);
  V counts;
  for (int h = 0; h < 2; ++h) {
    const __m256i bytes =
        _mm256_add_epi8(_mm256_shuffle_epi8(nibbles, _mm256_and_si256(v.h[h], low)),
                        _mm256_shuffle_epi8(nibbles, _mm256_and_si256(_mm256_srli_epi16(v.h[h], 4), low)));
    // The two low bytes of each lane added into its low half.
    counts.h[h] = _mm256_maddubs_epi16(bytes, ones);
  }
  return counts;
}

// PackedToneTable::At of 16 entries k, from the table's lane words.
inline V PackedAt(const PackedToneTable& table, V k) {
  const V word = Gather(reinterpret_cast<const int32_t*>(table.LaneWords()), ShrU(k, 4));
  const V i = k & 15;
  // Steps at entries 1 .. i.
  const V first = ShrU(word, 15), low = word & 0x7fff;
  const V packed = first + PopCount16(low & Srlv(Set(0x7fff), 15 - i));
  const V whole = CmpEq(first, Set(PackedToneTable::kLaneWhole));
  if (!Any(whole)) return packed;
  return Select(whole, Gather(table.LanePlainEntries(), Shl(low, 4) + i, whole), packed);
}

inline V Low(V m) { return m & 0xffff; }
inline V High(V m) { return ShrU(m, 16); }

// One block's map values of its 16 pixels.
struct Lanes {
  V sourceX, sourceY, radial, offset[3], colatitude, longitude;
};

// The colours (blue, green, red) of the block's pixels before their weights.
void LaneColours(const TileRenderTables& t, const TileLensInput& in, const Lanes& p, V colour[3]) {
  // Source position, clamped to the image and its margins.
  const int pxMax = 32 * (kMarginX + in.width) - 32, pyMax = 32 * (kMarginY + in.height) - 32;
  const V px = Clamp(Shr(p.sourceX + 8, 4), -32 * kMarginX, pxMax);
  const V py = Clamp(Shr(p.sourceY + 8, 4), -32 * kMarginY, pyMax);

  // Bilinear luma and chroma. The samples hold 12 bits, the factors at
  // most 256: one signed 16-bit multiply-add per pair of samples.
  const V X = Shr(px, 4), Y = Shr(py, 4), fx = px & 15, fy = py & 15, gx = 16 - fx, gy = 16 - fy;
  const V top = MulSmall(gx, gy) | Shl(MulSmall(fx, gy), 16);
  const V bottom = MulSmall(gx, fy) | Shl(MulSmall(fx, fy), 16);
  const int L = in.yRowLength, C = L / 2;
  const V yAt = Y * L + X;
  V yv = Madd(GatherPair(in.y, yAt), top) + Madd(GatherPair(in.y, yAt + L), bottom);
  // A chroma pair reads the sample right of the one it needs; on the last
  // column that one may lie past the plane, so those lanes read one by one.
  const V lastColumn = CmpEq(px, Set(pxMax));
  const V inside = AndNot(lastColumn, Set(-1));
  const V odd = CmpEq(X & 1, Set(1)), down = CmpEq(Y & 1, Set(1));
  const V uAt = Shr(py, 5) * C + Shr(px, 5);
  V chroma[2];
  for (int plane = 0; plane < 2; ++plane) {
    const V at = uAt + plane * (in.yPlaneSize / 4);
    V first = GatherPair(in.uv, at, inside, Set(0));
    V second = GatherPair(in.uv, at + C, inside & down, first);
    // An even column takes its own sample twice.
    const V firstLow = first & 0xffff, secondLow = second & 0xffff;
    first = Select(odd, first, firstLow | Shl(firstLow, 16));
    second = Select(odd, second, secondLow | Shl(secondLow, 16));
    chroma[plane] = Madd(first, top) + Madd(second, bottom);
  }
  V cbSum = chroma[0], crSum = chroma[1];
  if (Any(lastColumn)) {
    alignas(32) int x[16], y[16], yvs[16], cbs[16], crs[16], last[16];
    Store(x, px), Store(y, py), Store(yvs, yv), Store(cbs, cbSum), Store(crs, crSum), Store(last, lastColumn);
    for (int l = 0; l < 16; ++l)
      if (last[l]) SampleLens(in, x[l], y[l], &yvs[l], &cbs[l], &crs[l]);
    yv = Load(yvs), cbSum = Load(cbs), crSum = Load(crs);
  }

  // Colour offsets, faded out toward the brightest luma: (o k + 32768) >> 16
  // with k split into its high and low byte, in 32-bit lanes.
  V offset[3];
  for (int c = 0; c < 3; ++c) offset[c] = Shr(p.offset[c] + 0x40004, 3) - 32768;
  const V yMasked = yv & ~63;
  const V bright = CmpGt(yv, Set(901087));
  if (Any(bright)) {
    const V k = Max(966656 - yMasked, Set(0));
    const V kHigh = Shr(k, 8), kLow = k & 255;
    for (int c = 0; c < 3; ++c) {
      const V faded = Shr(offset[c] * kHigh + Shr(offset[c] * kLow + 32768, 8), 8);
      offset[c] = Select(bright, faded, offset[c]);
    }
  }
  const V y16 = Shl(yMasked, 8);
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
    const V v = Min(Shr(code[0] * 1868 + code[1] * 9617 + code[2] * 4899 + 8192, 14), Set(65279));
    const V at = Shl(Shr(ratio, 8), 8) + Shr(v, 8);
    const D fr = ToD(ratio & 255), fv = ToD(v & 255);
    const D gr = SetD(256) - fr, gv = SetD(256) - fv;
    // Row and column below 255: the entries right of both rows lie inside.
    const Adjacent top = GatherAdjacent(t.colourTable, at, Set(-1));
    const Adjacent bottom = GatherAdjacent(t.colourTable, at + 256, Set(-1));
    const D t00 = ToD(top.first), t01 = ToD(top.second), t10 = ToD(bottom.first), t11 = ToD(bottom.second);
    strength = Shr(gr * (gv * t00 + fv * t01) + fr * (gv * t10 + fv * t11) + 32768.0, 16);
  }

  // Lens shading and gains in linear light, back to tone codes with the
  // offsets. The three shading entries of q come in one 64-bit read.
  const V q = Clamp(Shr(p.radial + 8, 4), 0, 65535);
  const int32_t* triples = reinterpret_cast<const int32_t*>(t.shadingTriples->data());
  const Adjacent triple = GatherAdjacent(triples, Shl(q, 1), Set(-1));
  const V shadings[3] = {triple.first & 0xffff, ShrU(triple.first, 16), triple.second};
  for (int c = 0; c < 3; ++c) {
    const V shading = shadings[c];
    V e = ToV(Shr(ToD(shading) * strength, 16));
    e = Shr(Shl(e, 16), 16);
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
  const V mapped = InRange(b, 16384, 49088) & InRange(c, 16384, 49088);
  if (Any(mapped)) {
    const V bi = ToV(ClampD(b, 16384, 49087)), ci = ToV(ClampD(c, 16384, 49087));
    const V at = Shr(bi - 16384, 6) + (Shr(ci, 6) - 256) * 512;
    const V fb = bi & 63, fc = ci & 63, gb = 64 - fb, gc = 64 - fc;
    const V w00 = MulSmall(gb, gc), w10 = MulSmall(fb, gc), w01 = MulSmall(gb, fc), w11 = MulSmall(fb, fc);
    const int32_t* pairs = reinterpret_cast<const int32_t*>(t.chromaPairs->data());
    // Row and column below 511: the entries right of both rows lie inside.
    const Adjacent top = GatherAdjacent(pairs, at, mapped), bottom = GatherAdjacent(pairs, at + 512, mapped);
    const V m00 = top.first, m10 = top.second, m01 = bottom.first, m11 = bottom.second;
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
    g[k] = ZeroBelow(product, 16384, Min(Shr(product, 14), 1048575));
  }
  V tone[3];
  for (int k = 0; k < 3; ++k) {
    const D v = Shr(g[2] * static_cast<double>(t.matrix[k][0]) + g[1] * static_cast<double>(t.matrix[k][1]) +
                        g[0] * static_cast<double>(t.matrix[k][2]) + 128.0,
                    8);
    tone[k] = PackedAt(*t.packedEncodeBright, ToV(ClampD(v, 0, 1048575)));
  }
  const V phi = p.colatitude + 8;
  const V row = Min(Shr(phi, 12), Set(31)), fphi = Shr(phi, 4) & 255;
  const V lambda = Shr(p.longitude + 8, 4) & 16383;
  const V column = Shr(lambda, 8), flambda = lambda & 255;
  // Each 64-bit element holds the pairs of curves (row, column) and (row,
  // column + 1); the lanes in the order of unpacklo (0, 1, 4, 5) and
  // unpackhi (2, 3, 6, 7) within each set of eight.
  const V cell = (column + row * 64) * 256;
  const V f[4] = {(256 - fphi) * (256 - flambda), (256 - fphi) * flambda, fphi * (256 - flambda), fphi * flambda};
  const __m256i split = _mm256_setr_epi32(0, 1, 4, 5, 2, 3, 6, 7);
  const long long* pairs = reinterpret_cast<const long long*>(t.curvePairs->data());
  const __m256i bias = _mm256_set1_epi32(128 + 32768 * 256);
  // As CurveMixLanes: one multiply-add per curve; the mixed sum stays below
  // 2^32.
  for (int k = 0; k < 3; ++k) {
    const V hi = Shr(tone[k], 8), lo = tone[k] & 255;
    const V factors = (256 - lo) | Shl(lo, 16);
    const V top = cell + hi;
    for (int h = 0; h < 2; ++h) {
      const __m256i at = _mm256_permutevar8x32_epi32(top.h[h], split);
      const __m256i atBelow = _mm256_add_epi32(at, _mm256_set1_epi32(64 * 256));
      const __m256i curveSets[2][2] = {
          {_mm256_i32gather_epi64(pairs, _mm256_castsi256_si128(at), 8),
           _mm256_i32gather_epi64(pairs, _mm256_castsi256_si128(atBelow), 8)},
          {_mm256_i32gather_epi64(pairs, _mm256_extracti128_si256(at, 1), 8),
           _mm256_i32gather_epi64(pairs, _mm256_extracti128_si256(atBelow, 1), 8)}};
      __m256i sums[2];
      for (int g = 0; g < 2; ++g) {
        const auto unpack = [g](__m256i a, __m256i b) {
          return g ? _mm256_unpackhi_epi32(a, b) : _mm256_unpacklo_epi32(a, b);
        };
        const __m256i fac = unpack(factors.h[h], factors.h[h]);
        const __m256i upper = _mm256_mullo_epi32(
            _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(curveSets[g][0], fac), bias), 8),
            unpack(f[0].h[h], f[1].h[h]));
        const __m256i lower = _mm256_mullo_epi32(
            _mm256_srli_epi32(_mm256_add_epi32(_mm256_madd_epi16(curveSets[g][1], fac), bias), 8),
            unpack(f[2].h[h], f[3].h[h]));
        const __m256i both = _mm256_add_epi32(upper, lower);
        sums[g] = _mm256_add_epi32(both, _mm256_srli_epi64(both, 32));
      }
      const __m256i sum = _mm256_castps_si256(
          _mm256_shuffle_ps(_mm256_castsi256_ps(sums[0]), _mm256_castsi256_ps(sums[1]), _MM_SHUFFLE(2, 0, 2, 0)));
      colour[k].h[h] = _mm256_srli_epi32(_mm256_add_epi32(sum, _mm256_set1_epi32(32768)), 16);
    }
  }
}

// The Q4 factors of the block corners at the pixels of the block (pixel
// 4 j + k).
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

// A map value at every pixel: the corners' values mixed with 32-bit
// wrapping products, as the portable steps' unsigned sums.
inline V Mix(const V f[4], int c0, int c1, int c2, int c3) { return f[0] * c0 + f[1] * c1 + f[2] * c2 + f[3] * c3; }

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
  const V f[4] = {Load(factors.at[0]), Load(factors.at[1]), Load(factors.at[2]), Load(factors.at[3])};
  Lanes p;
  p.sourceX = Mix(f, e[0]->sourceX, e[1]->sourceX, e[2]->sourceX, e[3]->sourceX);
  p.sourceY = Mix(f, e[0]->sourceY, e[1]->sourceY, e[2]->sourceY, e[3]->sourceY);
  p.radial = Mix(f, e[0]->radial, e[1]->radial, e[2]->radial, e[3]->radial);
  p.offset[0] = Mix(f, e[0]->blue, e[1]->blue, e[2]->blue, e[3]->blue);
  p.offset[1] = Mix(f, e[0]->green, e[1]->green, e[2]->green, e[3]->green);
  p.offset[2] = Mix(f, e[0]->red, e[1]->red, e[2]->red, e[3]->red);
  p.colatitude = Mix(f, e[0]->colatitude, e[1]->colatitude, e[2]->colatitude, e[3]->colatitude);
  p.longitude = Mix(f, lon[0], lon[1], lon[2], lon[3]);
  V colour[3];
  LaneColours(t, in, p, colour);
  const V d = Load(weight);
  const V partial = CmpGt(Set(16384), d);
  alignas(32) int value[3][16];
  for (int c = 0; c < 3; ++c) Store(value[c], Select(partial, Shr(d * colour[c] + 8192, 14), colour[c]));
  for (int i = 0; i < 16; ++i) {
    if (weight[i] < 1) continue;
    for (int c = 0; c < 3; ++c) out[i][c] = value[c][i];
  }
}

}  // namespace tilerender

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
