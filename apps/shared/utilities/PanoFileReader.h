// The utilities' build of the panorama container reader (the packer, the
// converter and the downloader): the same checks and codes as the full
// reader, but it reads the container front to back into a chunk buffer,
// stops at the tile data and knows nothing of the point-cloud, plan and
// model chunks. Buffers come from new[]; the caller frees them with delete[].
#pragma once

#include <cstdint>
#include <memory>

#include "apps/shared/PanoReaderBase.h"

namespace utilities {

class PanoFileReader : public PanoReaderBase {
public:
  static constexpr int kChunkBufBytes = 122880;
  static constexpr int kTileBufBytes = 212992;

  PanoFileReader();
  ~PanoFileReader();

  // The full reader's codes; besides, -4 for a chunk ahead of the tile data
  // above 122,880 bytes or tile data running past the length, and -2 for a
  // container without tile data.
  int OpenPanoFile(const char* path);
  int OpenPanoFileWithOffset(const char* path, int32_t offset, int32_t length);

  // One tile (at most 212,992 bytes): size 0 first, null and 0 on failure;
  // lowers the use count.
  unsigned char* GetJpgDataBuf(int32_t* size, int32_t level, int32_t column, int32_t row);
  // Tile n (0..7) of level 4 into a buffer the reader owns; null for any
  // other n (size untouched). Leaves the use count alone.
  unsigned char* GetJpgDataBuf(int32_t* size, int32_t n);
  // Reads record k's tile into buffer: its byte count, or 0.
  int32_t GetJpgData(unsigned char* buffer, int32_t k);

private:
  int Open(int32_t length);

  int32_t offset = 0;
  std::unique_ptr<unsigned char[]> chunkBuf;
  std::unique_ptr<unsigned char[]> cacheBuf;
};

}  // namespace utilities
