/*
 * Creates and frees the shared objects of one stitch job as a set. Setup calls the accessors only
 * for their side effect of creating the objects. Matchers and cell grids keep pointers to the trig
 * tables, so they must not be used once the set is freed.
 */
#include "stitch/engine/JobSingletons.h"

#include "stitch/core/LensImageStore.h"
#include "stitch/core/LensModel.h"
#include "stitch/core/RawFileConfig.h"
#include "stitch/core/RunningJob.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/ColourMetricTables.h"
#include "stitch/engine/StitchTables.h"

// The tiled container's tag table joins the set with the container writers.
void SetupJobSingletons() {
  TrigTables::Instance();
  TrigTableRef::First();
  TrigTableRef::Second();
  StitchTables::Instance();
  ColourMetricTables::Create();
  LensImageStore::Instance();
  RawFileConfig::Values();
  LensModel::Instance();
  StitchStatus::Instance();
  StitchContext::Instance();
}

void FreeJobSingletons() {
  TrigTables::Release();
  StitchTables::Free();
  ColourMetricTables::Free();
  LensImageStore::Free();
  RawFileConfig::Free();
  LensModel::Release();
  StitchStatus::Free();
  StitchContext::Free();
  // Setup has no matching call for this one.
  RunningJob::Clear();
}
