// The renderer's lens-map pass over the full 16,384 x 8,192 pyramid (c = 28,
// 2,048 level-0 tiles) of a 25-lens layout on a hand-built cell grid, at 1, 2
// and 4 threads; the template read of the same maps (mode 5); and the memory
// the maps take.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "stitch/core/StitchContext.h"
#include "stitch/engine/LensPoseRecord.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/render/PanoRenderer.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr int kLenses = 25, kColumns = 1024, kRows = 448;

// Bands of 41 columns per lens; each cell is also seen by the next lens.
class BandCells : public TileMapCells {
public:
  BandCells() {
    // Gives each lens its own source position, e.g. 3000, 3000 for lens 3. Cell() hands out this
    // one record for the whole band.
    for (int i = 0; i < kLenses; ++i) cells_[i].srcX = cells_[i].srcY = 1000 * i;
  }
  bool Covered(int, int r) const override { return r >= 1 && r <= kRows; }
  bool Blended(int, int) const override { return false; }
  int AssignedLens(int c, int) const override { return (c / 41) % kLenses; }
  const LensCell* Cell(int c, int, int lens) const override {
    const int owner = (c / 41) % kLenses;
    return lens == owner || lens == (owner + 1) % kLenses ? &cells_[lens] : nullptr;
  }
  int BlendRecords(int, int, const TileBlendRecord** records) const override {
    *records = nullptr;
    return 0;
  }

private:
  LensCell cells_[kLenses] = {};
};

struct Setup {
  Setup() {
    StitchContext& context = *StitchContext::Instance();
    context.tileSizeLog2 = 8;
    context.levelExponent = 28;
    const double step = 2 * kPi / kColumns;
    // The origins sit one step before the first cell, because cell indices start at 1: -kPi - step
    // + 1 * step is -kPi.
    grid.cellSize = step;
    grid.originLon = -kPi - step;
    grid.originPolar = 0.2 - step;
    grid.fullBox = {1, 1, kColumns, kRows};
    grid.contentBox = grid.fullBox;
    const double position[3] = {0, 0, 0};
    const double footprint[4] = {0, 0, 0, 0};
    for (int i = 0; i < kLenses; ++i) {
      poses.emplace_back(new LensPoseRecord(nullptr, position, LensOrientation{}, footprint, i, &grid));
      poses.back()->cellGrid.width = poses.back()->cellGrid.height = 0;
    }
    renderer.reset(new PanoRenderer(&grid, &poses, nullptr, nullptr));
    renderer->mapCells = &cells;
  }
  // Counts the level-0 map entries by size, not by vector capacity. It has to run before
  // FreeTiles().
  size_t MapBytes() const {
    size_t n = 0;
    for (const auto& tile : renderer->Tiles(0)) n += tile->maps.size();
    return n * sizeof(TileLensMap);
  }
  PanoCellGrid grid;
  std::vector<std::unique_ptr<LensPoseRecord>> poses;
  BandCells cells;
  // Declared last so that it is destroyed first, while the grid, poses and cells it was given
  // pointers to still exist.
  std::unique_ptr<PanoRenderer> renderer;
};

void BM_MapPass(benchmark::State& state) {
  Setup s;
  // The context is shared by the whole process and BM_TemplateRead leaves its mode at 5, so the
  // mode is set here and not inherited.
  StitchContext::Instance()->SetTemplate(0, "");
  size_t bytes = 0;
  for (auto _ : state) {
    if (s.renderer->BuildPyramid(static_cast<int>(state.range(0))) != 0) state.SkipWithError("build failed");
    bytes = s.MapBytes();
    s.renderer->FreeTiles();
  }
  state.counters["map_MB"] = static_cast<double>(bytes) / (1 << 20);
}
BENCHMARK(BM_MapPass)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(1);

// Builds once in mode 4, outside the timed loop, to prepare the template at path, then times
// single-threaded builds in mode 5 from that same path. The tiles of the first build are freed
// before the mode changes, and the file is removed at the end.
void BM_TemplateRead(benchmark::State& state) {
  Setup s;
  const std::string path = "render_maps_bench.tpl";
  StitchContext::Instance()->SetTemplate(4, path.c_str());
  if (s.renderer->BuildPyramid(4) != 0) state.SkipWithError("build failed");
  s.renderer->FreeTiles();
  StitchContext::Instance()->SetTemplate(5, path.c_str());
  size_t bytes = 0;
  for (auto _ : state) {
    if (s.renderer->BuildPyramid(1) != 0) state.SkipWithError("read failed");
    bytes = s.MapBytes();
    s.renderer->FreeTiles();
  }
  state.counters["map_MB"] = static_cast<double>(bytes) / (1 << 20);
  std::remove(path.c_str());
}
BENCHMARK(BM_TemplateRead)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
