// The depth outputs of a standard-edition depth capture at 16,384 x 8,192:
// the container's depth chunks alone (variant 0), the depth image (100), the
// point list (250) and the textured mesh in both mesh modes (350, 450), each
// with the time of one run and its peak resident memory above what the
// process held before; and
// the fit of the LiDAR pose (30 passes of 625 error evaluations).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "stitch/core/RawFileReader.h"
#include "stitch/core/StitchContext.h"
#include "stitch/output/DepthModule.h"
#include "stitch/output/JpegCodec.h"
#include "stitch/output/PanoramaWriters.h"
#include "bench/PeakMemory.h"
#include "bench/TiledPano.h"
#include "tests/support/LidarStream.h"
#include "tests/support/OriWriter.h"

namespace {

const std::string kBase = "/tmp/lumisk_bench_depth";

// A 16,384 x 8,192 container (a few distinct camera-like tiles repeated) and
// the room's classified points, about 650,000 of them.
struct DepthFixture {
  benchsupport::TiledPano pano;
  std::vector<unsigned char> container;
  std::vector<DepthPoint> points;

  // Fills its two parts independently: the panorama writer gives the container, a synthetic LiDAR
  // capture the points. A failure in either leaves its vector empty, which BM_DepthOutputs checks
  // before it measures.
  DepthFixture() {
    StitchContext& context = *StitchContext::Instance();
    context.SetDefaults();
    context.SetOutputPath((kBase + ".tno").c_str());
    context.SetCaptureName("BENCH2024_01_01_00_00_00");
    if (WritePanoramaFilesFor(pano.pyramid, false) == 0) {
      std::ifstream in(kBase + ".tno", std::ios::binary);
      container.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    testsupport::LidarSceneOptions options;
    // Sets the point count: by the depth-step benchmark's figures of 9.8 million samples for 4536
    // revolutions, 300 revolutions give about 648,000.
    options.revolutions = 300;
    testsupport::OriCapture capture = testsupport::OriCapture::Make();
    capture.lidar = testsupport::MakeLidarStream(options).Chunk();
    testsupport::Bytes bytes = testsupport::WriteOri(capture);
    RawFileReader reader;
    reader.SetBufferSource(bytes.data(), static_cast<int>(bytes.size()));
    reader.SetValidLength(static_cast<int>(bytes.size()));
    DepthModule module;
    // Each stage needs the one before it, and && stops at the first failure. The list is copied
    // out because module ends with this constructor.
    if (reader.ReadRawFile() == 0 && module.LoadLidarData(&reader, 0) && module.BuildPoints()) points = module.Points();
  }
};

DepthFixture& Fixture() {
  static DepthFixture fixture;
  return fixture;
}

// The result of std::remove is ignored, since a variant need not have written all of these files.
void RemoveOutputs() {
  for (const char* suffix : {".tno", ".pno", "_depth.png", ".pts", "_u1_v1.jpg", ".obj", ".mtl"})
    std::remove((kBase + suffix).c_str());
}

void BM_DepthOutputs(benchmark::State& state) {
  DepthFixture& f = Fixture();
  if (f.container.empty() || f.points.empty()) {
    state.SkipWithError("no container or no points");
    return;
  }
  const int variant = static_cast<int>(state.range(0));
  double peak = 0;
  for (auto _ : state) {
    state.PauseTiming();
    RemoveOutputs();
    // The temporary stream closes at the end of this statement, so the container is complete on
    // disk before WriteDepthOutputs runs.
    std::ofstream(kBase + ".tno", std::ios::binary)
        .write(reinterpret_cast<const char*>(f.container.data()), static_cast<std::streamsize>(f.container.size()));
    StitchContext& context = *StitchContext::Instance();
    context.SetOutputPath((kBase + ".tno").c_str());
    context.SetLevelExponent(28);
    DepthModule module;
    // Points() gives access to the module's own list, so the decoded points go in without a LiDAR
    // decode and the fixture's list stays as it was.
    module.Points() = f.points;
    // Taken after the container and the point copy are in memory, so neither counts towards the
    // peak.
    const long base = benchsupport::ResetPeak();
    state.ResumeTiming();
    // The block of a hundred picks the output: 100 gives (true, false, 0), 250 gives (false, true,
    // 0), 350 gives mesh 1, 450 gives mesh 2, and 0 turns all three off, which leaves the depth
    // chunks.
    const int mesh = variant >= 300 && variant <= 399 ? 1 : (variant >= 400 && variant <= 499 ? 2 : 0);
    if (module.WriteDepthOutputs(variant >= 100 && variant <= 199, variant >= 200 && variant <= 299, mesh) != 0)
      state.SkipWithError("outputs not written");
    state.PauseTiming();
    // VmHWM is the kernel's high-water mark in kB, so a buffer freed before the run ends still
    // counts.
    peak = static_cast<double>(benchsupport::StatusKb("VmHWM:") - base) / 1024.0;
    state.ResumeTiming();
  }
  state.counters["points"] = static_cast<double>(f.points.size());
  state.counters["peak_MB"] = peak;
  RemoveOutputs();
}
BENCHMARK(BM_DepthOutputs)->Arg(0)->Arg(100)->Arg(250)->Arg(350)->Arg(450)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CalibrationFit(benchmark::State& state) {
  // Measures that the built-in set 1 turned by a few hundredths of a radian
  // maps onto the camera's targets.
  DepthModule module;
  // The camera's directions are computed under this turned pose and the LiDAR's under plain set 1,
  // so the fit has a known difference to find: 0.02 in yaw and -0.01 in roll.
  LidarExtrinsics truth = BuiltInLidarExtrinsics(1);
  truth.yaw += 0.02;
  truth.roll -= 0.01;
  module.Decoder().SetExtrinsics(truth);
  CalibTarget camera[kCalibTargets], front[kCalibTargets], back[kCalibTargets];
  TargetMeasure fm[kCalibTargets], bm[kCalibTargets];
  for (int k = 0; k < kCalibTargets; ++k) {
    fm[k] = TargetMeasure{0.3, 0.5 + 0.25 * k, 1.5};
    bm[k] = TargetMeasure{0.3 + 3.14159, 3.5 - 0.25 * k, 1.5};
    module.Decoder().MeasureDirection(fm[k].motorAngle, fm[k].sweepAngle, fm[k].distance, &camera[k].longitude,
                                      &camera[k].polar);
  }
  // Switched only once every camera direction is computed; done earlier, the camera and front
  // directions would agree and leave the fit nothing to correct.
  module.Decoder().SetExtrinsics(BuiltInLidarExtrinsics(1));
  for (int k = 0; k < kCalibTargets; ++k) {
    module.Decoder().MeasureDirection(fm[k].motorAngle, fm[k].sweepAngle, fm[k].distance, &front[k].longitude,
                                      &front[k].polar);
    module.Decoder().MeasureDirection(bm[k].motorAngle, bm[k].sweepAngle, bm[k].distance, &back[k].longitude,
                                      &back[k].polar);
  }
  for (auto _ : state) {
    if (!module.WriteLidarConfFiles(camera, fm, front, bm, back, "/tmp/lumisk_bench_", 1))
      state.SkipWithError("fit not written");
  }
  std::remove("/tmp/lumisk_bench_LidarConf_800");
  std::remove("/tmp/lumisk_bench_LidarConfResult");
}
BENCHMARK(BM_CalibrationFit)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
