// The local tone curves of the colour-correction stage on a 2048 x 1024
// preview panorama of textured greys and colours (one exposure, ring set
// 720 / 11; three exposures, 512 / 8), each step timed on its own and the
// whole step as the stage runs it.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "stitch/core/StitchContext.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/engine/JobSingletons.h"
#include "stitch/seams/LocalToneCurves.h"
#include "stitch/engine/StitchTables.h"

namespace {

using namespace tone_curves;

// The preview panorama, made once: smooth waves of colour and brightness.
const std::vector<uint16_t>& Preview() {
  static const std::vector<uint16_t> image = [] {
    std::vector<uint16_t> out(static_cast<size_t>(kImageWidth) * kImageHeight * 3);
    for (int y = 0; y < kImageHeight; ++y)
      for (int x = 0; x < kImageWidth; ++x)
        for (int k = 0; k < 3; ++k) {
          const double v = 0.45 + 0.3 * std::sin(x * 0.004 + k) * std::cos(y * 0.006 - k) + 0.1 * std::sin(x * 0.05);
          out[(static_cast<size_t>(y) * kImageWidth + x) * 3 + k] =
              static_cast<uint16_t>(std::fmin(std::fmax(v, 0), 1) * 65280);
        }
    return out;
  }();
  return image;
}

void PrepareJob(int mergeMode) {
  static bool made = false;
  if (!made) {
    SetupJobSingletons();
    made = true;
  }
  StitchTables& tables = *StitchTables::Instance();
  tables.BuildColourCurves(25, mergeMode, 1, nullptr, 10, 1.0);
  tables.ApplyStoredChroma(nullptr, nullptr, 0, 0);
}

void Restore(PanoCellGrid& grid) {
  if (!grid.colourImage) grid.AllocColourImage();
  std::copy(Preview().begin(), Preview().end(), grid.colourImage.get());
}

// The whole step: colour, knees, their application, statistics, smoothing,
// contrast fold and the stored block.
void BM_ApplyColourModel(benchmark::State& state) {
  PrepareJob(static_cast<int>(state.range(0)));
  PanoCellGrid grid;
  for (auto _ : state) {
    state.PauseTiming();
    Restore(grid);
    state.ResumeTiming();
    LocalToneCurves(grid).Run();
  }
  benchmark::DoNotOptimize(StitchContext::Instance()->colorModel[0][128]);
}
BENCHMARK(BM_ApplyColourModel)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The steps one by one (single exposure).
void BM_ToneCurveSteps(benchmark::State& state) {
  PrepareJob(0);
  PanoCellGrid grid;
  const int step = static_cast<int>(state.range(0));
  for (auto _ : state) {
    state.PauseTiming();
    Restore(grid);
    LocalToneCurves curves(grid);
    if (step > 0) curves.ChooseTarget(curves.ColourPreview());
    if (step > 1) curves.BuildKneeCurves();
    if (step > 2) curves.ApplyKneeCurves();
    if (step > 3) curves.MeasureTiles();
    state.ResumeTiming();
    switch (step) {
      case 0: curves.ChooseTarget(curves.ColourPreview()); break;
      case 1: curves.BuildKneeCurves(); break;
      case 2: curves.ApplyKneeCurves(); break;
      case 3: curves.MeasureTiles(); break;
      default: curves.SmoothTiles(); curves.FoldTiles(); break;
    }
    benchmark::DoNotOptimize(curves.curves.data());
  }
  static const char* const kNames[] = {"colour", "knees", "apply", "statistics", "smooth and fold"};
  state.SetLabel(kNames[step]);
}
BENCHMARK(BM_ToneCurveSteps)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
