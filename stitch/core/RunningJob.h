// The three values of the running job that progress reporting needs: the lens
// count, the output variant and the depth flag. The job publishes them as it
// sets them and clears them when it ends, so that GetProgress can read them
// from any thread at any time without touching the job's objects. Outside a
// job they hold the values those objects start with (25, 0, false).
#pragma once

namespace RunningJob {

constexpr int kDefaultLensCount = 25;

void PublishLensCount(int lensCount);
void PublishOutputVariant(int variant);
void PublishDepthMode(bool on);
// Back to the defaults; called when the job's objects are freed.
void Clear();

int LensCount();
int OutputVariant();
bool DepthMode();

}  // namespace RunningJob
