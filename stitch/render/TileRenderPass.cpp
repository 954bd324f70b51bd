#include "stitch/render/TileRenderPass.h"

#include <algorithm>
#include <cmath>

#include "stitch/core/StitchContext.h"
#include "stitch/render/TileLensMap.h"
#include "stitch/seams/StitchTables.h"

namespace {

constexpr int kMarginX = 16, kMarginY = 12;
constexpr int64_t kLow14 = ~int64_t{16383};

int Clamp(int64_t v, int lo, int hi) { return static_cast<int>(v < lo ? lo : v > hi ? hi : v); }

// Luma-weighted chroma ratio of linear blue, green, red (Q14, 32768 = equal),
// for the colour table and the chroma maps.
int64_t LumaSum(int64_t b, int64_t g, int64_t r) { return 1868 * b + 9617 * g + 4899 * r; }

}  // namespace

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
  return t;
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

void UnwrapLongitudes(const int in[4], int out[4]) {
  const int top = std::max(std::max(in[0], in[1]), std::max(in[2], in[3])) - 8192;
  for (int i = 0; i < 4; ++i) out[i] = in[i] < top ? in[i] + 16384 : in[i];
}

void ClampedSource(const TilePixelSource& p, const TileLensInput& in, int* px, int* py) {
  const int x = (p.sourceX + 8) >> 4, y = (p.sourceY + 8) >> 4;
  *px = std::min(std::max(x, -32 * kMarginX), 32 * (kMarginX + in.width) - 32);
  *py = std::min(std::max(y, -32 * kMarginY), 32 * (kMarginY + in.height) - 32);
}

void SampleLens(const TileLensInput& in, int px, int py, int* yv, int* cb, int* cr) {
  const int X = px >> 4, Y = py >> 4, fx = px & 15, fy = py & 15;
  const int a00 = (16 - fx) * (16 - fy), a10 = fx * (16 - fy), a01 = (16 - fx) * fy, a11 = fx * fy;
  const ptrdiff_t L = in.yRowLength;
  const uint16_t* y0 = in.y + Y * L + X;
  *yv = a00 * y0[0] + a10 * y0[1] + a01 * y0[L] + a11 * y0[L + 1];

  const ptrdiff_t C = L / 2;
  const int cx = px >> 5, cy = py >> 5, dx = X & 1, dy = Y & 1;
  const uint16_t* u = in.uv + cy * C + cx;
  const uint16_t* v = u + in.yPlaneSize / 4;
  const ptrdiff_t right = dx, down = dy * C;
  *cb = a00 * u[0] + a10 * u[right] + a01 * u[down] + a11 * u[down + right];
  *cr = a00 * v[0] + a10 * v[right] + a01 * v[down] + a11 * v[down + right];
}

