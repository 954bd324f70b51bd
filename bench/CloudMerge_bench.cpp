// The point-cloud merge of one group and its files, per million samples: the
// voxel map, the colour balance, the point list, the binary group file, the
// point-cloud file and plans (density 1, indoor); and zlib packing and
// unpacking of a point-cloud file in MB/s.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <memory>
#include <random>

#include "libs/tessaro/CloudFileWriter.h"
#include "libs/tessaro/CloudMerge.h"
#include "libs/tessaro/GroupFiles.h"
#include "libs/tessaro/PointCloudFile.h"

namespace {

constexpr int kNodes = 3;
// Integer division gives 333333 samples per node, 999999 in all, which is the figure the "samples"
// counter reports.
constexpr int kPerNode = 1000000 / kNodes;

// Three nodes in a 6 x 5 x 2.8 box room, each with samples spread over its
// sphere at the room's distances.
struct BenchTour {
  BenchTour() : manager(settings) {
    settings.SetWorkDir("/tmp/tessaro-bench-clouds");
    std::system("mkdir -p /tmp/tessaro-bench-clouds");
    settings.lidar_mode = true;
    // The fixed seed gives the same samples on every run, so timings stay comparable.
    std::mt19937 rng(4);
    for (int n = 0; n < kNodes; ++n) {
      auto node = std::make_unique<tessaro::PanoNode>("/nonexistent/node.pno");
      node->position_x = 0.8 * n;
      node->position_y = -0.5 * n;
      node->direction = 0.7 * n;
      // Called after position and direction are set, so that the pose is worked out from the final
      // values.
      node->UpdatePose();
      for (int k = 0; k < kPerNode; ++k) {
        tessaro::CloudPoint p;
        p.x = static_cast<uint16_t>(rng() % 16384);
        // 16384 steps of x make a full turn and 8192 steps of y run from pole to pole. y stays
        // within 600 to 7599, about 13 to 167 degrees, which leaves out both poles.
        p.y = static_cast<uint16_t>(600 + rng() % 7000);
        const double lon = p.x * 3.14159265358979 / 8192, polar = p.y * 3.14159265358979 / 8192;
        const double dx = std::fabs(std::cos(lon) * std::sin(polar)), dy = std::fabs(std::sin(lon) * std::sin(polar)),
                     dz = std::fabs(std::cos(polar));
        // Distance from the node to the nearest face of a box centred on it, with half sides 2.6,
        // 2.3 and 1.4. The small addend prevents division by zero when a ray runs parallel to a
        // face.
        const double d = std::min({2.6 / (dx + 1e-9), 2.3 / (dy + 1e-9), 1.4 / (dz + 1e-9)});
        // Depth is stored at 500 steps per unit: a ray straight along x gives 2.6 and so 1300. The
        // farthest corner lies about 3.74 away, near 1871, well below the cap.
        p.depth = static_cast<uint16_t>(std::min(d * 500, 16000.0));
        // Green is 100, 110 and 120 for the three nodes, which gives the colour balance a
        // difference between nodes to work on.
        p.blue = static_cast<uint8_t>(rng()), p.green = static_cast<uint8_t>(100 + n * 10), p.red = 90;
        node->cloudPoints.push_back(p);
      }
      manager.PlaceNewNode(std::move(node));
    }
    for (int n = 0; n + 1 < kNodes; ++n) manager.Matches().Add(&manager.Node(n), &manager.Node(n + 1));
    // Lists the node indices by hand, so it has to change together with kNodes.
    cloud.members = {0, 1, 2};
  }
  // Must stay declared before the manager, whose constructor takes it: members are initialised in
  // declaration order.
  tessaro::TessaroSettings settings;
  tessaro::TessaroManager manager;
  tessaro::GroupCloud cloud;
};

// The tour is built on the first call, which comes before the timed loop, and is then shared by
// later runs, including its group cloud.
BenchTour& Tour() {
  static BenchTour tour;
  return tour;
}

void BM_MergeAndFiles(benchmark::State& state) {
  BenchTour& t = Tour();
  for (auto _ : state) {
    // Has to come first, since the steps after it work on the cloud it fills.
    tessaro::BuildGroupCloud(t.manager, &t.cloud);
    tessaro::BalanceGroupColours(t.manager, t.cloud);
    tessaro::WriteGroupPts(t.manager, t.cloud);
    tessaro::WriteGroupBin(t.manager, t.cloud);
    tessaro::WriteGroupCloudAndPlans(t.manager, t.cloud, true, false, 1, false);
    // Inside the loop, so giving back the scratch memory is part of the measured time.
    t.manager.Scratch().Release();
  }
  state.counters["samples"] = kNodes * kPerNode;
  state.counters["voxels"] = static_cast<double>(t.cloud.map.size());
}
BENCHMARK(BM_MergeAndFiles)->Unit(benchmark::kMillisecond)->Iterations(2);

std::vector<uint8_t> CloudFileBytes() {
  std::vector<tessaro::CloudGridPoint> points(2000000);
  std::mt19937 rng(8);
  for (size_t i = 0; i < points.size(); ++i) {
    // Lays the points on a grid 3000 wide with a jitter of 0 to 3: point 6001 starts from X 1, Y
    // 2. The last row is 666. The narrow height and colour ranges leave zlib something to
    // compress.
    points[i].X = static_cast<uint16_t>(i % 3000 + rng() % 4);
    points[i].Y = static_cast<uint16_t>(i / 3000 + rng() % 4);
    points[i].Z = static_cast<uint16_t>(rng() % 140);
    points[i].blue = static_cast<uint8_t>(rng() % 16 + 100);
    points[i].green = points[i].red = static_cast<uint8_t>(rng() % 16 + 90);
  }
  tessaro::SortCloudPoints(&points);
  return tessaro::BuildCloudFileImage(tessaro::CloudFileHeader(), points);
}

void BM_Compress(benchmark::State& state) {
  const std::vector<uint8_t> plain = CloudFileBytes();
  std::vector<uint8_t> packed;
  for (auto _ : state) benchmark::DoNotOptimize(tessaro::CompressCloudBytes(plain, &packed));
  // Counts the unpacked size, so the speed does not depend on the ratio and can be set beside that
  // of unpacking.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
  state.counters["ratio"] = static_cast<double>(plain.size()) / packed.size();
}
BENCHMARK(BM_Compress)->Unit(benchmark::kMillisecond);

void BM_Decompress(benchmark::State& state) {
  const std::vector<uint8_t> plain = CloudFileBytes();
  std::vector<uint8_t> packed, back;
  // Packed once ahead of the loop, so that the timing covers unpacking alone.
  tessaro::CompressCloudBytes(plain, &packed);
  for (auto _ : state) benchmark::DoNotOptimize(tessaro::DecompressCloudBytes(packed, &back));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * plain.size()));
}
BENCHMARK(BM_Decompress)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
