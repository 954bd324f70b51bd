// Seam path marking on a hand-made two-lens overlap: the lenses' cell images
// show one texture at a known depth level; the box holds every cell, the path
// runs from the left to the right edge. Reports the settled candidates of the
// coarse pass and of the two distance passes.
#include <benchmark/benchmark.h>

#include <memory>

#include "stitch/seams/SeamSearch.h"
#include "stitch/seams/tests/SeamRig.h"

namespace {

void BM_MarkPath(benchmark::State& state) {
  const int columns = static_cast<int>(state.range(0));
  const int rows = columns * 2 / 3;
  const int levels = static_cast<int>(state.range(1));
  seam_rig::Rig rig(levels - 1, columns, rows);
  const double inverse = (levels / 2) * seam_rig::Rig::kLevelStep + 1e-7;
  rig.Render(0, inverse, 11);
  rig.Render(1, inverse, 11);
  const int order[2] = {0, 1};
  long long cells = 0;
  for (auto _ : state) {
    state.PauseTiming();
    rig.MarkRegion(1, rows / 2, columns - 2, rows / 2);
    for (PanoCell& cell : rig.grid.cells) {
      delete cell.seamNode;
      cell.seamNode = nullptr;
    }
    SeamSearch search(&rig.grid, &rig.lenses, order);
    state.ResumeTiming();
    search.state.MarkPath(rig.lenses[1]->cellGrid, rig.Box());
    state.PauseTiming();
    state.counters["coarse_iterations"] = search.state.CoarseIterations();
    state.counters["backward_iterations"] = search.state.LastIterations();
    cells = 0;
    for (const PanoCell& cell : rig.grid.cells) cells += (cell.flags & seam_flags::kPathCell) != 0;
    state.ResumeTiming();
  }
  state.counters["path_cells"] = static_cast<double>(cells);
  state.counters["candidates"] = static_cast<double>(columns) * rows * levels;
}

} // namespace

BENCHMARK(BM_MarkPath)
    ->ArgsProduct({{30, 60, 120}, {21, 61, 181}})
    ->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
