// The records of the panorama container reader: the header records and the
// tile index with their checks, the (level, row, column) lookup table, the
// use counters a reader cache keeps, and the identifier functions. The
// reader (PanoFileReader.h) adds the file, its chunk walk and the getters.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "apps/shared/PanoRecordChecks.h"

class PanoReaderBase {
public:
  PanoReaderBase(const PanoReaderBase&) = delete;
  PanoReaderBase& operator=(const PanoReaderBase&) = delete;

  // The checks an open applies, public for callers that load the records by
  // other means. The index checks return the data extent or -1.
  bool CheckRawImageInfo();
  bool CheckPanoramaFileInfo();
  int32_t CheckPanoramaMosaicInfo();

  // Counts as one read handed out by a cache: lowers the use count.
  TagRawImageInfo GetRawImageInfo();
  TagPanoramaFileInfo GetPanoramaFileInfo();
  uint64_t GetPanoID();
  bool IsValid();

  // The reader cache's side: a pin raises the use count and stamps the
  // reader; the getters lower the count again, or the cache itself when it
  // hands the reader out no more.
  void Pin(int32_t stamp);
  void Unpin();
  int32_t GetUseCount();
  int32_t GetUseStamp();
  // Lets the file go once the use count comes down to 0 (the cache marks a
  // reader whose file is no longer listed while requests still read it);
  // the next open or LetGo clears the mark.
  void LetGoWhenReleased();
  std::recursive_mutex& Mutex() { return mutex_; }

  static uint64_t DigiFromBase26(const char* text);
  static uint64_t DigiFromBase64(const char* text);
  static std::string GetStrBase26(uint64_t value);
  static uint64_t GetHashUint64(uint64_t value);

protected:
  PanoReaderBase();
  virtual ~PanoReaderBase();

  // Lets the file go; called under the lock, the mark cleared, when the use
  // count of a marked reader comes down to 0 (LetGoWhenReleased). The
  // reader of a file overrides it.
  virtual void LetGo() {}
  // Takes the mark away (a close or an open of the reader).
  void ClearLetGo() { letGo_ = false; }

  // Forgets the last file's records (not the identifier, nor the counters).
  void ClearRecords();
  // The rules of the three header chunks on their payload bytes (n of them):
  // 0, or the open's code.
  int TakeRawHeader(const void* bytes, uint32_t n);
  int TakeFileInfo(const void* bytes, uint32_t n);
  // The index: BeginIndex checks its place and length, the walk then puts
  // its records into mosaicInfo, and EndIndex checks them (the extent out).
  int BeginIndex(uint32_t n);
  int EndIndex(uint32_t* extent);
  bool SeenHeaderChunks() const { return seenHeader_ && seenInfo_ && seenIndex_; }
  bool SeenIndex() const { return seenIndex_; }
  void BuildTable();
  // The index record of a tile; null outside the levels and their grids.
  const TagMosaicIndexInfo* TileRecord(int32_t level, int32_t column, int32_t row) const;

  std::string path;
  bool valid = false;
  TagRawImageInfo rawImageInfo;
  TagPanoramaFileInfo panoramaFileInfo;
  uint64_t panoId = 0;
  int32_t mosaicCount = 0;
  TagMosaicIndexInfo mosaicInfo[kPanoMaxIndexEntries];
  int32_t levelStart[kPanoMaxLevels];
  int32_t mosaicTable[kPanoMaxIndexEntries];
  int32_t mosaicDataPos = 0;
  int32_t useStamp = -1;
  int32_t useCount = 0;
  std::recursive_mutex mutex_;

private:
  // Lowers the use count; a marked reader lets its file go at 0.
  void Lower();

  bool seenHeader_ = false, seenInfo_ = false, seenIndex_ = false;
  bool letGo_ = false;
};

// Little-endian fields for the chunk walk (inline: the walk reads one pair
// for every chunk, tens of millions in a damaged file).
inline uint16_t PanoU16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t PanoU32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
