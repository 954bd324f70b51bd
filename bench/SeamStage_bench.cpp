// The seam stage inside a whole stitch of the generator's sphere scene
// (preview-size capture): the stage time and its parts read from the seam
// step byte's timestamps: the search of each lens, the region collection,
// each of the nine refinement passes, the labelling and the mask
// post-processing. Run at 1 and 4 threads; seam_thread_cpu_ms is the CPU
// time of the thread that runs the stage (its serial path), stage_cpu_ms the
// whole process's CPU time over the stage (the stage's helpers and whatever
// else of the job runs meanwhile).
#include <benchmark/benchmark.h>

#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/StatusBlock.h"
#include "stitch/job/LumiskApi.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/SyntheticCapture.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string& CaptureFolder() {
  static const std::string folder = [] {
    const std::string dir = (std::filesystem::temp_directory_path() / "seam_stage_bench/").string();
    std::filesystem::create_directories(dir);
    testsupport::SyntheticOptions options;
    options.fullSize = false;
    options.textureWidth = 2048;
    options.truthWidth = 1024;
    testsupport::SyntheticCapture capture;
    std::string error;
    const bool made = testsupport::MakeSyntheticCapture(options, &capture, &error);
    if (made) testsupport::AddGrayFullFrames(capture.capture);  // for the full-resolution thread
    if (!made ||
        !testsupport::WriteSyntheticCapture(capture, dir + "seams2024-05-17_10.20.30.ori", &error))
      std::fprintf(stderr, "capture: %s\n", error.c_str());
    return dir;
  }();
  return folder;
}

void BM_SeamStage25(benchmark::State& state) {
  const std::string& folder = CaptureFolder();
  std::vector<Clock::time_point> at(46);
  auto cpu = [](clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) * 1e-6;
  };
  double threadCpu[2] = {}, processCpu[2] = {};
  TestHooks().statusByteWritten = [&](int byteIndex, int value) {
    if (byteIndex == kStatusSeamStep && value >= 1 && value <= 45) at[static_cast<size_t>(value)] = Clock::now();
    if (byteIndex == kStatusSeamStep && (value == 1 || value == 45)) {
      threadCpu[value == 45] = cpu(CLOCK_THREAD_CPUTIME_ID);
      processCpu[value == 45] = cpu(CLOCK_PROCESS_CPUTIME_ID);
    }
  };
  auto ms = [&](int from, int to) {
    return std::chrono::duration<double, std::milli>(at[static_cast<size_t>(to)] - at[static_cast<size_t>(from)]).count();
  };
  double stage = 0, lensMax = 0, lensSum = 0, passes[9] = {}, collect = 0, label = 0, post = 0;
  for (auto _ : state) {
    const int code = MakePanorama(static_cast<int>(state.range(0)), 0, folder.c_str(), folder.c_str(), "seams2024-05-17_10.20.30", 0, -1.0, 0.0, 1.25,
                                  1.0, 1.0, 1.0, 1.0, 0, 0, 0, 80, 0, 0, 0, "", 1, 0, nullptr);
    if (code != 0) state.SkipWithError("stitch failed");
    stage = ms(1, 45);
    lensMax = lensSum = 0;
    for (int i = 0; i < 25; ++i) {
      const double t = ms(i + 2, i + 3);
      lensSum += t;
      lensMax = std::max(lensMax, t);
    }
    collect = ms(27, 33);
    for (int p = 0; p < 9; ++p) passes[p] = ms(33 + p, 34 + p);
    label = ms(42, 43);
    post = ms(44, 45);
  }
  state.counters["seam_thread_cpu_ms"] = threadCpu[1] - threadCpu[0];
  state.counters["stage_cpu_ms"] = processCpu[1] - processCpu[0];
  ClearJobTestHooks();
  state.counters["stage_ms"] = stage;
  state.counters["lens_mean_ms"] = lensSum / 25;
  state.counters["lens_max_ms"] = lensMax;
  state.counters["collect_ms"] = collect;
  for (int p = 0; p < 9; ++p) state.counters["refine" + std::to_string(p + 1) + "_ms"] = passes[p];
  state.counters["label_ms"] = label;
  state.counters["post_ms"] = post;
}
BENCHMARK(BM_SeamStage25)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
