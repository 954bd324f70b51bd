#include "apps/shared/PanoFileReader.h"

#include <cstring>
#include <new>

#include "stitch/core/StdFile.h"

namespace {

constexpr uint32_t kCloudIndexBytes = kPanoCloudRecords * sizeof(TagMosaicIndexInfo);  // 10,240
constexpr uint32_t kPlanBlockMinBytes = 1040;
constexpr uint32_t kPlanHeaderBytes = 16;
constexpr uint32_t kModelMinBytes = 8;

}  // namespace

PanoFileReader::PanoFileReader() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ClearDepthRecords();
}

PanoFileReader::~PanoFileReader() { std::lock_guard<std::recursive_mutex> lock(mutex_); }

void PanoFileReader::ClearDepthRecords() {
  lidar = false;
  std::memset(pointCloudMosaicInfo, 0, sizeof pointCloudMosaicInfo);
  std::memset(planHeader, 0, sizeof planHeader);
  pointCloudDataPos = 0;
  planPngPos = planPngSize = 0;
  model3DPos = model3DSize = 0;
}

int PanoFileReader::OpenPanoFile(const char* filePath) { return OpenPanoFileWithOffset(filePath, 0, -1); }

int PanoFileReader::OpenPanoFileWithOffset(const char* filePath, int64_t containerOffset, int32_t length) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  path = filePath ? filePath : "";
  offset = containerOffset;
  ClearRecords();
  ClearDepthRecords();
  if (!filePath) return -1;
  return Open(length);
}

int PanoFileReader::Open(int32_t length) {
  StdFile file(path.c_str());
  int64_t total = 0;
  const int opened = OpenPanoContainer(file, offset, length, &total);
  return opened != 0 ? opened : WalkChunks(file, total);
}

int PanoFileReader::WalkChunks(StdFile& file, int64_t length) {
  // Positions and lengths in 64 bits: a chunk length near 2^32 cannot wrap.
  const uint64_t end = static_cast<uint64_t>(length);
  bool seenData = false, seenCloudIndex = false, seenCloudData = false, seenPlan = false, seenModel = false;
  uint32_t indexExtent = 0, cloudExtent = 0;
  unsigned char record[sizeof(TagPanoramaFileInfo)];  // the larger header record

  uint64_t p = 2;
  while (p < end) {
    if (file.SetPos(offset + static_cast<int64_t>(p), IFile::FILE_BEGIN) != 0) return -2;
    unsigned char head[kPanoChunkHeadBytes];
    if (!ReadExactly(file, head, sizeof head)) return -2;
    const uint16_t tag = PanoU16(head);
    const uint32_t n = PanoU32(head + 2);
    const uint64_t q = p + kPanoChunkHeadBytes;
    if (q > end) return -2;

    int code = 0;
    switch (tag) {
      case kPanoTagRawHeader:
        if (n < sizeof(TagRawImageInfo)) return -4;
        if (!ReadExactly(file, record, sizeof(TagRawImageInfo))) return -2;
        code = TakeRawHeader(record, n);
        break;
      case kPanoTagFileInfo:
        if (n < sizeof(TagPanoramaFileInfo)) return -4;
        if (!ReadExactly(file, record, sizeof(TagPanoramaFileInfo))) return -2;
        code = TakeFileInfo(record, n);
        break;
      case kPanoTagIndex:
        code = BeginIndex(n);
        if (code != 0) return code;
        if (!ReadExactly(file, mosaicInfo, 20u * static_cast<uint32_t>(mosaicCount))) return -2;
        code = EndIndex(&indexExtent);
        break;
      case kPanoTagTileData:
        if (!SeenIndex() || n < indexExtent) return -4;
        mosaicDataPos = static_cast<int32_t>(q);
        seenData = true;
        break;
      case kPanoTagCloudIndex: {
        if (n < kCloudIndexBytes) return -4;
        if (!ReadExactly(file, pointCloudMosaicInfo, kCloudIndexBytes)) return -2;
        const int32_t extent = CheckPointCloudMosaicInfo();
        if (extent < 0) return -4;
        cloudExtent = static_cast<uint32_t>(extent);
        seenCloudIndex = true;
        break;
      }
      case kPanoTagCloudData:
        if (!seenCloudIndex || n < cloudExtent) return -4;
        pointCloudDataPos = static_cast<int32_t>(q);
        seenCloudData = true;
        break;
      case kPanoTagPlan:
        if (n < kPlanBlockMinBytes) return -4;
        if (!ReadExactly(file, planHeader, sizeof planHeader)) return -2;
        planPngPos = static_cast<int32_t>(q + kPlanHeaderBytes);
        planPngSize = static_cast<int32_t>(n - kPlanHeaderBytes);
        seenPlan = true;
        break;
      case kPanoTagModel:
        if (n < kModelMinBytes) return -4;
        model3DPos = static_cast<int32_t>(q);
        model3DSize = static_cast<int32_t>(n);
        seenModel = true;
        break;
      default:  // the reserved block and anything unknown
        break;
    }
    if (code != 0) return code;
    p = q + n;
    if (p > end) return -2;
  }

  if (!SeenHeaderChunks() || !seenData) return -7;
  lidar = seenCloudIndex && seenCloudData && seenPlan && seenModel;
  BuildTable();
  valid = true;
  return 0;
}

int32_t PanoFileReader::CheckPointCloudMosaicInfo() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return CheckPanoCloudIndex(pointCloudMosaicInfo);
}

unsigned char* PanoFileReader::GetJpgDataBuf(int32_t* size, int32_t level, int32_t column, int32_t row) {
  if (size) *size = 0;
  unsigned char* result = nullptr;
  if (const TagMosaicIndexInfo* record = TileRecord(level, column, row))
    result = ReadFileBytes(path, offset + mosaicDataPos + record->offset, record->size, size);
  Unpin();
  return result;
}

unsigned char* PanoFileReader::GetPointCloudDataBuf(int32_t* size, int32_t column, int32_t row) {
  if (size) *size = 0;
  unsigned char* result = nullptr;
  if (valid && lidar && column >= 0 && column < kPanoCloudColumns && row >= 0 && row < kPanoCloudRows) {
    const TagMosaicIndexInfo& record = pointCloudMosaicInfo[row * kPanoCloudColumns + column];
    if (record.size < 1) {
      // A tile without points is one zero byte, so that it still reads as a tile.
      result = new (std::nothrow) unsigned char[1];
      if (result) {
        result[0] = 0;
        if (size) *size = 1;
      }
    } else {
      result = ReadFileBytes(path, offset + pointCloudDataPos + record.offset, record.size, size);
    }
  }
  Unpin();
  return result;
}

unsigned char* PanoFileReader::GetDepthBlock(int32_t* size, int32_t position, int32_t bytes) {
  if (size) *size = 0;
  unsigned char* result = nullptr;
  if (valid && lidar) result = ReadFileBytes(path, offset + position, static_cast<uint32_t>(bytes), size);
  Unpin();
  return result;
}

unsigned char* PanoFileReader::GetPlanPngDataBuf(int32_t* size) { return GetDepthBlock(size, planPngPos, planPngSize); }

unsigned char* PanoFileReader::GetModel3DDataBuf(int32_t* size) { return GetDepthBlock(size, model3DPos, model3DSize); }

bool PanoFileReader::IsLidar() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return lidar;
}

void PanoFileReader::GetPlanCenter(int32_t* x, int32_t* y) const {
  if (x) *x = planHeader[0];
  if (y) *y = planHeader[1];
}
