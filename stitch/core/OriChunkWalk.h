// The chunk walk over a capture container, shared by both forms of the
// capture reader. Positions and lengths from the file are compared in 64
// bits, so no length near 2^32 or offset past 2^31 can wrap.
#pragma once

#include <cstdint>
#include <vector>

#include "stitch/core/OriCaptureInfo.h"
#include "stitch/core/RawFileConfig.h"

// Positioned reads from a capture, from a file or a growing buffer.
class OriByteSource {
public:
  virtual ~OriByteSource() = default;
  virtual bool SetPos(int64_t offset) = 0;
  virtual bool Read(void* buffer, int64_t n) = 0;
};

// Container sizes the readers accept.
constexpr int64_t kOriMinSize = 288;
constexpr int64_t kOriMaxSize = 0x60000000;  // 1,610,612,736
constexpr uint32_t kOriMaxLogoSize = 41943040;
constexpr uint32_t kOriMaxLidarSize = 41943040;
constexpr uint32_t kOriMinThumbSize = 256;
constexpr uint32_t kOriMaxThumbSize = 8388608;
constexpr int kLidarChunkHeadBytes = 60;  // 7 doubles and the u32 data size

enum class OriWalkEnd {
  AtFrameData,  // stop with success at the frame data chunk
  AtFileEnd     // walk every chunk; thumbnail and LiDAR are recorded too
};

// Size in range (else -2) and the magic (else -3) at offset 0.
int CheckOriHead(OriByteSource& source, int64_t size, const RawFileConfig& config);

// Walks the chunks from offset 2 into info (the caller resets it): 0, -4 bad chunk,
// -5 a required chunk missing. With logoCopy the logo payload is copied.
int WalkOriChunks(OriByteSource& source, int64_t size, const RawFileConfig& config, OriWalkEnd end,
                  OriCaptureInfo& info, std::vector<unsigned char>* logoCopy);

// Tag and payload length of the chunk at p.
bool ReadChunkHead(OriByteSource& source, int64_t p, uint16_t& tag, uint32_t& length);

// The LiDAR chunk at chunkStart with payload length: the 7-double header into
// info.lidarHeader and the data position and size. False (lidarSize 0) when
// the lengths do not agree.
bool ReadLidarChunkHead(OriByteSource& source, int64_t chunkStart, uint32_t length, OriCaptureInfo& info);
