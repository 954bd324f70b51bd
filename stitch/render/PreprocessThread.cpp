#include "stitch/render/PreprocessThread.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/LensImageStore.h"
#include "stitch/core/LensModel.h"
#include "stitch/core/RawFileReader.h"
#include "stitch/core/StitchContext.h"
#include "stitch/output/JpegCodec.h"
#include "stitch/render/FullResMergeEngine.h"

namespace {

constexpr int kFullSizeKind = 2;
constexpr int kMaxExposures = 6;
// No full-size JPEG of the camera comes near this; a larger "largest JPEG"
// is a broken index, not a buffer to allocate.
constexpr int kMaxJpegSize = 64 << 20;

// One value recorded by a refill pass: the pixel and its new value(s).
struct Refill {
  size_t at;
  unsigned char first;
  unsigned char second;
};

// Refills the zero pixels of the square [r0, r1] x [c0, c1] of a plane of
// width x height from their non-zero 3 x 3 neighbours, pass after pass,
// until no zero pixel is left or a pass fills nothing (a square whose rim
// holds no non-zero value keeps its zeros). With a second plane, the test
// and the count use the first plane only and both are refilled.
void RefillSquare(unsigned char* plane, unsigned char* second, int width, int height, int r0, int r1, int c0, int c1) {
  std::vector<Refill> recorded;
  for (;;) {
    recorded.clear();
    bool zeroLeft = false;
    for (int row = r0; row <= r1; ++row) {
      for (int col = c0; col <= c1; ++col) {
        const size_t at = static_cast<size_t>(row) * width + col;
        if (plane[at] != 0) continue;
        zeroLeft = true;
        int n = 0, sum = 0, sum2 = 0;
        for (int wy = std::max(row - 1, 0); wy <= std::min(row + 1, height - 1); ++wy) {
          for (int wx = std::max(col - 1, 0); wx <= std::min(col + 1, width - 1); ++wx) {
            const size_t w = static_cast<size_t>(wy) * width + wx;
            if (plane[w] == 0) continue;
            ++n;
            sum += plane[w];
            if (second) sum2 += second[w];
          }
        }
        if (n > 0)
          recorded.push_back({at, static_cast<unsigned char>((sum + n / 2) / n),
                              static_cast<unsigned char>((sum2 + n / 2) / n)});
      }
    }
    if (!zeroLeft || recorded.empty()) return;
    for (const Refill& r : recorded) {
      plane[r.at] = r.first;
      if (second) second[r.at] = r.second;
    }
  }
}

}  // namespace

PreprocessThread::PreprocessThread(std::unique_ptr<FullResMergeEngine> engine, RawFileReader* reader,
                                   const std::vector<SpotEntry>* spots, int goCount, int lensCount)
    : engine_(std::move(engine)),
      reader_(reader),
      spots_(spots),
      goCount_(goCount),
      lensCount_(std::min(std::max(lensCount, 0), LensImageStore::kStateBytes)) {
  std::fill(std::begin(bandingLevels), std::end(bandingLevels), -1);
}

PreprocessThread::~PreprocessThread() { TerminateThread(); }

int PreprocessThread::Run() {
  LensImageStore& store = *LensImageStore::Instance();
  int result = 0;
  int position = 0;
  try {
    LensModel::Instance();
    StitchContext::Instance();
    const int goMark = 2 * goCount_ + 1;
    while (store.PreviewState(goCount_) != goMark && !stopFlag)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (stopFlag) {
      result = kStopped;
    } else {
      std::vector<unsigned char> jpeg;
      const int largest = reader_ ? reader_->largestFrameSize : -1;
      if (largest > 0 && largest <= kMaxJpegSize) {
        jpeg.resize(static_cast<size_t>(largest));
        RunLenses(store, jpeg, FullResMergeEngine::kWidth, FullResMergeEngine::kHeight, position);
      }
      // Positions left unmarked by a run that failed (or never started).
      if (!stopFlag) FailRemaining(store, position);
    }
  } catch (...) {
    FailRemaining(store, position);
  }
  engine_.reset();
  return result;
}

void PreprocessThread::FailRemaining(LensImageStore& store, int& position) {
  if (position >= lensCount_) return;
  // The renderer waits for these positions: tell it that they will not come.
  // The job fails, so no other reader of the capture waits for bytes still
  // to arrive either.
  for (; position < lensCount_; ++position) store.SetFullResState(position, LensImageStore::kFullResFailed);
  if (reader_) reader_->GiveUpWaits();
}

// The lens loop; `position` follows it: the first position not marked
// (lensCount_ when all were made, or where a failure, an exception or a stop
// ended it).
void PreprocessThread::RunLenses(LensImageStore& store, std::vector<unsigned char>& jpeg, int width, int height,
                                 int& position) {
  const bool bracket = (mergeMode & 1) != 0;
  const int exposures = mergeMode >= 2 ? 6 : 3;
  IndexSpots(exposures);
  store.RemoveTempFile();
  std::unique_ptr<unsigned char[]> frame(new unsigned char[FullResMergeEngine::kFrameSize]);
  std::unique_ptr<unsigned char[]> image(new unsigned char[FullResMergeEngine::kImageSize]);
  engine_->output = image.get();

  const StitchContext& context = *StitchContext::Instance();
  const JobTestHooks& hooks = TestHooks();
  for (position = 0; position < lensCount_ && !stopFlag; ++position) {
    const int lens = position < context.LensOrderCapacity() ? context.lensOrder[position] : position;
    if (!bracket) {
      if (!DecodeExposure(lens, exposureIndex, jpeg, frame.get(), width, height)) return;
      engine_->ConvertSingle(frame.get(), lens);
    } else if (!MergeBracket(lens, jpeg, frame.get(), width, height)) {
      return;
    }
    // Image t must lie at t x kImageSize: a short append ends the run.
    if (!store.AppendToTempFile(image.get(), FullResMergeEngine::kImageSize)) return;
    if (hooks.beforeFullResMark) hooks.beforeFullResMark(position);
    store.SetFullResState(position, LensImageStore::kFullResReady);
  }
}

