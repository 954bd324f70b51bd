#include "stitch/render/TileRenderPass.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <random>
#include <vector>

#include "stitch/core/BlockArena.h"
#include "stitch/render/BlockColourLanes.h"
#include "stitch/render/PanoTile.h"
#include "stitch/engine/StitchTables.h"
#include "stitch/render/tests/TileRenderFixture.h"

namespace {

using namespace tilerendertest;

class TileRenderTest : public ::testing::Test {
protected:
  // A level-0 tile that keeps lens 7 pending, so that rendering never
  // finishes (and frees) it.
  std::unique_ptr<PanoTile> PendingTile() {
    std::unique_ptr<PanoTile> tile(new PanoTile(0, 0, 0, 1, 1, kT - 1, kT - 1, 1.0, kT, 8));
    tile->tables = &Tables().t;
    tile->arena = &arena_;
    tile->lensMask[0] = 1u << 7;
    return tile;
  }
  static int Blue(const PanoTile& tile, int x, int y) { return tile.image[y * tile.Stride() + 3 * (kT - 1 - x)]; }
  BlockArena arena_;
};

TEST_F(TileRenderTest, TwoLensesBlendingHalfAndHalfEachAddHalf) {
  FlatLens a(0, 1000), b(1, 1000);
  auto single = UniformMap(0, 16384, 0);
  auto half0 = UniformMap(0, 8192, 2), half1 = UniformMap(1, 8192, 2);

  auto alone = PendingTile();
  alone->maps = {single.get()};
  alone->input = a.input;
  alone->RenderLens();
  const int full = Blue(*alone, 5, 6);
  ASSERT_GT(full, 40);

  auto blended = PendingTile();
  blended->maps = {half0.get(), half1.get()};
  EXPECT_EQ(tilerender::BlendWeight(blended->maps.data(), 2, *half0, 1, 1, 1, 2), 8192);
  EXPECT_EQ(tilerender::BlendWeight(blended->maps.data(), 2, *half1, 1, 1, 1, 2), 8192);
  blended->input = a.input;
  blended->RenderLens();
  EXPECT_NEAR(Blue(*blended, 5, 6), full / 2.0, 1.0);
  blended->input = b.input;
  blended->RenderLens();
  EXPECT_NEAR(Blue(*blended, 5, 6), full, 1.0);
}

TEST_F(TileRenderTest, BlockWithOneZeroCornerWeightRendersNothing) {
  FlatLens lens(0, 1000);
  auto map = UniformMap(0, 16384, 0);
  map->At(0, 0).weight = 0;  // a corner of block (0, 0) only
  auto tile = PendingTile();
  tile->maps = {map.get()};
  tile->input = lens.input;
  tile->RenderLens();
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) EXPECT_EQ(Blue(*tile, x, y), 0) << x << "," << y;
  EXPECT_GT(Blue(*tile, 4, 0), 0);
  EXPECT_GT(Blue(*tile, 0, 4), 0);
  EXPECT_FALSE(tile->HasLens(0));
}

// Codes more than half a turn below the largest, wherever it is, go a turn
// up; half a turn below stays.
TEST(TileRenderPixel, LongitudesHalfATurnBelowTheLargestUnwrap) {
  const struct {
    int in[4], out[4];
  } cases[] = {
      {{0, 16383, 8191, 8192}, {16384, 16383, 8191, 8192}},
      {{9000, 100, 50, 200}, {9000, 16484, 16434, 16584}},
      {{100, 9000, 50, 200}, {16484, 9000, 16434, 16584}},
      {{100, 50, 9000, 808}, {16484, 16434, 9000, 808}},
      {{807, 50, 100, 9000}, {17191, 16434, 16484, 9000}},
      {{5, 5, 5, 5}, {5, 5, 5, 5}},
  };
  for (const auto& c : cases) {
    int out[4];
    tilerender::UnwrapLongitudes(c.in, out);
    for (int i = 0; i < 4; ++i)
      EXPECT_EQ(out[i], c.out[i]) << c.in[0] << " " << c.in[1] << " " << c.in[2] << " " << c.in[3] << ": " << i;
  }
}

