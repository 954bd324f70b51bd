/*
 * Sets up the preview workers and holds what they share: the lens stack, the banding levels and
 * the way into the engine, each behind its own lock. Start fills the stack before it starts a
 * worker, and the workers then call PopLens until it returns -1.
 */
#include "stitch/render/PreHDRProcPool.h"

#include <algorithm>

#include "stitch/core/JobTestHooks.h"
#include "stitch/render/FullResMergeEngine.h"
#include "stitch/render/PreHDRProcThread.h"

namespace {

constexpr int kMostThreads = 64;  // workers and helpers

}  // namespace

// Of 10 threads, 4 become workers and 6 helpers; of 100, the cap of 64 leaves 60 helpers.
PreHDRProcPool::PreHDRProcPool(FullResMergeEngine* engine, RawFileReader* reader, int lensCount, int threadCount,
                               int mergeThreshold)
    : engine_(engine),
      lensCount_(lensCount),
      count_(std::min(std::max(threadCount, 1), kMaxWorkers)),
      helpers_(new PoolHelpers(std::min(threadCount, kMostThreads) - count_)) {
  std::fill(std::begin(bandingLevels_), std::end(bandingLevels_), 0);
  // Below every exposure index, so that even banding in exposure 0 raises the level.
  for (int lens = 0; lens < std::min(lensCount, kMaxLenses); ++lens) bandingLevels_[lens] = -1;
  for (int k = 0; k < count_; ++k) workers_[k].reset(new PreHDRProcThread(this, reader, mergeThreshold));
}

PreHDRProcPool::~PreHDRProcPool() {
  // No worker takes another lens: all of them end after the lens in hand
  // at once, not one after the other as each is joined.
  {
    std::lock_guard<std::recursive_mutex> guard(stackLock_);
    lensStack_.clear();
  }
  // Workers without a lens stop lending themselves.
  helpers_->Close();
  // Each worker's destructor stops and joins its thread.
  for (auto& worker : workers_) worker.reset();
}

bool PreHDRProcPool::Start(int exposureIndex, int mergeMode) {
  {
    std::lock_guard<std::recursive_mutex> guard(stackLock_);
    lensStack_.clear();
    lensStack_.reserve(static_cast<size_t>(std::max(lensCount_, 0)));
    for (int lens = lensCount_ - 1; lens >= 0; --lens) lensStack_.push_back(static_cast<short>(lens));
  }
  const JobTestHooks& hooks = TestHooks();
  for (int k = 0; k < count_; ++k) {
    PreHDRProcThread& worker = *workers_[k];
    // Set before the thread starts, because the worker reads both without a lock.
    worker.singleExposureIndex = exposureIndex;
    worker.mergeMode = mergeMode;
    if (hooks.failWorkerStart && hooks.failWorkerStart(k)) return false;
    // Counted in before the thread exists, because the worker's Run calls Leave itself. If the
    // thread does not start, that call never comes, and the count has to be taken back here or
    // lending workers would wait on.
    helpers_->Enter();
    if (!worker.CreateThread()) {
      helpers_->Leave();
      return false;
    }
  }
  return true;
}

int PreHDRProcPool::PopLens() {
  std::lock_guard<std::recursive_mutex> guard(stackLock_);
  if (lensStack_.empty()) return -1;
  const int lens = lensStack_.back();
  lensStack_.pop_back();
  return lens;
}

void PreHDRProcPool::StoreMergeParams(const unsigned char* record, int pair, int lens) {
  // Several workers merge at once; the lock admits one record at a time to the engine. Without an
  // engine the record is dropped.
  std::lock_guard<std::recursive_mutex> guard(handOffLock_);
  if (engine_) engine_->StoreMergeParams(record, pair, lens);
}

void PreHDRProcPool::RaiseBandingLevel(int lens, int exposure) {
  if (lens < 0 || lens >= kMaxLenses) return;
  std::lock_guard<std::recursive_mutex> guard(bandingLock_);
  bandingLevels_[lens] = std::max(bandingLevels_[lens], exposure);
}

int PreHDRProcPool::BandingLevel(int lens) const {
  if (lens < 0 || lens >= kMaxLenses) return -1;
  std::lock_guard<std::recursive_mutex> guard(bandingLock_);
  return bandingLevels_[lens];
}

int PreHDRProcPool::SumMedianLevels() {
  int sum = 0;
  for (int k = 0; k < count_; ++k) {
    // The worker writes medianTotal without a lock near the end of its run, so the join comes
    // first. A worker out of lenses lends itself, so this join can last until the other workers
    // have left too.
    workers_[k]->TerminateThread();
    sum += workers_[k]->medianTotal;
  }
  return sum;
}
