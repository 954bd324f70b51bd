// The colours of the tile render pass on one thread: the job's tone tables
// (tilerendertest::JobTables), a lens image of 3,264 x 2,448 with texture,
// and 64 level-0 tile maps spread over the lens at the panorama's scale
// (about one lens pixel per panorama pixel). BlockColours renders whole
// 4 x 4 blocks, BlockPairs two blocks a call (as the tile render pass);
// PlainPixels gives the same pixels one PixelColour call each, as a
// reference. Counter: millions of pixels per second; argument: tone
// mapping off / on.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "stitch/render/TileLensMap.h"
#include "stitch/render/TileRenderPass.h"
#include "stitch/render/tests/TileRenderFixture.h"

namespace {

constexpr int kWidth = 1632, kHeight = 1224;  // preview pixels
// 3,328 samples by 2,496 rows: the lens image with a margin of 32 samples at each side and 24 rows
// above and below.
constexpr int kRow = 2 * kWidth + 64, kRows = 2 * kHeight + 48;
constexpr int kTiles = 64;

// The input shared by all three modes. The pointers in the lens input lead into this object's own
// sample vectors, so a copied Scene would still read the first one's memory; it is handed out by
// reference only.
struct Scene {
  tilerendertest::JobTables job{3};
  std::vector<uint16_t> y = std::vector<uint16_t>(static_cast<size_t>(kRow) * kRows),
                        uv = std::vector<uint16_t>(static_cast<size_t>(kRow) * kRows / 2);
  std::vector<std::unique_ptr<TileLensMap>> maps;
  TileRenderTables t;
  TileLensInput in;