TEST(TileRenderPixel, LongitudeBlockAcrossTheWrapInterpolatesThrough16384) {
  const int codes[4] = {16380, 3, 16380, 3};
  int lon[4];
  tilerender::UnwrapLongitudes(codes, lon);
  EXPECT_EQ(lon[0], 16380);
  EXPECT_EQ(lon[1], 16387);
  const int unwrapped[4] = {0, 1, 2, 3};
  int same[4];
  tilerender::UnwrapLongitudes(unwrapped, same);
  EXPECT_EQ(same[3], 3);

  // Tone curves that are bright only in the columns next to the wrap: the
  // middle of the block must read them, not the column half a turn away.
  HandTables& h = Tables();
  std::vector<uint16_t> curves(h.curves.size(), 0);
  for (int row = 0; row < 33; ++row)
    for (int column : {0, 63})
      for (int i = 0; i < 257; ++i) curves[257 * (column + 64 * row) + i] = 60000;
  TileRenderTables t = h.t;
  t.toneMapping = true;
  t.directionCurves = curves.data();
  FlatLens lens(0, 1000);
  TilePixelSource p;
  p.colatitude = 16 * 4096;
  p.longitude = 4 * (lon[0] + lon[1] + lon[2] + lon[3]);  // pixel (2, 2) of the block
  int out[3];
  tilerender::PixelColour(t, lens.input, 1000 * 256, 2048 * 256, 2048 * 256, p, out);
  EXPECT_GT(out[1], 59000);
  p.longitude = 4 * (codes[0] + codes[1] + codes[2] + codes[3]);  // as if not unwrapped
  tilerender::PixelColour(t, lens.input, 1000 * 256, 2048 * 256, 2048 * 256, p, out);
  EXPECT_LT(out[1], 1000);
}

// One lens's colour of a pixel with colour offsets and a colour table
// against the same pixel without either.
struct PixelCase {
  const char* name;
  int lens;
  int luma;          // 12-bit
  int offset;        // map offset, all channels (x 16)
  int colourTable;   // every entry
  bool sameAsPlain;
};

const PixelCase kPixelCases[] = {
    {"OffsetsCount", 3, 3000, 16 * 800, 0, false},
    {"OffsetsCountJustBelowTheHighlightFade", 3, 3519, -16 * 800, 0, false},
    {"LumaAt3776DropsTheOffsets", 3, 3776, 16 * 800, 0, true},
    {"LumaAbove3776DropsTheOffsets", 3, 4000, -16 * 800, 0, true},
    {"ColourTableShadesOtherLenses", 5, 1500, 0, 12000, false},
    {"Lens30GetsShadingFactorZero", 30, 1500, 0, 12000, true},
};

class TileRenderPixelCases : public ::testing::TestWithParam<PixelCase> {};

