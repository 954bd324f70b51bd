// What the two builds of the panorama container reader share: the header
// records and the tile index with their checks, the (level, row, column)
// lookup table, the use counters a reader cache keeps, and the identifier
// functions. The full reader (PanoFileReader.h) and the utilities' reader
// (utilities/PanoFileReader.h) add their own chunk walks and getters.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

#include "apps/shared/PanoRecordChecks.h"

class StdFile;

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
  // reader; the getters lower the count again.
  void Pin(int32_t stamp);
  int32_t GetUseCount();
  int32_t GetUseStamp();
  std::recursive_mutex& Mutex() { return mutex_; }

  static uint64_t DigiFromBase26(const char* text);
  static uint64_t DigiFromBase64(const char* text);
  static std::string GetStrBase26(uint64_t value);
  static uint64_t GetHashUint64(uint64_t value);

protected:
  PanoReaderBase();
  ~PanoReaderBase();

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
  void Unpin();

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
  bool seenHeader_ = false, seenInfo_ = false, seenIndex_ = false;
};

// Little-endian fields and exact reads for the chunk walks.
uint16_t PanoU16(const unsigned char* p);
uint32_t PanoU32(const unsigned char* p);
bool ReadExactly(StdFile& file, void* buffer, uint32_t count);
// Opens a container at offset: takes the file's size when length is
// negative, checks it and the offset, seeks and reads the magic. 0 with the
// file at the first chunk and total set, or the open's code.
int OpenPanoContainer(StdFile& file, int64_t offset, int64_t length, int64_t* total);
// size bytes of path at position into a new[] buffer; null when the file
// cannot be read whole there (or size is 0). outSize is set on success.
unsigned char* ReadFileBytes(const std::string& path, int64_t position, uint32_t size, int32_t* outSize);
