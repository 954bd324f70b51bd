// The exposure balance inside a whole stitch of the generator's colour-area
// sphere with per-lens gain errors (preview-size capture): the stage time
// from status 10 to 13 and its steps (gain solve to 11, reference colours
// and correction fields to 12, preview correction to 13), and the number of
// sample blocks gathered for the gain solver.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/StatusBlock.h"
#include "stitch/pipeline/StitchEngine.h"
#include "stitch/job/LumiskApi.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/SyntheticCapture.h"

namespace {

using Clock = std::chrono::steady_clock;

// The capture is rendered and written once, on the first call; later calls return the same folder.
// The path ends in a slash because the file name is appended to it directly.
const std::string& CaptureFolder() {
  static const std::string folder = [] {
    const std::string dir = (std::filesystem::temp_directory_path() / "exposure_balance_bench/").string();
    std::filesystem::create_directories(dir);
    testsupport::SyntheticOptions options;
    options.colourAreas = true;
    options.colourAreaSaturation = 0.5;
    options.cameraResponse = true;
    options.fullSize = false;
    options.textureWidth = 2048;
    options.truthWidth = 1024;
    // The first channel stays at 1 as the reference and the other two stray by at most 8%,
    // differently for each lens but the same in every run: lens 0 gets about 1, 1.024 and 1.036.
    for (int k = 0; k < 25; ++k)
      options.lensGains.push_back({1.0, 1.0 + 0.08 * std::sin(1.7 * k + 0.3), 1.0 + 0.08 * std::cos(2.3 * k + 1.1)});
    testsupport::SyntheticCapture capture;
    std::string error;
    const bool made = testsupport::MakeSyntheticCapture(options, &capture, &error);
    if (made) testsupport::AddGrayFullFrames(capture.capture);  // for the full-resolution thread
    // A failure is only printed; the folder is returned all the same, so the caller has just the
    // stitch's return code to go by.
    if (!made || !testsupport::WriteSyntheticCapture(capture, dir + "balance2024-05-17_10.20.30.ori", &error))
      std::fprintf(stderr, "capture: %s\n", error.c_str());
    return dir;
  }();
  return folder;
}

void BM_ExposureBalance25(benchmark::State& state) {
  const std::string& folder = CaptureFolder();
  // Indexed by the status value itself, so 14 entries reach up to 13 and only 10 to 13 are filled.
  Clock::time_point at[14];
  StitchEngine* engine = nullptr;
  size_t blocks = 0;
  TestHooks().lensCellsSampled = [&](StitchEngine& e) { engine = &e; };
  TestHooks().statusByteWritten = [&](int byteIndex, int value) {
    // Keeps the index inside the array and ignores the other status bytes. A value written twice
    // keeps its later time.
    if (byteIndex != kStatusStage || value < 10 || value > 13) return;
    at[value] = Clock::now();
    // The blocks are counted during the stitch, while the engine pointer handed over by the other
    // hook is still in use.
    if (value == 11 && engine) blocks = engine->gainSolver.blocks.size();
  };
  auto ms = [&](int from, int to) { return std::chrono::duration<double, std::milli>(at[to] - at[from]).count(); };
  double stage = 0, solve = 0, fields = 0, previews = 0;
  for (auto _ : state) {
    // Drops the previous stitch's engine, so that the status hook cannot read it before the new
    // one is reported.
    engine = nullptr;
    const int code = MakePanorama(4, 0, folder.c_str(), folder.c_str(), "balance2024-05-17_10.20.30", 0, -1.0, 0.0,
                                  1.25, 1.0, 1.0, 1.0, 1.0, 0, 0, 0, 80, 0, 0, 0, "", 1, 0, nullptr);
    if (code != 0) state.SkipWithError("stitch failed");
    // Assigned, not summed: the counters show the last iteration, while the benchmark's own time
    // covers whole stitches.
    stage = ms(10, 13);
    solve = ms(10, 11);
    fields = ms(11, 12);
    previews = ms(12, 13);
  }
  // The hooks hold references to this function's locals, so they must be gone before it returns.
  ClearJobTestHooks();
  state.counters["stage_ms"] = stage;
  state.counters["gains_ms"] = solve;
  state.counters["fields_ms"] = fields;
  state.counters["previews_ms"] = previews;
  state.counters["blocks"] = static_cast<double>(blocks);
}
BENCHMARK(BM_ExposureBalance25)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