  Scene() {
    // The fixed seed gives the same texture and colour offsets in every run, so timings compare
    // like with like.
    std::mt19937 random(3);
    // The tables are prepared on a copy, and the job's own stay as they were.
    t = job.t;
    t.PackToneTables();
    t.PairChromaMaps();
    t.InterleaveLaneTables();

    // Luma stays between 800 and 3,499: 2000 plus or minus 1200, then noise of 0 to 299.
    for (int r = 0; r < kRows; ++r)
      for (int c = 0; c < kRow; ++c)
        y[static_cast<size_t>(r) * kRow + c] =
            static_cast<uint16_t>(2000 + 1200 * std::sin(c / 37.0) * std::cos(r / 53.0) + random() % 300);
    // The buffer has room for two chroma planes of 1,248 rows by 1,664 samples, half the luma size
    // each way.
    for (size_t i = 0; i < uv.size(); ++i)
      uv[i] = static_cast<uint16_t>(2048 + 300 * std::sin(static_cast<double>(i % (kRow / 2)) / 23.0) +
                                    random() % 64);
    in.lens = 4;
    // Both pointers skip the margin, so sample (0, 0) is the first of the real image; the chroma
    // margin is half the luma one, 12 rows and 16 samples.
    in.y = y.data() + 24 * kRow + 32;
    in.uv = uv.data() + 12 * (kRow / 2) + 16;
    in.yRowLength = kRow;
    in.yPlaneSize = kRow * kRows;
    in.width = kWidth;
    in.height = kHeight;
    in.gains[1] = 17000;

    // Tiles on an 8 x 8 grid over the lens, each turned a little: a lattice
    // step of 4 panorama pixels is about 2 preview pixels (64 units).
    for (int n = 0; n < kTiles; ++n) {
      std::unique_ptr<TileLensMap> map(new TileLensMap());
      map->lens = in.lens;
      // Origins are in 1/32 preview pixel. Tile 9 is column 1, row 1: x0 = 32 * 250 = 8000, y0 =
      // 32 * 200 = 6400, turned by 0.2 radian. Over 64 lattice steps even the last tiles end near
      // 1,518 by 1,191, inside the 1,632 x 1,224 preview.
      const double x0 = 32.0 * (60 + (n % 8) * 190), y0 = 32.0 * (60 + (n / 8) * 140), a = 0.05 * (n % 5);
      for (int r = 0; r < TileLensMap::kSide; ++r)
        for (int c = 0; c < TileLensMap::kSide; ++c) {
          TileLensMapEntry& e = map->At(r, c);
          e.sourceX = static_cast<int32_t>(x0 + 64 * (c * std::cos(a) - r * std::sin(a)));
          e.sourceY = static_cast<int32_t>(y0 + 64 * (c * std::sin(a) + r * std::cos(a)));
          e.radial = static_cast<uint16_t>((n * 900 + 10 * (r + c)) % 65536);
          // Offsets run from -200 to 199. The subtraction is unsigned and wraps for small
          // remainders; the cast to int16_t turns that back into a negative number.
          e.blue = static_cast<int16_t>(random() % 400 - 200);
          e.green = static_cast<int16_t>(random() % 400 - 200);
          e.red = static_cast<int16_t>(random() % 400 - 200);
          // Longitude wraps at 16384: tile 55 starts at 16500 - 16384 = 116.
          e.longitude = static_cast<uint16_t>((n * 300 + 4 * c) % 16384);
          e.colatitude = static_cast<uint16_t>(1000 + 90 * n + 4 * r);
          e.weight = 16384;
          e.overlap = 0;
        }
      maps.push_back(std::move(map));
    }
  }
};

// Built on first use and never deleted, so the cost of the scene falls outside the timed loops and
// is paid once.
Scene& TheScene() {
  static Scene* scene = new Scene;
  return *scene;
}

enum Mode { kPlain, kBlocks, kPairs };

// The mode is a template argument, so each instantiation has its branch fixed at compile time and
// the choice adds nothing to the inner loop.
template <Mode kMode>
void Render(benchmark::State& state) {
  Scene& s = TheScene();
  // A copy, so that the tone mapping switch of one run does not carry over to the next.
  TileRenderTables t = s.t;
  t.toneMapping = state.range(0) != 0;
  int64_t pixels = 0;
  // Sums every colour and weight, so that the compiler cannot drop the rendering as unused.
  uint64_t check = 0;
  for (auto _ : state) {
    for (const auto& map : s.maps) {
      TileLensMap* const list[1] = {map.get()};
      // 64 x 64 blocks of 4 x 4 pixels make one tile of 256 x 256.
      for (int bl = 0; bl < 64; ++bl)
        for (int bc = 0; bc < 64; bc += kMode == kPairs ? 2 : 1) {
          if (kMode == kPairs) {
            // Four lattice corners per block, in the order top left, top right, bottom left,
            // bottom right. Neighbouring blocks share an edge, so e[4] equals e[1] and e[6] equals
            // e[3].
            const TileLensMapEntry* e[8];
            for (int b = 0; b < 2; ++b)
              for (int c = 0; c < 4; ++c) e[4 * b + c] = &map->At(bl + c / 2, bc + b + c % 2);
            const tilerender::BlockBlend blends[2] = {{list, 1, *map, bc, bl}, {list, 1, *map, bc + 1, bl}};
            const tilerender::BlockBlend* const both[2] = {&blends[0], &blends[1]};
            int weight[32], out[32][3];
            tilerender::BlockColoursPair(t, s.in, e, both, weight, out);
            for (int i = 0; i < 32; ++i) check += static_cast<uint64_t>(out[i][0] + out[i][1] + out[i][2] + weight[i]);
            continue;
          }
          // The last block reads row and column 64, so a map needs 65 entries a side for 64
          // blocks.
          const TileLensMapEntry* e[4] = {&map->At(bl, bc), &map->At(bl, bc + 1), &map->At(bl + 1, bc),
                                          &map->At(bl + 1, bc + 1)};
          const tilerender::BlockBlend blend(list, 1, *map, bc, bl);
          int weight[16], out[16][3];
          if (kMode == kBlocks) {
            tilerender::BlockColours(t, s.in, e, blend, weight, out);
          } else {
            for (int i = 0; i < 16; ++i) {
              const int k = i % 4, j = i / 4;
              // Bilinear weights of the four corners, which add up to 16. Pixel 6 has k = 2, j = 1
              // and so 6, 6, 2, 2. The sums below are not divided, so each field of p is 16 times
              // the scale of the lattice entries.
              const int f[4] = {(4 - k) * (4 - j), k * (4 - j), (4 - k) * j, k * j};
              TilePixelSource p;
              p.sourceX = f[0] * e[0]->sourceX + f[1] * e[1]->sourceX + f[2] * e[2]->sourceX + f[3] * e[3]->sourceX;
              p.sourceY = f[0] * e[0]->sourceY + f[1] * e[1]->sourceY + f[2] * e[2]->sourceY + f[3] * e[3]->sourceY;
              p.radial = f[0] * e[0]->radial + f[1] * e[1]->radial + f[2] * e[2]->radial + f[3] * e[3]->radial;
              p.offsets[0] = f[0] * e[0]->blue + f[1] * e[1]->blue + f[2] * e[2]->blue + f[3] * e[3]->blue;
              p.offsets[1] = f[0] * e[0]->green + f[1] * e[1]->green + f[2] * e[2]->green + f[3] * e[3]->green;
              p.offsets[2] = f[0] * e[0]->red + f[1] * e[1]->red + f[2] * e[2]->red + f[3] * e[3]->red;
              p.colatitude = f[0] * e[0]->colatitude + f[1] * e[1]->colatitude + f[2] * e[2]->colatitude +
                             f[3] * e[3]->colatitude;
              p.longitude = f[0] * e[0]->longitude + f[1] * e[1]->longitude + f[2] * e[2]->longitude +
                            f[3] * e[3]->longitude;
              int px, py, yv, cb, cr;
              tilerender::ClampedSource(p, s.in, &px, &py);
              tilerender::SampleLens(s.in, px, py, &yv, &cb, &cr);
              tilerender::PixelColour(t, s.in, yv, cb, cr, p, out[i]);
              // The full weight, as in every map entry, stands in for the blend that this path
              // leaves out.
              weight[i] = 16384;
            }
          }
          for (int i = 0; i < 16; ++i) check += static_cast<uint64_t>(out[i][0] + out[i][1] + out[i][2] + weight[i]);
        }
      pixels += 256 * 256;
    }
  }
  benchmark::DoNotOptimize(check);
  state.counters["Mpixels_per_s"] = benchmark::Counter(static_cast<double>(pixels) / 1e6, benchmark::Counter::kIsRate);
}

BENCHMARK_TEMPLATE(Render, kBlocks)->Name("BlockColours")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Render, kPairs)->Name("BlockPairs")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(Render, kPlain)->Name("PlainPixels")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
