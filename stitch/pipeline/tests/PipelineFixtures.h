// Fixtures of the stage driver's tests: the lens images the full-resolution
// stages read, as the job's temporary file holds them.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "stitch/core/LensImageStore.h"
#include "stitch/render/FullResMergeEngine.h"

namespace enginetest {

// Every lens's full-resolution image in the job's temporary file (the job's
// output path must be set): all zeros, as a sparse file of `lenses` blocks.
inline bool WriteBlankLensImages(int lenses) {
  const std::string path = LensImageStore::TempFilePath();
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (!file) return false;
  std::fclose(file);
  return truncate(path.c_str(), static_cast<off_t>(lenses) * FullResMergeEngine::kImageSize) == 0;
}

} // namespace enginetest
