/*
 * Holds three independent atomics, so a reader may see one value already updated beside another
 * still old.
 */
#include "stitch/core/RunningJob.h"

#include <atomic>

namespace {
// The starting values match what Clear restores, so readers see the same before the first job as
// after one.
std::atomic<int> gLensCount{RunningJob::kDefaultLensCount};
std::atomic<int> gOutputVariant{0};
std::atomic<bool> gDepthMode{false};
}  // namespace

namespace RunningJob {

void PublishLensCount(int lensCount) { gLensCount.store(lensCount); }
void PublishOutputVariant(int variant) { gOutputVariant.store(variant); }
void PublishDepthMode(bool on) { gDepthMode.store(on); }

void Clear() {
  gLensCount.store(kDefaultLensCount);
  gOutputVariant.store(0);
  gDepthMode.store(false);
}

int LensCount() { return gLensCount.load(); }
int OutputVariant() { return gOutputVariant.load(); }
bool DepthMode() { return gDepthMode.load(); }

}  // namespace RunningJob