// The lens's exposures from the brightest down (2, 1, 0 or 5 .. 0), each
// above the lens's banding level; the first one always, so that the lens
// never finishes on accumulators it did not write. When exposure 0 is
// skipped the image is finished here.
bool PreprocessThread::MergeBracket(int lens, std::vector<unsigned char>& jpeg, unsigned char* frame, int width,
                                    int height) {
  const bool six = mergeMode >= 2;
  const int first = six ? 5 : 2;
  const int banding = lens >= 0 && lens < kMaxLenses ? bandingLevels[lens] : -1;
  const int level = std::min(banding, first - 1);
  for (int i = 0; i <= first; ++i) {
    const int e = first - i;
    if (e <= level) {
      if (e == 0) engine_->FinishLens(lens);
      continue;
    }
    if (!DecodeExposure(lens, e, jpeg, frame, width, height)) return false;
    int result;
    if (six)
      result = engine_->AddExposure6(frame, lens, e);
    else if (i == 0)
      result = engine_->AddReference3(frame, lens);
    else if (i == 1)
      result = engine_->AddSecond3(frame, lens);
    else
      result = engine_->AddLast3(frame, lens);
    if (result != FullResMergeEngine::kMerged) return false;
  }
  return true;
}

bool PreprocessThread::DecodeExposure(int lens, int e, std::vector<unsigned char>& jpeg, unsigned char* frame,
                                      int width, int height) const {
  const int size = reader_->GetJpgFileSize(kFullSizeKind, lens, e);
  if (size <= 0 || static_cast<size_t>(size) > jpeg.size()) return false;
  if (!reader_->GetJpgFile(jpeg.data(), kFullSizeKind, lens, e)) return false;
  if (DecodeJpgBuf(nullptr, frame, jpeg.data(), size, width, height, 1, FullResMergeEngine::kFrameSize) !=
      kJpgDecoded420)
    return false;
  if (lens >= 0 && lens < goCount_ && e >= 0 && e < kMaxExposures && !spotIndex_.empty())
    PatchSpots(frame, spotIndex_[static_cast<size_t>(lens) * kMaxExposures + e], width, height);
  return true;
}

// Spot entries per (lens < goCount, exposure < exposures), wherever they
// stand in the list.
void PreprocessThread::IndexSpots(int exposures) {
  const int lenses = std::min(std::max(goCount_, 0), kMaxLenses);
  spotIndex_.assign(static_cast<size_t>(lenses) * kMaxExposures, {});
  if (!spots_) return;
  for (size_t i = 0; i < spots_->size(); ++i) {
    const SpotEntry& s = (*spots_)[i];
    if (s.lens < lenses && s.exposure < exposures)
      spotIndex_[static_cast<size_t>(s.lens) * kMaxExposures + s.exposure].push_back(static_cast<int>(i));
  }
}

void PreprocessThread::PatchSpots(unsigned char* frame, const std::vector<int>& entries, int width,
                                  int height) const {
  if (!spots_) return;
  const int chromaWidth = width / 2, chromaHeight = height / 2;
  unsigned char* u = frame + static_cast<size_t>(width) * height;
  unsigned char* v = u + static_cast<size_t>(chromaWidth) * chromaHeight;
  for (int index : entries) {
    const SpotEntry& s = (*spots_)[static_cast<size_t>(index)];
    // Luma square, cleared and refilled.
    const int r = (s.spread + 7) >> 3;
    const int cx = (s.x + 4) >> 3, cy = (s.y + 4) >> 3;
    const int r0 = std::max(cy - r - 2, 0), r1 = std::min(cy + r + 2, height - 1);
    const int c0 = std::max(cx - r - 2, 0), c1 = std::min(cx + r + 2, width - 1);
    for (int row = r0; row <= r1; ++row)
      for (int col = c0; col <= c1; ++col) frame[static_cast<size_t>(row) * width + col] = 0;
    RefillSquare(frame, nullptr, width, height, r0, r1, c0, c1);

    // Chroma square: U cleared, U and V refilled from the non-zero U.
    const int cx2 = (s.x + 4) >> 4, cy2 = (s.y + 4) >> 4, r2 = (r + 3) >> 1;
    const int q0 = std::max(cy2 - r2, 0), q1 = std::min(cy2 + r2, chromaHeight - 1);
    const int p0 = std::max(cx2 - r2, 0), p1 = std::min(cx2 + r2, chromaWidth - 1);
    for (int row = q0; row <= q1; ++row)
      for (int col = p0; col <= p1; ++col) u[static_cast<size_t>(row) * chromaWidth + col] = 0;
    RefillSquare(u, v, chromaWidth, chromaHeight, q0, q1, p0, p1);
  }
}
