// The whole single-exposure stitch of a 25-lens capture (sphere scene with
// rendered full-size frames) to its 16,384 x 8,192 container at 1, 2 and 4
// threads, beside bare TurboJPEG decodes of the JPEGs the job decodes (the
// previews and full-size frames of one exposure) on as many threads; the
// counters give the ratio, per lens the render time and the time the
// renderer waited for the lens's image, and the tiles finished per second.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/StitchBenchCapture.h"
#include "stitch/core/JobTestHooks.h"
#include "stitch/job/LumiskApi.h"
#include "stitch/output/PanoFileReading.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLenses = 25;
constexpr int kExposure = 1;  // the one hdr_sel 0 uses
const char* const kName = "2024-05-17_10.20.30";

benchsupport::StitchBenchCapture& TheCapture() {
  static benchsupport::StitchBenchCapture capture("render-bench", testsupport::SyntheticSceneKind::kSphere, kName,
                                                  {kExposure});
  return capture;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

void WholeStitch(benchmark::State& state) {
  benchsupport::StitchBenchCapture& c = TheCapture();
  if (!c.ok) {
    state.SkipWithError("no capture");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  double stitchSeconds = 0, decodeSeconds = 0, renderSeconds = 0, waitSum = 0, lensRenderSum = 0, lensRenderMax = 0;
  int runs = 0, tiles = 0;
  for (auto _ : state) {
    std::mutex lock;
    std::vector<Clock::time_point> ready(kLenses), rendered(kLenses);
    Clock::time_point renderStart, renderEnd;
    TestHooks().beforeFullResMark = [&](int position) {
      std::lock_guard<std::mutex> hold(lock);
      if (position >= 0 && position < kLenses) ready[position] = Clock::now();
    };
    TestHooks().statusByteWritten = [&](int byte, int value) {
      std::lock_guard<std::mutex> hold(lock);
      if (byte == 6 && value >= 1 && value <= kLenses) rendered[value - 1] = Clock::now();
      if (byte == 2 && value == 18) renderStart = Clock::now();
      if (byte == 2 && value == 19) renderEnd = Clock::now();
    };
    unsigned char block[16] = {};
    const auto start = Clock::now();
    const int result = MakePanorama(threads, 0, c.folder.c_str(), c.folder.c_str(), kName, 0, -1.0, 0.0, 1.25, 1.0,
                                    1.0, 1.0, 1.0, 0, 1, 0, 90, 0, 0, 0, "", 1, 0, block);
    const auto end = Clock::now();
    ClearJobTestHooks();
    if (result != 0) {
      state.SkipWithError("stitch failed");
      return;
    }
    const auto decodeStart = Clock::now();
    benchsupport::DecodeAll(c.jpegs, threads);
    decodeSeconds += Seconds(decodeStart, Clock::now());
    stitchSeconds += Seconds(start, end);
    renderSeconds += Seconds(renderStart, renderEnd);
    Clock::time_point previous = renderStart;
    for (int i = 0; i < kLenses; ++i) {
      const Clock::time_point begin = std::max(previous, ready[i]);
      waitSum += std::max(0.0, Seconds(previous, ready[i]));
      const double r = Seconds(begin, rendered[i]);
      lensRenderSum += r;
      lensRenderMax = std::max(lensRenderMax, r);
      previous = rendered[i];
    }
    TagPanoramaFileInfo info;
    if (ReadPanoFileInfo(info, benchsupport::PanoPath(c.folder).c_str()) == 0) {
      tiles = 0;
      for (int z = info.max_zoom_level; z >= 0; z -= 2) tiles += info.level_columns[z] * info.level_rows[z];
    }
    ++runs;
  }
  state.counters["stitch_s"] = stitchSeconds / runs;
  state.counters["decodes_s"] = decodeSeconds / runs;
  state.counters["ratio"] = stitchSeconds / decodeSeconds;
  state.counters["render_s"] = renderSeconds / runs;
  state.counters["lens_render_ms_mean"] = 1000 * lensRenderSum / (runs * kLenses);
  state.counters["lens_render_ms_max"] = 1000 * lensRenderMax;
  state.counters["lens_wait_ms_mean"] = 1000 * waitSum / (runs * kLenses);
  state.counters["tiles_per_s"] = tiles / (renderSeconds / runs);
}

BENCHMARK(WholeStitch)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