TEST_P(TileRenderPixelCases, MatchesThePlainPixelOnlyWhereExpected) {
  const PixelCase& c = GetParam();
  HandTables& h = Tables();
  std::vector<int32_t> colour(65536, c.colourTable);
  std::vector<uint16_t> shading(65536, 20000);
  TileRenderTables t = h.t;
  t.colourTable = colour.data();
  for (int k = 0; k < 3; ++k) t.shading[k] = shading.data();
  FlatLens lens(c.lens, static_cast<uint16_t>(c.luma));
  TilePixelSource p;
  p.radial = 16 * 1000;
  for (int k = 0; k < 3; ++k) p.offsets[k] = c.offset;
  int out[3], plain[3];
  const int yv = c.luma * 256, chroma = 2048 * 256;
  tilerender::PixelColour(t, lens.input, yv, chroma, chroma, p, out);
  TilePixelSource q = p;
  for (int k = 0; k < 3; ++k) q.offsets[k] = 0;
  TileRenderTables plainTables = t;
  plainTables.colourTable = h.colour.data();  // zeros
  tilerender::PixelColour(plainTables, lens.input, yv, chroma, chroma, q, plain);
  for (int k = 0; k < 3; ++k) {
    if (c.sameAsPlain) {
      EXPECT_EQ(out[k], plain[k]) << "channel " << k;
    } else {
      EXPECT_GT(std::abs(out[k] - plain[k]), 100) << "channel " << k;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, TileRenderPixelCases, ::testing::ValuesIn(kPixelCases),
                         [](const ::testing::TestParamInfo<PixelCase>& info) { return info.param.name; });

// The job's own tone curves (bracket merge, brightness knee), shading,
// colour table and direction curves, and chroma maps of random values: the
// packed tone encoders and the paired chroma maps give every pixel the
// colour the plain tables give, with and without tone mapping.
TEST(TileRenderPixel, PackedToneEncodersGiveThePlainTablesColours) {
  JobTables job(7);
  std::mt19937 random(17);
  for (auto* map : {&job.tables->chromaMapX, &job.tables->chromaMapY})
    for (auto& row : *map)
      for (uint16_t& v : row) v = static_cast<uint16_t>(16384 + random() % 32704);
  TileRenderTables plain = job.t;
  plain.gains[0] = 15000;
  plain.gains[2] = 19000;
  TileRenderTables packed = plain;
  packed.PackToneTables();
  packed.PairChromaMaps();
  FlatLens lens(4, 0);
  lens.input.gains[1] = 20000;
  int differing = 0;
  for (int n = 0; n < 200000; ++n) {
    plain.toneMapping = packed.toneMapping = n % 2 == 1;
    TilePixelSource p;
    p.radial = static_cast<int>(random() % (16 * 65536));
    for (int c = 0; c < 3; ++c) p.offsets[c] = static_cast<int>(random() % 32768) - 16384;
    p.colatitude = static_cast<int>(random() % (16 * 8192));
    p.longitude = static_cast<int>(random() % (16 * 16384));
    const int yv = static_cast<int>(random() % (4096 * 256)), cb = static_cast<int>(random() % (4096 * 256)),
              cr = static_cast<int>(random() % (4096 * 256));
    int a[3], b[3];
    tilerender::PixelColour(plain, lens.input, yv, cb, cr, p, a);
    tilerender::PixelColour(packed, lens.input, yv, cb, cr, p, b);
    if (a[0] != b[0] || a[1] != b[1] || a[2] != b[2]) ++differing;
  }
  EXPECT_EQ(differing, 0);
}

// Whole blocks against their pixels one PixelColour call each: the job's
// tone tables, random lens images, lattices (sources inside and outside the
// image, longitudes across the wrap, colour offsets, shading) and blends of
// two lenses, with and without tone mapping, for the nadir lens too. Every
// pixel with weight must get the plain pixel's colour scaled by its weight.
TEST(TileRenderPixel, BlockColoursGiveEachPixelItsPlainColour) {
  JobTables job(5);
  std::mt19937 random(15);
  TileRenderTables t = job.t;
  t.gains[1] = 20000;
  t.PackToneTables();
  t.PairChromaMaps();
  t.InterleaveLaneTables();

  FlatLens lens(4, 0);
  for (uint16_t& v : lens.y) v = static_cast<uint16_t>(random() % 4096);
  for (uint16_t& v : lens.uv) v = static_cast<uint16_t>(random() % 4096);
  lens.input.gains[2] = 21000;
  auto own = UniformMap(4, 16384, 0), other = UniformMap(5, 16384, 0);
  int compared = 0, differing = 0;
  for (int n = 0; n < 6000; ++n) {
    t.toneMapping = n % 2 == 1;
    lens.input.lens = n % 5 == 0 ? 30 : 4;
    const bool blended = n % 3 == 0;
    for (TileLensMap* m : {own.get(), other.get()})
      for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 2; ++c) {
          TileLensMapEntry& e = m->At(r, c);
          e.sourceX = static_cast<int32_t>(random() % (32 * 48)) - 32 * 8;
          e.sourceY = static_cast<int32_t>(random() % (32 * 40)) - 32 * 8;
          e.radial = static_cast<uint16_t>(random());
          e.blue = static_cast<int16_t>(random() % 2000 - 1000);
          e.green = static_cast<int16_t>(random() % 2000 - 1000);
          e.red = static_cast<int16_t>(random() % 2000 - 1000);
          e.longitude = static_cast<uint16_t>(n % 4 == 0 ? 16384 - 20 + random() % 40 : random() % 16384) % 16384;
          e.colatitude = static_cast<uint16_t>(random() % 8192);
          e.weight = static_cast<uint16_t>(1 + random() % 16383);
          e.overlap = blended ? 2 : 0;
        }
    TileLensMap* const maps[2] = {own.get(), other.get()};
    const TileLensMapEntry* e[4] = {&own->At(0, 0), &own->At(0, 1), &own->At(1, 0), &own->At(1, 1)};
    const tilerender::BlockBlend blend(maps, 2, *own, 0, 0);
    int weight[16], out[16][3];
    tilerender::BlockColours(t, lens.input, e, blend, weight, out);
    for (int i = 0; i < 16; ++i) {
      const int k = i % 4, j = i / 4;
      ASSERT_EQ(weight[i], blend.Weight(k, j));
      if (weight[i] < 1) continue;
      const int f[4] = {(4 - k) * (4 - j), k * (4 - j), (4 - k) * j, k * j};
      auto mix = [&](auto field) {
        return f[0] * field(*e[0]) + f[1] * field(*e[1]) + f[2] * field(*e[2]) + f[3] * field(*e[3]);
      };
      TilePixelSource p;
      p.sourceX = mix([](const TileLensMapEntry& v) { return v.sourceX; });
      p.sourceY = mix([](const TileLensMapEntry& v) { return v.sourceY; });
      p.radial = mix([](const TileLensMapEntry& v) { return static_cast<int>(v.radial); });
      p.offsets[0] = mix([](const TileLensMapEntry& v) { return static_cast<int>(v.blue); });
      p.offsets[1] = mix([](const TileLensMapEntry& v) { return static_cast<int>(v.green); });
      p.offsets[2] = mix([](const TileLensMapEntry& v) { return static_cast<int>(v.red); });
      p.colatitude = mix([](const TileLensMapEntry& v) { return static_cast<int>(v.colatitude); });
      const int codes[4] = {e[0]->longitude, e[1]->longitude, e[2]->longitude, e[3]->longitude};
      int lon[4];
      tilerender::UnwrapLongitudes(codes, lon);
      p.longitude = f[0] * lon[0] + f[1] * lon[1] + f[2] * lon[2] + f[3] * lon[3];
      int px, py, yv, cb, cr, plain[3];
      tilerender::ClampedSource(p, lens.input, &px, &py);
      tilerender::SampleLens(lens.input, px, py, &yv, &cb, &cr);
      tilerender::PixelColour(t, lens.input, yv, cb, cr, p, plain);
      ++compared;
      for (int c = 0; c < 3; ++c) {
        const int expected = weight[i] < 16384 ? (weight[i] * plain[c] + 8192) >> 14 : plain[c];
        if (out[i][c] != expected) ++differing;
      }
    }
  }
  EXPECT_GT(compared, 60000);
  EXPECT_EQ(differing, 0);
}

// The AVX2 lanes against the portable steps, byte for byte, on random
// blocks: colour tables with large and negative strengths (shading factors
// that wrap in 16 bits), random shading tables, direction curves, chroma
// maps, gains and colour matrices,
// sources clamped on every side of a lens image whose chroma planes end
// where the last sample does, with and without tone mapping, the nadir lens
// and blends of two lenses.
TEST(TileRenderPixel, LanesGiveThePortableColoursOfRandomBlocks) {
  // Every build of the lanes this processor runs: the AVX2 lanes a block at
  // a time, the AVX-512 lanes two blocks at a time.
  const tilerender::BlockColoursFunction lanes = tilerender::LaneBlockColours();
  const tilerender::BlockPairFunction pairs = tilerender::WideLaneBlockPairs();
  if (!lanes) GTEST_SKIP() << "no AVX2";
  JobTables job(8);
  std::mt19937 random(81);
  std::vector<int32_t> colour(65536);
  std::vector<uint16_t> mapX(512 * 512), mapY(512 * 512);
  for (int32_t& v : colour) v = static_cast<int32_t>(random() % 2000001) - 1000000;
  for (size_t i = 0; i < mapX.size(); ++i) {
    mapX[i] = static_cast<uint16_t>(random());
    mapY[i] = static_cast<uint16_t>(random());
  }
  // Shading and direction curves of random entries, each channel and curve
  // its own.
  std::vector<uint16_t> shading[3], curves(64 * 33 * 257);
  for (auto& channel : shading) {
    channel.resize(65536);
    for (uint16_t& v : channel) v = static_cast<uint16_t>(random());
  }
  for (uint16_t& v : curves) v = static_cast<uint16_t>(random());
  TileRenderTables t = job.t;
  t.colourTable = colour.data();
  t.chromaMapX = mapX.data();
  t.chromaMapY = mapY.data();
  for (int c = 0; c < 3; ++c) t.shading[c] = shading[c].data();
  t.directionCurves = curves.data();
  t.PackToneTables();
  t.PairChromaMaps();
  t.InterleaveLaneTables();

  FlatLens lens(4, 0);
  for (uint16_t& v : lens.y) v = static_cast<uint16_t>(random() % 4096);
  for (uint16_t& v : lens.uv) v = static_cast<uint16_t>(random() % 4096);
  auto own = UniformMap(4, 16384, 0), other = UniformMap(5, 16384, 0);
  TileLensMap* const maps[2] = {own.get(), other.get()};
  int compared = 0;
  for (int n = 0; n < 4000; ++n) {
    t.toneMapping = n % 2 == 1;
    lens.input.lens = n % 7 == 0 ? 30 : 4;
    for (int c = 0; c < 3; ++c) {
      lens.input.gains[c] = static_cast<int>(random() % 40000);
      t.gains[c] = static_cast<int>(random() % 40000);
      for (int k = 0; k < 3; ++k) t.matrix[c][k] = static_cast<int>(random() % 601) - 300;
    }
    ASSERT_TRUE(tilerender::LanesTake(t, lens.input));
    const bool blended = n % 3 == 0;
    for (TileLensMap* m : maps)
      for (int r = 0; r < 2; ++r)
        for (int c = 0; c < 3; ++c) {
          TileLensMapEntry& e = m->At(r, c);
          e.sourceX = static_cast<int32_t>(random() % (32 * 90)) - 32 * 30;
          e.sourceY = static_cast<int32_t>(random() % (32 * 80)) - 32 * 30;
          e.radial = static_cast<uint16_t>(random());
          e.blue = static_cast<int16_t>(random());
          e.green = static_cast<int16_t>(random());
          e.red = static_cast<int16_t>(random());
          e.longitude = static_cast<uint16_t>(random() % 16384);
          e.colatitude = static_cast<uint16_t>(random());
          e.weight = static_cast<uint16_t>(1 + random() % 16383);
          e.overlap = blended ? 2 : 0;
        }
    // Two blocks side by side: corners of columns 0, 1 and 1, 2.
    const TileLensMapEntry* e[8];
    for (int b = 0; b < 2; ++b)
      for (int c = 0; c < 4; ++c) e[4 * b + c] = &own->At(c / 2, b + c % 2);
    const tilerender::BlockBlend blends[2] = {{maps, 2, *own, 0, 0}, {maps, 2, *own, 1, 0}};
    const tilerender::BlockBlend* const both[2] = {&blends[0], &blends[1]};
    int weight[2][32], out[2][32][3];
    std::fill(&out[0][0][0], &out[0][0][0] + 32 * 3, -1);
    for (int b = 0; b < 2; ++b)
      tilerender::PortableBlockColours()(t, lens.input, e + 4 * b, blends[b], weight[0] + 16 * b, out[0] + 16 * b);
    for (int path = 0; path < 2; ++path) {
      std::fill(&out[1][0][0], &out[1][0][0] + 32 * 3, -1);
      if (path == 0) {
        for (int b = 0; b < 2; ++b) lanes(t, lens.input, e + 4 * b, blends[b], weight[1] + 16 * b, out[1] + 16 * b);
      } else {
        if (!pairs) continue;
        pairs(t, lens.input, e, both, weight[1], out[1]);
      }
      for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(weight[1][i], weight[0][i]) << "path " << path << " block " << n << " " << i;
        for (int c = 0; c < 3; ++c)
          ASSERT_EQ(out[1][i][c], out[0][i][c]) << "path " << path << " block " << n << " pixel " << i << " channel " << c;
        compared += weight[0][i] >= 1;
      }
    }
  }
  EXPECT_GT(compared, (pairs ? 2 : 1) * 80000);
}

