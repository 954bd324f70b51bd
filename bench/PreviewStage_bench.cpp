// The preview stage of a stitch: every lens's selected exposure of a 25-lens
// capture read, decoded and written as the lens's preview by the decode pool,
// at 1, 2 and 4 threads; beside it the floor, bare TurboJPEG decodes of the
// same JPEGs on as many threads. The same for a three-bracket merge (75
// JPEGs decoded, aligned and fused, the merge records handed to the
// full-resolution engine), with the merger's steps of one pair (a brighter
// and a darker exposure) and the fusion's share of them, and the writing of
// one lens's merged planes.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "stitch/core/LensImageStore.h"
#include "stitch/core/RawFileReader.h"
#include "stitch/engine/JobSingletons.h"
#include "stitch/output/JpegCodec.h"
#include "stitch/render/FullResMergeEngine.h"
#include "stitch/render/PreHDRProcPool.h"
#include "stitch/render/PreviewHdrMerger.h"
#include "stitch/engine/StitchTables.h"
#include "tests/support/StitchableCapture.h"

namespace {

constexpr int kLenses = 25;
constexpr int kExposure = 1;  // what hdr_sel 0 selects in a three-exposure capture
constexpr int kExposures = 3;
constexpr int kMergeMode = 1;  // the bracket merge of a three-exposure capture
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
      for (int e = 0; e < kExposures; ++e) {
        std::vector<unsigned char> jpeg(static_cast<size_t>(reader_.GetJpgFileSize(1, lens, e)));
        reader_.GetJpgFile(jpeg.data(), 1, lens, e);
        if (e == kExposure) jpegs_.push_back(jpeg);
        bracketJpegs_.push_back(std::move(jpeg));
      }
    }
  }
  ~PreviewJob() { FreeJobSingletons(); }

  RawFileReader* reader() { return &reader_; }
  const std::vector<std::vector<unsigned char>>& jpegs() const { return jpegs_; }
  // Lens by lens, exposures 0, 1, 2.
  const std::vector<std::vector<unsigned char>>& bracketJpegs() const { return bracketJpegs_; }
  FullResMergeEngine* engine() {
    if (!engine_) engine_.reset(new FullResMergeEngine);
    return engine_.get();
  }

private:
  testsupport::Bytes bytes_;
  RawFileReader reader_;
  std::vector<std::vector<unsigned char>> jpegs_;
  std::vector<std::vector<unsigned char>> bracketJpegs_;
  std::unique_ptr<FullResMergeEngine> engine_;
};

PreviewJob& Job() {
  static PreviewJob job;
  return job;
}

// The decode pool over every lens, until the last preview is ready.
void RunStage(benchmark::State& state, int mergeMode, FullResMergeEngine* engine) {
  PreviewJob& job = Job();
  LensImageStore& store = *LensImageStore::Instance();
  const int threads = static_cast<int>(state.range(0));
  for (auto _ : state) {
    store.Reset(kLenses);
    PreHDRProcPool pool(engine, job.reader(), kLenses, threads, 900);
    if (!pool.Start(kExposure, mergeMode)) state.SkipWithError("pool did not start");
    for (int lens = 0; lens < kLenses; ++lens)
      while (store.PreviewState(lens) == LensImageStore::kPreviewWaiting)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    benchmark::DoNotOptimize(pool.SumMedianLevels());
  }
  state.SetItemsProcessed(state.iterations() * kLenses);
}

void PreviewStage(benchmark::State& state) { RunStage(state, 0, nullptr); }
void BracketPreviewStage(benchmark::State& state) { RunStage(state, kMergeMode, Job().engine()); }

// The same JPEGs decoded to bottom-up BGR with bare TurboJPEG calls, the
// JPEGs shared out to the threads one at a time.
void RunBareDecodes(benchmark::State& state, const std::vector<std::vector<unsigned char>>& jpegs) {
  const int threads = static_cast<int>(state.range(0));
  const int count = static_cast<int>(jpegs.size());
  for (auto _ : state) {
    std::atomic<int> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t)
      workers.emplace_back([&] {
        tjhandle tj = tjInitDecompress();
        std::vector<unsigned char> bgr(static_cast<size_t>(3) * kWidth * kHeight);
        for (int lens = next++; lens < count; lens = next++)
          benchmark::DoNotOptimize(tjDecompress2(tj, jpegs[lens].data(), jpegs[lens].size(), bgr.data(), kWidth, 0,
                                                 kHeight, TJPF_BGR, TJFLAG_ACCURATEDCT | TJFLAG_BOTTOMUP));
        tjDestroy(tj);
      });
    for (std::thread& w : workers) w.join();
  }
  state.SetItemsProcessed(state.iterations() * count);
}

void BareDecodes(benchmark::State& state) { RunBareDecodes(state, Job().jpegs()); }
void BracketBareDecodes(benchmark::State& state) { RunBareDecodes(state, Job().bracketJpegs()); }

// One lens's exposures decoded once, then one step of the merge repeated:
// the brighter exposure (direction 1) or the darker one (direction 0).
void MergeStep(benchmark::State& state, bool above) {
  const std::vector<std::vector<unsigned char>>& jpegs = Job().bracketJpegs();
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
    for (double seconds : info.phaseSeconds) fuse += seconds;
    repair += info.phaseSeconds[4];
  }
  // The rest of the step is the coding of the exposure and its alignment.
  state.counters["fuse_ms"] = benchmark::Counter(1000.0 * fuse, benchmark::Counter::kAvgIterations);
  state.counters["repair_ms"] = benchmark::Counter(1000.0 * repair, benchmark::Counter::kAvgIterations);
}

// The merged planes of one lens written as its PreviewImage, repeated.
void WriteMerged(benchmark::State& state) {
  const std::vector<unsigned char>& jpeg = Job().bracketJpegs()[10 * kExposures + 1];
  std::vector<unsigned char> frame(3 * size_t(kWidth) * kHeight), yuv(3 * size_t(kWidth) * kHeight);
  DecodeJpgBuf(frame.data(), yuv.data(), jpeg.data(), static_cast<int>(jpeg.size()), kWidth, kHeight, 1, yuv.size());
  PreviewHdrMerger merger;
  merger.AddReference(frame.data(), 10);
  std::vector<unsigned char> image(PreviewHdrMerger::kImageSize);
  for (auto _ : state) merger.WriteMerged(image.data(), kMergeMode, 10);
}

void AddExposureAbove(benchmark::State& state) { MergeStep(state, true); }
void AddExposureBelow(benchmark::State& state) { MergeStep(state, false); }

}  // namespace

BENCHMARK(PreviewStage)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BareDecodes)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BracketPreviewStage)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BracketBareDecodes)->ArgName("threads")->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(AddExposureAbove)->Unit(benchmark::kMillisecond);
BENCHMARK(WriteMerged)->Unit(benchmark::kMillisecond);
BENCHMARK(AddExposureBelow)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
