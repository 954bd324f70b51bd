/*
 * Keeps one lazily built tag table behind a mutex.
 */
#include "stitch/core/RawFileConfig.h"

#include <mutex>

#include "stitch/core/OriRecords.h"

namespace {
std::mutex gLock;
RawFileConfig* gTable = nullptr;
}  // namespace

RawFileConfig RawFileConfig::Values() {
  std::lock_guard<std::mutex> guard(gLock);
  if (!gTable) {
    // The initialisers are positional: their order must match the field order of the struct.
    gTable = new RawFileConfig{kOriFileType,       rawImgInfoToken,   camConfInfosToken, camVignetInfosToken,
                               panoRangeToken,     jpgDataIndexToken, reservedToken,     thumbDataSecToken,
                               logoDataSecToken,   jpgDataSecToken,   lidarDataToken};
  }
  return *gTable;
}

bool RawFileConfig::Exists() {
  std::lock_guard<std::mutex> guard(gLock);
  return gTable != nullptr;
}

void RawFileConfig::Free() {
  std::lock_guard<std::mutex> guard(gLock);
  delete gTable;
  // Null again, so that the next Values builds a fresh table and a repeated Free deletes nothing.
  gTable = nullptr;
}
