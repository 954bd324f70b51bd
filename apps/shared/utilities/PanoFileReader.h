// The panorama container reader as the utilities use it (the packer, the
// converter and the downloader): the shared reader (apps/shared/
// PanoFileReader.h) under the utilities' rules: it reads the container front
// to back, stops at the tile data, knows nothing of the point-cloud, plan
// and model chunks, and hands out tiles of at most 212,992 bytes. Buffers
// come from new[]; the caller frees them with delete[].
#pragma once

#include <cstdint>
#include <memory>

#include "apps/shared/PanoFileReader.h"

namespace utilities {

class PanoFileReader : public ::PanoFileReader {
public:
  static constexpr int kChunkBufBytes = 122880;
  static constexpr int kTileBufBytes = 212992;

  PanoFileReader();
  ~PanoFileReader();

  // The shared reader's codes (64-bit offsets); besides, -4 for a chunk
  // ahead of the tile data above 122,880 bytes or tile data running past the
  // length, and -2 for a container without tile data.
  using ::PanoFileReader::OpenPanoFile;
  using ::PanoFileReader::OpenPanoFileWithOffset;

  // One tile (at most 212,992 bytes): size 0 first, null and 0 on failure;
  // lowers the use count.
  unsigned char* GetJpgDataBuf(int32_t* size, int32_t level, int32_t column, int32_t row);
  // Tile n (0..7) of level 4 into a buffer the reader owns; null for any
  // other n (size untouched). Leaves the use count alone.
  unsigned char* GetJpgDataBuf(int32_t* size, int32_t n);
  // Reads record k's tile into buffer: its byte count, or 0.
  int32_t GetJpgData(unsigned char* buffer, int32_t k);

private:
  std::unique_ptr<unsigned char[]> cacheBuf;
};

}  // namespace utilities
