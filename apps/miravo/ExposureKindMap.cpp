/*
 * Derives exposure kinds from shot headers and keeps them by capture name under one lock.
 */
#include "apps/miravo/ExposureKindMap.h"

#include "stitch/core/OriRecords.h"

int ExposureKindMap::KindOf(const TagRawImageInfo& header) {
  if (header.hdrMode < 4) return 0;
  return header.hdrMode < 6 ? 1 : 2;
}

void ExposureKindMap::Set(const std::string& captureName, int kind) {
  std::lock_guard<std::mutex> guard(lock_);
  kinds_[captureName] = kind;
}

// Uses find because operator[] would add an entry for each unknown name.
int ExposureKindMap::Kind(const std::string& captureName) const {
  std::lock_guard<std::mutex> guard(lock_);
  const auto it = kinds_.find(captureName);
  return it == kinds_.end() ? 0 : it->second;
}
