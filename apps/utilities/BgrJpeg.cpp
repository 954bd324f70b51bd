/*
 * Converts between JPEG and B,G,R pixels in two library steps with a planar YUV picture in
 * between. Callers size their buffers first, with ReadJpegSize for decoding or with EncodedBound
 * and YuvBytes for encoding. Each operation makes its own TurboJPEG handle, so calls share no
 * state beyond the buffers passed in.
 */
#include "apps/utilities/BgrJpeg.h"

#include <turbojpeg.h>

namespace bgrjpeg {
namespace {

// One TurboJPEG handle for the length of a call.
class Handle {
public:
  explicit Handle(tjhandle h) : h_(h) {}
  ~Handle() {
    if (h_) tjDestroy(h_);
  }
  // Not copyable, since two owners would destroy the same handle twice.
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  tjhandle get() const { return h_; }

private:
  tjhandle h_;
};

// Rows of the planes are packed without padding: a 4 x 4 picture in 4:2:0 takes 16 + 4 + 4 = 24
// bytes. YuvBytes and both coding directions must use the same value, or the plane offsets would
// disagree.
constexpr int kPad = 1;

}  // namespace

bool ReadJpegSize(const uint8_t* data, size_t size, int* width, int* height) {
  Handle d(tjInitDecompress());
  if (!d.get() || !data || size == 0) return false;
  int subsampling = 0, colourspace = 0;
  return tjDecompressHeader3(d.get(), data, static_cast<unsigned long>(size), width, height, &subsampling,
                             &colourspace) == 0;
}

unsigned long EncodedBound(int width, int height, int subsampling) {
  return tjBufSize(width, height, subsampling);
}

unsigned long YuvBytes(int width, int height, int subsampling) {
  return tjBufSizeYUV2(width, kPad, height, subsampling);
}

bool DecodeToBgr(const uint8_t* data, size_t size, int width, int height, uint8_t* bgr, bool bottomUp,
                 std::vector<uint8_t>& scratch) {
  Handle d(tjInitDecompress());
  if (!d.get() || !data || size == 0) return false;
  int w = 0, h = 0, subsampling = 0, colourspace = 0;
  const unsigned long n = static_cast<unsigned long>(size);
  if (tjDecompressHeader3(d.get(), data, n, &w, &h, &subsampling, &colourspace) != 0) return false;
  // The caller sized bgr for width x height, so a picture of any other size is refused before
  // pixels are written.
  if (w != width || h != height) return false;
  const unsigned long yuvSize = tjBufSizeYUV2(w, kPad, h, subsampling);
  // The library's error value is the largest unsigned long; unchecked, it would become the size
  // asked of resize.
  if (yuvSize == static_cast<unsigned long>(-1)) return false;
  // Scratch never shrinks, so one vector can serve a series of pictures without a new allocation
  // for each.
  if (scratch.size() < yuvSize) scratch.resize(yuvSize);
  const int flags = TJFLAG_ACCURATEDCT | TJFLAG_NOREALLOC | (bottomUp ? TJFLAG_BOTTOMUP : 0);
  if (tjDecompressToYUV2(d.get(), data, n, scratch.data(), w, kPad, h, flags) != 0) return false;
  return tjDecodeYUV(d.get(), scratch.data(), kPad, subsampling, bgr, w, w * 3, h, TJPF_BGR, flags) == 0;
}

long EncodeBgr(const uint8_t* bgr, int width, int height, int subsampling, int quality, bool bottomUp, uint8_t* yuv,
               uint8_t* out, unsigned long capacity) {
  Handle c(tjInitCompress());
  if (!c.get()) return -1;
  const int flags = TJFLAG_ACCURATEDCT | TJFLAG_NOREALLOC | (bottomUp ? TJFLAG_BOTTOMUP : 0);
  if (tjEncodeYUV3(c.get(), bgr, width, width * 3, height, TJPF_BGR, yuv, kPad, subsampling, flags) != 0) return -1;
  // The library checks the output against its own worst case: a smaller
  // buffer fails instead of being written past.
  if (capacity < tjBufSize(width, height, subsampling)) return -1;
  // The library takes the address of the pointer, so it gets a local copy. It sets size to the
  // encoded length.
  unsigned char* dst = out;
  unsigned long size = capacity;
  if (tjCompressFromYUV(c.get(), yuv, width, kPad, height, subsampling, &dst, &size, quality, flags) != 0) return -1;
  return static_cast<long>(size);
}

}  // namespace bgrjpeg
