#include "stitch/job/StitchJob.h"

#include <memory>

#include "stitch/core/CaptureName.h"
#include "stitch/core/RawFileReader.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/engine/JobSingletons.h"
#include "stitch/output/PanoJpegFiles.h"

namespace {

// Frees the job's objects however the job ends, also when setting them up
// fails half way.
struct JobSingletonsScope {
  JobSingletonsScope() {
    try {
      SetupJobSingletons();
    } catch (...) {
      FreeJobSingletons();
      throw;
    }
  }
  ~JobSingletonsScope() { FreeJobSingletons(); }
  JobSingletonsScope(const JobSingletonsScope&) = delete;
  JobSingletonsScope& operator=(const JobSingletonsScope&) = delete;
};

}  // namespace

int RejectStitchCall(StatusBlock* callerBlock) {
  if (callerBlock) {
    StartStatusBlock(callerBlock);
    StoreStatusByte(callerBlock, kStatusStage, 1);
    StoreStatusByte(callerBlock, kStatusError, 1);
  }
  return -1;
}

int StitchEntry(StitchJobArgs args) {
  JobSingletonsScope scope;
  args.stitch_mem_mode = 0;
  return RunStitchJob(args);
}

int MakePanoramaFromFile(const char* oriFileDir, StitchJobArgs args) {
  std::unique_ptr<RawFileReader> reader(new RawFileReader());
  // A name that is not plain leaves the path empty; the job refuses it
  // before anything is opened.
  std::string path;
  if (IsPlainCaptureName(args.ori_id.c_str()) && JoinPath(path, {oriFileDir, args.ori_id.c_str(), ".ori"}))
    reader->SetFileSource(path.c_str());
  args.reader = reader.get();
  return StitchEntry(std::move(args));
}

int ConvertPNOtoJPGEntry(const char* pnoPath, const char* jpgPath, int outputJpgType, int quality) {
  if (!pnoPath || !jpgPath) return kPanoJpegNoContainer;
  const std::string container(pnoPath), output(jpgPath);
  return AssemblePnoJpg(container.c_str(), output.c_str(), outputJpgType, quality);
}
