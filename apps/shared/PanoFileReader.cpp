#include "apps/shared/PanoFileReader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

namespace {

constexpr uint32_t kCloudIndexBytes = kPanoCloudRecords * sizeof(TagMosaicIndexInfo);  // 10,240
constexpr uint32_t kPlanBlockMinBytes = 1040;
constexpr uint32_t kPlanHeaderBytes = 16;
constexpr uint32_t kModelMinBytes = 8;
constexpr uint32_t kUtilitiesChunkBytes = 122880;  // the most a utilities' chunk ahead of the tiles holds
constexpr size_t kWalkWindowBytes = 256 * 1024;

// Reads the whole count at position, retrying short reads: false at the end
// of the file or on an error.
bool PreadAll(int fd, unsigned char* to, size_t count, int64_t position, int64_t* calls) {
  size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, to + got, count - got, static_cast<off_t>(position + static_cast<int64_t>(got)));
    if (calls) ++*calls;
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += static_cast<size_t>(n);
  }
  return true;
}

// The walk's view of the container: bytes at container positions, read
// through one window of the file; a read past the container's end fails.
class ChunkWindow {
 public:
  ChunkWindow(int fd, int64_t base, uint64_t end, int64_t* calls) : fd_(fd), base_(base), end_(end), calls_(calls) {}

  // count bytes at p when the window holds them already (no read), else null.
  const unsigned char* Held(uint64_t p, size_t count) const {
    return p >= start_ && p + count <= start_ + filled_ ? buffer_.data() + (p - start_) : nullptr;
  }

  // count bytes at position p, or null when they run past the end or the
  // file comes short.
  const unsigned char* At(uint64_t p, size_t count) {
    if (p > end_ || count > end_ - p) return nullptr;
    if (p >= start_ && p + count <= start_ + filled_) return buffer_.data() + (p - start_);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(std::max(count, kWalkWindowBytes), end_ - p));
    if (buffer_.size() < want) buffer_.resize(want);
    filled_ = 0;
    start_ = p;
    // Bytes of the file up to the window's end; a short file fills less.
    size_t got = 0;
    while (got < want) {
      const ssize_t n = ::pread(fd_, buffer_.data() + got, want - got,
                                static_cast<off_t>(base_ + static_cast<int64_t>(p + got)));
      ++*calls_;
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      got += static_cast<size_t>(n);
    }
    filled_ = got;
    return got >= count ? buffer_.data() : nullptr;
  }

 private:
  const int fd_;
  const int64_t base_;
  const uint64_t end_;
  int64_t* const calls_;
  std::vector<unsigned char> buffer_;
  uint64_t start_ = 0;
  size_t filled_ = 0;
};

// A tag whose chunk the walk steps over unread: the reserved block and any
// unknown tag, and for the utilities' rules the depth chunks too.
bool Skipped(uint16_t tag, bool utilities) {
  if (tag >= kPanoTagRawHeader && tag <= kPanoTagTileData) return false;
  return utilities || tag < kPanoTagCloudIndex || tag > kPanoTagModel;
}

}  // namespace

PanoFileReader::PanoFileReader() : PanoFileReader(WalkRules::kFull) {}

PanoFileReader::PanoFileReader(WalkRules rules) : rules_(rules) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ClearDepthRecords();
}

PanoFileReader::~PanoFileReader() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (fd_ >= 0) ::close(fd_);
}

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
  Close();
  path = filePath ? filePath : "";
  offset = containerOffset;
  ClearRecords();
  ClearDepthRecords();
  openError_ = 0;
  openReads_ = 0;
  if (!filePath) return -1;
  const int code = Open(length);
  // A file that fails its checks is not kept open.
  if (code != 0) Close();
  return code;
}

void PanoFileReader::Close() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  ClearLetGo();
  valid = false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  stamp_ = FileStamp();
}

int PanoFileReader::Open(int32_t length) {
  // Without O_NONBLOCK, opening a FIFO would wait for a writer for good; a
  // regular file reads the same with it.
  fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd_ < 0) {
    openError_ = errno;
    return -1;
  }
  if (!OpenFileStamp(fd_, &stamp_)) return -1;  // what the descriptor names counts
  const int64_t total = length < 0 ? static_cast<int64_t>(stamp_.size) : length;
  if (total < kPanoFileMinBytes || total > kPanoFileMaxBytes || offset < 0) return -2;
  return WalkChunks(total);
}

