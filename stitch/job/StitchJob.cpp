#include "stitch/job/StitchJob.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>

#include "stitch/core/CaptureName.h"
#include "stitch/core/RawFileReader.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/engine/JobSingletons.h"
#include "stitch/job/LumiskApi.h"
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

// The output folder exists, is a folder and takes new files (for the
// effective user). An empty folder text is the current folder.
bool IsUsableOutputFolder(const std::string& folder) {
  const char* path = folder.empty() ? "." : folder.c_str();
  struct stat info;
  return stat(path, &info) == 0 && S_ISDIR(info.st_mode) && faccessat(AT_FDCWD, path, W_OK | X_OK, AT_EACCESS) == 0;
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

int RejectUnusableOutputFolder(StatusBlock* callerBlock) {
  if (!callerBlock) return -1;
  StartStatusBlock(callerBlock);
  StoreStatusByte(callerBlock, kStatusStage, 1);
  StoreStatusByte(callerBlock, kStatusError, -LUMISK_OUTPUT_FOLDER_UNUSABLE);
  return LUMISK_OUTPUT_FOLDER_UNUSABLE;
}

int StitchEntry(StitchJobArgs args) {
  // A folder that cannot take the job's files ends the call before the job
  // is set up or anything of the capture is read. (A capture name that is not
  // plain is refused first, by the job.)
  if (IsPlainCaptureName(args.ori_id.c_str()) && !IsUsableOutputFolder(args.pano_file_dir))
    return RejectUnusableOutputFolder(args.status_block);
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
