#include "libs/zentrava/LevelImage.h"

namespace zentrava {

void LevelImage::Allocate(int w, int h) {
  pixels.reset(new uint8_t[static_cast<size_t>(w) * h]);
  width = w;
  height = h;
}

void LevelImage::Free() {
  pixels.reset();
  width = height = 0;
}

void HalveByteImage(uint8_t* destination, const uint8_t* source, int w, int h, int sourceStride) {
  for (int y = 0; y < h; ++y) {
    const uint8_t* top = source + static_cast<size_t>(2 * y) * sourceStride;
    const uint8_t* bottom = top + sourceStride;
    uint8_t* out = destination + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x)
      out[x] = static_cast<uint8_t>((top[2 * x] + top[2 * x + 1] + bottom[2 * x] + bottom[2 * x + 1]) >> 2);
  }
}

}  // namespace zentrava
