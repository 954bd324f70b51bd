// The line detector on 2056 x 1024 planes (the grid's 2048 x 1024 colour
// image): a grey panorama whose 24 near-vertical sector borders meet at a
// zenith tilted by 4 degrees. Whole detection, its passes one by one (the
// gradient pass in its vector and scalar forms) and the level estimate.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "stitch/seams/LineDetector.h"
#include "stitch/seams/tests/LevelScenes.h"

namespace {

using namespace level_scenes;

struct Scene {
  LineDetector detector{nullptr, false};
  std::vector<uint8_t> grey;
  Scene() {
    double z[3];
    // Splits the 4 degree tilt along a direction of 0.5 rad: about 3.51 and 1.92 degrees, whose
    // root sum of squares is 4 again.
    ZenithOfAngles(4 * kPi / 180 * std::cos(0.5), 4 * kPi / 180 * std::sin(0.5), z);
    RenderSectors(detector, z);
    grey.assign(detector.Plane(0), detector.Plane(0) + detector.planeSize);
  }
  // Planes as after the allocation, plane 0 filled.
  void Reset() {
    // Clears eight planes' worth of bytes starting at plane 1, so the rendered image in plane 0
    // survives and need not be drawn again.
    std::memset(detector.Plane(1), 0, static_cast<size_t>(detector.planeSize) * 8);
    detector.edgeChains.clear();
    detector.lines.clear();
  }
};

Scene& TheScene() {
  // Rendered once, on first use, and shared by the benchmarks below. Planes and lists therefore
  // keep what the previous benchmark left in them, and each case has to prepare the input it
  // depends on.
  static Scene scene;
  return scene;
}

void BM_DetectLines(benchmark::State& state) {
  Scene& s = TheScene();
  for (auto _ : state) {
    state.PauseTiming();
    s.Reset();
    state.ResumeTiming();
    s.detector.DetectLines();
  }
  // Reset empties both lists before each detection, so the counters show the result of the last
  // iteration and not a running total.
  state.counters["lines"] = static_cast<double>(s.detector.lines.size());
  state.counters["chains"] = static_cast<double>(s.detector.edgeChains.size());
}
BENCHMARK(BM_DetectLines)->Unit(benchmark::kMillisecond);

void BM_Smooth(benchmark::State& state) {
  LineDetector& d = TheScene().detector;
  // Reads plane 0 and writes plane 1, so repeated runs see the same input without a reset.
  for (auto _ : state) SmoothByteImage3x3(d.Plane(1), d.Plane(0), d.width, d.height);
}
BENCHMARK(BM_Smooth)->Unit(benchmark::kMillisecond);

void BM_Gradients(benchmark::State& state) {
  LineDetector& d = TheScene().detector;
  // The gradient pass reads the smoothed plane, which is prepared once outside the timing. Both
  // forms get the same arguments and write to the same planes; Arg(1) picks the vector form and
  // Arg(0) the scalar one.
  SmoothByteImage3x3(d.Plane(1), d.Plane(0), d.width, d.height);
  const bool vector = state.range(0) != 0;
  for (auto _ : state) {
    if (vector) ComputeGradients(d.Plane(1), d.Plane16(2), d.Plane16(4), d.PlaneU16(6), d.width, d.rowsUsed, 2, 2);
    else ComputeGradientsScalar(d.Plane(1), d.Plane16(2), d.Plane16(4), d.PlaneU16(6), d.width, d.rowsUsed, 2, 2);
  }
  state.SetLabel(vector ? "vector" : "scalar");
}
BENCHMARK(BM_Gradients)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void BM_TraceEdges(benchmark::State& state) {
  LineDetector& d = TheScene().detector;
  // Tracing builds on the gradient planes, and these on the smoothed plane, so both passes run
  // beforehand, untimed and in this order.
  SmoothByteImage3x3(d.Plane(1), d.Plane(0), d.width, d.height);
  ComputeGradients(d.Plane(1), d.Plane16(2), d.Plane16(4), d.PlaneU16(6), d.width, d.rowsUsed, 2, 2);
  for (auto _ : state) d.TraceEdges(3, 3, 192, 60);
}
BENCHMARK(BM_TraceEdges)->Unit(benchmark::kMillisecond);

void BM_FitLines(benchmark::State& state) {
  Scene& s = TheScene();
  LineDetector& d = s.detector;
  for (auto _ : state) {
    state.PauseTiming();
    // Reset has to come first: after the other passes it would wipe their planes and empty the
    // edge chains that the fit works on. The whole chain is rebuilt with the clock stopped,
    // leaving FitLines alone in the measurement.
    s.Reset();
    SmoothByteImage3x3(d.Plane(1), d.Plane(0), d.width, d.height);
    ComputeGradients(d.Plane(1), d.Plane16(2), d.Plane16(4), d.PlaneU16(6), d.width, d.rowsUsed, 2, 2);
    d.TraceEdges(3, 3, 192, 60);
    state.ResumeTiming();
    d.FitLines(15, 20, 4, 4);
  }
}
BENCHMARK(BM_FitLines)->Unit(benchmark::kMillisecond);

void BM_EstimateLevel(benchmark::State& state) {
  Scene& s = TheScene();
  s.Reset();
  s.detector.DetectLines();
  for (auto _ : state) {
    // Zeroed in each iteration so that no estimate starts from the angles of the one before.
    double angles[2] = {0, 0};
    benchmark::DoNotOptimize(s.detector.EstimateLevel(angles));
  }
}
BENCHMARK(BM_EstimateLevel)->Unit(benchmark::kMillisecond);

}  // namespace
BENCHMARK_MAIN();