void PixelColour(const TileRenderTables& t, const TileLensInput& in, int yv, int cbSum, int crSum,
                 const TilePixelSource& p, int out[3]) {
  // Colour offsets, faded out toward the brightest luma.
  int offset[3];
  for (int c = 0; c < 3; ++c) offset[c] = ((p.offsets[c] + 0x40004) >> 3) - 32768;
  const int yMasked = yv & ~63;
  if (yv >= 901088) {
    const int k = std::max(0, 966656 - yMasked);
    for (int c = 0; c < 3; ++c) offset[c] = static_cast<int>((int64_t{offset[c]} * k + 32768) >> 16);
  }

  // YCbCr (BT.601, Q14) to 16-bit tone codes, then linear light.
  const int64_t y16 = int64_t{yMasked} * 256;
  const int64_t cb = ((cbSum + 32) >> 6) - 8192, cr = ((crSum + 32) >> 6) - 8192;
  const int code[3] = {Clamp((y16 + 29032 * cb + 2048) >> 12, 0, 65535),
                       Clamp((y16 - 5638 * cb - 11700 * cr + 2048) >> 12, 0, 65535),
                       Clamp((y16 + 22970 * cr + 2048) >> 12, 0, 65535)};
  const int64_t lin[3] = {t.toneDecode[code[0]], t.toneDecode[code[1]], t.toneDecode[code[2]]};

  // Shading strength from the colour table (none for the nadir lens).
  int64_t a = 0;
  if (in.lens != 30) {
    const int64_t s = LumaSum(lin[0], lin[1], lin[2]) + 8192;
    const int64_t yl = std::max<int64_t>(s >> 14, 1);
    const int64_t ratio =
        Clamp((yl * 32768 + (s >> 15) + ((8192 * lin[0] - 5427 * lin[1] - 2765 * lin[2]) & kLow14)) / yl, 0, 65279);
    const int64_t v = std::min<int64_t>((LumaSum(code[0], code[1], code[2]) + 8192) >> 14, 65279);
    const int32_t* row = t.colourTable + (ratio >> 8) * 256 + (v >> 8);
    const int64_t fr = ratio & 255, fv = v & 255;
    a = ((256 - fr) * ((256 - fv) * row[0] + fv * row[1]) + fr * ((256 - fv) * row[256] + fv * row[257]) + 32768) >>
        16;
  }

  // Lens shading, gains and colour offsets in linear light and back.
  const int q = Clamp((p.radial + 8) >> 4, 0, 65535);
  int64_t lin2[3];
  for (int c = 0; c < 3; ++c) {
    const int64_t e = static_cast<int16_t>((int64_t{t.shading[c][q]} * a) >> 16);
    const int64_t scaled = ((((lin[c] * (e + 16384) * 3) >> 15) * in.gains[c]) + 8192) >> 14;
    const int idx = Clamp(scaled, 0, 2097151);
    const int64_t tone = t.packedEncodeWide ? (*t.packedEncodeWide)[idx] : t.toneEncodeWide[idx];
    lin2[c] = t.toneDecode[Clamp(tone + offset[c], 0, 65535)];
  }

  // Chroma correction through the chroma maps.
  const int64_t s2 = LumaSum(lin2[0], lin2[1], lin2[2]);
  const int64_t K = std::max<int64_t>((s2 + 8192) >> 14, 1);
  int64_t b = (K * 32768 + ((s2 + 8192) >> 15) + ((8192 * lin2[0] - 5427 * lin2[1] - 2765 * lin2[2]) & kLow14)) / K;
  int64_t c = (K * 32768 + ((s2 + 8192) >> 15) + ((-1332 * lin2[0] - 6860 * lin2[1] + 8192 * lin2[2]) & kLow14)) / K;
  if (b - 16384 >= 0 && b - 16384 < 32704 && c - 16384 >= 0 && c - 16384 < 32704) {
    const int64_t i = ((b - 16384) >> 6) + 512 * ((c >> 6) - 256);
    const int64_t fb = b & 63, fc = c & 63;
    const int64_t w00 = (64 - fb) * (64 - fc), w10 = fb * (64 - fc), w01 = (64 - fb) * fc, w11 = fb * fc;
    const uint16_t* mx = t.chromaMapX + i;
    const uint16_t* my = t.chromaMapY + i;
    b = (w00 * mx[0] + w10 * mx[1] + w01 * mx[512] + w11 * mx[513] + 2048) >> 12;
    c = (w00 * my[0] + w10 * my[1] + w01 * my[512] + w11 * my[513] + 2048) >> 12;
  }
  const int64_t cb2 = ((K * b + 8192) >> 14) - 2 * K, cr2 = ((K * c + 8192) >> 14) - 2 * K;
  const int64_t y2 = (s2 + 8192) & kLow14;
  const int64_t rgb[3] = {(y2 + 29032 * cb2 + 8192) >> 14, (y2 - 5638 * cb2 - 11700 * cr2 + 8192) >> 14,
                          (y2 + 22970 * cr2 + 8192) >> 14};

  if (!t.toneMapping) {
    for (int k = 0; k < 3; ++k) out[k] = Clamp((rgb[k] + 8) >> 4, 0, 65535);
    return;
  }

  // Job gains, colour matrix, then the direction's tone curves.
  int64_t g[3];  // blue, green, red
  for (int k = 0; k < 3; ++k) {
    const int64_t product = t.gains[k] * rgb[k];
    g[k] = product < 16384 ? 0 : std::min<int64_t>(product >> 14, 1048575);
  }
  const int phi = p.colatitude + 8;
  const int row = std::min(phi >> 12, 31), fphi = (phi >> 4) & 255;
  const int lambda = ((p.longitude + 8) >> 4) & 16383;
  const int column = lambda >> 8, flambda = lambda & 255;
  const int column1 = (column + 1) & 63;
  const uint16_t* curves[4] = {t.directionCurves + 257 * (column + 64 * row),
                               t.directionCurves + 257 * (column1 + 64 * row),
                               t.directionCurves + 257 * (column + 64 * (row + 1)),
                               t.directionCurves + 257 * (column1 + 64 * (row + 1))};
  const int64_t w[4] = {int64_t{256 - fphi} * (256 - flambda), int64_t{256 - fphi} * flambda,
                        int64_t{fphi} * (256 - flambda), int64_t{fphi} * flambda};
  for (int k = 0; k < 3; ++k) {
    const int64_t v = Clamp((t.matrix[k][0] * g[2] + t.matrix[k][1] * g[1] + t.matrix[k][2] * g[0] + 128) >> 8, 0,
                            1048575);
    const int tone = t.packedEncodeBright ? (*t.packedEncodeBright)[static_cast<int>(v)] : t.toneEncodeBright[v];
    const int hi = tone >> 8, lo = tone & 255;
    int64_t sum = 32768;
    for (int n = 0; n < 4; ++n)
      sum += w[n] * ((curves[n][hi] * (256 - lo) + curves[n][std::min(hi + 1, 256)] * lo + 128) >> 8);
    out[k] = Clamp(sum >> 16, 0, 65535);
  }
}

