// The library's JPEG decode wrappers on any stream and any caller buffer
// sizes: the first bytes of the input choose the picture size the caller
// expects (that of the header, or a near one) and how large the caller's
// buffers are; the rest is the stream. A decode writes only inside the
// buffers it was given and returns one of its codes.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stitch/output/JpegCodec.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

constexpr size_t kControlBytes = 4;
constexpr int kLargestSide = 2048;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < kControlBytes) return 0;
  const uint8_t sizeChoice = data[0], yuvChoice = data[1], flags = data[2], pixelChoice = data[3];
  const unsigned char* jpeg = data + kControlBytes;
  const int jpegSize = static_cast<int>(size - kControlBytes);

  const JpgHeader header = ReadJpgHeader(jpeg, jpegSize);
  if (header.ok) Require(header.width > 0 && header.height > 0);

  // The caller's idea of the size: the header's, or off by a little.
  int width = header.ok ? header.width : 32, height = header.ok ? header.height : 24;
  width += static_cast<int8_t>(sizeChoice & 0xF0) >> 4;
  height += static_cast<int8_t>(sizeChoice << 4) >> 4;
  if (width <= 0 || height <= 0 || width > kLargestSide || height > kLargestSide) return 0;

  // The YUV buffer: the exact 4:2:0 or 4:4:4 layout, the documented
  // covering size, or a little short of one of them.
  const int fullChroma = yuvChoice & 1;
  size_t yuvSize = (yuvChoice & 2) ? size_t{3} * width * height : JpgYuvSize(width, height, fullChroma);
  if (yuvChoice & 4) yuvSize -= std::min<size_t>(yuvSize, (yuvChoice >> 3) + 1);
  std::vector<unsigned char> yuv(yuvSize);
  std::vector<unsigned char> pixels;
  if (pixelChoice & 1) pixels.resize(size_t{3} * width * height);

  const int result = DecodeJpgBuf(pixels.empty() ? nullptr : pixels.data(), yuv.empty() ? nullptr : yuv.data(), jpeg,
                                  jpegSize, width, height, flags & 1, yuvSize);
  Require(result >= kJpgPixelConvertFailed && result <= kJpgDecodedOther);
  if (result >= 0) Require(header.ok && header.width == width && header.height == height);
  return 0;
}
