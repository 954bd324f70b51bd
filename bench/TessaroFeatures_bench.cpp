// The feature step of one panorama node (working image from the level-6
// tiles, blurs, five detector shapes, descriptors, both lookup grids) on the
// textured box room, beside the plain JPEG decode of the same level-6 tiles.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "libs/tessaro/DecodeJpegTile.h"
#include "libs/tessaro/FeatureImageBuilder.h"
#include "libs/tessaro/PanoNode.h"
#include "tests/support/RoomPanorama.h"

namespace {

// The static is initialised on the first call, so the room panorama is rendered and written once
// per program run and both benchmarks read the same file.
const std::string& RoomFile() {
  static const std::string path = [] {
    const std::string p = (std::filesystem::temp_directory_path() / "tessaro-features-bench.pno").string();
    testsupport::RoomPanoramaOptions options;
    options.textureWidth = 256;
    testsupport::WriteRoomPanorama(p, options);
    return p;
  }();
  return path;
}

void BM_FeatureStepPerNode(benchmark::State& state) {
  tessaro::FeatureImageBuilder builder;
  builder.Configure(2048);
  // Argument 1 takes the lidar path of Build and leaves out the pixel cell grid, so the two runs
  // time different amounts of work.
  const bool lidar = state.range(0) != 0;
  size_t features = 0;
  for (auto _ : state) {
    // A fresh node is needed for each pass because the features are stored in it; opening and
    // destroying it happen while the clock is stopped.
    state.PauseTiming();
    auto node = std::make_unique<tessaro::PanoNode>(RoomFile());
    state.ResumeTiming();
    benchmark::DoNotOptimize(builder.Build(*node, lidar));
    node->Features().BuildContrastGrid();
    if (!lidar) node->Features().BuildPixelCellGrid(*node);
    state.PauseTiming();
    // The count is read before the reset, since the feature list goes with the node.
    features = node->Features().Features().size();
    node.reset();
    state.ResumeTiming();
  }
  state.counters["features"] = static_cast<double>(features);
}
BENCHMARK(BM_FeatureStepPerNode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_DecodeLevel6Tiles(benchmark::State& state) {
  const tessaro::PanoNode node(RoomFile());
  // One tile of BGR rows, overwritten by each decode.
  std::vector<uint8_t> bgr(tessaro::kTileSide * tessaro::kTileRowBytes);
  const TagPanoramaFileInfo& info = node.Reader().fileInfo;
  int tiles = 0;
  for (auto _ : state) {
    // Reset on every pass, so the counter gives the tiles of one pass, not the sum of all.
    tiles = 0;
    for (int r = 0; r < info.level_rows[6]; ++r)
      for (int c = 0; c < info.level_columns[6]; ++c) {
        int length = 0;
        const uint8_t* jpeg = node.Reader().TileJpeg(6, c, r, &length);
        if (jpeg && tessaro::DecodeJpegTile(jpeg, length, bgr.data())) ++tiles;
      }
    benchmark::DoNotOptimize(bgr.data());
  }
  state.counters["tiles"] = tiles;
}
BENCHMARK(BM_DecodeLevel6Tiles)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
