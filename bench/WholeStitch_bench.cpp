// The whole standard stitch of a 25-lens, 3-bracket synthetic room capture
// (full 3264 x 2448 frames) to its 16,384 x 8,192 panorama, pyramid and
// .pno at 1, 2, 4 and 8 threads, beside bare TurboJPEG decodes of every JPEG
// the job decodes (previews and full-size frames of the three exposures) on
// as many threads. Counters: the ratio stitch / decodes (wall time), the
// ratio of their CPU times (every thread of the process), the peak resident
// memory of the stitch; one line per run on stdout with a hash of the .pno
// without its id (the same at every thread count) and each stage's time, by the status the
// job writes at its end (16: the seam search, 19: the render pass), and
// what the render pass waited on: the full-resolution merge thread (a lens
// image not yet marked ready when the renderer came to it) or its own tile
// workers (rendering a lens whose image was there). Beside each stage's time
// it prints its busy fraction: the process's CPU time in the stage over the
// stage's wall time times the thread count (a loaded machine stretches the
// wall time, the fraction shows where the job's threads sat idle).
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench/PeakMemory.h"
#include "bench/StitchBenchCapture.h"
#include "stitch/core/JobTestHooks.h"
#include "stitch/core/StatusBlock.h"
#include "stitch/core/StitchContext.h"
#include "stitch/job/LumiskApi.h"
#include "stitch/output/PanoFileReading.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMemoryMode = 0;
const char* const kName = "2024-05-17_10.20.30";

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// CPU seconds of every thread of the process so far.
double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

benchsupport::StitchBenchCapture& TheCapture() {
  static benchsupport::StitchBenchCapture capture("whole-stitch-bench", testsupport::SyntheticSceneKind::kRoom, kName,
                                                  {0, 1, 2});
  return capture;
}

// FNV-1a hash of a container's bytes with its id (the stitch time's hash)
// blanked: stitches that must write the same container print the same value.
uint64_t ContainerHash(const std::string& path) {
  TagPanoramaFileInfo info;
  if (ReadPanoFileInfo(info, path.c_str()) != 0) return 0;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string id(info.pano_id, strnlen(info.pano_id, sizeof info.pano_id));
  const size_t at = id.empty() ? std::string::npos : bytes.find(id);
  if (at != std::string::npos) std::memset(&bytes[at], 0, id.size());
  uint64_t h = 1469598103934665603ull;
  for (unsigned char b : bytes) h = (h ^ b) * 1099511628211ull;
  return h;
}

// Where the render pass spent its time, from the moments the merge thread
// marked each lens image ready and the renderer finished each lens.
struct RenderWaits {
  double onMerge = 0;     // waiting for a lens image not yet marked
  double onWorkers = 0;   // rendering lenses whose image was there
  int lensesWaitedFor = 0;
};

RenderWaits SplitRenderTime(Clock::time_point renderStart, const std::vector<int>& order,
                            const std::map<int, Clock::time_point>& marked,
                            const std::vector<Clock::time_point>& lensDone) {
  RenderWaits w;
  Clock::time_point previous = renderStart;
  for (size_t i = 0; i < lensDone.size(); ++i) {
    const int t = i < order.size() ? order[i] : static_cast<int>(i);
    const auto mark = marked.find(t);
    Clock::time_point start = previous;
    if (mark != marked.end() && mark->second > previous) {
      w.onMerge += Seconds(previous, mark->second);
      ++w.lensesWaitedFor;
      start = mark->second;
    }
    w.onWorkers += Seconds(start, lensDone[i]);
    previous = lensDone[i];
  }
  return w;
}

