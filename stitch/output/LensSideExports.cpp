#include "stitch/output/LensSideExports.h"

#include "stitch/core/StitchStatus.h"

namespace {

// The status walk of an export; the per-lens work is not built yet.
int ReportLensWalk(int lensCount) {
  StitchStatus& status = *StitchStatus::Instance();
  status.WriteStatusByte(kStatusStage, 18);
  status.WriteStatusByte(kStatusLensesDone, 0);
  for (int lens = 0; lens < lensCount; ++lens) status.WriteStatusByte(kStatusLensesDone, lens + 1);
  status.WriteStatusByte(kStatusStage, 22);
  return 0;
}

}  // namespace

int ExportLensDngs(int lensCount, RawFileReader*, const char*, const char*) { return ReportLensWalk(lensCount); }

int ExportExposureHistograms(int lensCount, RawFileReader*, const char*) { return ReportLensWalk(lensCount); }
