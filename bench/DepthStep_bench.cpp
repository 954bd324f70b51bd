// The depth step on a 40 MB LiDAR stream (a box room with a stand, about
// 9.8 million samples): decoding with BuildPoints (points per second and the
// memory it holds), each classification pass, the triangulation of 10^5 and
// 10^6 points and the 16,384 x 8,192 depth raster.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "stitch/core/RawFileReader.h"
#include "stitch/output/DepthClassification.h"
#include "stitch/output/DepthModule.h"
#include "stitch/output/DepthRaster.h"
#include "tests/support/LidarStream.h"
#include "tests/support/OriWriter.h"

namespace {

// Keeps both forms of one synthetic stream: the encoded capture, which BM_BuildPoints decodes anew
// in each iteration, and the finished points, from which the passes and the meshes start.
struct StreamFixture {
  testsupport::Bytes capture;
  size_t streamBytes = 0;
  std::vector<DepthPoint> points;  // decoded and classified once
  double meanStep = 0;

  StreamFixture() {
    testsupport::LidarSceneOptions options;
    // 816,480 / 4536 is 180 packets a revolution, and 9.8 million samples over all packets make
    // about 12 a packet.
    options.revolutions = 4536;  // 816,480 packets: 40.0 MB
    options.outlierFraction = 0.01;
    const testsupport::LidarStream stream = testsupport::MakeLidarStream(options);
    streamBytes = stream.bytes.size();
    testsupport::OriCapture c = testsupport::OriCapture::Make();
    c.lidar = stream.Chunk();
    capture = testsupport::WriteOri(c);
    DepthModule module;
    RawFileReader reader;
    Load(module, reader);
    module.BuildPoints();
    points = module.Points();
    meanStep = module.Decoder().MeanStep();
  }
  // Stops short of BuildPoints so that the caller can time it alone. The reader is handed a
  // pointer into capture, which must therefore stay in place and unchanged while the reader is in
  // use.
  bool Load(DepthModule& module, RawFileReader& reader) {
    reader.SetBufferSource(capture.data(), static_cast<int>(capture.size()));
    reader.SetValidLength(static_cast<int>(capture.size()));
    return reader.ReadRawFile() == 0 && module.LoadLidarData(&reader, 0);
  }
};

StreamFixture& Stream() {
  static StreamFixture fixture;
  return fixture;
}

// ru_maxrss is in kB on Linux and is a peak for the whole process that never falls, so the figure
// includes the fixture and any benchmark run earlier.
double MaxRssMiB() {
  struct rusage usage;
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss / 1024.0;
}

void BM_BuildPoints(benchmark::State& state) {
  StreamFixture& f = Stream();
  size_t points = 0, held = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // Held by pointer so that reset() below can free the module while the clock is stopped.
    auto module = std::make_unique<DepthModule>();
    RawFileReader reader;
    if (!f.Load(*module, reader)) state.SkipWithError("no LiDAR data");
    held = module->LidarData().size();
    state.ResumeTiming();
    module->BuildPoints();
    state.PauseTiming();
    points = module->Points().size();
    held += module->Points().capacity() * sizeof(DepthPoint);
    module.reset();
    state.ResumeTiming();
  }
  state.counters["points"] = static_cast<double>(points);
  // The library multiplies this count by the iterations and divides by the time, so it has to be
  // the points of one iteration, not a running sum.
  state.counters["points_per_s"] = benchmark::Counter(static_cast<double>(points), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["stream_MB"] = f.streamBytes / 1e6;
  state.counters["held_MiB"] = held / 1048576.0;  // data buffer plus point list
  state.counters["maxrss_MiB"] = MaxRssMiB();
}
BENCHMARK(BM_BuildPoints)->Unit(benchmark::kMillisecond)->Iterations(2);

// One pass over a fresh copy of the decoded points.
template <typename Pass>
void RunPass(benchmark::State& state, Pass pass) {
  StreamFixture& f = Stream();
  std::vector<DepthPoint> points;
  for (auto _ : state) {
    state.PauseTiming();
    points = f.points;
    // BuildPoints has already classified these points. Keeping just these two flags clears the
    // marks of the classification passes, so the timed pass starts without earlier results.
    for (DepthPoint& p : points) p.flags &= kDepthInvalid | kDepthBackHalf;
    state.ResumeTiming();
    pass(points, f.meanStep);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.points.size()));
}

