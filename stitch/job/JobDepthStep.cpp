#include "stitch/job/JobDepthStep.h"

#include <cstdio>

#include "stitch/core/StitchStatus.h"
#include "stitch/job/JobSettings.h"
#include "stitch/output/DepthModule.h"

void RunDepthStep(int type, const char* outputFolder, RawFileReader* reader, const std::string& outputName) {
  StitchStatus& status = *StitchStatus::Instance();
  const bool views = IsViewOutputType(type);
  const int viewMode = type >= 500 && type <= 599 ? 1 : (type >= 600 && type <= 699 ? 2 : 0);
  DepthModule depth;
  if (depth.LoadLidarData(reader, viewMode)) {
    depth.BuildPoints();
    status.WriteStatusByte(kStatusStage, 23);
    if (views) {
      depth.WriteViewOutputs(outputFolder, viewMode);
    } else {
      const int meshMode = type >= 300 && type <= 399 ? 1 : (type >= 400 && type <= 499 ? 2 : 0);
      depth.WriteDepthOutputs(type >= 100 && type <= 199, type >= 200 && type <= 299, meshMode);
    }
  } else if (!views && outputName.size() >= 4) {
    const std::string pnoName = outputName.substr(0, outputName.size() - 4) + ".pno";
    std::remove(pnoName.c_str());
    std::rename(outputName.c_str(), pnoName.c_str());
  }
}