// The lanes against the portable steps on pairs of blended blocks where
// the own lens has little weight, so that in a block some pixels get no
// weight (and keep their colours as they were) and some the least weight,
// each block of a pair its own pattern.
TEST(TileRenderPixel, LanesLeaveThePixelsWithoutWeightAsTheyWere) {
  const tilerender::BlockColoursFunction lanes = tilerender::LaneBlockColours();
  const tilerender::BlockPairFunction pairs = tilerender::WideLaneBlockPairs();
  if (!lanes) GTEST_SKIP() << "no AVX2";
  JobTables job(3);
  TileRenderTables t = job.t;
  t.PackToneTables();
  t.PairChromaMaps();
  t.InterleaveLaneTables();
  std::mt19937 random(47);
  FlatLens lens(4, 0);
  for (uint16_t& v : lens.y) v = static_cast<uint16_t>(random() % 4096);
  auto own = UniformMap(4, 1, 2), other = UniformMap(5, 16383, 2);
  TileLensMap* const maps[2] = {own.get(), other.get()};
  const uint16_t small[] = {1, 1, 2, 3}, large[] = {16383, 16383, 32767, 65535};
  int none = 0, least = 0, mixed = 0;
  for (int n = 0; n < 3000; ++n) {
    t.toneMapping = n % 2 == 1;
    ASSERT_TRUE(tilerender::LanesTake(t, lens.input));
    for (int r = 0; r < 2; ++r)
      for (int c = 0; c < 3; ++c) {
        for (TileLensMap* m : maps) {
          m->At(r, c).sourceX = static_cast<int32_t>(random() % (32 * 60));
          m->At(r, c).sourceY = static_cast<int32_t>(random() % (32 * 40));
        }
        own->At(r, c).weight = small[random() % 4];
        other->At(r, c).weight = large[random() % 4];
      }
    const TileLensMapEntry* e[8];
    for (int b = 0; b < 2; ++b)
      for (int c = 0; c < 4; ++c) e[4 * b + c] = &own->At(c / 2, b + c % 2);
    const tilerender::BlockBlend blends[2] = {{maps, 2, *own, 0, 0}, {maps, 2, *own, 1, 0}};
    const tilerender::BlockBlend* const both[2] = {&blends[0], &blends[1]};
    int weight[2][32], out[2][32][3];
    std::fill(&out[0][0][0], &out[0][0][0] + 32 * 3, -1);
    for (int b = 0; b < 2; ++b)
      tilerender::PortableBlockColours()(t, lens.input, e + 4 * b, blends[b], weight[0] + 16 * b, out[0] + 16 * b);
    for (int path = 0; path < 2; ++path) {
      if (path == 1 && !pairs) continue;
      std::fill(&out[1][0][0], &out[1][0][0] + 32 * 3, -1);
      if (path == 0)
        for (int b = 0; b < 2; ++b) lanes(t, lens.input, e + 4 * b, blends[b], weight[1] + 16 * b, out[1] + 16 * b);
      else
        pairs(t, lens.input, e, both, weight[1], out[1]);
      for (int i = 0; i < 32; ++i) {
        ASSERT_EQ(weight[1][i], weight[0][i]) << "path " << path << " case " << n << " pixel " << i;
        for (int c = 0; c < 3; ++c)
          ASSERT_EQ(out[1][i][c], out[0][i][c]) << "path " << path << " case " << n << " pixel " << i << " " << c;
      }
    }
    int weighted[2] = {};
    for (int i = 0; i < 32; ++i) {
      none += weight[0][i] < 1;
      least += weight[0][i] == 1;
      weighted[i / 16] |= (weight[0][i] >= 1) << (i % 16);
    }
    mixed += weighted[0] != weighted[1] && weighted[0] && weighted[1] && weighted[0] != 0xffff;
  }
  EXPECT_GT(none, 10000);
  EXPECT_GT(least, 3000);
  EXPECT_GT(mixed, 300);
}

