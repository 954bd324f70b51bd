// The preview decode pool: 1 to 4 worker threads that take lens indices from
// a shared last-in-first-out stack (pushed so that lenses come out in
// ascending order), read and decode each lens's preview frames, merge them
// into the lens's PreviewImage in the LensImageStore and set the lens's
// preview state. With more threads than workers the rest are helpers that
// share the row loops of the lenses in hand (PoolHelpers). The job driver feeds the ready previews to the engine in
// lens order while later lenses are still being decoded.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "stitch/render/PoolHelpers.h"

class FullResMergeEngine;
class PreHDRProcThread;
class RawFileReader;

class PreHDRProcPool {
public:
  static constexpr int kMaxWorkers = 4;
  static constexpr int kMaxLenses = 32;

  // Creates `threadCount` workers (clamped to 1..4), not started, and the
  // threads beyond four as helpers. The merge engine and the reader are not
  // owned.
  PreHDRProcPool(FullResMergeEngine* engine, RawFileReader* reader, int lensCount, int threadCount,
                 int mergeThreshold);
  // Stops and joins every worker.
  ~PreHDRProcPool();
  PreHDRProcPool(const PreHDRProcPool&) = delete;
  PreHDRProcPool& operator=(const PreHDRProcPool&) = delete;

  // Pushes lens count - 1 .. 0, gives every worker the exposure index and
  // merge mode and starts them in turn; false at the first worker that does
  // not start (those already started keep running).
  bool Start(int exposureIndex, int mergeMode);

  // The next lens, or -1 when the stack is empty.
  int PopLens();
  // Hands one HdrMergeParams record to the merge engine.
  void StoreMergeParams(const unsigned char* record, int pair, int lens);
  // banding level[lens] = max(banding level[lens], exposure).
  void RaiseBandingLevel(int lens, int exposure);
  int BandingLevel(int lens) const;

  // Joins every worker, then the sum of their median totals.
  int SumMedianLevels();

  int WorkerCount() const { return count_; }
  PoolHelpers& Helpers() { return *helpers_; }
  int LensCount() const { return lensCount_; }

private:
  FullResMergeEngine* engine_;
  int lensCount_;
  int count_;
  std::unique_ptr<PoolHelpers> helpers_;
  std::unique_ptr<PreHDRProcThread> workers_[kMaxWorkers];
  std::vector<short> lensStack_;
  int bandingLevels_[kMaxLenses];
  std::recursive_mutex stackLock_;
  std::recursive_mutex handOffLock_;
  mutable std::recursive_mutex bandingLock_;
};
