// The colour-table stage and the lens cell sampling stage for the 25 lenses
// of the ring camera, on previews of the capture generator's colour-area
// scene shaded per channel with strength 1.2 (written straight in the
// library's preview form).
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "stitch/engine/JobSingletons.h"
#include "stitch/core/LensImageStore.h"
#include "stitch/engine/tests/SceneRig.h"
#include "stitch/engine/ColourClusters.h"
#include "stitch/engine/LensCellStats.h"
#include "stitch/engine/StitchTables.h"
#include "tests/support/SyntheticCapture.h"

namespace {

constexpr int kLenses = 25;

// The job's tables and the shaded previews in its store, made once.
StitchTables& PreparedJob() {
  static StitchTables* tables = [] {
    SetupJobSingletons();
    StitchTables* t = StitchTables::Instance();
    t->BuildColourCurves(kLenses, 1, 1, nullptr, 10, 1.0);
    LensImageStore& store = *LensImageStore::Instance();
    store.Reset(kLenses);
    testsupport::SyntheticOptions options;
    options.colourAreas = true;
    options.colourShading = 1.2;
    options.textureWidth = 2048;
    options.brightness = 0.75;
    std::string error;
    testsupport::RenderLibraryPreviews(options, t->toneEncode, [&](int lens) { return store.GetImageBuffer(lens); },
                                       &error);
    return t;
  }();
  return *tables;
}

void BM_ColourTable25(benchmark::State& state) {
  StitchTables& tables = PreparedJob();
  for (auto _ : state) {
    ColourClusters(tables).SampleColourClusters(kLenses);
    benchmark::DoNotOptimize(tables.colourTable[128][128]);
  }
  std::vector<ColourSample> samples;
  ColourClusters clusters(tables);
  for (int i = 0; i < kLenses; ++i) clusters.AppendLensSamples(LensImageStore::Instance()->GetImageBuffer(i), samples);
  state.counters["samples"] = static_cast<double>(samples.size());
  state.counters["clusters"] = static_cast<double>(clusters.FindClusters(samples).size());
}
BENCHMARK(BM_ColourTable25)->Unit(benchmark::kMillisecond);

// Projection of every lens cell, resampling of every preview and the cell
// statistics (the previews are kept between iterations).
void BM_LensCellSampling25(benchmark::State& state) {
  PreparedJob();
  scene_rig::Rig rig;
  LensImageStore& store = *LensImageStore::Instance();
  size_t cells = 0;
  for (auto _ : state) {
    cells = 0;
    for (int i = 0; i < kLenses; ++i) {
      LensPoseRecord& lens = *rig.poses[i];
      lens.cellGrid.ProjectAllCells();
      lens.cellStats.Sample(store.GetImageBuffer(i) + 1632 * 12 + 16, 1632, 1632 * 1224);
      lens.cellStats.ComputeCellStats();
      cells += lens.cellGrid.cells.size();
    }
    benchmark::ClobberMemory();
  }
  state.counters["cells"] = static_cast<double>(cells);
}
BENCHMARK(BM_LensCellSampling25)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