// Two overlapping lenses whose corner weights fall across the block (own:
// strong on the left corners, the other on the right): a pixel's blend
// weight falls with its column k and is the same on every row j, in the
// blend and in the weights the block's colours carry.
TEST(TileRenderPixel, BlendWeightsFollowThePixelsColumnAcrossABlock) {
  auto own = UniformMap(4, 16000, 2), other = UniformMap(5, 1000, 2);
  for (int r = 0; r < 2; ++r) {
    own->At(r, 1).weight = 1000;
    other->At(r, 1).weight = 16000;
  }
  TileLensMap* const maps[2] = {own.get(), other.get()};
  const tilerender::BlockBlend blend(maps, 2, *own, 0, 0);
  // Own share at column k: ((4 - k) 16000 + k 1000) / 4 / 17000, in Q14, rounded.
  const int expected[4] = {15420, 11806, 8192, 4578};
  JobTables job(5);
  FlatLens lens(4, 1000);
  const TileLensMapEntry* e[4] = {&own->At(0, 0), &own->At(0, 1), &own->At(1, 0), &own->At(1, 1)};
  int weight[16], out[16][3];
  tilerender::BlockColours(job.t, lens.input, e, blend, weight, out);
  for (int j = 0; j < 4; ++j)
    for (int k = 0; k < 4; ++k) {
      EXPECT_EQ(blend.Weight(k, j), expected[k]) << k << "," << j;
      EXPECT_EQ(weight[4 * j + k], expected[k]) << k << "," << j;
    }
}

