// Grid solver fills of the sizes the stitch uses, on one thread: a 256 x 256
// colour-table spread through a few lines of entries (tolerance 2e-5), a
// 52 x 39 fusion offset grid (0.125), a periodic cell grid (1e-4) and the
// same cell grid in the membrane and thin-plate mode of the depth fill.
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <vector>

#include "stitch/core/GridSolver.h"

namespace {

void Fill(benchmark::State& state, int width, int height, bool periodic, int entries, double tolerance,
          int mode = 0) {
  std::mt19937 random(5);
  std::uniform_int_distribution<int> x(0, width - 1), y(0, height - 1);
  std::uniform_real_distribution<double> value(-1, 1);
  std::vector<std::array<double, 3>> points(entries);
  for (auto& p : points) p = {double(x(random)), double(y(random)), value(random)};
  for (auto _ : state) {
    GridSolver solver(width, height, periodic, mode, mode == 1 ? 0.1 : 0.0, mode == 1 ? 0.02 : 1.5707963267949,
                      mode == 1 ? 3.1 / height : 0.0);
    if (mode == 1) solver.SetValueBounds(-1.0, 2.0);
    for (const auto& p : points) solver.SetEntry(int(p[0]), int(p[1]), p[2]);
    if (mode == 1)
      solver.SolveDamped(2, tolerance);
    else
      solver.Solve(2, tolerance);
    benchmark::DoNotOptimize(solver.Values().data());
  }
}

void BM_GridSolverColourSpread(benchmark::State& state) { Fill(state, 256, 256, false, 300, 2e-5); }
BENCHMARK(BM_GridSolverColourSpread)->Unit(benchmark::kMillisecond);

void BM_GridSolverFusionGrid(benchmark::State& state) { Fill(state, 52, 39, false, 900, 0.125); }
BENCHMARK(BM_GridSolverFusionGrid)->Unit(benchmark::kMicrosecond);

void BM_GridSolverPeriodicCells(benchmark::State& state) { Fill(state, 256, 128, true, 2000, 1e-4); }
BENCHMARK(BM_GridSolverPeriodicCells)->Unit(benchmark::kMillisecond);

void BM_GridSolverThinPlateCells(benchmark::State& state) { Fill(state, 256, 128, true, 2000, 1e-4, 1); }
BENCHMARK(BM_GridSolverThinPlateCells)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
