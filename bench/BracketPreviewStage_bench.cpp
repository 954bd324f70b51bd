// The preview stage of a three-bracket stitch: every lens's three preview
// JPEGs of a 25-lens capture read, decoded, aligned and fused by the decode
// pool, the merge records handed to the full-resolution engine, at 1, 2 and 4
// threads; beside it the floor, bare TurboJPEG decodes of the same 75 JPEGs
// on as many threads; and the merger's steps of one pair (a brighter and a
// darker exposure) with the alignment and fusion split out.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "stitch/core/LensImageStore.h"
#include "stitch/core/RawFileReader.h"
#include "stitch/job/JobSingletons.h"
#include "stitch/output/JpegCodec.h"
#include "stitch/render/FullResMergeEngine.h"
#include "stitch/render/PreHDRProcPool.h"
#include "stitch/render/PreviewHdrMerger.h"
#include "stitch/seams/StitchTables.h"
#include "tests/support/StitchableCapture.h"

namespace {

constexpr int kLenses = 25;
constexpr int kExposures = 3;
constexpr int kMergeMode = 1;
constexpr int kWidth = 1632, kHeight = 1224;

class BracketJob {
public:
  BracketJob() : bytes_(testsupport::WriteOri(testsupport::MakeStitchableCapture())), engine_(new FullResMergeEngine) {
    SetupJobSingletons();
    reader_.SetBufferSource(bytes_.data(), static_cast<int>(bytes_.size()));
    reader_.SetValidLength(static_cast<int>(bytes_.size()));
    reader_.ReadRawFile();
    std::vector<TagCameraVignetInfo> records(reader_.vignetInfos, reader_.vignetInfos + kLenses);
    StitchTables::Instance()->BuildColourCurves(kLenses, kMergeMode, 1, records.data(), reader_.confInfos[0].lensType,
                                                0.0);
    for (int lens = 0; lens < kLenses; ++lens)
      for (int e = 0; e < kExposures; ++e) {
        jpegs_.emplace_back(static_cast<size_t>(reader_.GetJpgFileSize(1, lens, e)));
        reader_.GetJpgFile(jpegs_.back().data(), 1, lens, e);
      }
  }
  ~BracketJob() { FreeJobSingletons(); }

  RawFileReader* reader() { return &reader_; }
  FullResMergeEngine* engine() { return engine_.get(); }
  const std::vector<std::vector<unsigned char>>& jpegs() const { return jpegs_; }

private:
  testsupport::Bytes bytes_;
  RawFileReader reader_;
  std::unique_ptr<FullResMergeEngine> engine_;
  std::vector<std::vector<unsigned char>> jpegs_;  // lens by lens, exposures 0, 1, 2
};

BracketJob& Job() {
  static BracketJob job;
  return job;
}

void BracketPreviewStage(benchmark::State& state) {
  BracketJob& job = Job();
  LensImageStore& store = *LensImageStore::Instance();
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    store.Reset(kLenses);
    PreHDRProcPool pool(job.engine(), job.reader(), kLenses, threads, 900);
    if (!pool.Start(10, kMergeMode)) state.SkipWithError("pool did not start");
    for (int lens = 0; lens < kLenses; ++lens)
      while (store.PreviewState(lens) == LensImageStore::kPreviewWaiting)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    benchmark::DoNotOptimize(pool.SumMedianLevels());
  }
  state.SetItemsProcessed(state.iterations() * kLenses);
}

void BareDecodes(benchmark::State& state) {
  const std::vector<std::vector<unsigned char>>& jpegs = Job().jpegs();
  const int threads = static_cast<int>(state.range(0));
  const int count = static_cast<int>(jpegs.size());
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        tjhandle tj = tjInitDecompress();
        std::vector<unsigned char> bgr(static_cast<size_t>(3) * kWidth * kHeight);
        for (int i = next++; i < count; i = next++)
          benchmark::DoNotOptimize(tjDecompress2(tj, jpegs[i].data(), jpegs[i].size(), bgr.data(), kWidth, 0,
                                                 kHeight, TJPF_BGR, TJFLAG_ACCURATEDCT | TJFLAG_BOTTOMUP));
        tjDestroy(tj);
      });
    for (std::thread& w : workers) w.join();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

// One lens's exposures decoded once, then one step of the merge repeated:
// the brighter exposure (direction 1) or the darker one (direction 0).
void MergeStep(benchmark::State& state, bool above) {
  const std::vector<std::vector<unsigned char>>& jpegs = Job().jpegs();
  std::vector<std::vector<unsigned char>> frames(kExposures, std::vector<unsigned char>(3 * size_t(kWidth) * kHeight));
  std::vector<unsigned char> yuv(3 * size_t(kWidth) * kHeight);
  const int lens = 10;
  for (int e = 0; e < kExposures; ++e) {
    const std::vector<unsigned char>& jpeg = jpegs[lens * kExposures + e];
    DecodeJpgBuf(frames[e].data(), yuv.data(), jpeg.data(), static_cast<int>(jpeg.size()), kWidth, kHeight, 1,
                 yuv.size());
  }
  PreviewHdrMerger merger;
  double fuse = 0, repair = 0;
  for (auto _ : state) {
    state.PauseTiming();
    merger.AddReference(frames[1].data(), lens);
    state.ResumeTiming();
    if (above)
      merger.AddExposureAbove(frames[2].data(), lens, 2, kMergeMode);
    else
      merger.AddExposureBelow(frames[0].data(), lens, 2, kMergeMode);
    const HdrFusion::PassInfo& info = merger.Fuser().LastPass();
    for (double s : info.phaseSeconds) fuse += s;
    repair += info.phaseSeconds[4];
  }
  // The rest of the step is the coding of the exposure and its alignment.
  state.counters["fuse_ms"] = benchmark::Counter(1000.0 * fuse, benchmark::Counter::kAvgIterations);
  state.counters["repair_ms"] = benchmark::Counter(1000.0 * repair, benchmark::Counter::kAvgIterations);
}

void AddExposureAbove(benchmark::State& state) { MergeStep(state, true); }
void AddExposureBelow(benchmark::State& state) { MergeStep(state, false); }

}  // namespace

BENCHMARK(BracketPreviewStage)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareDecodes)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(AddExposureAbove)->Unit(benchmark::kMillisecond);
BENCHMARK(AddExposureBelow)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
