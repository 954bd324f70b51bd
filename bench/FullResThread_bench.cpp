// The critical path of the renderer's feed. Single exposure: per lens the
// full-size decode, FullResMergeEngine::ConvertSingle and the append to the
// temporary file; for 25 lenses the full-resolution thread's whole run
// beside bare TurboJPEG decodes of the same 25 JPEGs on one core. Three
// brackets merged: per lens the decodes, table build, shift grid, warp of
// each exposure, mask clean-up and FinishLens; for 25 lenses the thread's
// run beside bare decodes of the 75 JPEGs.
#include <benchmark/benchmark.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "stitch/core/LensImageStore.h"
#include "stitch/core/RawFileReader.h"
#include "stitch/core/StitchContext.h"
#include "stitch/output/JpegCodec.h"
#include "stitch/render/FullResMergeEngine.h"
#include "stitch/render/PreprocessThread.h"
#include "stitch/render/tests/FullResMergeInputs.h"
#include "stitch/engine/StitchTables.h"
#include "tests/support/OriWriter.h"
#include "tests/support/TestFrames.h"

namespace {

using Engine = FullResMergeEngine;
constexpr int W = Engine::kWidth, H = Engine::kHeight;
constexpr int kLenses = 25;
constexpr int kExposure = 1;

// The job of every benchmark: colour tables from the default vignetting
// records, an output path in the temporary folder, 25 camera-like full-size
// JPEGs (quality 95, 4:2:0) in a capture file.
struct Job {
  std::string folder;
  std::string capture;
  std::vector<testsupport::Bytes> jpegs;

