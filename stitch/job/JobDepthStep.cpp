#include "stitch/job/JobDepthStep.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "common/ReplacingFile.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/job/JobSettings.h"
#include "stitch/output/DepthModule.h"
#include "stitch/output/PanoramaWriters.h"

namespace {

// Moves the provisional output onto its ".pno" name in one rename, which
// replaces a file of that name whole. 0, also when there is no provisional
// output (already renamed, or never written); kPanoWrittenShort when the
// rename failed: the panorama is not under its name. Allocates nothing, so
// it also runs when memory ran out.
int RenameToPno(const std::string& outputName) {
  char pnoName[4096];
  const size_t n = outputName.size();
  if (n < 4 || n >= sizeof pnoName) return 0;
  std::memcpy(pnoName, outputName.data(), n - 4);
  std::memcpy(pnoName + n - 4, ".pno", 5);
  if (std::strcmp(pnoName, outputName.c_str()) == 0) return 0;
  const int error = ReplacingFile::RenameOver(outputName.c_str(), pnoName, ReplacingFile::Sync::kDurable);
  return error == 0 || error == ENOENT ? 0 : kPanoWrittenShort;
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
  // A panorama that is not under its name fails the job whatever else did.
  if (!built && !views) {
    const int renamed = RenameToPno(outputName);
    if (renamed != 0) result = renamed;
  }
  return result;
}
