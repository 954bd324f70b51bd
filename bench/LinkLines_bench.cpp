// The line pass per node (LineFinder::Run on the working image of a rendered
// box room, 2048 x 1024) and the room-axis estimate per link
// (ManhattanMatcher::EstimateLink on a computed box-room link of 100 and 400
// point pairs and 36 line segments a node).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "libs/tessaro/FeatureImageBuilder.h"
#include "libs/tessaro/LineFinder.h"
#include "libs/tessaro/ManhattanMatcher.h"
#include "libs/tessaro/PanoNode.h"
#include "libs/tessaro/tests/ComputedRoomLink.h"
#include "tests/support/RoomPanorama.h"

namespace {

void BM_LinePass(benchmark::State& state) {
  testsupport::RoomPanoramaOptions o;
  o.pose.position[0] = 0.4, o.pose.position[1] = -0.3;
  o.pose.yaw = -0.7, o.pose.tiltAzimuth = 1.1, o.pose.tilt = 0.07;
  o.textureWidth = 64;
  const std::string path = "/tmp/link_lines_bench.pno";
  if (!testsupport::WriteRoomPanorama(path, o)) {
    state.SkipWithError("cannot write the panorama");
    return;
  }
  tessaro::PanoNode node(path);
  tessaro::FeatureImageBuilder builder;
  builder.Configure(2048);
  tessaro::LineFinder finder;
  for (auto _ : state) {
    state.PauseTiming();
    builder.ReadImage(node);
    node.Features().Clear();
    state.ResumeTiming();
    benchmark::DoNotOptimize(finder.Run(builder.Image(), node));
  }
  state.counters["lines"] = static_cast<double>(node.lines.size());
  std::remove(path.c_str());
}
BENCHMARK(BM_LinePass)->Unit(benchmark::kMillisecond);

void BM_EstimateLink(benchmark::State& state) {
  tessaro_test::BoxLink link(static_cast<int>(state.range(0)));
  tessaro::ManhattanMatcher matcher;
  if (!matcher.MatchAxes(*link.match)) {
    state.SkipWithError("no axes");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(matcher.EstimateLink());
}
BENCHMARK(BM_EstimateLink)->Arg(100)->Arg(400)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
