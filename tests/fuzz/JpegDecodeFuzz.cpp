// The library's JPEG decode wrappers on any stream and any caller buffer
// sizes: the first bytes of the input choose the picture size the caller
// expects (that of the header, or a near one) and how large the caller's
// buffers are; the rest is the stream. A decode writes only inside the
// buffers it was given and returns one of its codes. The same stream as a
// panorama logo loads only with sides of 16 to 2,048 pixels, into padded
// bottom-up rows; as a panorama JPEG file re-encoded into a square, it reads
// only at the caller's size, and a written square decodes at that size.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "stitch/output/JpegCodec.h"
#include "stitch/output/PanoJpegFiles.h"
#include "stitch/render/PanoRenderer.h"
#include "tests/fuzz/FuzzScratch.h"

namespace {

void Require(bool condition) {
  if (!condition) std::abort();
}

constexpr size_t kControlBytes = 4;
constexpr int kLargestSide = 2048;

void RequireLogo(const unsigned char* jpeg, int size, const JpgHeader& header) {
  PanoRenderer renderer(nullptr, nullptr, nullptr, nullptr);
  const bool loaded = renderer.LoadLogoImage(size, jpeg);
  const bool sides = header.ok && header.width >= 16 && header.width <= 2048 && header.height >= 16 &&
                     header.height <= 2048;
  if (!sides) Require(!loaded);
  if (!loaded) {
    Require(renderer.Logo().empty() && renderer.LogoWidth() == 0 && renderer.LogoHeight() == 0);
    return;
  }
  Require(renderer.LogoWidth() == header.width && renderer.LogoHeight() == header.height);
  const size_t stride = (3 * static_cast<size_t>(header.width) + 3) & ~size_t{3};
  Require(renderer.Logo().size() == stride * header.height);
}

// Square re-encoding at the caller's size (a square holds the height's rows
// only when it is not above the width).
void RequireReencoded(const uint8_t* jpeg, size_t size, const JpgHeader& header, int width, int height) {
  if (height > width || width > 512) return;
  static const std::string folder = fuzzsupport::ScratchSubfolder("reencode");
  fuzzsupport::ClearFolder(folder);
  const std::string in = fuzzsupport::WriteScratchFile("reencode/in.jpg", jpeg, size);
  const std::string out = folder + "out.jpg";
  std::vector<unsigned char> picture(size_t{3} * width * width);
  const int result = ReencodeJpgFile(picture.data(), width, height, in.c_str(), out.c_str(), 0, 60, 1);
  Require(result <= kPanoJpegDone && result >= kPanoJpegWriteFailed);
  Require(fuzzsupport::FileExists(out) == (result == kPanoJpegDone));
  // The rows below the picture stay black.
  for (size_t i = size_t{3} * width * height; i < picture.size(); ++i) Require(picture[i] == 0);
  if (result != kPanoJpegDone) {
    for (unsigned char byte : picture) Require(byte == 0);
    return;
  }
  Require(header.ok && header.width == width && header.height == height);
  std::FILE* f = std::fopen(out.c_str(), "rb");
  Require(f != nullptr);
  std::vector<unsigned char> written(size_t{3} * width * width + 65536);
  const size_t n = std::fread(written.data(), 1, written.size(), f);
  std::fclose(f);
  const JpgHeader square = ReadJpgHeader(written.data(), static_cast<int>(n));
  Require(square.ok && square.width == width && square.height == width);
}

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

  RequireLogo(jpeg, jpegSize, header);
  RequireReencoded(jpeg, static_cast<size_t>(jpegSize), header, width, height);
  return 0;
}