  Job() {
    const char* tmp = std::getenv("TMPDIR");
    folder = std::string(tmp && *tmp ? tmp : "/tmp") + "/fullres-bench-" + std::to_string(getpid()) + "/";
    std::string command = "mkdir -p '" + folder + "'";
    if (std::system(command.c_str()) != 0) std::abort();
    std::vector<TagCameraVignetInfo> records;
    for (int i = 0; i < kLenses; ++i) records.push_back(testsupport::OriCapture::DefaultVignet(i));
    StitchTables::Instance()->BuildColourCurves(kLenses, 0, 1, records.data(), 10, 1.25);
    StitchContext::Instance()->SetOutputPath((folder + "pano.pno").c_str());
    std::vector<int> order(kLenses);
    for (int i = 0; i < kLenses; ++i) order[i] = i;
    StitchContext::Instance()->SetLensOrder(kLenses, order.data());

    testsupport::OriCapture c = testsupport::OriCapture::Make();
    std::vector<unsigned char> yuv(JpgYuvSize(W, H, 0));
    for (int lens = 0; lens < kLenses; ++lens) {
      const std::vector<unsigned char> bgr = MakeTestFrameBgr(W, H, 100 + lens);
      testsupport::Bytes jpeg(JpgBufBound(W, H, 0));
      jpeg.resize(EncodeJpgBuf(jpeg.data(), bgr.data(), yuv.data(), W, H, 0, 95, 0, jpeg.size()));
      // The brackets share the picture: the merge's cost does not depend on
      // the exposure's content beyond the cells it takes.
      for (int e = 0; e < 3; ++e) c.Frame(2, lens, e) = jpeg;
      jpegs.push_back(jpeg);
    }
    capture = folder + "shot.ori";
    if (!testsupport::WriteOriFile(capture, c)) std::abort();
  }
  ~Job() {
    std::string command = "rm -rf '" + folder + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", folder.c_str());
  }
};

Job& TheJob() {
  static Job job;
  return job;
}

void FullSizeDecode(benchmark::State& state) {
  Job& job = TheJob();
  std::vector<unsigned char> frame(Engine::kFrameSize);
  int lens = 0;
  for (auto _ : state) {
    const testsupport::Bytes& jpeg = job.jpegs[lens++ % kLenses];
    benchmark::DoNotOptimize(
        DecodeJpgBuf(nullptr, frame.data(), jpeg.data(), int(jpeg.size()), W, H, 1, frame.size()));
  }
  state.SetItemsProcessed(state.iterations());
}

void ConvertSingle(benchmark::State& state) {
  Job& job = TheJob();
  std::vector<unsigned char> frame(Engine::kFrameSize), image(Engine::kImageSize);
  DecodeJpgBuf(nullptr, frame.data(), job.jpegs[0].data(), int(job.jpegs[0].size()), W, H, 1, frame.size());
  Engine engine;
  engine.output = image.data();
  int lens = 0;
  for (auto _ : state) {
    engine.ConvertSingle(frame.data(), lens++ % kLenses);
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations());
}

void AppendToTempFile(benchmark::State& state) {
  TheJob();
  LensImageStore& store = *LensImageStore::Instance();
  std::vector<unsigned char> image(Engine::kImageSize, 77);
  store.RemoveTempFile();
  int n = 0;
  for (auto _ : state) {
    if (!store.AppendToTempFile(image.data(), Engine::kImageSize)) state.SkipWithError("append failed");
    if (++n % kLenses == 0) {
      state.PauseTiming();
      store.RemoveTempFile();
      state.ResumeTiming();
    }
  }
  store.RemoveTempFile();
  state.SetBytesProcessed(state.iterations() * int64_t(Engine::kImageSize));
}

void BareDecode25(benchmark::State& state) {
  Job& job = TheJob();
  std::vector<unsigned char> frame(Engine::kFrameSize);
  tjhandle tj = tjInitDecompress();
  for (auto _ : state) {
    for (const testsupport::Bytes& jpeg : job.jpegs)
      benchmark::DoNotOptimize(tjDecompressToYUV2(tj, jpeg.data(), jpeg.size(), frame.data(), W, 1, H,
                                                  TJFLAG_ACCURATEDCT | TJFLAG_NOREALLOC));
  }
  tjDestroy(tj);
}

// A record of the preview merge's kind: no shift, identity tone tables, the
// cells in patches of ordinary (0), border (68) and replaced (136) cells.
std::vector<unsigned char> MixedRecord() {
  std::vector<unsigned char> record = testrecords::NeutralRecord(0);
  unsigned char* cells = record.data() + hdr_merge_params::kCellOffset;
  for (int cy = 0; cy < hdr_merge_params::kCellsY; ++cy)
    for (int cx = 0; cx < hdr_merge_params::kCellsX; ++cx) {
      const int kind = (cx / 24 + cy / 24) % 3;
      cells[cy * hdr_merge_params::kCellsX + cx] = static_cast<unsigned char>(68 * kind);
    }
  return record;
}

void StoreRecords(Engine& engine) {
  const std::vector<unsigned char> record = MixedRecord();
  for (int lens = 0; lens < kLenses; ++lens)
    for (int pair = 0; pair < 2; ++pair) engine.StoreMergeParams(record.data(), pair, lens);
}

// One lens of three brackets, phase by phase (milliseconds per lens), with
// the merge's bands on 1 and 4 threads.
void BracketLensPhases(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  Job& job = TheJob();
  std::vector<unsigned char> frames[3], image(Engine::kImageSize);
  for (auto& f : frames) f.resize(Engine::kFrameSize);
  Engine engine;
  engine.output = image.data();
  engine.SetOutputThreads(static_cast<int>(state.range(0)));
  StoreRecords(engine);
  FullResLookupTables tables;
  FullResLookupTables::LensToneTables tone{};
  for (int q = 0; q < 2; ++q)
    for (int t = 0; t < 6; ++t) tone[q][t] = engine.ToneTable(t, Engine::Slot(q, 0));
  double ms[9] = {};
  auto lap = [](Clock::time_point& t0) {
    const Clock::time_point t1 = Clock::now();
    const double d = std::chrono::duration<double, std::milli>(t1 - t0).count();
    t0 = t1;
    return d;
  };
  for (auto _ : state) {
    Clock::time_point t = Clock::now();
    for (int e = 0; e < 3; ++e) {
      const testsupport::Bytes& jpeg = job.jpegs[0];
      DecodeJpgBuf(nullptr, frames[e].data(), jpeg.data(), int(jpeg.size()), W, H, 1, frames[e].size());
    }
    ms[0] += lap(t);
    tables.Build3(engine.colour, 1, tone, StitchTables::Instance()->toneEncode);
    ms[1] += lap(t);
    engine.BuildShiftGrid(0);
    ms[2] += lap(t);
    // The first exposure's call does both again before its warp.
    if (engine.AddReference3(frames[2].data(), 0) != Engine::kMerged) state.SkipWithError("lens failed");
    ms[3] += lap(t);
    engine.WarpAccumulate3(frames[1].data(), 0, 1);
    ms[4] += lap(t);
    std::fill_n(engine.Mask(), Engine::kPixels, 0);
    engine.WarpAccumulate3(frames[0].data(), 0, 0);
    ms[5] += lap(t);
    engine.CleanMask();
    ms[6] += lap(t);
    engine.FinishLens(0);
    ms[7] += lap(t);
  }
  const char* names[8] = {"decode3", "tables", "shiftGrid", "addReference3", "warp1", "warp0", "cleanMask",
                          "finishLens"};
  for (int i = 0; i < 8; ++i) state.counters[names[i]] = ms[i] / state.iterations();
}

// The thread's whole run over 25 lenses (on the benchmark's thread): one
// exposure converted (mergeMode 0) or three merged (mergeMode 1).
void ThreadRun25(benchmark::State& state, int mergeMode) {
  Job& job = TheJob();
  RawFileReader reader;
  reader.SetFileSource(job.capture.c_str());
  if (reader.ReadRawFile() != 0) state.SkipWithError("capture not readable");
  const std::vector<SpotEntry> spots;
  for (auto _ : state) {
    state.PauseTiming();
    LensImageStore& store = *LensImageStore::Instance();
    store.Reset(kLenses);
    store.SetGoMark();
    auto engine = std::make_unique<Engine>();
    if (mergeMode == 1) StoreRecords(*engine);
    PreprocessThread thread(std::move(engine), &reader, &spots, kLenses, kLenses);
    thread.mergeMode = mergeMode;
    thread.exposureIndex = kExposure;
    state.ResumeTiming();
    benchmark::DoNotOptimize(thread.Run());
    if (store.FullResState(kLenses - 1) != LensImageStore::kFullResReady) state.SkipWithError("a lens failed");
  }
  LensImageStore::Instance()->RemoveTempFile();
}
void ThreadTotal25(benchmark::State& state) { ThreadRun25(state, 0); }
void BracketThreadTotal25(benchmark::State& state) { ThreadRun25(state, 1); }

// One merged lens's output stage and one adding warp alone, on one thread,
// after the three exposures of a lens were merged once.
void MergedLensStep(benchmark::State& state, bool output) {
  Job& job = TheJob();
  std::vector<unsigned char> frame(Engine::kFrameSize), image(Engine::kImageSize);
  const testsupport::Bytes& jpeg = job.jpegs[0];
  DecodeJpgBuf(nullptr, frame.data(), jpeg.data(), int(jpeg.size()), W, H, 1, frame.size());
  Engine engine;
  engine.output = image.data();
  StoreRecords(engine);
  if (engine.AddReference3(frame.data(), 0) != Engine::kMerged || engine.AddSecond3(frame.data(), 0) != Engine::kMerged ||
      engine.AddLast3(frame.data(), 0) != Engine::kMerged)
    state.SkipWithError("lens failed");
  for (auto _ : state) {
    if (output) engine.FinishLens(0);
    else engine.WarpAccumulate3(frame.data(), 0, 2);
    benchmark::ClobberMemory();
  }
}
void FinishLensAlone(benchmark::State& state) { MergedLensStep(state, true); }
void AddingWarpAlone(benchmark::State& state) { MergedLensStep(state, false); }

void BareDecode75(benchmark::State& state) {
  Job& job = TheJob();
  std::vector<unsigned char> frame(Engine::kFrameSize);
  tjhandle tj = tjInitDecompress();
  for (auto _ : state) {
    for (int e = 0; e < 3; ++e)
      for (const testsupport::Bytes& jpeg : job.jpegs)
        benchmark::DoNotOptimize(tjDecompressToYUV2(tj, jpeg.data(), jpeg.size(), frame.data(), W, 1, H,
                                                    TJFLAG_ACCURATEDCT | TJFLAG_NOREALLOC));
  }
  tjDestroy(tj);
}

}  // namespace

BENCHMARK(FullSizeDecode)->Unit(benchmark::kMillisecond);
BENCHMARK(ConvertSingle)->Unit(benchmark::kMillisecond);
BENCHMARK(AppendToTempFile)->Unit(benchmark::kMillisecond);
BENCHMARK(ThreadTotal25)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BareDecode25)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BracketLensPhases)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BracketThreadTotal25)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BareDecode75)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(FinishLensAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(AddingWarpAlone)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