void BM_FilterPoints(benchmark::State& state) {
  RunPass(state, [](std::vector<DepthPoint>& p, double) { FilterDepthPoints(p); });
}
BENCHMARK(BM_FilterPoints)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MarkOccludedBothHalves(benchmark::State& state) {
  // Halves 0 and 1 take a call each and are timed as one; this is the pass that uses the mean
  // step.
  RunPass(state, [](std::vector<DepthPoint>& p, double step) {
    MarkOccludedDepthPoints(p, 0, step);
    MarkOccludedDepthPoints(p, 1, step);
  });
}
BENCHMARK(BM_MarkOccludedBothHalves)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_MarkLegSectors(benchmark::State& state) {
  RunPass(state, [](std::vector<DepthPoint>& p, double) { MarkLegSectorPoints(p); });
}
BENCHMARK(BM_MarkLegSectors)->Unit(benchmark::kMillisecond)->Iterations(3);

// Usable points of the stream, spread over all of it.
std::vector<const DepthPoint*> MeshPoints(size_t n) {
  const std::vector<DepthPoint>& all = Stream().points;
  std::vector<const DepthPoint*> usable;
  for (const DepthPoint& p : all)
    if (!(p.flags & (kDepthInvalid | kDepthIsolated | kDepthOccluded))) usable.push_back(&p);
  std::vector<const DepthPoint*> picked;
  const double stride = static_cast<double>(usable.size()) / n;
  // Even sampling: 8,000,000 usable points and n = 1,000,000 give a stride of 8, so indices 0, 8,
  // 16 and on. With fewer usable points than n the stride falls below 1 and points repeat; at
  // least one usable point is needed.
  for (size_t k = 0; k < n; ++k) picked.push_back(usable[static_cast<size_t>(k * stride)]);
  return picked;
}

void FillMesh(DepthMesh& mesh, const std::vector<const DepthPoint*>& points) {
  mesh.Reserve(static_cast<int>(points.size()));
  for (const DepthPoint* p : points) mesh.AddVertex(p->flags, p->longitude, p->polar, p->range);
}

void BM_DepthMeshBuild(benchmark::State& state) {
  const std::vector<const DepthPoint*> points = MeshPoints(static_cast<size_t>(state.range(0)));
  size_t triangles = 0;
  for (auto _ : state) {
    state.PauseTiming();
    DepthMesh mesh;
    FillMesh(mesh, points);
    state.ResumeTiming();
    mesh.Build(false);
    state.PauseTiming();
    triangles = mesh.Triangles().size();
    // Emptied while the clock is stopped, since the mesh's destructor runs after ResumeTiming and
    // its work would otherwise count.
    mesh.Clear();
    state.ResumeTiming();
  }
  state.counters["triangles"] = static_cast<double>(triangles);
  state.counters["maxrss_MiB"] = MaxRssMiB();
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_DepthMeshBuild)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_RasterizeMeshDepth(benchmark::State& state) {
  DepthMesh mesh;
  FillMesh(mesh, MeshPoints(static_cast<size_t>(state.range(0))));
  // Triangulated once outside the loop, so the time is the raster's alone; the same 256 MiB buffer
  // (16,384 x 8,192 x 2 bytes) serves each iteration.
  mesh.Build(false);
  const int width = 16384, height = 8192;
  std::vector<uint16_t> raster(static_cast<size_t>(width) * height);
  for (auto _ : state) RasterizeMeshDepth(mesh, raster.data(), width, height);
  // Items are pixels here, 134,217,728 an iteration, not the vertices given as the argument.
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(raster.size()));
}
BENCHMARK(BM_RasterizeMeshDepth)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