int BlendWeight(TileLensMap* const* maps, int mapCount, const TileLensMap& own, int bc, int bl, int k, int j) {
  return BlockBlend(maps, mapCount, own, bc, bl).Weight(k, j);
}

BlockBlend::BlockBlend(TileLensMap* const* maps, int mapCount, const TileLensMap& own, int bc, int bl) {
  whole_ = own.At(bl, bc).overlap == 0;
  if (whole_) return;
  for (int i = 0; i < mapCount && count_ < kMaxMaps; ++i) {
    const TileLensMap& m = *maps[i];
    const int w[4] = {m.At(bl, bc).weight, m.At(bl, bc + 1).weight, m.At(bl + 1, bc).weight,
                      m.At(bl + 1, bc + 1).weight};
    if (!w[0] || !w[1] || !w[2] || !w[3]) continue;
    if (&m == &own) own_ = count_;
    std::copy(w, w + 4, corners_[count_++]);
  }
}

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

namespace {

// Interpolates one field of the four block corners with Q4 factors.
template <typename F>
int Mix(const int f[4], const TileLensMapEntry* const e[4], F field) {
  return f[0] * field(*e[0]) + f[1] * field(*e[1]) + f[2] * field(*e[2]) + f[3] * field(*e[3]);
}

}  // namespace

// The per-pixel steps are inlined here, so that what they read of the tables
// and the lens stays in registers across the block.
[[gnu::flatten]] void BlockColours(const TileRenderTables& t, const TileLensInput& in, const TileLensMapEntry* const e[4],
                                   const BlockBlend& blend, int weight[16], int out[16][3]) {
  const int codes[4] = {e[0]->longitude, e[1]->longitude, e[2]->longitude, e[3]->longitude};
  int lon[4];
  UnwrapLongitudes(codes, lon);
  for (int j = 0; j < 4; ++j)
    for (int k = 0; k < 4; ++k) {
      const int i = 4 * j + k;
      const int d = blend.Weight(k, j);
      weight[i] = d;
      if (d < 1) continue;
      const int f[4] = {(4 - k) * (4 - j), k * (4 - j), (4 - k) * j, k * j};
      TilePixelSource p;
      p.sourceX = Mix(f, e, [](const TileLensMapEntry& v) { return v.sourceX; });
      p.sourceY = Mix(f, e, [](const TileLensMapEntry& v) { return v.sourceY; });
      p.radial = Mix(f, e, [](const TileLensMapEntry& v) { return static_cast<int>(v.radial); });
      p.offsets[0] = Mix(f, e, [](const TileLensMapEntry& v) { return static_cast<int>(v.blue); });
      p.offsets[1] = Mix(f, e, [](const TileLensMapEntry& v) { return static_cast<int>(v.green); });
      p.offsets[2] = Mix(f, e, [](const TileLensMapEntry& v) { return static_cast<int>(v.red); });
      p.colatitude = Mix(f, e, [](const TileLensMapEntry& v) { return static_cast<int>(v.colatitude); });
      p.longitude = f[0] * lon[0] + f[1] * lon[1] + f[2] * lon[2] + f[3] * lon[3];
      int px, py, yv, cb, cr;
      ClampedSource(p, in, &px, &py);
      SampleLens(in, px, py, &yv, &cb, &cr);
      int* o = out[i];
      PixelColour(t, in, yv, cb, cr, p, o);
      if (d < 16384)
        for (int c = 0; c < 3; ++c) o[c] = (d * o[c] + 8192) >> 14;
    }
}

int EncodeAtFallingQuality(int startQuality, const std::function<bool(int quality)>& attempt) {
  for (int q = startQuality;; q -= 5) {
    if (attempt(q)) return q;
    if (q <= 45) return -1;
  }
}

}  // namespace tilerender
