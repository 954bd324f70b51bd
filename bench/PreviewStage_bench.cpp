// The preview stage of a stitch: every lens's selected exposure of a 25-lens
// capture read, decoded and written as the lens's preview by the decode pool,
// at 1, 2 and 4 threads; beside it the floor, bare TurboJPEG decodes of the
// same JPEGs on as many threads.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "stitch/core/LensImageStore.h"
#include "stitch/core/RawFileReader.h"
#include "stitch/job/JobSingletons.h"
#include "stitch/render/PreHDRProcPool.h"
#include "stitch/seams/StitchTables.h"
#include "tests/support/StitchableCapture.h"

namespace {

constexpr int kLenses = 25;
constexpr int kExposure = 1;  // what hdr_sel 0 selects in a three-exposure capture
constexpr int kWidth = 1632, kHeight = 1224;

// A job's objects around a parsed capture, set up once for every benchmark.
class PreviewJob {
public:
  PreviewJob() : bytes_(testsupport::WriteOri(testsupport::MakeStitchableCapture())) {
    SetupJobSingletons();
    reader_.SetBufferSource(bytes_.data(), static_cast<int>(bytes_.size()));
    reader_.SetValidLength(static_cast<int>(bytes_.size()));
    reader_.ReadRawFile();
    std::vector<TagCameraVignetInfo> records(reader_.vignetInfos, reader_.vignetInfos + kLenses);
    StitchTables::Instance()->BuildColourCurves(kLenses, 0, 1, records.data(), reader_.confInfos[0].lensType, 0.0);
    for (int lens = 0; lens < kLenses; ++lens) {
      jpegs_.emplace_back(static_cast<size_t>(reader_.GetJpgFileSize(1, lens, kExposure)));
      reader_.GetJpgFile(jpegs_.back().data(), 1, lens, kExposure);
    }
  }
  ~PreviewJob() { FreeJobSingletons(); }

  RawFileReader* reader() { return &reader_; }
  const std::vector<std::vector<unsigned char>>& jpegs() const { return jpegs_; }

private:
  testsupport::Bytes bytes_;
  RawFileReader reader_;
  std::vector<std::vector<unsigned char>> jpegs_;
};

PreviewJob& Job() {
  static PreviewJob job;
  return job;
}

// The decode pool over every lens, until the last preview is ready.
void PreviewStage(benchmark::State& state) {
  PreviewJob& job = Job();
  LensImageStore& store = *LensImageStore::Instance();
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    store.Reset(kLenses);
    PreHDRProcPool pool(nullptr, job.reader(), kLenses, threads, 900);
    if (!pool.Start(kExposure, 0)) state.SkipWithError("pool did not start");
    for (int lens = 0; lens < kLenses; ++lens)
      while (store.PreviewState(lens) == LensImageStore::kPreviewWaiting)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    benchmark::DoNotOptimize(pool.SumMedianLevels());
  }
  state.SetItemsProcessed(state.iterations() * kLenses);
}

// The same JPEGs decoded to bottom-up BGR with bare TurboJPEG calls, the
// lenses shared out to the threads one at a time.
void BareDecodes(benchmark::State& state) {
  const std::vector<std::vector<unsigned char>>& jpegs = Job().jpegs();
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        tjhandle tj = tjInitDecompress();
        std::vector<unsigned char> bgr(static_cast<size_t>(3) * kWidth * kHeight);
        for (int lens = next++; lens < kLenses; lens = next++)
          benchmark::DoNotOptimize(tjDecompress2(tj, jpegs[lens].data(), jpegs[lens].size(), bgr.data(), kWidth, 0,
                                                 kHeight, TJPF_BGR, TJFLAG_ACCURATEDCT | TJFLAG_BOTTOMUP));
        tjDestroy(tj);
      });
    for (std::thread& w : workers) w.join();
  }
  state.SetItemsProcessed(state.iterations() * kLenses);
}

}  // namespace

BENCHMARK(PreviewStage)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareDecodes)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

BENCHMARK_MAIN();
