// Pyramid build of one lens image of the feature matcher: the three levels
// (800 x 600, 400 x 300, 200 x 150) from a padded 1632 x 1224 preview plane.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "stitch/core/LensModel.h"
#include "stitch/engine/MatchImage.h"
#include "stitch/engine/ScratchBufferPool.h"
#include "stitch/engine/StitchTables.h"

namespace {

void BM_PyramidPerLens(benchmark::State& state) {
  StitchTables::Instance()->BuildColourCurves(25, 1, 1, nullptr, 10, 1.0);
  const LensModel* model = LensModel::Instance();
  std::vector<uint8_t> plane(static_cast<size_t>(model->PaddedWidth()) * model->PaddedHeight());
  std::mt19937 random(5);
  for (uint8_t& p : plane) p = static_cast<uint8_t>(random() & 0xFF);

  ScratchBufferPool pool;
  MatchImage image(&pool);
  const double aim[3] = {0.3, 1.2, 0.0}, centre[2] = {0, 0};
  image.Init(0, model->width, model->height, LensPosition{0.3, 1.2, 0.16}, aim, centre, 1.39);
  for (auto _ : state) {
    image.BuildPyramid(plane.data());
    benchmark::DoNotOptimize(image.Level(0));
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations()); // lenses per second
}
BENCHMARK(BM_PyramidPerLens)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
