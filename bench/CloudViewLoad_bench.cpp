// The tour editor's point-cloud view loading a cloud file of 1 and 10
// million points: the file read with its checks, the decoding into vertices
// and the thinned set with its vertices (all of loading but the upload to
// the GL buffers).
#include <benchmark/benchmark.h>

#include <QString>

#include <cstdio>
#include <string>

#include "apps/quillane/PointCloudData.h"
#include "tests/support/CloudFileWriter.h"

namespace {

// A room-sized cloud of n points at density 2 (100 samples a unit): a
// 30 x 20 unit plan, every sample of it in turn, a few heights each.
std::string CloudFile(int64_t n) {
  const std::string path = "/tmp/lumisk_bench_cloud_" + std::to_string(n) + ".tmp";
  testsupport::CloudFileContents cloud;
  cloud.planWidth = 300;
  cloud.planHeight = 200;
  cloud.cellResolution = 10;
  cloud.heightResolution = 5;
  cloud.points.resize(static_cast<size_t>(n));
  for (int64_t i = 0; i < n; ++i) {
    testsupport::CloudFilePoint& p = cloud.points[static_cast<size_t>(i)];
    const int64_t sample = (i * 7919) % (3000 * 2000);
    p.x = static_cast<uint16_t>(sample % 3000);
    p.y = static_cast<uint16_t>(sample / 3000);
    p.z = static_cast<uint16_t>(i % 150);
    p.blue = static_cast<uint8_t>(i);
    p.green = static_cast<uint8_t>(i >> 8);
    p.red = static_cast<uint8_t>(i >> 16);
  }
  testsupport::WriteCloudFile(path, cloud);
  return path;
}

void LoadCloud(benchmark::State& state) {
  const std::string path = CloudFile(state.range(0));
  for (auto _ : state) {
    PointCloudData data;
    if (ReadCloudFile(QString::fromStdString(path), &data) != CloudLoadResult::kOk) {
      state.SkipWithError("cloud file refused");
      break;
    }
    const std::vector<float> all = DecodeCloudVertices(data);
    const std::vector<float> thin = GatherVertices(all, ThinCloudPoints(data));
    benchmark::DoNotOptimize(thin.data());
  }
  state.counters["points"] = static_cast<double>(state.range(0));
  std::remove(path.c_str());
}
BENCHMARK(LoadCloud)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
