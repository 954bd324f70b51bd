/*
 * Computes the colours and blend weights of 4 x 4 pixel blocks of a tile from the lattice entries
 * at their corners. A BlockBlend is built first and gives each pixel its share; pixels with a
 * share then get interpolated map values, a lens sample and the colour steps, which read the
 * tables that TileRenderTables::FromJob prepared. The same arithmetic exists pixel by pixel and
 * block by block, so a change to one form belongs in the others too. The block form is picked from
 * the processor's features at start-up and kept in constant pointers.
 */
#include "stitch/render/TileRenderPass.h"

#include <algorithm>
#include <cmath>

#include "stitch/core/CpuFeatures.h"
#include "stitch/core/StitchContext.h"
#include "stitch/render/BlockColourLanes.h"
#include "stitch/render/PixelColourSteps.h"
#include "stitch/render/TileLensMap.h"
#include "stitch/engine/StitchTables.h"

namespace {

constexpr int kMarginX = 16, kMarginY = 12;

// The Q4 factors of the four block corners (top-left, top-right,
// bottom-left, bottom-right) at pixel (k, j) = 4 j + k of a block.
struct CornerFactors {
  // The four factors of a pixel sum to 16. Pixel 6 is k = 2, j = 1 and has 6, 6, 2 and 2; pixel 0
  // takes all 16 from the top-left corner.
  uint32_t at[4][16];
  constexpr CornerFactors() : at() {
    for (int i = 0; i < 16; ++i) {
      const uint32_t k = static_cast<uint32_t>(i % 4), j = static_cast<uint32_t>(i / 4);
      at[0][i] = (4 - k) * (4 - j);
      at[1][i] = k * (4 - j);
      at[2][i] = (4 - k) * j;
      at[3][i] = k * j;
    }
  }
  constexpr const uint32_t* operator[](int c) const { return at[c]; }
};
constexpr CornerFactors kCornerFactor;

// BlockBlend::Weight of the 16 pixels of a block of count maps (corner
// weights corners[i], own's place own or -1): the same sums, pixel by pixel
// in the same map order, with the pixels side by side so that they run in
// vector lanes. Whether a weight is at least 1.
bool BlendShares(const int (*corners)[4], int count, int own, int weight[16]) {
  double sum[16] = {}, mine[16] = {};
  for (int i = 0; i < count; ++i) {
    const int* w = corners[i];
    for (int p = 0; p < 16; ++p) {
      const double F = static_cast<double>(
          static_cast<int>(kCornerFactor[0][p]) * w[0] + static_cast<int>(kCornerFactor[1][p]) * w[1] +
          static_cast<int>(kCornerFactor[2][p]) * w[2] + static_cast<int>(kCornerFactor[3][p]) * w[3]);
      sum[p] += F;
      if (i == own) mine[p] = F;
    }
  }
  // The sums are of products of weights and factors, none negative: the
  // rounded share lies in 0.5 .. 16384.5, where floor is the truncation.
  bool any = false;
  for (int p = 0; p < 16; ++p) {
    // The 1e-9 keeps a block without maps from dividing zero by zero. With own corners all 4096
    // and one other map at 12288, mine is 65536 and the sum 262144, a share of 4096. When own is
    // -1, mine stays 0 and so does the weight.
    const double d = mine[p] * 16384 / (sum[p] + 1e-9) + 0.5;
    weight[p] = d < 1 ? 0 : static_cast<int>(d);
    any |= d >= 1;
  }
  return any;
}

}  // namespace

