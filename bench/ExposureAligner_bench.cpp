// Exposure alignment of one exposure pair of one lens on 1632 x 1224 preview
// planes, on one thread: the whole Align, and its quarter-scale pass,
// full-scale pass, residual node grid and warp one by one. Align runs once
// per exposure pair and lens inside the preview stage.
#include <benchmark/benchmark.h>

#include "stitch/render/ExposureAligner.h"
#include "tests/support/AlignerPlanes.h"

namespace {

using testsupport::AlignerPlanes;

// Textured planes under a band shift with a rolling-shutter slope, aligned
// once so that every step has its inputs.
struct AlignSetup {
  AlignSetup() : aligner(16, 12, AlignerPlanes::kWidth, AlignerPlanes::kHeight) {
    planes.Render(testsupport::ProceduralTexture(7), [](double x, double, double* dx, double* dy) {
      *dx = -2;
      *dy = 1 + 3.0 * (x - 16) / 1600;
    });
    planes.Bind(aligner);
    aligner.Align(0);
  }
  AlignerPlanes planes;
  ExposureAligner aligner;
};

AlignSetup& Setup() {
  static AlignSetup setup;
  return setup;
}

void BM_Align(benchmark::State& state) {
  AlignSetup& s = Setup();
  for (auto _ : state) s.aligner.Align(0);
}
BENCHMARK(BM_Align)->Unit(benchmark::kMillisecond);

void BM_AlignQuarterPass(benchmark::State& state) {
  AlignSetup& s = Setup();
  for (auto _ : state) s.aligner.MatchBands(ExposureAligner::Scale::kQuarter);
}
BENCHMARK(BM_AlignQuarterPass)->Unit(benchmark::kMillisecond);

void BM_AlignFullPass(benchmark::State& state) {
  AlignSetup& s = Setup();
  for (auto _ : state) s.aligner.MatchBands(ExposureAligner::Scale::kFull);
}
BENCHMARK(BM_AlignFullPass)->Unit(benchmark::kMillisecond);

void BM_AlignNodeGrid(benchmark::State& state) {
  AlignSetup& s = Setup();
  for (auto _ : state) s.aligner.BuildNodeGrid();
}
BENCHMARK(BM_AlignNodeGrid)->Unit(benchmark::kMillisecond);

void BM_AlignWarp(benchmark::State& state) {
  AlignSetup& s = Setup();
  for (auto _ : state) s.aligner.WarpExposure();
}
BENCHMARK(BM_AlignWarp)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
