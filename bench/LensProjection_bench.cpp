// Trigonometric table build time and lens projection throughput (pixels per
// second on one core).
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "stitch/core/SphereProjection.h"

namespace {

void BM_TrigTablesBuild(benchmark::State& state) {
  for (auto _ : state) {
    // Dropping the tables first makes Instance build them again instead of handing back the
    // existing ones. The release is inside the timed loop and counts towards the result.
    TrigTables::Release();
    benchmark::DoNotOptimize(TrigTables::Instance());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(TrigTables::kTotalBytes));
}
BENCHMARK(BM_TrigTablesBuild)->Unit(benchmark::kMillisecond);

// A lens looking at the horizon with a principal-point offset, and the
// directions of every 4th pixel of its preview.
struct Fixture {
  // Declared before pose, which is constructed with its address, so that it is also destroyed
  // after it. Init has to run before the pose is built and before halfDiagonal is read.
  LensProjection projection;
  std::unique_ptr<LensPose> pose;
  std::vector<double> phi, theta, px, py;
  Fixture() {
    projection.Init(1600, 1200, 0.01, -0.02, 1.04);
    const double position[3] = {0.16, 0, 0}, range[4] = {-M_PI, 0, M_PI, M_PI};
    pose = std::make_unique<LensPose>(&projection, position, 0.3, M_PI / 2, -M_PI / 2, range);
    const double d = projection.halfDiagonal;
    for (int y = 0; y < 1224; y += 4) {
      for (int x = 0; x < 1632; x += 4) {
        double a, b;
        // Pixel offsets from the image centre, (1632 - 1) / 2 = 815.5 and (1224 - 1) / 2 = 611.5,
        // in units of the half diagonal. The grid has 408 * 306 = 124,848 points.
        px.push_back((x - 815.5) / d);
        py.push_back((y - 611.5) / d);
        // Projecting the pixels outwards yields the input of the opposite benchmark, so its
        // directions are ones that this lens's pixels map to.
        ProjectLensToSphere(*pose, px.back(), py.back(), &a, &b);
        phi.push_back(a);
        theta.push_back(b);
      }
    }
  }
};

void BM_ProjectSphereToLens(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    double sum = 0;
    for (size_t i = 0; i < f.phi.size(); ++i) {
      double x, y, r;
      ProjectSphereToLens(*f.pose, f.phi[i], f.theta[i], &x, &y, &r);
      sum += x + y;
    }
    // Handing over the sum keeps the compiler from dropping the projections, whose results are not
    // used otherwise.
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.phi.size()));
}
BENCHMARK(BM_ProjectSphereToLens);

void BM_ProjectLensToSphere(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    double sum = 0;
    for (size_t i = 0; i < f.px.size(); ++i) {
      double a, b;
      ProjectLensToSphere(*f.pose, f.px[i], f.py[i], &a, &b);
      sum += a + b;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(f.px.size()));
}
BENCHMARK(BM_ProjectLensToSphere);

void BM_RotateSphereAngles(benchmark::State& state) {
  const TrigTableRef* ref = TrigTableRef::Second();
  for (auto _ : state) {
    double sum = 0;
    for (int i = 0; i < 10000; ++i) {
      double phi, theta;
      // The angles change with i so that the loop does not repeat a single case: the first runs
      // from 0.1 to about 1.1, the second from 1.0 to 1.5 and the third from 0.3 to 2.3, while the
      // fourth stays at 0.6.
      RotateSphereAngles(ref, 0.1 + i * 1e-4, 1.0 + i * 5e-5, 0.3 + i * 2e-4, 0.6, &phi, &theta);
      sum += phi + theta;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_RotateSphereAngles);

}  // namespace

BENCHMARK_MAIN();
