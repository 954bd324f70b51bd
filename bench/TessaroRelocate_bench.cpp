// Relocating a restored tour of 1,000 nodes on a 40 x 25 grid, each linked
// to its right and lower neighbour with links taken from the true poses.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>

#include "libs/tessaro/TessaroManager.h"

namespace {

void BM_RelocateAll(benchmark::State& state) {
  const int columns = 40, rows = 25;
  tessaro::TessaroSettings settings;
  tessaro::TessaroManager manager(settings);
  for (int i = 0; i < columns * rows; ++i) {
    auto node = std::make_unique<tessaro::PanoNode>("/nonexistent/node.pno");
    // Nodes stand 2 apart with a wobble of at most 0.1: node 41 is column 1, row 1, so it lies
    // near (2, 2).
    node->position_x = (i % columns) * 2.0 + 0.1 * std::sin(i);
    node->position_y = (i / columns) * 2.0 + 0.1 * std::cos(i);
    node->vertex_x = std::fmod(i * 0.7, 6.0);
    node->vertex_y = 0.02 + 0.01 * std::sin(i * 1.3);
    node->direction = std::fmod(i * 1.1, 6.0) - 3.0;
    manager.PlaceNewNode(std::move(node));
  }
  // The link is derived from the poses the two nodes have at this moment, so both must be placed
  // first.
  auto link = [&](int a, int b, double reliability) {
    tessaro::PanoMatch* m = manager.Matches().Add(&manager.Node(a), &manager.Node(b));
    m->SetFromNodePoses();
    m->FinalizeLink();
    m->params.reliability = reliability;
  };
  for (int i = 0; i < columns * rows; ++i) {
    // The last column has no right neighbour (39 % 40 + 1 is not below 40) and the last row no
    // lower one, which gives 975 + 960 = 1,935 links.
    if (i % columns + 1 < columns) link(i, i + 1, 10 + i % 7);
    if (i + columns < columns * rows) link(i, i + columns, 10 + i % 5);
  }
  for (auto _ : state) {
    // Nothing is reset here between passes, so each one starts from the manager as the last left
    // it.
    manager.RelocateAll(false);
    benchmark::DoNotOptimize(manager.Node(columns * rows - 1).position_x);
  }
  state.counters["nodes"] = columns * rows;
  state.counters["links"] = static_cast<double>(manager.Matches().Size());
}
BENCHMARK(BM_RelocateAll)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
