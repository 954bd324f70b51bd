#include "apps/shared/utilities/PanoFileReader.h"

#include <cstring>
#include <new>

#include "stitch/core/StdFile.h"

namespace utilities {

PanoFileReader::PanoFileReader() : chunkBuf(new unsigned char[kChunkBufBytes]) {}

PanoFileReader::~PanoFileReader() { std::lock_guard<std::recursive_mutex> lock(mutex_); }

int PanoFileReader::OpenPanoFile(const char* filePath) { return OpenPanoFileWithOffset(filePath, 0, -1); }

int PanoFileReader::OpenPanoFileWithOffset(const char* filePath, int32_t containerOffset, int32_t length) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  path = filePath ? filePath : "";
  offset = containerOffset;
  ClearRecords();
  if (!filePath) return -1;
  return Open(length);
}

int PanoFileReader::Open(int32_t length) {
  StdFile file(path.c_str());
  int64_t total = 0;
  const int opened = OpenPanoContainer(file, offset, length, &total);
  if (opened != 0) return opened;

  // Position inside the container, checked against its length when it is
  // embedded (a whole file ends on a short read instead).
  int64_t position = 2;
  const auto inside = [&] { return offset == 0 || position <= total; };
  uint32_t indexExtent = 0;
  for (;;) {
    unsigned char head[kPanoChunkHeadBytes];
    if (!ReadExactly(file, head, sizeof head)) return -2;
    position += kPanoChunkHeadBytes;
    if (!inside()) return -2;
    const uint16_t tag = PanoU16(head);
    const uint32_t n = PanoU32(head + 2);
    if (tag == kPanoTagTileData) {
      if (n < indexExtent) return -4;
      mosaicDataPos = static_cast<int32_t>(position);
      if (position + static_cast<int64_t>(n) > total) return -4;
      if (!SeenHeaderChunks()) return -7;
      break;
    }
    if (n > static_cast<uint32_t>(kChunkBufBytes)) return -4;
    if (!ReadExactly(file, chunkBuf.get(), n)) return -2;
    position += n;
    if (!inside()) return -2;

    int code = 0;
    switch (tag) {
      case kPanoTagRawHeader: code = TakeRawHeader(chunkBuf.get(), n); break;
      case kPanoTagFileInfo: code = TakeFileInfo(chunkBuf.get(), n); break;
      case kPanoTagIndex:
        code = BeginIndex(n);
        if (code != 0) return code;
        std::memcpy(mosaicInfo, chunkBuf.get(), 20u * static_cast<size_t>(mosaicCount));
        code = EndIndex(&indexExtent);
        break;
      default:  // the reserved block and every other chunk ahead of the tiles
        break;
    }
    if (code != 0) return code;
  }

  BuildTable();
  valid = true;
  return 0;
}

int32_t PanoFileReader::GetJpgData(unsigned char* buffer, int32_t k) {
  if (!valid || !buffer || k < 0 || k >= mosaicCount) return 0;
  const TagMosaicIndexInfo& record = mosaicInfo[k];
  if (record.size > static_cast<uint32_t>(kTileBufBytes)) return 0;
  StdFile file(path.c_str());
  if (!file.Open(true)) return 0;
  if (file.SetPos(static_cast<int64_t>(offset) + mosaicDataPos + record.offset, IFile::FILE_BEGIN) != 0) return 0;
  return ReadExactly(file, buffer, record.size) ? static_cast<int32_t>(record.size) : 0;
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