// A block's weights in one call against the pixels' blend weights, on
// random blends of one to six maps (own among them or not, maps with a
// corner of no weight left out) with corner weights from 1 to 65,535.
TEST(TileRenderPixel, BlockWeightsAreThePixelsBlendWeights) {
  std::mt19937 random(29);
  std::vector<std::unique_ptr<TileLensMap>> owned;
  for (int s = 0; s < 6; ++s) owned.push_back(UniformMap(s, 1, 2));
  const uint16_t edges[] = {1, 2, 16383, 16384, 65534, 65535};
  int partial = 0;
  for (int n = 0; n < 3000; ++n) {
    const int count = 1 + static_cast<int>(random() % 6);
    TileLensMap* maps[6];
    for (int s = 0; s < count; ++s) {
      maps[s] = owned[static_cast<size_t>(s)].get();
      for (int c = 0; c < 4; ++c) {
        TileLensMapEntry& e = maps[s]->At(c / 2, c % 2);
        e.weight = random() % 3 ? static_cast<uint16_t>(1 + random() % 65535) : edges[random() % 6];
        if (random() % 20 == 0) e.weight = 0;
        e.overlap = static_cast<uint16_t>(n % 7 == 0 ? 0 : 2);
      }
    }
    const TileLensMap& own = random() % 8 ? *maps[random() % count] : *owned[5];
    const tilerender::BlockBlend blend(maps, count, own, 0, 0);
    int weight[16];
    std::fill(weight, weight + 16, -7);
    const bool any = blend.Weights(weight);
    bool some = false;
    for (int i = 0; i < 16; ++i) {
      ASSERT_EQ(weight[i], blend.Weight(i % 4, i / 4)) << "case " << n << " pixel " << i;
      some |= weight[i] >= 1;
      partial += weight[i] > 0 && weight[i] < 16384;
    }
    ASSERT_EQ(any, some) << "case " << n;
  }
  EXPECT_GT(partial, 10000);
  // Own's corners of weight 1 against the other's: every pixel's share
  // 16384 / (1 + other), which rounds to 1 for 16383 and to 0 for 65535.
  const struct {
    uint16_t other;
    int weight;
  } shares[] = {{16383, 1}, {65535, 0}, {5461, 3}};
  for (const auto& c : shares) {
    for (int n = 0; n < 4; ++n) {
      owned[0]->At(n / 2, n % 2).weight = 1;
      owned[1]->At(n / 2, n % 2).weight = c.other;
    }
    TileLensMap* const two[2] = {owned[0].get(), owned[1].get()};
    int weight[16];
    EXPECT_EQ(tilerender::BlockBlend(two, 2, *owned[0], 0, 0).Weights(weight), c.weight >= 1) << c.other;
    for (int i = 0; i < 16; ++i) EXPECT_EQ(weight[i], c.weight) << c.other << " pixel " << i;
  }
}

