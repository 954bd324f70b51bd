/*
 * Takes a JPEG to planar YUV, shrinks and turns the planes, and codes them again. A caller runs
 * LoadJPGBuf, ZoomQtrYuv and SaveJPGBuf in that order on buffers it owns; each codec call makes
 * its own TurboJPEG handle, so nothing is shared between calls.
 */
#include "camera/TorvThumbnail.h"

#include <turbojpeg.h>

#include <cstring>

namespace {

// Destroys the decompressor or compressor on every return path. Copying is deleted because two
// owners would destroy the same handle twice.
struct TjHandle {
  explicit TjHandle(tjhandle h) : handle(h) {}
  ~TjHandle() {
    if (handle) tjDestroy(handle);
  }
  TjHandle(const TjHandle&) = delete;
  TjHandle& operator=(const TjHandle&) = delete;
  tjhandle handle;
};

size_t YuvSize(int width, int height) { return static_cast<size_t>(width) * height * 3 / 2; }

// Expects a source plane exactly 4 * dw wide without padding. The rounded mean cannot overflow a
// byte: (16 * 255 + 8) / 16 is 255.
void ZoomPlane(uint8_t* dst, const uint8_t* src, int dw, int dh) {
  const int sw = dw * 4;
  for (int y = 0; y < dh; ++y) {
    for (int x = 0; x < dw; ++x) {
      int sum = 0;
      for (int j = 0; j < 4; ++j)
        for (int i = 0; i < 4; ++i) sum += src[static_cast<size_t>(y * 4 + j) * sw + x * 4 + i];
      // Mirroring both indices makes the half turn: with dw 4 and dh 2, block (0, 0) lands at
      // index 7, the last sample.
      dst[static_cast<size_t>(dh - 1 - y) * dw + (dw - 1 - x)] = static_cast<uint8_t>((sum + 8) / 16);
    }
  }
}

}  // namespace

int LoadJPGBuf(uint8_t* yuv, const uint8_t* jpeg, int jpegSize, int width, int height) {
  TjHandle tj(tjInitDecompress());
  int rc = 0;
  if (!tj.handle) rc = -1;
  int w = 0, h = 0, subsampling = -1, colourspace = -1;
  if (rc == 0 && (!jpeg || jpegSize <= 0 ||
                  tjDecompressHeader3(tj.handle, jpeg, static_cast<unsigned long>(jpegSize), &w, &h, &subsampling,
                                      &colourspace) != 0))
    rc = -2;
  if (rc == 0 && (w != width || h != height || subsampling != TJSAMP_420 || colourspace != TJCS_YCbCr)) rc = -3;
  if (rc == 0 && tjDecompressToYUV2(tj.handle, jpeg, static_cast<unsigned long>(jpegSize), yuv, width, 1, height,
                                    TJFLAG_BOTTOMUP | TJFLAG_NOREALLOC) != 0)
    rc = -4;
  if (rc != 0) std::memset(yuv, 0, YuvSize(width, height));
  return rc;
}

int SaveJPGBuf(uint8_t* jpeg, int* size, const uint8_t* yuv, int width, int height, int quality) {
  TjHandle tj(tjInitCompress());
  if (!tj.handle) return -1;
  // TJFLAG_NOREALLOC forbids growing the caller's buffer, so the worst-case size must fit
  // beforehand, even if the JPEG would turn out smaller.
  if (*size < 0 || static_cast<unsigned long>(*size) < tjBufSize(width, height, TJSAMP_420)) return -2;
  unsigned char* out = jpeg;
  unsigned long outSize = static_cast<unsigned long>(*size);
  if (tjCompressFromYUV(tj.handle, yuv, width, 1, height, TJSAMP_420, &out, &outSize, quality,
                        TJFLAG_NOREALLOC) != 0)
    return -2;
  *size = static_cast<int>(outSize);
  return 0;
}

void ZoomQtrYuv(uint8_t* dst, const uint8_t* src, int dw, int dh) {
  // Sizes of the Y planes, from which the U and V offsets follow. For dw 8 and dh 4 the source has
  // U at 512 and V at 640, the target U at 32 and V at 40. dw and dh must be even, or the halved
  // planes no longer match these offsets.
  const size_t ySrc = static_cast<size_t>(dw) * 4 * dh * 4, yDst = static_cast<size_t>(dw) * dh;
  ZoomPlane(dst, src, dw, dh);
  ZoomPlane(dst + yDst, src + ySrc, dw / 2, dh / 2);
  ZoomPlane(dst + yDst + yDst / 4, src + ySrc + ySrc / 4, dw / 2, dh / 2);
}
