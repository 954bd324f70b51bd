/*
 * Decodes one JPEG tile in two stages, first to planar YUV and then to BGR, once the header has
 * shown the fixed size and an accepted chroma layout.
 */
#include "libs/tessaro/DecodeJpegTile.h"

#include <turbojpeg.h>

#include <memory>
#include <vector>

namespace tessaro {

namespace {
struct HandleCloser {
  void operator()(void* handle) const { tjDestroy(handle); }
};
using Handle = std::unique_ptr<void, HandleCloser>;
}  // namespace

bool DecodeJpegTile(const uint8_t* jpeg, int length, uint8_t* bgr) {
  if (!jpeg || length <= 0 || !bgr) return false;
  Handle handle(tjInitDecompress());
  if (!handle) return false;
  int width = 0, height = 0, subsampling = 0, colorspace = 0;
  if (tjDecompressHeader3(handle.get(), jpeg, static_cast<unsigned long>(length), &width, &height, &subsampling,
                          &colorspace) != 0)
    return false;
  if (width != kTileSide || height != kTileSide || (subsampling != TJSAMP_444 && subsampling != TJSAMP_420))
    return false;
  // Rows are unpadded (alignment 1), as both later calls are told. For 4:2:0 the buffer holds
  // 65536 + 2 * 16384 = 98304 bytes.
  std::vector<unsigned char> yuv(tjBufSizeYUV2(kTileSide, 1, kTileSide, subsampling));
  if (tjDecompressToYUV2(handle.get(), jpeg, static_cast<unsigned long>(length), yuv.data(), kTileSide, 1, kTileSide,
                         0) != 0)
    return false;
  return tjDecodeYUV(handle.get(), yuv.data(), 1, subsampling, bgr, kTileSide, kTileRowBytes, kTileSide, TJPF_BGR,
                     0) == 0;
}

}  // namespace tessaro