int PanoFileReader::WalkChunks(int64_t length) {
  // Positions and lengths in 64 bits: a chunk length near 2^32 cannot wrap.
  const uint64_t end = static_cast<uint64_t>(length);
  const bool utilities = rules_ == WalkRules::kUtilities;
  ChunkWindow file(fd_, offset, end, &openReads_);
  const unsigned char* magic = file.At(0, 2);
  if (!magic) return -2;
  if (PanoU16(magic) != kPanoMagic) return -3;

  bool seenData = false, seenCloudIndex = false, seenCloudData = false, seenPlan = false, seenModel = false;
  uint32_t indexExtent = 0, cloudExtent = 0;
  uint64_t p = 2;
  // Past the end, the utilities' walk has found no tile data.
  while (p < end || utilities) {
    const unsigned char* head = file.At(p, kPanoChunkHeadBytes);
    if (!head) return -2;
    const uint16_t tag = PanoU16(head);
    const uint32_t n = PanoU32(head + 2);
    const uint64_t q = p + kPanoChunkHeadBytes;

    // A run of chunks the walk does not read (a damaged file's zeros, say)
    // is stepped over within the window, head by head.
    if (Skipped(tag, utilities) && (!utilities || n <= kUtilitiesChunkBytes)) {
      uint64_t next = q + n;
      for (const unsigned char* h;; next += kPanoChunkHeadBytes + static_cast<uint64_t>(PanoU32(h + 2))) {
        if (next > end) return -2;
        if (next >= end || !(h = file.Held(next, kPanoChunkHeadBytes))) break;
        if (!Skipped(PanoU16(h), utilities) || (utilities && PanoU32(h + 2) > kUtilitiesChunkBytes)) break;
      }
      p = next;
      continue;
    }

    if (utilities) {
      if (tag == kPanoTagTileData) {
        if (n < indexExtent) return -4;
        mosaicDataPos = static_cast<int32_t>(q);
        if (q + n > end) return -4;
        if (!SeenHeaderChunks()) return -7;
        break;
      }
      if (n > kUtilitiesChunkBytes) return -4;
      const unsigned char* payload = file.At(q, n);
      if (!payload) return -2;
      int code = 0;
      switch (tag) {
        case kPanoTagRawHeader: code = TakeRawHeader(payload, n); break;
        case kPanoTagFileInfo: code = TakeFileInfo(payload, n); break;
        case kPanoTagIndex:
          code = BeginIndex(n);
          if (code != 0) return code;
          std::memcpy(mosaicInfo, payload, 20u * static_cast<size_t>(mosaicCount));
          code = EndIndex(&indexExtent);
          break;
        default:  // the reserved block and every other chunk ahead of the tiles
          break;
      }
      if (code != 0) return code;
      p = q + n;
      continue;
    }

    int code = 0;
    const unsigned char* record = nullptr;
    switch (tag) {
      case kPanoTagRawHeader:
        if (n < sizeof(TagRawImageInfo)) return -4;
        if (!(record = file.At(q, sizeof(TagRawImageInfo)))) return -2;
        code = TakeRawHeader(record, n);
        break;
      case kPanoTagFileInfo:
        if (n < sizeof(TagPanoramaFileInfo)) return -4;
        if (!(record = file.At(q, sizeof(TagPanoramaFileInfo)))) return -2;
        code = TakeFileInfo(record, n);
        break;
      case kPanoTagIndex:
        code = BeginIndex(n);
        if (code != 0) return code;
        if (!(record = file.At(q, 20u * static_cast<uint32_t>(mosaicCount)))) return -2;
        std::memcpy(mosaicInfo, record, 20u * static_cast<size_t>(mosaicCount));
        code = EndIndex(&indexExtent);
        break;
      case kPanoTagTileData:
        if (!SeenIndex() || n < indexExtent) return -4;
        mosaicDataPos = static_cast<int32_t>(q);
        seenData = true;
        break;
      case kPanoTagCloudIndex: {
        if (n < kCloudIndexBytes) return -4;
        if (!(record = file.At(q, kCloudIndexBytes))) return -2;
        std::memcpy(pointCloudMosaicInfo, record, kCloudIndexBytes);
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
        if (!(record = file.At(q, sizeof planHeader))) return -2;
        std::memcpy(planHeader, record, sizeof planHeader);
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

  if (!utilities) {
    if (!SeenHeaderChunks() || !seenData) return -7;
    lidar = seenCloudIndex && seenCloudData && seenPlan && seenModel;
  }
  BuildTable();
  valid = true;
  return 0;
}

bool PanoFileReader::ReadHeld(void* to, int64_t position, uint32_t count) const {
  if (fd_ < 0 || position < 0) return false;
  return PreadAll(fd_, static_cast<unsigned char*>(to), count, offset + position, nullptr);
}

unsigned char* PanoFileReader::ReadHeldBuffer(int64_t position, uint32_t size, int32_t* outSize) const {
  if (size == 0) return nullptr;
  unsigned char* buffer = new (std::nothrow) unsigned char[size];
  if (!buffer) return nullptr;
  if (!ReadHeld(buffer, position, size)) {
    delete[] buffer;
    return nullptr;
  }
  if (outSize) *outSize = static_cast<int32_t>(size);
  return buffer;
}

bool PanoFileReader::HeldStamp(FileStamp* stamp) {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  if (fd_ < 0) return false;
  *stamp = stamp_;
  return true;
}

int PanoFileReader::OpenError() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return openError_;
}

int64_t PanoFileReader::OpenReads() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return openReads_;
}

int32_t PanoFileReader::CheckPointCloudMosaicInfo() {
  std::lock_guard<std::recursive_mutex> lock(mutex_);
  return CheckPanoCloudIndex(pointCloudMosaicInfo);
}

unsigned char* PanoFileReader::GetJpgDataBuf(int32_t* size, int32_t level, int32_t column, int32_t row) {
  if (size) *size = 0;
  unsigned char* result = nullptr;
  if (const TagMosaicIndexInfo* record = TileRecord(level, column, row))
    result = ReadHeldBuffer(int64_t{mosaicDataPos} + record->offset, record->size, size);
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
      result = ReadHeldBuffer(int64_t{pointCloudDataPos} + record.offset, record.size, size);
    }
  }
  Unpin();
  return result;
}

unsigned char* PanoFileReader::GetDepthBlock(int32_t* size, int32_t position, int32_t bytes) {
  if (size) *size = 0;
  unsigned char* result = nullptr;
  if (valid && lidar) result = ReadHeldBuffer(position, static_cast<uint32_t>(bytes), size);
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
