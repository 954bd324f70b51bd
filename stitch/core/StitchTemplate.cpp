/*
 * Checks, loads and saves the template block as raw bytes, so the struct layout is the file
 * format. Loading tests the file size, reads the block and then runs IsUsable, so damaged counts
 * or values are refused before a stitch uses them. The nadir pose is stored in two byte regions
 * and rejoined on demand.
 */
#include "stitch/core/StitchTemplate.h"

#include <cmath>
#include <cstring>

#include "stitch/core/StdFile.h"

namespace {

bool AllFinite(const double* values, int count) {
  for (int i = 0; i < count; ++i)
    if (!std::isfinite(values[i])) return false;
  return true;
}

}  // namespace

// Joins the 72 head bytes and the 256 bytes of marker pairs back into one pose; SetNadirPose
// splits at the same offset.
NadirPose StitchTemplate::GetNadirPose() const {
  NadirPose pose;
  std::memcpy(&pose, nadirPoseBlock, sizeof nadirPoseBlock);
  std::memcpy(reinterpret_cast<unsigned char*>(&pose) + sizeof nadirPoseBlock, nadirPoseValues,
              sizeof nadirPoseValues);
  return pose;
}

void StitchTemplate::SetNadirPose(const NadirPose& pose) {
  std::memcpy(nadirPoseBlock, &pose, sizeof nadirPoseBlock);
  std::memcpy(nadirPoseValues, reinterpret_cast<const unsigned char*>(&pose) + sizeof nadirPoseBlock,
              sizeof nadirPoseValues);
}

bool StitchTemplate::IsUsable() const {
  // Must come first: the count is the loop bound for the two 256-entry arrays below.
  if (colorCastPointCount < 0 || colorCastPointCount > kMaxCastPoints) return false;
  if (!AllFinite(colorCastPointsA, colorCastPointCount) || !AllFinite(colorCastPointsB, colorCastPointCount))
    return false;
  if (!AllFinite(bandYawSteps, kBandYawSteps)) return false;
  const NadirPose pose = GetNadirPose();
  if (pose.markerCount < 0 || pose.markerCount > NadirPose::kMaxMarkers) return false;
  const double transform[] = {pose.rotation, pose.scaleX, pose.scaleY, pose.perspective,
                              pose.shear,    pose.shiftX, pose.shiftY, pose.markerSize};
  // Checks all sixteen marker pairs, including those past markerCount.
  return AllFinite(transform, sizeof transform / sizeof transform[0]) &&
         AllFinite(&pose.markers[0][0], 2 * NadirPose::kMaxMarkers);
}

bool StitchTemplate::HasColumnSteps() const {
  // About -1.2566, itself excluded. A step of -0.628 passes, while 0 fails, so a zeroed template
  // is usable yet has no column steps.
  const double widest = -2 * 3.141592653589793 / 5;
  for (double step : bandYawSteps)
    if (!std::isfinite(step) || !(step < 0) || !(step > widest)) return false;
  return true;
}

bool LoadTemplateFile(const char* path, StitchTemplate& out) {
  if (!path || !*path) return false;
  StdFile file(path);
  if (!file.Open(true)) return false;
  const int64_t size = file.GetFileSize();
  const int64_t blockBytes = sizeof(StitchTemplate);
  // Zero maps are accepted; two maps make 1,555,504 bytes.
  if (size < blockBytes || (size - blockBytes) % kTemplateTileMapBytes != 0) return false;
  // Reads straight into out, so its contents count only when the result is true.
  if (file.Read(reinterpret_cast<unsigned char*>(&out), static_cast<int>(blockBytes)) != blockBytes) return false;
  return out.IsUsable();
}

bool SaveTemplateBlock(const char* path, const StitchTemplate& block) {
  if (!path || !*path) return false;
  StdFile file(path);
  if (!file.Open(false)) return false;
  const int blockBytes = static_cast<int>(sizeof(StitchTemplate));
  unsigned char* bytes = const_cast<unsigned char*>(reinterpret_cast<const unsigned char*>(&block));
  return file.Write(bytes, blockBytes) == blockBytes;
}
