// The lens-image matching library on the kept synthetic sphere capture: the
// gray decode of the 25 full-size lens JPEGs (as the calibration tool does
// it), the keypoints of one lens (ConfigInitImageDIB) and the matching of a
// whole capture (ConfigMatchImages).
#include <benchmark/benchmark.h>

#include <vector>

#include "libs/zentrava/Zentrava.h"
#include "libs/zentrava/tests/ZentravaFixtures.h"

namespace {

// Loads the synthetic capture and decodes it once, at construction. ok stays false when the
// capture cannot be made, and every benchmark then skips itself instead of indexing empty vectors.
struct Lenses {
  std::vector<std::vector<uint8_t>> jpegs;
  std::vector<std::vector<uint8_t>> grays;
  bool ok = false;
  Lenses() {
    testsupport::SyntheticTruth truth;
    if (!zentravatest::SphereCaptureLenses(&jpegs, &truth)) return;
    std::vector<uint8_t> bgr;
    grays.resize(jpegs.size());
    ok = true;
    // The && skips the remaining decodes after a first failure, so the later grays stay empty.
    for (size_t i = 0; i < jpegs.size(); ++i) ok = ok && zentravatest::GrayBottomUp(jpegs[i], &bgr, &grays[i]);
  }
};

// Built by the first caller, ahead of its timed loop, and shared by the benchmarks after it.
const Lenses& Capture() {
  static const Lenses lenses;
  return lenses;
}

void BM_GrayDecodeOfTheCapture(benchmark::State& state) {
  const Lenses& c = Capture();
  if (!c.ok) return state.SkipWithError("no capture");
  std::vector<uint8_t> bgr, gray;
  // One iteration decodes the whole capture, so the reported time is per capture and not per JPEG.
  for (auto _ : state)
    for (const auto& jpeg : c.jpegs) benchmark::DoNotOptimize(zentravatest::GrayBottomUp(jpeg, &bgr, &gray));
}
BENCHMARK(BM_GrayDecodeOfTheCapture)->Unit(benchmark::kMillisecond);

void BM_InitImageDIBPerLens(benchmark::State& state) {
  const Lenses& c = Capture();
  if (!c.ok) return state.SkipWithError("no capture");
  ConfigMatchInit(25, 10);
  size_t lens = 0;
  for (auto _ : state) {
    if (ConfigInitImageDIB(static_cast<int>(lens), c.grays[lens].data(), 0, 0) != 0)
      return state.SkipWithError("ConfigInitImageDIB failed");
    // Steps through the lenses in turn, so the mean covers differing images; after the last one it
    // starts again at 0.
    lens = (lens + 1) % c.grays.size();
  }
  ConfigMatchClean();
}
BENCHMARK(BM_InitImageDIBPerLens)->Unit(benchmark::kMillisecond);

void BM_MatchImagesPerCapture(benchmark::State& state) {
  const Lenses& c = Capture();
  if (!c.ok) return state.SkipWithError("no capture");
  for (auto _ : state) {
    // Matching needs fresh keypoints for every lens; making them is kept out of the measured time.
    state.PauseTiming();
    ConfigMatchInit(25, 10);
    for (size_t lens = 0; lens < c.grays.size(); ++lens)
      ConfigInitImageDIB(static_cast<int>(lens), c.grays[lens].data(), 0, 0);
    state.ResumeTiming();
    if (ConfigMatchImages() != 0) return state.SkipWithError("ConfigMatchImages failed");
    state.PauseTiming();
    int pairs = 0;
    for (int k = 0; k < ConfigGetMatchNum(); ++k) pairs += ConfigGetMatchedPairNum(k);
    // Overwritten in each iteration, so the report shows the pair count of the last one.
    state.counters["pairs"] = pairs;
    ConfigMatchClean();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_MatchImagesPerCapture)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
