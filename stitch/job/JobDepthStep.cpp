#include "stitch/job/JobDepthStep.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "stitch/core/StitchStatus.h"
#include "stitch/job/JobSettings.h"
#include "stitch/output/DepthModule.h"

namespace {

// Moves the provisional output onto its ".pno" name (an existing file of that
// name is removed first). Allocates nothing, so it also runs when memory ran out.
void RenameToPno(const std::string& outputName) {
  char pnoName[4096];
  const size_t n = outputName.size();
  if (n < 4 || n >= sizeof pnoName) return;
  std::memcpy(pnoName, outputName.data(), n - 4);
  std::memcpy(pnoName + n - 4, ".pno", 5);
  // Already renamed (or never written): the ".pno" stays as it is.
  std::FILE* existing = std::fopen(outputName.c_str(), "rb");
  if (!existing) return;
  std::fclose(existing);
  std::remove(pnoName);
  std::rename(outputName.c_str(), pnoName);
}

}  // namespace

int RunDepthStep(int type, const char* outputFolder, RawFileReader* reader, const std::string& outputName) {
  StitchStatus& status = *StitchStatus::Instance();
  const bool views = IsViewOutputType(type);
  const int viewMode = type >= 500 && type <= 599 ? 1 : (type >= 600 && type <= 699 ? 2 : 0);
  bool built = false, found = false;
  int result = 0;
  try {
    DepthModule depth;
    const bool loaded = depth.LoadLidarData(reader, viewMode);
    found = depth.LidarFound();
    built = loaded && depth.BuildPoints();
    if (built) {
      status.WriteStatusByte(kStatusStage, 23);
      if (views) {
        result = depth.WriteViewOutputs(outputFolder, viewMode);
      } else {
        const int meshMode = type >= 300 && type <= 399 ? 1 : (type >= 400 && type <= 499 ? 2 : 0);
        result = depth.WriteDepthOutputs(type >= 100 && type <= 199, type >= 200 && type <= 299, meshMode);
      }
    }
  } catch (const std::bad_alloc&) {
    // Out of memory ends the depth step; the panorama is kept as without
    // depth, and the depth outputs are missing.
    if (built) result = views ? kCalibrationFailed : kDepthOutputFailed;
    built = false;
  }
  // LiDAR data that is there but cannot be used (a stored pose out of range,
  // a read that failed, no memory for it or its points) gives none of the
  // depth outputs, and every depth job asks for some (the standard edition's
  // output type 0 for the point cloud in the container): the job fails, the
  // panorama kept as without depth. A capture without LiDAR data is a plain
  // panorama.
  if (!built && found && result == 0) result = views ? kCalibrationFailed : kDepthOutputFailed;
  if (!built && !views) RenameToPno(outputName);
  return result;
}
