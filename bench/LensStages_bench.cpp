// The engine's lens geometry, pose and parallax stages for the 25 lenses of
// the ring camera, with the match results of the capture generator's room
// around the camera: some 10,000 depth points and as many shift measurements.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "stitch/engine/LensGeometry.h"
#include "stitch/engine/LensPoseBuilder.h"
#include "stitch/engine/LensPoseRecord.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/engine/ParallaxEstimator.h"
#include "stitch/engine/tests/SceneRig.h"

namespace {

void BM_LensStages25(benchmark::State& state) {
  scene_rig::Rig rig;
  rig.SetMatches(scene_rig::MakeScene(testsupport::SyntheticSceneKind::kRoom));
  size_t points = 0;
  for (int i = 0; i < scene_rig::kLenses; ++i) points += rig.matcher.Image(i)->points.size();

  for (auto _ : state) {
    std::vector<std::unique_ptr<LensGeometry>> geometries;
    for (int i = 0; i < scene_rig::kLenses; ++i) geometries.push_back(std::make_unique<LensGeometry>(i));
    PanoCellGrid grid;
    std::vector<std::unique_ptr<LensPoseRecord>> poses;
    LensPoseBuilder::InitLensGeometry(rig.matcher, geometries);
    LensPoseBuilder::BuildLensPoses(geometries, grid, poses);
    ParallaxEstimator(grid, poses, geometries.front()->positionRadius).Run(rig.matcher);
    benchmark::DoNotOptimize(grid.cells.data());
    benchmark::ClobberMemory();
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_LensStages25)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