// The chroma maps, colour table and direction curves are only pointed to, so the job's tables and
// context must outlive the result. The three packing calls come last because they read the
// pointers set above them.
TileRenderTables TileRenderTables::FromJob(const StitchTables& tables, const StitchContext& context) {
  TileRenderTables t;
  for (int c = 0; c < 3; ++c) t.shading[c] = tables.lensTypeShading[c];
  t.toneEncodeWide = tables.toneEncodeWide;
  t.toneDecode = tables.toneDecode;
  t.toneEncodeBright = tables.toneEncodeBright;
  t.chromaMapX = &tables.chromaMapX[0][0];
  t.chromaMapY = &tables.chromaMapY[0][0];
  t.colourTable = &tables.colourTable[0][0];
  t.toneMapping = context.colorParity != 0;
  for (int c = 0; c < 3; ++c) t.gains[c] = context.colorGains[c];
  for (int r = 0; r < 3; ++r)
    for (int c = 0; c < 3; ++c) t.matrix[r][c] = context.colorMatrix[r][c];
  t.directionCurves = &context.colorModel[0][0];
  t.PackToneTables();
  t.PairChromaMaps();
  t.InterleaveLaneTables();
  return t;
}

void TileRenderTables::InterleaveLaneTables() {
  constexpr int kShading = 65536, kRows = 33, kColumns = 64, kCurve = 257;
  auto triples = std::make_shared<std::vector<uint64_t>>(kShading);
  for (int q = 0; q < kShading; ++q)
    (*triples)[q] = uint64_t{shading[0][q]} | uint64_t{shading[1][q]} << 16 | uint64_t{shading[2][q]} << 32;
  shadingTriples = std::move(triples);
  if (!directionCurves) {
    curvePairs.reset();
    return;
  }
  auto pairs = std::make_shared<std::vector<uint64_t>>(size_t{kRows} * kColumns * 256);
  for (int row = 0; row < kRows; ++row)
    for (int column = 0; column < kColumns; ++column) {
      const uint16_t* a = directionCurves + kCurve * (column + kColumns * row);
      const uint16_t* b = directionCurves + kCurve * ((column + 1) % kColumns + kColumns * row);
      uint64_t* out = pairs->data() + size_t{256} * (column + kColumns * row);
      // Curves have 257 points, so h + 1 stays inside them. A word holds points h and h + 1 of
      // this column's curve and of the next one's, column 0 following 63. The XOR flips the top
      // bit of each 16-bit part, which moves 0 .. 65,535 to the signed range: 40,000 is stored as
      // 7,232.
      for (int h = 0; h < 256; ++h)
        out[h] = (uint64_t{a[h]} | uint64_t{a[h + 1]} << 16 | uint64_t{b[h]} << 32 | uint64_t{b[h + 1]} << 48) ^
                 0x8000800080008000ull;
    }
  curvePairs = std::move(pairs);
}

void TileRenderTables::PairChromaMaps() {
  constexpr size_t kEntries = size_t{StitchTables::kChromaSize} * StitchTables::kChromaSize;
  auto pairs = std::make_shared<std::vector<uint32_t>>(kEntries);
  for (size_t i = 0; i < kEntries; ++i) (*pairs)[i] = chromaMapX[i] | uint32_t{chromaMapY[i]} << 16;
  chromaPairs = std::move(pairs);
}

void TileRenderTables::PackToneTables() {
  auto wide = std::make_shared<PackedToneTable>();
  wide->Pack(toneEncodeWide, StitchTables::kLinearWideSize);
  auto bright = std::make_shared<PackedToneTable>();
  bright->Pack(toneEncodeBright, StitchTables::kLinearSize);
  packedEncodeWide = std::move(wide);
  packedEncodeBright = std::move(bright);
}

