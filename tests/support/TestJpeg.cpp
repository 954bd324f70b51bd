/*
 * Wraps TurboJPEG's C interface for tests: pixels are drawn and compressed on one side, and a
 * stream is turned back into pixels on the other. MakeTestJpeg fills an RGB buffer, passes it to
 * EncodeJpegRgb and may then splice a comment into the result. Encoder failures throw, while
 * decoder failures return false.
 */
#include "tests/support/TestJpeg.h"

#include <turbojpeg.h>

#include <memory>
#include <stdexcept>

namespace testsupport {

namespace {
struct TjHandleCloser {
  void operator()(void* h) const { tjDestroy(h); }
};
struct TjBufferFree {
  void operator()(unsigned char* p) const { tjFree(p); }
};
}  // namespace

Bytes EncodeJpegRgb(const uint8_t* rgb, int width, int height, int quality) {
  std::unique_ptr<void, TjHandleCloser> handle(tjInitCompress());
  if (!handle) throw std::runtime_error("tjInitCompress failed");
  unsigned char* raw = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(handle.get(), rgb, width, 0, height, TJPF_RGB, &raw, &size, TJSAMP_420, quality, 0);
  // Takes ownership before rc is checked, so that a buffer TurboJPEG has allocated is freed when
  // the next line throws, too.
  std::unique_ptr<unsigned char, TjBufferFree> out(raw);
  if (rc != 0) throw std::runtime_error(std::string("tjCompress2 failed: ") + tjGetErrorStr2(handle.get()));
  return Bytes(out.get(), out.get() + size);
}

Bytes MakeTestJpeg(int width, int height, int seed, int quality, const std::string& comment) {
  Bytes rgb(static_cast<size_t>(width) * height * 3);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
      // The cast wraps modulo 256: with width 64 and seed 1, x = 63 gives 252 + 7 = 259, stored as
      // 3.
      p[0] = static_cast<uint8_t>(x * 256 / width + seed * 7);
      p[1] = static_cast<uint8_t>(y * 256 / height + seed * 13);
      p[2] = static_cast<uint8_t>((x + y) * 2 + seed * 29);
    }
  }
  Bytes jpeg = EncodeJpegRgb(rgb.data(), width, height, quality);
  if (!comment.empty()) {
    // The segment's 16-bit length counts its own two bytes, which leaves 65535 - 2 = 65533 for
    // text; a longer comment is cut. Five characters give a length of 7, stored high byte first as
    // 00 07.
    size_t n = comment.size() < 65533 ? comment.size() : 65533;
    Bytes com = {0xFF, 0xFE, static_cast<uint8_t>((n + 2) >> 8), static_cast<uint8_t>((n + 2) & 0xFF)};
    com.insert(com.end(), comment.begin(), comment.begin() + static_cast<std::ptrdiff_t>(n));
    jpeg.insert(jpeg.begin() + 2, com.begin(), com.end());  // behind SOI
  }
  return jpeg;
}

bool DecodeJpeg(const uint8_t* jpeg, size_t size, int* width, int* height, std::vector<uint8_t>* pixels, bool gray,
                int* subsampling) {
  std::unique_ptr<void, TjHandleCloser> handle(tjInitDecompress());
  if (!handle) return false;
  int w = 0, h = 0, sampling = 0, colourspace = 0;
  if (tjDecompressHeader3(handle.get(), jpeg, static_cast<unsigned long>(size), &w, &h, &sampling, &colourspace) != 0 ||
      w <= 0 || h <= 0)
    return false;
  // Resized before decoding, so pixels may be changed even when the result is false; width, height
  // and subsampling are set on success only.
  pixels->resize(static_cast<size_t>(w) * h * (gray ? 1 : 3));
  if (tjDecompress2(handle.get(), jpeg, static_cast<unsigned long>(size), pixels->data(), w, 0, h,
                    gray ? TJPF_GRAY : TJPF_RGB, TJFLAG_ACCURATEDCT) != 0)
    return false;
  *width = w;
  *height = h;
  if (subsampling) *subsampling = sampling;
  return true;
}

}  // namespace testsupport