TEST(TileRenderPixel, ProSumsCapAt65280) {
  const struct {
    int start, add, expected;
  } cases[] = {{100, 200, 300}, {65000, 280, 65280}, {65000, 1000, 65280}, {0, 65535, 65280}};
  for (const auto& c : cases) {
    uint16_t sample = static_cast<uint16_t>(c.start);
    tilerender::AddCapped(&sample, c.add);
    EXPECT_EQ(sample, c.expected) << c.start << " + " << c.add;
  }
}

TEST(TileEncode, StartQualityGivesTheNumberOfAttempts) {
  const struct {
    int start, failures, attempts, result;
  } cases[] = {{100, 99, 12, -1}, {70, 99, 6, -1}, {45, 99, 1, -1}, {100, 2, 3, 90}, {80, 0, 1, 80}};
  for (const auto& c : cases) {
    int attempts = 0, last = 0;
    const int q = tilerender::EncodeAtFallingQuality(c.start, [&](int quality) {
      ++attempts;
      last = quality;
      return attempts > c.failures;
    });
    EXPECT_EQ(attempts, c.attempts) << c.start;
    EXPECT_EQ(q, c.result) << c.start;
    if (c.result < 0) {
      EXPECT_EQ(last, 45) << c.start;
    }
  }
}

// Finishing on hand-built tiles.
class TileFinishTest : public ::testing::Test {
protected:
  std::unique_ptr<PanoTile> MakeTile(int level, int column, int row, int lastX = kT - 1, int lastY = kT - 1) {
    std::unique_ptr<PanoTile> tile(new PanoTile(level, column, row, 2, 2, lastX, lastY, level ? 0.0 : 1.0, kT, 8));
    tile->arena = &arena_;
    tile->quality = 100;
    tile->jpgType = 1;
    return tile;
  }
  static void Fill(PanoTile& tile, uint8_t b, uint8_t g, uint8_t r) {
    tile.image.assign(static_cast<size_t>(tile.Stride()) * kT, 0);
    for (int y = 0; y < kT; ++y)
      for (int x = 0; x < kT; ++x) {
        uint8_t* p = tile.image.data() + y * tile.Stride() + 3 * x;
        p[0] = b, p[1] = g, p[2] = r;
      }
  }
  // The tile's JPEG decoded into blue, green, red rows of 3 T bytes.
  static std::vector<uint8_t> Decode(const PanoTile& tile, int* subsampling = nullptr) {
    std::vector<uint8_t> bgr(3 * kT * kT);
    tjhandle h = tjInitDecompress();
    int w, ht, sub, cs;
    EXPECT_EQ(tjDecompressHeader3(h, tile.jpeg, tile.jpegSize, &w, &ht, &sub, &cs), 0);
    if (subsampling) *subsampling = sub;
    EXPECT_EQ(tjDecompress2(h, tile.jpeg, tile.jpegSize, bgr.data(), kT, 3 * kT, kT, TJPF_BGR, 0), 0);
    tjDestroy(h);
    return bgr;
  }
  BlockArena arena_;
};

TEST_F(TileFinishTest, TileWithoutLensFinishesAtOnceAndOneWithALensAfterItsPass) {
  auto empty = MakeTile(0, 0, 0);
  empty->FinishTile();
  EXPECT_TRUE(empty->finished);
  EXPECT_NE(empty->jpeg, nullptr);
  EXPECT_TRUE(empty->image.empty());

  auto covered = MakeTile(0, 1, 0);
  covered->lensMask[0] = 1u << 2;
  covered->FinishTile();
  EXPECT_FALSE(covered->finished);
  EXPECT_EQ(covered->jpeg, nullptr);
  covered->input.lens = 2;  // no map for it: the pass only clears its bit
  covered->RenderLens();
  EXPECT_TRUE(covered->finished);
  EXPECT_NE(covered->jpeg, nullptr);
}

TEST_F(TileFinishTest, ParentIsEncodedOnceAfterItsFourthChildWithEachQuadrantReduced) {
  auto parent = MakeTile(2, 0, 0);
  std::unique_ptr<PanoTile> children[4];
  const uint8_t shade[4] = {40, 90, 160, 220};
  for (int i = 0; i < 4; ++i) {
    children[i] = MakeTile(0, i % 2, i / 2);
    Fill(*children[i], shade[i], static_cast<uint8_t>(255 - shade[i]), 128);
    children[i]->parents.push_back(parent.get());
    parent->children.push_back(children[i].get());
  }
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(parent->jpeg, nullptr) << "encoded before child " << i;
    children[i]->FinishTile();
    EXPECT_TRUE(children[i]->parents.empty());
  }
  ASSERT_NE(parent->jpeg, nullptr);
  EXPECT_TRUE(parent->finished);
  const std::vector<uint8_t> bgr = Decode(*parent);
  // Image columns are mirrored: even child columns fill the right half.
  for (int i = 0; i < 4; ++i) {
    const int x = (i % 2 == 0 ? kT / 2 : 0) + kT / 4, y = (i / 2 == 1 ? kT / 2 : 0) + kT / 4;
    EXPECT_NEAR(bgr[3 * (y * kT + x)], shade[i], 3) << "child " << i;
  }
  // A further call changes nothing.
  const unsigned char* first = parent->jpeg;
  parent->FinishTile();
  EXPECT_EQ(parent->jpeg, first);
}