void WholeStitch(benchmark::State& state) {
  benchsupport::StitchBenchCapture& c = TheCapture();
  if (!c.ok) {
    state.SkipWithError("no capture");
    return;
  }
  const int threads = static_cast<int>(state.range(0));
  double stitchSeconds = 0, decodeSeconds = 0, stitchCpuSeconds = 0, decodeCpuSeconds = 0, peak = 0, waitOnMerge = 0, waitOnWorkers = 0;
  int runs = 0;
  for (auto _ : state) {
    std::mutex lock;
    std::vector<std::pair<int, Clock::time_point>> stages;
    std::vector<double> stageCpu;
    std::map<int, Clock::time_point> marked;
    std::vector<Clock::time_point> lensDone;
    std::vector<int> order;
    Clock::time_point renderStart{};
    TestHooks().statusByteWritten = [&](int byte, int value) {
      std::lock_guard<std::mutex> hold(lock);
      const auto now = Clock::now();
      if (byte == kStatusStage) {
        stages.emplace_back(value, now);
        stageCpu.push_back(ProcessCpuSeconds());
      }
      if (byte == kStatusStage && value == 18) renderStart = now;
      if (byte == kStatusLensesDone && renderStart != Clock::time_point{} && value == int(lensDone.size()) + 1)
        lensDone.push_back(now);
    };
    TestHooks().beforeFullResMark = [&](int position) {
      std::lock_guard<std::mutex> hold(lock);
      marked[position] = Clock::now();
    };
    TestHooks().colourCorrected = [&](StitchEngine&) {
      const StitchContext& context = *StitchContext::Instance();
      std::lock_guard<std::mutex> hold(lock);
      order.clear();
      for (int i = 0; i < context.LensOrderCapacity(); ++i) order.push_back(context.lensOrder[static_cast<size_t>(i)]);
    };
    unsigned char block[16] = {};
    benchsupport::ResetPeak();
    const double startCpu = ProcessCpuSeconds();
    const auto start = Clock::now();
    const int result = MakePanorama(threads, kMemoryMode, c.folder.c_str(), c.folder.c_str(), kName, 10, -1.0, 0.0,
                                    1.25, 1.0, 1.0, 1.0, 1.0, 0, 1, 0, 90, 0, 0, 0, "", 1, 0, block);
    const auto end = Clock::now();
    const double endCpu = ProcessCpuSeconds();
    ClearJobTestHooks();
    peak = std::max(peak, benchsupport::PeakMiB());
    if (result != 0) {
      state.SkipWithError("stitch failed");
      return;
    }
    const auto decodeStart = Clock::now();
    const double decodeStartCpu = ProcessCpuSeconds();
    benchsupport::DecodeAll(c.jpegs, threads);
    const double decodeCpu = ProcessCpuSeconds() - decodeStartCpu;
    const double decode = Seconds(decodeStart, Clock::now());
    const double stitch = Seconds(start, end);
    const double stitchCpu = endCpu - startCpu;
    decodeSeconds += decode;
    stitchSeconds += stitch;
    decodeCpuSeconds += decodeCpu;
    stitchCpuSeconds += stitchCpu;
    // Each stage's time, by the status it ends with (0: after the last).
    std::map<int, double> share, cpu;
    Clock::time_point from = start;
    double fromCpu = startCpu;
    for (size_t i = 0; i < stages.size(); ++i) {
      share[stages[i].first] += Seconds(from, stages[i].second);
      cpu[stages[i].first] += stageCpu[i] - fromCpu;
      from = stages[i].second;
      fromCpu = stageCpu[i];
    }
    share[0] += Seconds(from, end);
    cpu[0] += endCpu - fromCpu;
    std::printf("threads %d: .pno %016llx; stitch %.2f s, decodes %.2f s, ratio %.2f; CPU: stitch %.2f s, decodes "
                "%.2f s, ratio %.2f; stages (ending status: s, %%):",
                threads, static_cast<unsigned long long>(ContainerHash(benchsupport::PanoPath(c.folder))),
                stitch, decode, stitch / decode, stitchCpu, decodeCpu, stitchCpu / decodeCpu);
    for (const auto& s : share) std::printf(" %d: %.2f %.0f%%", s.first, s.second, 100 * s.second / stitch);
    std::printf("\n  busy (CPU / wall x threads): whole %.0f%%;", 100 * (endCpu - startCpu) / (stitch * threads));
    for (const auto& s : share)
      if (s.second > 0.05) std::printf(" %d: %.0f%%", s.first, 100 * cpu[s.first] / (s.second * threads));
    const RenderWaits waits = SplitRenderTime(renderStart, order, marked, lensDone);
    Clock::time_point lastMark = marked.empty() ? renderStart : marked.begin()->second;
    for (const auto& m : marked) lastMark = std::max(lastMark, m.second);
    std::printf("\n  render pass: %.2f s waiting on the full-resolution merge thread (%d of %zu lenses), "
                "%.2f s on its tile workers; the last lens image was marked %.2f s after the render began "
                "(negative: before)\n",
                waits.onMerge, waits.lensesWaitedFor, lensDone.size(), waits.onWorkers, Seconds(renderStart, lastMark));
    waitOnMerge += waits.onMerge;
    waitOnWorkers += waits.onWorkers;
    std::fflush(stdout);
    ++runs;
  }
  state.counters["stitch_s"] = stitchSeconds / runs;
  state.counters["decodes_s"] = decodeSeconds / runs;
  state.counters["ratio"] = stitchSeconds / decodeSeconds;
  state.counters["cpu_ratio"] = stitchCpuSeconds / decodeCpuSeconds;
  state.counters["peak_MiB"] = peak;
  state.counters["render_wait_merge_s"] = waitOnMerge / runs;
  state.counters["render_workers_s"] = waitOnWorkers / runs;
  state.counters["memory_mode"] = kMemoryMode;
}

BENCHMARK(WholeStitch)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
