// The room outline of a link without depth data and its two model files,
// per link: LinkRoomBuilder::Build (which ends with WriteLinkModels) on the
// link points of a rendered box-room pair, for 100, 400 and 1,600 points.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <vector>

#include "libs/tessaro/tests/RenderedLinkFixture.h"

namespace {

void BM_LinkRoomBuild(benchmark::State& state) {
  const TagRawImageInfo header = testsupport::PanoTestOptions::DefaultHeader();
  tessaro_test::RenderedLink link("/tmp/", "link_room_bench", 7, header, header, static_cast<int>(state.range(0)));
  const tessaro::Point2 up = link.builder.UpDirection();
  for (auto _ : state) {
    link.builder.Build(up);
    benchmark::DoNotOptimize(link.match->params.icon_y0);
  }
  std::vector<int> ring;
  tessaro::CollectRing(link.builder.walls, link.builder.first_wall, &ring);
  state.counters["ring_walls"] = static_cast<double>(ring.size());
  std::remove(link.File(0).c_str());
  std::remove(link.File(1).c_str());
}
BENCHMARK(BM_LinkRoomBuild)->Arg(100)->Arg(400)->Arg(1600)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
