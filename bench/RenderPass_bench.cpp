// The whole single-exposure stitch of a 25-lens capture (sphere scene with
// rendered full-size frames) to its 16,384 x 8,192 container at 1, 2 and 4
// threads, beside bare TurboJPEG decodes of the JPEGs the job decodes (the
// previews and full-size frames of one exposure) on as many threads; the
// counters give the ratio, the mean and longest lens render, the mean time
// the renderer waited for a lens's image, and the tiles finished per second;
// a table per thread count lists every lens in render order: its wait, its
// render, its level-0 tiles and their rate.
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
#include "stitch/core/StitchContext.h"
#include "stitch/pipeline/StitchEngine.h"
#include "stitch/job/LumiskApi.h"
#include "stitch/output/PanoFileReading.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kLenses = 25;
constexpr int kExposure = 1;  // the one hdr_sel 0 uses
const char* const kName = "2024-05-17_10.20.30";

// The static is built on the first call and shared by the three thread counts, so the capture is
// rendered once. Its destructor removes the folder at program exit.
benchsupport::StitchBenchCapture& TheCapture() {
  static benchsupport::StitchBenchCapture capture("render-bench", testsupport::SyntheticSceneKind::kSphere, kName,
                                                  {kExposure});
  return capture;
}

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Each iteration installs hooks that timestamp the job from inside, runs the stitch, removes the
// hooks, and then times the bare decodes on the same number of threads. The waits and render times
// per lens are worked out afterwards from the timestamps. The iteration's own time spans both
// stitch and decodes, so the counters are what separates them.
void WholeStitch(benchmark::State& state) {
  benchsupport::StitchBenchCapture& c = TheCapture();
  if (!c.ok) {
    state.SkipWithError("no capture");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  double stitchSeconds = 0, decodeSeconds = 0, renderSeconds = 0, waitSum = 0, lensRenderSum = 0, lensRenderMax = 0;
  int runs = 0, tiles = 0;
  std::vector<double> lensWait(kLenses, 0.0), lensRender(kLenses, 0.0);
  std::vector<int> lensTiles(kLenses, 0), order(kLenses, 0);  // tiles per lens; lens rendered i-th
  for (auto _ : state) {
    // Guards the timestamps below, which the hooks write during the job.
    std::mutex lock;
    std::vector<Clock::time_point> ready(kLenses), rendered(kLenses);
    Clock::time_point renderStart, renderEnd;
    TestHooks().pyramidBuilt = [&](StitchEngine& engine) {
      // Tile counts start again in each run, so the table shows the last run's tiles beside mean
      // times.
      std::fill(lensTiles.begin(), lensTiles.end(), 0);
      const StitchContext& context = *StitchContext::Instance();
      // A position beyond the context's order list falls back to the lens of the same number.
      for (int i = 0; i < kLenses; ++i)
        order[static_cast<size_t>(i)] = i < context.LensOrderCapacity() ? context.lensOrder[static_cast<size_t>(i)] : i;
      // A tile counts once for every lens it holds, so the lens counts can add up to more than the
      // number of tiles.
      for (const auto& tile : engine.renderer.Tiles(0))
        for (int lens = 0; lens < kLenses; ++lens) lensTiles[static_cast<size_t>(lens)] += tile->HasLens(lens);
    };
    // Indexed by position in render order, not by lens number; order[] translates it for the
    // table.
    TestHooks().beforeFullResMark = [&](int position) {
      std::lock_guard<std::mutex> hold(lock);
      if (position >= 0 && position < kLenses) ready[position] = Clock::now();
    };
    TestHooks().statusByteWritten = [&](int byte, int value) {
      std::lock_guard<std::mutex> hold(lock);
      // Byte 6 holds a count starting at 1, so value 1 ends the render at index 0. Values 18 and
      // 19 of byte 2 bracket the whole render.
      if (byte == 6 && value >= 1 && value <= kLenses) rendered[value - 1] = Clock::now();
      if (byte == 2 && value == 18) renderStart = Clock::now();
      if (byte == 2 && value == 19) renderEnd = Clock::now();
    };
    unsigned char block[16] = {};
    const auto start = Clock::now();
    const int result = MakePanorama(threads, 0, c.folder.c_str(), c.folder.c_str(), kName, 0, -1.0, 0.0, 1.25, 1.0,
                                    1.0, 1.0, 1.0, 0, 1, 0, 90, 0, 0, 0, "", 1, 0, block);
    const auto end = Clock::now();
    // The hooks hold references to this iteration's locals, so they are cleared before any path
    // leaves the scope, the failure return included.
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
      // A lens starts when both its image is ready and the lens before it is done. With previous
      // at 10.0 s, ready at 10.3 and rendered at 10.8, it waited 0.3 s and rendered for 0.5 s. Had
      // it been ready at 9.5, the wait would be 0 and the render 0.8 s.
      const Clock::time_point begin = std::max(previous, ready[i]);
      const double w = std::max(0.0, Seconds(previous, ready[i]));
      waitSum += w;
      lensWait[static_cast<size_t>(i)] += w;
      const double r = Seconds(begin, rendered[i]);
      lensRender[static_cast<size_t>(i)] += r;
      lensRenderSum += r;
      lensRenderMax = std::max(lensRenderMax, r);
      previous = rendered[i];
    }
    TagPanoramaFileInfo info;
    if (ReadPanoFileInfo(info, benchsupport::PanoPath(c.folder).c_str()) == 0) {
      tiles = 0;
      // Sums columns times rows over every second level down from the top: a maximum of 5 takes
      // levels 5, 3 and 1. The count is per container, so it restarts each run instead of adding
      // up.
      for (int z = info.max_zoom_level; z >= 0; z -= 2) tiles += info.level_columns[z] * info.level_rows[z];
    }
    ++runs;
  }
  state.counters["stitch_s"] = stitchSeconds / runs;
  state.counters["decodes_s"] = decodeSeconds / runs;
  // Both sums cover the same runs, so their quotient equals the ratio of the means.
  state.counters["ratio"] = stitchSeconds / decodeSeconds;
  state.counters["render_s"] = renderSeconds / runs;
  state.counters["lens_render_ms_mean"] = 1000 * lensRenderSum / (runs * kLenses);
  // The longest single render over all runs, so it is not divided by runs.
  state.counters["lens_render_ms_max"] = 1000 * lensRenderMax;
  state.counters["lens_wait_ms_mean"] = 1000 * waitSum / (runs * kLenses);
  state.counters["tiles_per_s"] = tiles / (renderSeconds / runs);
  std::printf("%d thread(s), per lens in render order (mean of %d run(s)):\n  lens   wait ms  render ms  tiles  tiles/s\n",
              threads, runs);
  for (int i = 0; i < kLenses; ++i) {
    const double w = 1000 * lensWait[static_cast<size_t>(i)] / runs, r = 1000 * lensRender[static_cast<size_t>(i)] / runs;
    const int lens = order[static_cast<size_t>(i)];
    const int n = lens >= 0 && lens < kLenses ? lensTiles[static_cast<size_t>(lens)] : 0;
    // r is in milliseconds, hence the factor 1000: 40 tiles in 200 ms are 200 tiles/s. A lens with
    // no measured time prints 0 instead of dividing by zero.
    std::printf("  %4d  %8.1f  %9.1f  %5d  %7.1f\n", lens, w, r, n, r > 0 ? 1000 * n / r : 0.0);
  }
  std::fflush(stdout);
}

// Wall time is used because the stitch and the decodes spread over several threads, which the main
// thread's CPU time would not show.
BENCHMARK(WholeStitch)->Arg(1)->Arg(2)->Arg(4)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
