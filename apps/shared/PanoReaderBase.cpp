#include "apps/shared/PanoReaderBase.h"

#include <cstring>

#include "stitch/core/Base26.h"
#include "stitch/core/Ranhash.h"

namespace {

int Base64Digit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return 0;
}

}  // namespace

PanoReaderBase::PanoReaderBase() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ClearRecords();
}

// Takes the lock so that a destruction never overlaps an open or a pin.
PanoReaderBase::~PanoReaderBase() { std::lock_guard<std::recursive_mutex> lock(mutex_); }

void PanoReaderBase::ClearRecords() {
  valid = false;
  seenHeader_ = seenInfo_ = seenIndex_ = false;
  std::memset(&rawImageInfo, 0, sizeof rawImageInfo);
  std::memset(&panoramaFileInfo, 0, sizeof panoramaFileInfo);
  std::memset(mosaicInfo, 0, sizeof mosaicInfo);
  std::memset(levelStart, 0, sizeof levelStart);
  std::memset(mosaicTable, 0, sizeof mosaicTable);
  mosaicCount = 0;
  mosaicDataPos = 0;
}

int PanoReaderBase::TakeRawHeader(const void* bytes, uint32_t n) {
  // A second header would stand behind the first one's checks.
  if (seenHeader_ || n < sizeof rawImageInfo) return -4;
  std::memcpy(&rawImageInfo, bytes, sizeof rawImageInfo);
  if (!CheckRawImageInfo()) return -4;
  seenHeader_ = true;
  return 0;
}

int PanoReaderBase::TakeFileInfo(const void* bytes, uint32_t n) {
  // A second file info would size the tile table differently from the
  // index already read.
  if (seenInfo_ || n < sizeof panoramaFileInfo) return -4;
  std::memcpy(&panoramaFileInfo, bytes, sizeof panoramaFileInfo);
  if (!CheckPanoramaFileInfo()) return -4;
  seenInfo_ = true;
  return 0;
}

int PanoReaderBase::BeginIndex(uint32_t n) {
  // The index is read with the record count of the file info before it.
  if (seenIndex_ || !seenInfo_) return -4;
  const int32_t c = mosaicCount;
  if (c > kPanoMaxIndexEntries || n < 20u * static_cast<uint32_t>(c)) return -4;
  return 0;
}

int PanoReaderBase::EndIndex(uint32_t* extent) {
  const int32_t checked = CheckPanoramaMosaicInfo();
  if (checked < 0) return -4;
  *extent = static_cast<uint32_t>(checked);
  seenIndex_ = true;
  return 0;
}

void PanoReaderBase::BuildTable() {
  PanoLevelTable levels;
  levels.mosaicCount = mosaicCount;
  std::memcpy(levels.levelStart, levelStart, sizeof levelStart);
  BuildPanoMosaicTable(panoramaFileInfo, levels, mosaicInfo, mosaicCount, mosaicTable);
}

const TagMosaicIndexInfo* PanoReaderBase::TileRecord(int32_t level, int32_t column, int32_t row) const {
  if (!valid || level < 0 || level > panoramaFileInfo.max_zoom_level || level >= kPanoMaxLevels) return nullptr;
  const int32_t columns = PanoLevelColumns(panoramaFileInfo, level);
  const int32_t rows = PanoLevelRows(panoramaFileInfo, level);
  if (column < 0 || column >= columns || row < 0 || row >= rows) return nullptr;
  return &mosaicInfo[mosaicTable[levelStart[level] + columns * row + column]];
}

bool PanoReaderBase::CheckRawImageInfo() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return CheckPanoShootTime(rawImageInfo);
}

bool PanoReaderBase::CheckPanoramaFileInfo() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  PanoLevelTable levels;
  uint64_t id = panoId;
  const bool ok = CheckPanoFileInfo(panoramaFileInfo, &id, &levels);
  panoId = id;
  mosaicCount = levels.mosaicCount;
  std::memcpy(levelStart, levels.levelStart, sizeof levelStart);
  return ok;
}

int32_t PanoReaderBase::CheckPanoramaMosaicInfo() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return CheckPanoTileIndex(panoramaFileInfo, mosaicInfo, mosaicCount);
}

TagRawImageInfo PanoReaderBase::GetRawImageInfo() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  const TagRawImageInfo info = rawImageInfo;
  Lower();
  return info;
}

TagPanoramaFileInfo PanoReaderBase::GetPanoramaFileInfo() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return panoramaFileInfo;
}

uint64_t PanoReaderBase::GetPanoID() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return panoId;
}

bool PanoReaderBase::IsValid() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return valid;
}

void PanoReaderBase::Pin(int32_t stamp) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ++useCount;
  useStamp = stamp;
}

void PanoReaderBase::Unpin() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  Lower();
}

void PanoReaderBase::Lower() {
  if (--useCount != 0 || !letGo_) return;
  letGo_ = false;
  LetGo();
}

void PanoReaderBase::LetGoWhenReleased() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  letGo_ = true;
}

int32_t PanoReaderBase::GetUseCount() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return useCount;
}

int32_t PanoReaderBase::GetUseStamp() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return useStamp;
}

uint64_t PanoReaderBase::DigiFromBase26(const char* text) { return text ? ::DigiFromBase26(text) : 0; }

uint64_t PanoReaderBase::DigiFromBase64(const char* text) {
  uint64_t value = 0;
  for (const char* c = text; c && *c; ++c) value = value * 64 + static_cast<uint64_t>(Base64Digit(static_cast<unsigned char>(*c)));
  return value;
}

std::string PanoReaderBase::GetStrBase26(uint64_t value) { return ::GetStrBase26(value); }

uint64_t PanoReaderBase::GetHashUint64(uint64_t value) { return Ranhash(value); }
