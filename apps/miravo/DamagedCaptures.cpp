/*
 * Finds out why a capture file cannot be stitched and reports it once for each state of the file.
 * Look compares file stamps with those of the look before and has CaptureDamage read only new or
 * changed files.
 */
#include "apps/miravo/DamagedCaptures.h"

#include <sys/stat.h>

#include "apps/miravo/CameraManager.h"
#include "apps/shared/LeftOutFile.h"
#include "stitch/core/RawFileReaderFileOnly.h"

std::string CaptureDamage(const std::string& path) {
  FileStamp stamp;
  if (!RegularFileStamp(path, &stamp)) {
    struct stat info {};
    return stat(path.c_str(), &info) == 0 ? "it is no regular file" : CaptureRefusal(-1);
  }
  // Walks every chunk to the end of the file.
  if (const int code = RawFileReaderFileOnly(path.c_str()).ReadRawFile(); code != 0) return CaptureRefusal(code);
  // Tested last, so a file that also fails the chunk walk is reported with the reader's reason,
  // not its size.
  const int64_t size = static_cast<int64_t>(stamp.size);
  if (size < CameraManager::kMinCaptureBytes || size > CameraManager::kMaxCaptureBytes)
    return "its size of " + std::to_string(size) + " bytes is outside the 5 MiB to 1000 MiB a stitch takes";
  return std::string();
}

void DamagedCaptures::Look(const std::string& folderWithSlash, const std::vector<std::string>& names) {
  std::lock_guard<std::mutex> guard(lock_);
  std::map<std::string, FileStamp> looked;
  for (const std::string& name : names) {
    const std::string path = folderWithSlash + name + ".ori";
    FileStamp stamp;  // all zero for a path that is no regular file
    // A missing file keeps the zero stamp, which equals itself at the next look, so it too is
    // reported once.
    RegularFileStamp(path, &stamp);
    const auto before = looked_.find(path);
    if (before == looked_.end() || !(before->second == stamp)) {
      const std::string why = CaptureDamage(path);
      if (!why.empty()) ReportDamaged("capture", path, why);
    }
    looked[path] = stamp;
  }
  // Only this call's names survive, so a capture that leaves the list and returns is read again.
  looked_.swap(looked);
}
