// An owned 8-bit image of one detection level, and the 2 x 2 reduction that
// makes it from a lens image.
#pragma once

#include <cstdint>
#include <memory>

namespace zentrava {

struct LevelImage {
  int width = 0;
  int height = 0;
  std::unique_ptr<uint8_t[]> pixels;  // width x height, rows back to back

  void Allocate(int w, int h);
  void Free();
  uint8_t At(int x, int y) const { return pixels[static_cast<size_t>(y) * width + x]; }
};

// destination (w x h) pixel (x, y) = the sum of the source's 2 x 2 block at
// columns 2x, 2x + 1 and rows 2y, 2y + 1, shifted right by 2. Sixteen
// pixels a step in SSE2 lanes; the plain form one pixel at a time.
void HalveByteImage(uint8_t* destination, const uint8_t* source, int w, int h, int sourceStride);
void HalveByteImagePlain(uint8_t* destination, const uint8_t* source, int w, int h, int sourceStride);

}  // namespace zentrava
