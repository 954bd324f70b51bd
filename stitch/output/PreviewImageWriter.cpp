/*
 * Turns one lens's stored planes into an upright JPEG. For each output pixel it finds the source
 * position for the lens's mounting, decodes the three channels to linear light, applies fixed
 * gains and the job's colour matrix, and encodes back to 8 bits. The finished picture is written
 * through a replacing file, which is committed only after the whole write succeeded.
 */
#include "stitch/output/PreviewImageWriter.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "common/ReplacingFile.h"
#include "stitch/core/OriRecords.h"
#include "stitch/core/StitchContext.h"
#include "stitch/output/JpegCodec.h"

namespace {

constexpr int kPlaneWidth = 1632, kPlaneHeight = 1224;
constexpr int kPlaneSize = kPlaneWidth * kPlaneHeight;
constexpr int kQuality = 90;
// The last index of the 2^20-entry encode table; matrix results are clamped to it before the
// lookup.
constexpr int64_t kLinearLast = (1 << 20) - 1;

}  // namespace

bool WritePreviewImage(int lens, int lensCount, const unsigned char* image, const int32_t* toneDecode,
                       const uint16_t* toneEncode, const char* previewFolder) {
  if (!image || !toneDecode || !toneEncode || !previewFolder || lens < 0 || lens > 99) return false;
  const bool upright = lensCount == kOriLensCount;
  const bool halfTurn = upright && lens >= 2 && lens <= 22;
  const int width = upright ? kPlaneWidth : kPlaneHeight, height = upright ? kPlaneHeight : kPlaneWidth;
  const int(*m)[3] = StitchContext::Instance()->colorMatrix;
  const unsigned char* planes[3] = {image, image + kPlaneSize, image + 2 * kPlaneSize};  // blue, green, red

  // Output row y counts from the bottom of the picture: it lands at row
  // height - 1 - y of the top-down pixel buffer.
  std::vector<unsigned char> pixels(static_cast<size_t>(3) * width * height);
  for (int y = 0; y < height; ++y) {
    unsigned char* out = pixels.data() + static_cast<size_t>(height - 1 - y) * 3 * width;
    for (int x = 0; x < width; ++x) {
      size_t at;
      // Here x steps through the stored rows and y through the columns from the right: output (0,
      // 0) reads index 1631, the end of the first stored row.
      if (!upright)
        at = static_cast<size_t>(x) * kPlaneWidth + (kPlaneWidth - 1 - y);
      else if (halfTurn)
        at = static_cast<size_t>(kPlaneHeight - 1 - y) * kPlaneWidth + (kPlaneWidth - 1 - x);
      else
        at = static_cast<size_t>(y) * kPlaneWidth + x;
      // Times 256 turns an 8-bit value into a 16-bit table index, 255 into 65280. The gains have
      // 15 fraction bits: 49152 is 1.5.
      const int64_t blue = int64_t{toneDecode[planes[0][at] * 256]} * 55611 >> 15;
      const int64_t green = int64_t{toneDecode[planes[1][at] * 256]} * 49152 >> 15;
      const int64_t red = int64_t{toneDecode[planes[2][at] * 256]} * 56187 >> 15;
      for (int k = 0; k < 3; ++k) {  // blue, green, red
        // Matrix entries have 8 fraction bits, so 256 is 1.0 and adding 128 rounds. Rows are in
        // blue, green, red order, but columns take red, green, blue.
        const int64_t e = std::clamp<int64_t>((m[k][0] * red + m[k][1] * green + m[k][2] * blue + 128) >> 8, 0,
                                              kLinearLast);
        out[3 * x + k] = static_cast<unsigned char>(toneEncode[e] >> 8);
      }
    }
  }

  JpgStream jpeg;
  if (!EncodeJpgPixels(jpeg, pixels.data(), width, height, 0, kQuality)) return false;
  char name[32];
  std::snprintf(name, sizeof name, "IMG_%02d.jph", lens);
  ReplacingFile file(std::string(previewFolder) + name);
  return file.Create() && file.Write(jpeg.data.get(), jpeg.size) && file.Commit();
}
