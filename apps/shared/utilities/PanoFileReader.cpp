/*
 * Fetches single JPEG tiles out of a container that the shared reader has opened and indexed. Both
 * GetJpgDataBuf forms settle on a record number and leave the reading to GetJpgData. One returns a
 * fresh allocation, the other a buffer that its next call overwrites.
 */
#include "apps/shared/utilities/PanoFileReader.h"

#include <new>

namespace utilities {

PanoFileReader::PanoFileReader() : ::PanoFileReader(WalkRules::kUtilities) {}

PanoFileReader::~PanoFileReader() { std::lock_guard<std::recursive_mutex> lock(mutex_); }

int32_t PanoFileReader::GetJpgData(unsigned char* buffer, int32_t k) {
  if (!valid || !buffer || k < 0 || k >= mosaicCount) return 0;
  // The size comes from the file's index, and buffer's length is not passed in, so a record above
  // kTileBufBytes is refused before anything is written.
  const TagMosaicIndexInfo& record = mosaicInfo[k];
  if (record.size > static_cast<uint32_t>(kTileBufBytes)) return 0;
  return ReadHeld(buffer, int64_t{mosaicDataPos} + record.offset, record.size) ? static_cast<int32_t>(record.size) : 0;
}

unsigned char* PanoFileReader::GetJpgDataBuf(int32_t* size, int32_t level, int32_t column, int32_t row) {
  if (size) *size = 0;
  unsigned char* result = nullptr;
  const TagMosaicIndexInfo* record = TileRecord(level, column, row);
  if (record && record->size > 0 && record->size <= static_cast<uint32_t>(kTileBufBytes)) {
    result = new (std::nothrow) unsigned char[record->size];
    const int32_t got = result ? GetJpgData(result, static_cast<int32_t>(record - mosaicInfo)) : 0;
    if (got > 0) {
      if (size) *size = got;
    } else {
      delete[] result;
      result = nullptr;
    }
  }
  // Reached whether or not a tile was found, so each call lowers the count once.
  Unpin();
  return result;
}

unsigned char* PanoFileReader::GetJpgDataBuf(int32_t* size, int32_t n) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (n < 0 || n > 7) return nullptr;
  if (!cacheBuf) cacheBuf.reset(new (std::nothrow) unsigned char[kTileBufBytes]);
  if (!cacheBuf) return nullptr;
  const int32_t got = GetJpgData(cacheBuf.get(), levelStart[4] + n);
  if (size) *size = got;
  return cacheBuf.get();
}

}  // namespace utilities