namespace tilerender {

// Interpolated positions are 16 times the 1/32 pixel values, so adding 8 and shifting by 4 rounds
// them back. The upper limit leaves room for the second tap: with width 100 it is 3680, where
// SampleLens reads luma columns 230 and 231, the last two before 2 * (16 + 100).
void ClampedSource(const TilePixelSource& p, const TileLensInput& in, int* px, int* py) {
  const int x = (p.sourceX + 8) >> 4, y = (p.sourceY + 8) >> 4;
  *px = std::min(std::max(x, -32 * kMarginX), 32 * (kMarginX + in.width) - 32);
  *py = std::min(std::max(y, -32 * kMarginY), 32 * (kMarginY + in.height) - 32);
}

// The four tap factors sum to 256, so each result is 256 times a sample value. Negative positions
// reach into the margin, as the shift rounds down and the mask leaves a positive remainder: px =
// -3 gives X = -1 and fx = 13.
void SampleLens(const TileLensInput& in, int px, int py, int* yv, int* cb, int* cr) {
  const int X = px >> 4, Y = py >> 4, fx = px & 15, fy = py & 15;
  const int a00 = (16 - fx) * (16 - fy), a10 = fx * (16 - fy), a01 = (16 - fx) * fy, a11 = fx * fy;
  const ptrdiff_t L = in.yRowLength;
  const uint16_t* y0 = in.y + Y * L + X;
  *yv = a00 * y0[0] + a10 * y0[1] + a01 * y0[L] + a11 * y0[L + 1];

  const ptrdiff_t C = L / 2;
  // Each luma tap uses the chroma sample that covers it. At px = 53, X is 3, so luma taps 3 and 4
  // need chroma 1 and 2 and dx is 1; at an even X both taps share one chroma sample and dx is 0.
  const int cx = px >> 5, cy = py >> 5, dx = X & 1, dy = Y & 1;
  const uint16_t* u = in.uv + cy * C + cx;
  const uint16_t* v = u + in.yPlaneSize / 4;
  const ptrdiff_t right = dx, down = dy * C;
  *cb = a00 * u[0] + a10 * u[right] + a01 * u[down] + a11 * u[down + right];
  *cr = a00 * v[0] + a10 * v[right] + a01 * v[down] + a11 * v[down + right];
}

// Each step reads what earlier ones left in w, so their order is fixed. BlockColoursOf runs the
// same steps in the same order and must be changed together with this method; its ExactQuotient
// calls stand for the integer divisions here.
void PixelColour(const TileRenderTables& t, const TileLensInput& in, int yv, int cbSum, int crSum,
                 const TilePixelSource& p, int out[3]) {
  using namespace pixelsteps;
  PixelWork w;
  Start(yv, cbSum, crSum, p, w);
  Decode(t, w);
  // Shading strength from the colour table (none for the nadir lens).
  w.strength = 0;
  if (in.lens != 30) {
    RatioTerms(w);
    ColourTable(t, w.num / w.den, w);
  }
  Shade(t, in, p, w);
  EncodeShaded(t, w);
  DecodeShaded(t, w);
  ChromaMaps(t, w.numB / w.K, w.numC / w.K, w);
  if (!t.toneMapping) {
    Plain(w, out);
    return;
  }
  ToneEncode(t, w);
  DirectionCurves(t, p, w, out);
}

int BlendWeight(TileLensMap* const* maps, int mapCount, const TileLensMap& own, int bc, int bl, int k, int j) {
  return BlockBlend(maps, mapCount, own, bc, bl).Weight(k, j);
}

// An overlap of 0 at the block's top-left entry gives own the full weight without a look at the
// maps. Otherwise a map joins only when all four corners have weight, up to kMaxMaps of them. Own
// is recognised by address, so it has to be one of the objects in maps, not a copy.
BlockBlend::BlockBlend(TileLensMap* const* maps, int mapCount, const TileLensMap& own, int bc, int bl) {
  whole_ = own.At(bl, bc).overlap == 0;
  if (whole_) return;
  for (int i = 0; i < mapCount && count_ < kMaxMaps; ++i) {
    const TileLensMap& m = *maps[i];
    // This order, row by row, must match the factors in Weight and kCornerFactor; it is not the
    // clockwise order of TileBlendRecord.
    const int w[4] = {m.At(bl, bc).weight, m.At(bl, bc + 1).weight, m.At(bl + 1, bc).weight,
                      m.At(bl + 1, bc + 1).weight};
    if (!w[0] || !w[1] || !w[2] || !w[3]) continue;
    if (&m == &own) own_ = count_;
    std::copy(w, w + 4, corners_[count_++]);
  }
}

// Interpolates each map's weight and returns own's part of the sum in Q14. At k = 2, j = 0 the
// factors are 8, 8, 0, 0: own top corners 12000 and 4000 against another map's 4000 and 12000 give
// 128000 of 256000, a weight of 8192.
int BlockBlend::Weight(int k, int j) const {
  if (whole_) return 16384;
  const int f[4] = {(4 - k) * (4 - j), k * (4 - j), (4 - k) * j, k * j};
  double sum = 0, mine = 0;
  for (int i = 0; i < count_; ++i) {
    const int* w = corners_[i];
    const double F = f[0] * w[0] + f[1] * w[1] + f[2] * w[2] + f[3] * w[3];
    sum += F;
    if (i == own_) mine = F;
  }
  const double d = std::floor(mine * 16384 / (sum + 1e-9) + 0.5);
  return d < 1 ? 0 : static_cast<int>(d);
}

bool BlockBlend::Weights(int weight[16]) const {
  if (whole_) {
    std::fill(weight, weight + 16, 16384);
    return true;
  }
  return BlendShares(corners_, count_, own_, weight);
}

namespace {

// The pixels of the block go through each step of PixelColour together, so
// that their table reads overlap; the quotients are taken in double
// precision (ExactQuotient), which gives the integer division's values.
// kAvx2: code built for AVX2 (population count, SSE4.1 lanes).
template <bool kAvx2>
inline void BlockColoursOf(const TileRenderTables& t, const TileLensInput& in, const TileLensMapEntry* const e[4],
                           const BlockBlend& blend, int weight[16], int out[16][3]) {
  using namespace pixelsteps;
  // Longitude codes restart after each turn of 16,384, so corners at 16,380 and 4 mixed as they
  // stand would land near 8,192, half a turn away.
  const int codes[4] = {e[0]->longitude, e[1]->longitude, e[2]->longitude, e[3]->longitude};
  int lon[4];
  UnwrapLongitudes(codes, lon);
  // Every pixel's interpolated map values (pixel 4 j + k), with or without
  // weight: plain loops over the block the compiler can vectorise. Unsigned
  // arithmetic gives the same values as the signed sums and cannot overflow.
  const int corner[8][4] = {{e[0]->sourceX, e[1]->sourceX, e[2]->sourceX, e[3]->sourceX},
                            {e[0]->sourceY, e[1]->sourceY, e[2]->sourceY, e[3]->sourceY},
                            {e[0]->radial, e[1]->radial, e[2]->radial, e[3]->radial},
                            {e[0]->blue, e[1]->blue, e[2]->blue, e[3]->blue},
                            {e[0]->green, e[1]->green, e[2]->green, e[3]->green},
                            {e[0]->red, e[1]->red, e[2]->red, e[3]->red},
                            {e[0]->colatitude, e[1]->colatitude, e[2]->colatitude, e[3]->colatitude},
                            {lon[0], lon[1], lon[2], lon[3]}};
  int mixed[8][16];
  for (int v = 0; v < 8; ++v)
    for (int i = 0; i < 16; ++i)
      mixed[v][i] = static_cast<int>(kCornerFactor[0][i] * static_cast<uint32_t>(corner[v][0]) +
                                     kCornerFactor[1][i] * static_cast<uint32_t>(corner[v][1]) +
                                     kCornerFactor[2][i] * static_cast<uint32_t>(corner[v][2]) +
                                     kCornerFactor[3][i] * static_cast<uint32_t>(corner[v][3]));
  int pixel[16], n = 0;  // the pixels with weight, in block order
  TilePixelSource source[16];
  PixelWork w[16];
  blend.Weights(weight);
  // Pixels with weight are packed to the front: if just 5 and 9 have any, n is 2 and pixel holds 5
  // and 9. The out values of the others are not written, so readers have to test the weight first.
  for (int i = 0; i < 16; ++i) {
    const int d = weight[i];
    if (d < 1) continue;
    TilePixelSource& p = source[n];
    p.sourceX = mixed[0][i];
    p.sourceY = mixed[1][i];
    p.radial = mixed[2][i];
    for (int c = 0; c < 3; ++c) p.offsets[c] = mixed[3 + c][i];
    p.colatitude = mixed[6][i];
    p.longitude = mixed[7][i];
    int px, py, yv, cb, cr;
    ClampedSource(p, in, &px, &py);
    SampleLens(in, px, py, &yv, &cb, &cr);
    Start(yv, cb, cr, p, w[n]);
    pixel[n++] = i;
  }
  for (int i = 0; i < n; ++i) Decode(t, w[i]);
  if (in.lens != 30) {
    for (int i = 0; i < n; ++i) RatioTerms(w[i]);
    for (int i = 0; i < n; ++i) ColourTable(t, ExactQuotient(w[i].num, w[i].den), w[i]);
  } else {
    for (int i = 0; i < n; ++i) w[i].strength = 0;
  }
  for (int i = 0; i < n; ++i) Shade(t, in, source[i], w[i]);
  for (int i = 0; i < n; ++i) EncodeShaded<kAvx2>(t, w[i]);
  for (int i = 0; i < n; ++i) DecodeShaded(t, w[i]);
  for (int i = 0; i < n; ++i) ChromaMaps(t, ExactQuotient(w[i].numB, w[i].K), ExactQuotient(w[i].numC, w[i].K), w[i]);
  if (!t.toneMapping) {
    for (int i = 0; i < n; ++i) Plain(w[i], out[pixel[i]]);
  } else {
    for (int i = 0; i < n; ++i) ToneEncode<kAvx2>(t, w[i]);
    for (int i = 0; i < n; ++i) DirectionCurves<kAvx2>(t, source[i], w[i], out[pixel[i]]);
  }
  for (int i = 0; i < n; ++i) {
    const int d = weight[pixel[i]];
    int* o = out[pixel[i]];
    // The share is applied last, to the finished colour, with rounding: d = 4096 turns 1000 into
    // 250. At the full 16384 the formula would return the value unchanged, so it is skipped.
    if (d < 16384)
      for (int c = 0; c < 3; ++c) o[c] = (d * o[c] + 8192) >> 14;
  }
}

using BlockFunction = BlockColoursFunction;

[[gnu::flatten]] void BlockColoursPortable(const TileRenderTables& t, const TileLensInput& in,
                                           const TileLensMapEntry* const e[4], const BlockBlend& blend,
                                           int weight[16], int out[16][3]) {
  BlockColoursOf<false>(t, in, e, blend, weight, out);
}

#if defined(__GNUC__) && defined(__x86_64__)
// The same integer steps built for processors with AVX2 (population count,
// BMI2 shifts, the curves in lanes); no floating-point contraction, so the
// same colours.
[[gnu::flatten, gnu::target("avx2,popcnt,bmi,bmi2")]] void BlockColoursAvx2(
    const TileRenderTables& t, const TileLensInput& in, const TileLensMapEntry* const e[4], const BlockBlend& blend,
    int weight[16], int out[16][3]) {
  BlockColoursOf<true>(t, in, e, blend, weight, out);
}
#endif

#if defined(TILERENDER_HAVE_LANES)
// The lanes for the tables they take, the AVX2 build of the steps for others.
void BlockColoursLanesOrAvx2(const TileRenderTables& t, const TileLensInput& in, const TileLensMapEntry* const e[4],
                             const BlockBlend& blend, int weight[16], int out[16][3]) {
  if (LanesTake(t, in)) BlockColoursLanes(t, in, e, blend, weight, out);
  else BlockColoursAvx2(t, in, e, blend, weight, out);
}

// Two blocks in the AVX-512 lanes, or one after the other in the AVX2
// build of the steps.
void BlockPairWideLanesOrAvx2(const TileRenderTables& t, const TileLensInput& in, const TileLensMapEntry* const e[8],
                              const BlockBlend* const blend[2], int weight[32], int out[32][3]) {
  if (LanesTake(t, in)) {
    BlockColoursWideLanes(t, in, e, blend, weight, out);
    return;
  }
  for (int b = 0; b < 2; ++b) BlockColoursAvx2(t, in, e + 4 * b, *blend[b], weight + 16 * b, out + 16 * b);
}
#endif

#if defined(TILERENDER_HAVE_LANES)
bool HaveAvx2() {
  // These checks run from the static initialisers below, where the processor data that
  // __builtin_cpu_supports reads may not be filled in yet, so it is initialised here.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("popcnt") && __builtin_cpu_supports("bmi2");
}

bool HaveAvx512() {
  // AVX2 is required as well because BlockPairWideLanesOrAvx2 falls back to the AVX2 build for
  // tables that the lanes do not take.
  return HaveAvx2() && ProcessorHasAvx512() && __builtin_cpu_supports("avx512vpopcntdq");
}
#endif

BlockFunction SelectBlockColours() {
  const BlockFunction lanes = LaneBlockColours();
  return lanes ? lanes : BlockColoursPortable;
}

}  // namespace

BlockColoursFunction PortableBlockColours() { return BlockColoursPortable; }

BlockColoursFunction LaneBlockColours() {
#if defined(TILERENDER_HAVE_LANES)
  if (HaveAvx2()) return BlockColoursLanesOrAvx2;
#endif
  return nullptr;
}

BlockPairFunction WideLaneBlockPairs() {
#if defined(TILERENDER_HAVE_LANES)
  if (HaveAvx512()) return BlockPairWideLanesOrAvx2;
#endif
  return nullptr;
}

namespace {

// Chosen once during static initialisation, so drawing a block needs no processor test. The
// pointer is null until then, so static initialisers elsewhere must not draw blocks.
const BlockFunction kBlockColours = SelectBlockColours();

void BlockPairOneByOne(const TileRenderTables& t, const TileLensInput& in, const TileLensMapEntry* const e[8],
                       const BlockBlend* const blend[2], int weight[32], int out[32][3]) {
  for (int b = 0; b < 2; ++b) kBlockColours(t, in, e + 4 * b, *blend[b], weight + 16 * b, out + 16 * b);
}

BlockPairFunction SelectBlockPairs() {
  const BlockPairFunction wide = WideLaneBlockPairs();
  return wide ? wide : BlockPairOneByOne;
}

const BlockPairFunction kBlockPairs = SelectBlockPairs();

}  // namespace

void BlockColours(const TileRenderTables& t, const TileLensInput& in, const TileLensMapEntry* const e[4],
                  const BlockBlend& blend, int weight[16], int out[16][3]) {
  kBlockColours(t, in, e, blend, weight, out);
}

void BlockColoursPair(const TileRenderTables& t, const TileLensInput& in, const TileLensMapEntry* const e[8],
                      const BlockBlend* const blend[2], int weight[32], int out[32][3]) {
  kBlockPairs(t, in, e, blend, weight, out);
}

int EncodeAtFallingQuality(int startQuality, const std::function<bool(int quality)>& attempt) {
  for (int q = startQuality;; q -= 5) {
    // The floor is tested after the attempt, so at least one attempt is made even with a start at
    // or below 45. A start of 52 tries 52, 47 and 42 before giving -1.
    if (attempt(q)) return q;
    if (q <= 45) return -1;
  }
}

}  // namespace tilerender
