#include "stitch/output/DepthModule.h"

#include "stitch/core/RawFileReader.h"
#include "stitch/core/StitchStatus.h"

namespace {

void ReportOutputSteps() {
  StitchStatus& status = *StitchStatus::Instance();
  for (int stage = 24; stage <= 27; ++stage) status.WriteStatusByte(kStatusStage, stage);
}

}  // namespace

DepthModule::DepthModule() = default;

DepthModule::~DepthModule() = default;

bool DepthModule::LoadLidarData(RawFileReader* reader, int viewMode) {
  viewMode_ = viewMode;
  lidarData_.clear();
  if (!reader || !reader->LocateLidarData() || reader->lidarSize <= 0) return false;
  lidarData_.resize(static_cast<size_t>(reader->lidarSize));
  if (!reader->ReadLidarData(lidarData_.data())) {
    lidarData_.clear();
    return false;
  }
  return true;
}

void DepthModule::BuildPoints() {}

void DepthModule::WriteDepthOutputs(bool, bool, int) { ReportOutputSteps(); }

void DepthModule::WriteViewOutputs(const char*, int) { ReportOutputSteps(); }
