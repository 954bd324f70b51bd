// The three pose searches of a link on generated box-room pairs (0.1 degree
// noise, a tenth of them wrong), for 50, 200 and 1,000 pairs: the automatic
// search A, the line search B and the depth search C, each with its refine
// pass.
#include <benchmark/benchmark.h>

#include "libs/tessaro/tests/PairFixture.h"

namespace {

testsupport::PairSceneOptions Scene(int pairs) {
  testsupport::PairSceneOptions o;
  o.seed = 31;
  o.pairs = pairs;
  o.noise = 0.1 * tessaro_test::kDegree;
  o.wrongShare = 0.1;
  return o;
}

void BM_PoseSearchA(benchmark::State& state) {
  tessaro_test::PairFixture f(Scene(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    f.match->RestorePairs();
    f.match->search_a.Run(true);
    benchmark::DoNotOptimize(f.match->params.rot_0.angle);
  }
  state.counters["rotation_deg"] = f.RotationError(f.match->params) / tessaro_test::kDegree;
}
BENCHMARK(BM_PoseSearchA)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_PoseSearchB(benchmark::State& state) {
  tessaro_test::PairFixture f(Scene(static_cast<int>(state.range(0))), true);
  for (auto _ : state) {
    f.match->RestorePairs();
    f.match->search_b.Run();
    benchmark::DoNotOptimize(f.match->params.yaw_a.angle);
  }
}
BENCHMARK(BM_PoseSearchB)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_PoseSearchC(benchmark::State& state) {
  tessaro_test::PairFixture f(Scene(static_cast<int>(state.range(0))), false, true);
  for (auto _ : state) {
    f.match->RestorePairs();
    f.match->search_c.Run(true);
    benchmark::DoNotOptimize(f.match->params.spacing);
  }
  state.counters["rotation_deg"] = f.RotationError(f.match->params) / tessaro_test::kDegree;
  state.counters["spacing_error"] = f.match->params.spacing / f.scene.distance - 1;
}
BENCHMARK(BM_PoseSearchC)->Arg(50)->Arg(200)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
