// The matching stage of the engine for a 25-lens camera (coarse level and
// level 2 over all images, ending in the match points and shifts), on
// rendered previews of a textured room, on 1 and 4 threads, next to the
// preview decode it follows: the JPEG decode of 25 lenses x 3 exposures of
// 1632 x 1224.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "stitch/engine/FeatureMatcher.h"
#include "stitch/engine/tests/MatchScene.h"
#include "stitch/output/JpegCodec.h"
#include "tests/support/TestFrames.h"

namespace {

using namespace matchscene;

struct RenderedCamera {
  std::vector<TagCameraConfInfo> records = RingRecords();
  FeatureMatcher matcher;
  RenderedCamera() {
    BuildJobTables();
    matcher.SetupLayout(records.data(), layout::kRingImages);
    const double lo[3] = {-2.8, -3.5, -1.6}, hi[3] = {3.2, 4.5, 1.4};
    RenderAll(&matcher, RoomScene(lo, hi));
  }
  // A fresh matcher with copies of the rendered pyramids.
  std::unique_ptr<FeatureMatcher> Copy() const {
    std::unique_ptr<FeatureMatcher> m(new FeatureMatcher);
    m->SetupLayout(records.data(), layout::kRingImages);
    for (int k = 0; k < m->ImageCount(); ++k)
      for (int level = 0; level < MatchImage::kLevels; ++level)
        std::memcpy(m->Image(k)->pyramid[level].get(), matcher.Image(k)->Level(level),
                    static_cast<size_t>(m->Image(k)->LevelWidth(level)) * m->Image(k)->LevelHeight(level));
    return m;
  }
};

void BM_MatchingStage25Lenses(benchmark::State& state) {
  static RenderedCamera camera;
  int64_t points = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<FeatureMatcher> m = camera.Copy();
    state.ResumeTiming();
    benchmark::DoNotOptimize(m->RefineMatches(static_cast<int>(state.range(0))));
    state.PauseTiming();
    points = 0;
    for (int k = 0; k < m->ImageCount(); ++k) points += m->GetPointCount(k);
    m.reset();
    state.ResumeTiming();
  }
  state.counters["points"] = static_cast<double>(points);
}
BENCHMARK(BM_MatchingStage25Lenses)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

void BM_PreviewDecode25Lenses(benchmark::State& state) {
  constexpr int kWidth = 1632, kHeight = 1224, kExposures = 3, kLenses = 25;
  const std::vector<unsigned char> bgr = MakeTestFrameBgr(kWidth, kHeight, 11);
  std::vector<unsigned char> yuv(JpgYuvSize(kWidth, kHeight, 0)), pixels(bgr.size());
  std::vector<unsigned char> jpg(JpgBufBound(kWidth, kHeight, 0));
  jpg.resize(EncodeJpgBuf(jpg.data(), bgr.data(), yuv.data(), kWidth, kHeight, 0, 85, 0, jpg.size()));
  for (auto _ : state)
    for (int k = 0; k < kLenses * kExposures; ++k)
      benchmark::DoNotOptimize(DecodeJpgBuf(pixels.data(), yuv.data(), jpg.data(), static_cast<int>(jpg.size()),
                                            kWidth, kHeight, 1, yuv.size()));
}
BENCHMARK(BM_PreviewDecode25Lenses)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
