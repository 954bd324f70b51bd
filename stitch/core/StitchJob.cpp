#include "stitch/core/StitchJob.h"

#include <memory>

#include "stitch/core/CaptureName.h"
#include "stitch/core/JobSingletons.h"
#include "stitch/core/RawFileReader.h"
#include "stitch/core/RunningJob.h"
#include "stitch/core/StitchStatus.h"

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

constexpr int kNadirImagePosition = 30;

// Images the job stitches: 25, or 30 for the 3-lens kinds, 31 when the
// stitch mode allows the nadir image and the capture holds one.
int JobLensCount(const RawFileReader& reader, int stitchMode) {
  if (reader.lensCount == kOriLensCount) return kOriLensCount;
  const bool nadir = stitchMode >= 10 && (reader.rawImageInfo.multiShootMode & 1) != 0 &&
                     reader.GetJpgFileSize(1, kNadirImagePosition, 0) > 0;
  return nadir ? 31 : 30;
}

}  // namespace

int RejectStitchCall(StatusBlock* callerBlock) {
  if (callerBlock) {
    StartStatusBlock(callerBlock);
    StoreStatusByte(callerBlock, kStatusStage, 1);
    StoreStatusByte(callerBlock, kStatusError, 1);
  }
  return -1;
}

int RunStitchJob(const StitchJobArgs& args) {
  StitchStatus& status = *StitchStatus::Instance();

  // Status start. The capture name becomes part of paths that are removed,
  // created and renamed: only a plain name is taken, and nothing is touched
  // before it has been checked.
  std::string statusPath;
  if (!IsPlainCaptureName(args.ori_id.c_str()) ||
      !MakeStatusFilePath(statusPath, args.pano_file_dir.c_str(), args.ori_id.c_str()))
    return RejectStitchCall(args.status_block);
  if (status.Begin(statusPath, args.status_block) != 0) return -1;

  // Stage 1: read and check the capture.
  status.WriteStatusByte(kStatusStage, 1);
  RawFileReader* reader = args.reader;
  const int readResult = reader ? reader->ReadRawFile() : -1;
  if (readResult < 0) {
    status.WriteStatusByte(kStatusError, -readResult);
    return readResult;
  }

  // Stage 2: the capture is read and valid.
  status.WriteStatusByte(kStatusStage, 2);
  const int lensCount = JobLensCount(*reader, args.stitch_mode);
  RunningJob::PublishLensCount(lensCount);

  return 0;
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
  // The tiled-container assembly is not part of this build yet: every
  // conversion fails.
  (void)pnoPath;
  (void)jpgPath;
  (void)outputJpgType;
  (void)quality;
  return -1;
}
