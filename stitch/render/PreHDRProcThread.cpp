#include "stitch/render/PreHDRProcThread.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/LensImageStore.h"
#include "stitch/core/LensModel.h"
#include "stitch/core/MergeMode.h"
#include "stitch/core/RawFileReader.h"
#include "stitch/output/JpegCodec.h"
#include "stitch/render/ExposureFactors.h"
#include "stitch/render/PreHDRProcPool.h"
#include "stitch/render/PreviewHdrMerger.h"

namespace {

constexpr int kPreviewKind = 1;  // half-size frames of the index

// Exposures of a bracket in merge order, and the merge step each one takes.
constexpr int kThreeStepOrder[3] = {1, 2, 0};
constexpr int kSixStepOrder[6] = {3, 4, 5, 2, 1, 0};

// a / b with the banding test's rules for a zero denominator: +infinity for
// a positive numerator, not a number for 0 / 0.
double Ratio(double a, double b) {
  if (b != 0) return a / b;
  return a > 0 ? std::numeric_limits<double>::infinity() : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

PreHDRProcThread::PreHDRProcThread(PreHDRProcPool* pool, RawFileReader* reader, int mergeThreshold)
    : pool_(pool), reader_(reader), mergeThreshold_(mergeThreshold) {
  if (reader_) FlickerSettings(reader_->rawImageInfo, &bandingLimit_, &flickerPeriod_);
}

PreHDRProcThread::~PreHDRProcThread() { TerminateThread(); }

void PreHDRProcThread::FlickerSettings(const TagRawImageInfo& header, int* bandingLimit, double* flickerPeriod) {
  *bandingLimit = -1;
  *flickerPeriod = -1.0;
  if (header.antiFlickerMode <= 0) return;
  const double frequency = header.antiFlickerMode == 1 ? 100.0 : 120.0;
  const double lineClocks = frequency * header.totalRows0;
  const double period = lineClocks != 0 ? 1.2e8 / lineClocks : std::numeric_limits<double>::infinity();
  *flickerPeriod = period;
  // Off the flicker grid: the exposure time is not within 5 % of a whole
  // number of flicker periods.
  auto offGrid = [period](int shutterLines) {
    const double x = shutterLines / period;
    return std::fabs(x - std::trunc(x + 0.5)) > 0.05 * std::max(x, 1.0);
  };
  if (header.hdrMode != 2) {
    if (offGrid(header.shutterLines2)) {
      *bandingLimit = 2;
      return;
    }
    if (offGrid(header.shutterLines1)) {
      *bandingLimit = 1;
      return;
    }
  }
  if (offGrid(header.shutterLines0)) *bandingLimit = 0;
}

bool PreHDRProcThread::DetectBanding(const unsigned char* luma) const {
  constexpr int kW = PreviewHdrMerger::kWidth;
  constexpr int kH = PreviewHdrMerger::kHeight;
  const int n = static_cast<int>(flickerPeriod_ * 0.5 + 0.5);
  const int h = n / 2;
  double level[kH];
  for (int r = 0; r < kH; ++r) {
    int sum = 0;
    for (int x = 0; x < kW; ++x) sum += luma[r * kW + x];
    const int mean = (sum + kW / 2) / kW;
    level[r] = colourParams_.inverseCurve[mean];
  }
  if (n <= 0) return false;
  int best = 0;
  for (int s = 0; s < n; ++s) {
    int count = 0;
    for (int r = s; r < kH; r += n) {
      double e = 0;
      if (r - h >= 0) e = std::max(Ratio(level[r], level[r - h]), 0.0);
      if (r + h < kH) e = std::max(e, Ratio(level[r], level[r + h]));
      if (e > 1.4) ++count;
    }
    best = std::max(best, count);
  }
  return best > 0.7 * kH / n;
}

bool PreHDRProcThread::DecodeFrame(Buffers& buffers, int lens, int exposure) const {
  const int size = reader_->GetJpgFileSize(kPreviewKind, lens, exposure);
  if (size <= 0 || static_cast<size_t>(size) > buffers.jpeg.size()) return false;
  if (!reader_->GetJpgFile(buffers.jpeg.data(), kPreviewKind, lens, exposure)) return false;
  const int result = DecodeJpgBuf(buffers.bgr.data(), buffers.yuv.data(), buffers.jpeg.data(), size,
                                  PreviewHdrMerger::kWidth, PreviewHdrMerger::kHeight, 1, buffers.yuv.size());
  return result >= 0;
}

int PreHDRProcThread::Run() {
  int lens = -1;
  try {
    RunLenses(lens);
  } catch (...) {
    // Memory that could not be had, or any other failure on this thread:
    // the lens in hand is marked failed, or, when none was taken yet, the
    // next one, so that the driver stops waiting and fails the job.
    if (lens < 0) lens = pool_->PopLens();
    if (lens >= 0) FailLens(lens);
  }
  PoolHelpers& helpers = pool_->Helpers();
  helpers.Leave();
  helpers.Lend();
  return 0;
}

void PreHDRProcThread::FailLens(int lens) {
  LensImageStore::Instance()->SetPreviewState(lens, LensImageStore::kPreviewFailed);
  // A failed preview fails the job: the other workers stop waiting for bytes
  // still to arrive, so that the driver, waiting for its next lens in order,
  // sees that lens fail too instead of waiting for the rest of the download.
  if (reader_) reader_->GiveUpWaits();
}

void PreHDRProcThread::RunLenses(int& lens) {
  const LensModel& model = *LensModel::Instance();
  const int width = model.PaddedWidth(), height = model.PaddedHeight();
  if (width != PreviewHdrMerger::kWidth || height != PreviewHdrMerger::kHeight)
    throw std::logic_error("preview frame size");
  std::unique_ptr<PreviewHdrMerger> merger(new PreviewHdrMerger());
  merger->SetMergeThreshold(mergeThreshold_);
  merger->SetRowLoops(&pool_->Helpers());

  // Two sets: a bracket's next exposure decodes into one while the other
  // merges.
  const bool bracket = MergesBracket(mergeMode);
  Buffers buffers[2];
  for (int k = 0; k < (bracket ? 2 : 1); ++k) {
    buffers[k].jpeg.resize(static_cast<size_t>(std::max(reader_->largestFrameSize, 0)));
    // Room for the planes of any chroma subsampling; the luma plane is the
    // first width x height bytes.
    buffers[k].yuv.resize(static_cast<size_t>(3) * width * height);
    buffers[k].bgr.resize(static_cast<size_t>(3) * width * height);
  }

  if (bracket)
    RunBracket(*merger, buffers, lens);
  else
    RunSingle(*merger, buffers[0], lens);

  medianTotal = merger->MedianTotal();
  merger->Release();
}

void PreHDRProcThread::RunSingle(PreviewHdrMerger& merger, Buffers& buffers, int& lens) {
  LensImageStore& store = *LensImageStore::Instance();
  const JobTestHooks& hooks = TestHooks();
  while (!stopFlag) {
    lens = pool_->PopLens();
    if (lens < 0) return;
    if (hooks.beforePreviewDecode) hooks.beforePreviewDecode(lens);
    unsigned char* image = store.GetImageBuffer(lens);
    if (!image || !DecodeFrame(buffers, lens, singleExposureIndex)) {
      FailLens(lens);
      lens = -1;
      return;
    }
    merger.WriteSingle(image, buffers.bgr.data(), lens);
    store.SetPreviewState(lens, LensImageStore::kPreviewReady);
    lens = -1;
  }
}

void PreHDRProcThread::MergeStep(PreviewHdrMerger& merger, const Buffers& frame, int lens, int step, int m,
                                 int steps, std::vector<unsigned char>& record) {
  if (m <= bandingLimit_ && pool_->BandingLevel(lens) < m && DetectBanding(frame.yuv.data()))
    pool_->RaiseBandingLevel(lens, m);
  const unsigned char* bgr = frame.bgr.data();
  if (step == 0) {
    merger.AddReference(bgr, lens);
    return;
  }
  const int kind = exposure_factors::KindOf(m, steps, mergeMode);
  if (m > exposure_factors::Reference(steps))
    merger.AddExposureAbove(bgr, lens, kind, mergeMode);
  else
    merger.AddExposureBelow(bgr, lens, kind, mergeMode);
  const int pair = step - 1;
  merger.ExportMergeParams(record.data());
  pool_->StoreMergeParams(record.data(), pair, lens);
}

void PreHDRProcThread::RunBracket(PreviewHdrMerger& merger, Buffers (&buffers)[2], int& lens) {
  LensImageStore& store = *LensImageStore::Instance();
  const JobTestHooks& hooks = TestHooks();
  PoolHelpers& helpers = pool_->Helpers();
  const bool six = mergeMode > 1;
  const int steps = six ? 6 : 3;
  const int* order = six ? kSixStepOrder : kThreeStepOrder;
  std::vector<unsigned char> record(static_cast<size_t>(PreviewHdrMerger::MergeParamsSize()), 0);

  while (!stopFlag) {
    lens = pool_->PopLens();
    if (lens < 0) return;
    if (hooks.beforePreviewDecode) hooks.beforePreviewDecode(lens);
    unsigned char* image = store.GetImageBuffer(lens);
    bool ok = image != nullptr && DecodeFrame(buffers[0], lens, order[0]);
    for (int step = 0; ok && step < steps; ++step) {
      // Task 0 merges this step's exposure, task 1 decodes the next one
      // into the other buffers.
      bool decoded = true;
      helpers.For(step + 1 < steps ? 2 : 1, [&](int task) {
        if (task == 0)
          MergeStep(merger, buffers[step % 2], lens, step, order[step], steps, record);
        else
          decoded = DecodeFrame(buffers[(step + 1) % 2], lens, order[step + 1]);
      });
      ok = decoded;
    }
    if (!ok) {
      FailLens(lens);
      lens = -1;
      return;
    }
    merger.WriteMerged(image, mergeMode, lens);
    store.SetPreviewState(lens, LensImageStore::kPreviewReady);
    lens = -1;
  }
}