// A child whose every row and column differ: the parent's quadrant holds
// the rounded mean of each 2 x 2 block (rows 2i and 2i + 1, columns 2j and
// 2j + 1), exactly, while the parent waits for its other child.
TEST_F(TileFinishTest, ParentQuadrantIsTheMeanOfEachTwoByTwoBlockOfItsChild) {
  auto parent = MakeTile(2, 0, 0);
  auto child = MakeTile(0, 0, 1), other = MakeTile(0, 1, 1);
  Fill(*child, 0, 0, 0);
  for (int y = 0; y < kT; ++y)
    for (int x = 0; x < kT; ++x)
      for (int c = 0; c < 3; ++c)
        child->image[static_cast<size_t>(y) * child->Stride() + 3 * x + c] =
            static_cast<uint8_t>((7 * y + 3 * x * x + 50 * c) & 0xFF);
  const std::vector<uint8_t> source = child->image;
  const int stride = child->Stride(), h = kT / 2;
  for (PanoTile* c : {child.get(), other.get()}) {
    c->parents.push_back(parent.get());
    parent->children.push_back(c);
  }
  child->FinishTile();
  ASSERT_FALSE(parent->finished);
  ASSERT_FALSE(parent->image.empty());
  // Child column 0 fills the right half (mirrored columns), row 1 the lower half.
  int wrong = 0;
  for (int i = 0; i < h; ++i)
    for (int j = 0; j < h; ++j)
      for (int c = 0; c < 3; ++c) {
        const auto at = [&](int y, int x) { return source[static_cast<size_t>(y) * stride + 3 * x + c]; };
        const int mean = (at(2 * i, 2 * j) + at(2 * i, 2 * j + 1) + at(2 * i + 1, 2 * j) + at(2 * i + 1, 2 * j + 1) + 2) >> 2;
        wrong += parent->image[static_cast<size_t>(h + i) * parent->Stride() + 3 * (h + j) + c] != mean;
      }
  EXPECT_EQ(wrong, 0);
}

TEST_F(TileFinishTest, LastColumnAndRowRepeatOutToTheEdges) {
  auto tile = MakeTile(0, 1, 1, 9, 11);
  tile->image.assign(static_cast<size_t>(tile->Stride()) * kT, 0);
  for (int y = 0; y <= 11; ++y)
    for (int x = 0; x <= 9; ++x) tile->image[y * tile->Stride() + 3 * (kT - 1 - x)] = static_cast<uint8_t>(10 * x + y);
  tile->FillEdges();
  auto at = [&](int x, int y) { return tile->image[y * tile->Stride() + 3 * (kT - 1 - x)]; };
  for (int y = 0; y < kT; ++y)
    for (int x = 0; x < kT; ++x) EXPECT_EQ(at(x, y), 10 * std::min(x, 9) + std::min(y, 11)) << x << "," << y;
}

TEST_F(TileFinishTest, LogoDiscLandsInTheNadirCap) {
  auto tile = MakeTile(0, 0, 0);
  Fill(*tile, 100, 100, 100);
  std::vector<uint8_t> logo(16 * 48, 0);
  for (size_t i = 2; i < logo.size(); i += 3) logo[i] = 250;  // red
  std::vector<double> sines(32768, 0.0), cosines(32768, 1.0);
  tile->logo = logo.data();
  tile->logoWidth = tile->logoHeight = 16;
  tile->logoAngle = 3.14159265358979323846 / 2;  // a cap of 45 degrees
  tile->columnSines = sines.data();
  tile->columnCosines = cosines.data();
  tile->cellStep = 3.14159265358979323846 / kT;  // the tile spans pole to pole
  tile->FinishTile();
  const std::vector<uint8_t> bgr = Decode(*tile);
  for (int y = 0; y < kT; ++y) {
    const int red = bgr[3 * (y * kT + 8) + 2];
    if (y >= 13) {
      EXPECT_GT(red, 230) << "row " << y;
    } else if (y <= 10) {
      EXPECT_NEAR(red, 100, 4) << "row " << y;
    }
  }
}

TEST_F(TileFinishTest, JpegTypeZeroGives420AndOthers444) {
  for (int type : {0, 1, 7}) {
    auto tile = MakeTile(0, 0, 0);
    tile->jpgType = type;
    tile->FinishTile();
    ASSERT_NE(tile->jpeg, nullptr);
    int sub = -1;
    Decode(*tile, &sub);
    EXPECT_EQ(sub, type == 0 ? TJSAMP_420 : TJSAMP_444) << type;
  }
}

}  // namespace
