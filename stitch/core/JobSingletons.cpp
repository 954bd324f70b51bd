/*
 * Calls each accessor once so that a job's process-wide objects exist before work starts, and
 * releases them together when it ends.
 */
#include "stitch/core/JobSingletons.h"

#include "stitch/core/RawFileConfig.h"
#include "stitch/core/RunningJob.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/StitchStatus.h"

void SetupJobSingletons() {
  RawFileConfig::Values();
  StitchStatus::Instance();
  StitchContext::Instance();
}

void FreeJobSingletons() {
  RawFileConfig::Free();
  StitchStatus::Free();
  StitchContext::Free();
  RunningJob::Clear();
}
