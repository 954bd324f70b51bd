// Exposure fusion of one exposure pair of one lens on 1632 x 1224 preview
// planes, on one thread: a whole pass (phases 1 to 4) above and below the
// reference, with the time of each phase as counters (ms per pass): working
// tables and ratio histograms, curve fit and tone tables, offset grid,
// mapping with clip and ghost marks. Fuse runs once per exposure pair and
// lens inside the preview stage.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "stitch/render/HdrFusion.h"
#include "tests/support/FusionPlanes.h"

namespace {

using testsupport::FusionPlanes;

// A textured scene at two brightness factors, with a square that moves
// between the two images and a clipped patch in the brighter one.
struct FusionSetup {
  FusionSetup() : planes(1632, 1224) {
    auto texture = FusionPlanes::Texture(7);
    planes.Render(planes.a, texture, 1.2);
    planes.Render(planes.b, texture, 1.0);
    planes.Square(planes.a, 400, 300, 64, planes.Working(30));
    planes.Square(planes.b, 440, 300, 64, planes.Working(30));
    planes.Square(planes.a, 1000, 700, 48, 4000);
    a = planes.a;
    b = planes.b;
  }
  FusionPlanes planes;
  std::vector<uint16_t> a, b;
};

FusionSetup& Setup() {
  static FusionSetup setup;
  return setup;
}

void RunFuse(benchmark::State& state, int direction) {
  FusionSetup& s = Setup();
  double phases[5] = {};
  for (auto _ : state) {
    state.PauseTiming();
    std::copy(s.a.begin(), s.a.end(), s.planes.a.begin());
    std::copy(s.b.begin(), s.b.end(), s.planes.b.begin());
    state.ResumeTiming();
    if (!s.planes.Fuse(direction, 1, 2)) state.SkipWithError("out of memory");
    for (int p = 0; p < 5; ++p) phases[p] += s.planes.fusion->LastPass().phaseSeconds[p];
  }
  const char* names[5] = {"histograms_ms", "tone_tables_ms", "grid_ms", "mapping_ms", "repair_ms"};
  for (int p = 0; p < 5; ++p) {
    state.counters[names[p]] = benchmark::Counter(1000.0 * phases[p], benchmark::Counter::kAvgIterations);
  }
}

void BM_FuseAbove(benchmark::State& state) { RunFuse(state, 1); }
BENCHMARK(BM_FuseAbove)->Unit(benchmark::kMillisecond);

void BM_FuseBelow(benchmark::State& state) { RunFuse(state, 0); }
BENCHMARK(BM_FuseBelow)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
