/*
 * Walks a capture chunk by chunk, copying each known payload into the shared info and checking it
 * at once. The shot header has to come before calibration, vignetting and index, because its
 * device and HDR mode fix how many records those hold. Index and frame data may come in either
 * order when the whole file is walked. CheckOriHead belongs before the walk, since its size limit
 * keeps chunk offsets within an int.
 */
#include "stitch/core/OriChunkWalk.h"

#include <new>

namespace {

// The chunks a capture must have; logo, panorama range, thumbnail and LiDAR are optional.
struct SeenChunks {
  bool header = false;
  bool calibration = false;
  bool vignetting = false;
  bool index = false;
  bool frameData = false;
  bool All() const { return header && calibration && vignetting && index && frameData; }
};

// Reads count records of recordSize bytes at the payload start when the
// payload holds them.
bool ReadRecords(OriByteSource& source, int64_t q, uint32_t length, void* records, int64_t bytes) {
  // The length is tested first so that a read cannot run into the next chunk. A longer payload is
  // accepted and its tail ignored.
  return static_cast<int64_t>(length) >= bytes && source.SetPos(q) && source.Read(records, bytes);
}

// From deviceId 10 on, the index has 36 positions per exposure although imageCount is 30.
void SetCounts(OriCaptureInfo& info) {
  if (info.rawImageInfo.deviceId < 10) {
    info.lensCount = info.imageCount = info.positionCount = kOriLensCount;
  } else {
    info.lensCount = 3;
    info.imageCount = 30;
    info.positionCount = OriCaptureInfo::kMaxRecords;
  }
}

}  // namespace

bool ReadChunkHead(OriByteSource& source, int64_t p, uint16_t& tag, uint32_t& length) {
  return source.SetPos(p) && source.Read(&tag, 2) && source.Read(&length, 4);
}

int CheckOriHead(OriByteSource& source, int64_t size, const RawFileConfig& config) {
  if (size < kOriMinSize || size > kOriMaxSize) return -2;
  uint16_t magic = 0;
  if (!source.SetPos(0) || !source.Read(&magic, 2) || magic != config.magic) return -3;
  return 0;
}

bool ReadLidarChunkHead(OriByteSource& source, int64_t chunkStart, uint32_t length, OriCaptureInfo& info) {
  // Cleared first, so every failure below leaves lidarSize 0.
  info.lidarOffset = info.lidarSize = 0;
  if (length < static_cast<uint32_t>(kLidarChunkHeadBytes) || length > kOriMaxLidarSize) return false;
  double header[OriCaptureInfo::kLidarHeaderValues];
  uint32_t dataSize = 0;
  if (!source.SetPos(chunkStart + kOriChunkHeadSize) || !source.Read(header, sizeof header) ||
      !source.Read(&dataSize, 4))
    return false;
  for (int i = 0; i < OriCaptureInfo::kLidarHeaderValues; ++i) info.lidarHeader[i] = header[i];
  // The header values are already stored here, so they stay replaced even if the sizes disagree. A
  // length of 1,060 allows at most 1,000 data bytes.
  if (static_cast<int64_t>(dataSize) + kLidarChunkHeadBytes > length) return false;
  info.lidarOffset = static_cast<int>(chunkStart + kOriChunkHeadSize + kLidarChunkHeadBytes);
  info.lidarSize = static_cast<int>(dataSize);
  return true;
}

int WalkOriChunks(OriByteSource& source, int64_t size, const RawFileConfig& config, OriWalkEnd end,
                  OriCaptureInfo& info, std::vector<unsigned char>* logoCopy) {
  const bool wholeFile = end == OriWalkEnd::AtFileEnd;
  SeenChunks seen;
  // Stays 0 until the index is read, so frame data that comes first passes its length test and is
  // compared later, in the index branch.
  int64_t frameTotal = 0;
  // The first chunk follows the two magic bytes.
  int64_t p = 2;
  do {
    uint16_t tag = 0;
    uint32_t length = 0;
    if (!ReadChunkHead(source, p, tag, length)) return -4;
    const int64_t q = p + kOriChunkHeadSize;
    // The sum is 64-bit; once it passes, the payload lies inside the file and the step to the next
    // chunk cannot leave it.
    if (q + length > size) return -4;

    if (tag == config.rawImageInfoTag) {
      if (!ReadRecords(source, q, length, &info.rawImageInfo, sizeof(TagRawImageInfo)) || !info.CheckRawImageInfo())
        return -4;
      SetCounts(info);
      seen.header = true;
    } else if (tag == config.camConfInfosTag) {
      if (!seen.header ||
          !ReadRecords(source, q, length, info.confInfos, int64_t{sizeof(TagCameraConfInfo)} * info.lensCount) ||
          !info.CheckCameraConfInfos())
        return -4;
      seen.calibration = true;
    } else if (tag == config.camVignetInfosTag) {
      if (!seen.header ||
          !ReadRecords(source, q, length, info.vignetInfos, int64_t{sizeof(TagCameraVignetInfo)} * info.lensCount) ||
          !info.CheckCameraVignetInfos())
        return -4;
      seen.vignetting = true;
    } else if (tag == config.panoRangeTag) {
      if (!ReadRecords(source, q, length, &info.panoRange, sizeof(TagPanoRangeInfo)) || !info.CheckPanoRangeInfo())
        return -4;
    } else if (tag == config.logoDataTag) {
      // The length is bounded before it sizes the copy; a failed allocation is reported as a bad
      // chunk.
      if (length < 256 || length > kOriMaxLogoSize) return -4;
      info.logoOffset = static_cast<int>(q);
      info.logoSize = static_cast<int>(length);
      if (logoCopy) {
        try {
          logoCopy->assign(length, 0);
        } catch (const std::bad_alloc&) {
          return -4;
        }
        if (!source.SetPos(q) || !source.Read(logoCopy->data(), length)) return -4;
      }
    } else if (tag == config.jpgDataIndexTag) {
      const int64_t indexBytes = int64_t{2} * sizeof(TagJpgDataIndexInfo) * info.ExposureCount() * info.positionCount;
      // The largest case, 2 x 36 x 6 entries, exactly fills jpgIndex.
      if (!seen.header || !ReadRecords(source, q, length, info.jpgIndex, indexBytes)) return -4;
      const int total = info.CheckJpgDataIndexInfos();
      if (total < 0) return -4;
      frameTotal = total;
      // A frame data chunk that came first must still hold every frame.
      if (seen.frameData && frameTotal > info.dataSize) return -4;
      seen.index = true;
    } else if (tag == config.jpgDataTag) {
      if (length < frameTotal) return -4;
      info.dataOffset = static_cast<int>(q);
      info.dataSize = static_cast<int>(length);
      seen.frameData = true;
      // Leaves the loop, so an index placed after the frame data is not seen in this mode and the
      // walk ends with -5.
      if (!wholeFile) break;
    } else if (wholeFile && tag == config.thumbDataTag) {
      if (length < kOriMinThumbSize || length > kOriMaxThumbSize) return -4;
      info.thumbOffset = static_cast<int>(q);
      info.thumbSize = static_cast<int>(length);
    } else if (wholeFile && tag == config.lidarDataTag) {
      if (!ReadLidarChunkHead(source, p, length, info)) return -4;
    }
    // Any other chunk is skipped.
    p = q + length;
  } while (p + kOriChunkHeadSize < size);

  return seen.All() ? 0 : -5;
}
