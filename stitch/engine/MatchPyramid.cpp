/*
 * Halves images in both directions, first from the padded preview and then from level to level.
 * The preview step goes through two lookup tables to brighten in linear light, while the level
 * step works on the 8-bit codes directly. Output sizes round down, so an odd last row or column is
 * not read.
 */
#include "stitch/engine/MatchPyramid.h"

namespace {
constexpr int kLinearTop = 1048575;      // largest linear-light value
constexpr int kBrightenLimit = 2097150;  // 3 x linear at which the halving would pass the top
} // namespace

void ReducePreviewToLevel(const uint8_t* image, int stride, int width, int height, const int32_t* toneToLinear,
                          const uint16_t* linearToTone, uint8_t* out) {
  if (width < 2 || height < 2) return;
  const int outWidth = width / 2, outHeight = height / 2;
  for (int y = 0; y < outHeight; ++y) {
    const uint8_t* row0 = image + static_cast<long>(2 * y) * stride;
    const uint8_t* row1 = row0 + stride;
    uint8_t* dst = out + static_cast<long>(y) * outWidth;
    for (int x = 0; x < outWidth; ++x) {
      const int s = row0[2 * x] + row0[2 * x + 1] + row1[2 * x] + row1[2 * x + 1];
      // s * 64 is the block mean in 1/256 steps: four pixels of 255 give 1020 * 64 = 65280.
      // Tripling and halving makes the factor 1.5, capped at the top entry.
      int i = 3 * toneToLinear[s * 64];
      i = i < kBrightenLimit ? i >> 1 : kLinearTop;
      dst[x] = static_cast<uint8_t>((linearToTone[i] + 128) >> 8);
    }
  }
}

void ReduceLevel(const uint8_t* in, int width, int height, uint8_t* out) {
  const int outWidth = width / 2, outHeight = height / 2;
  for (int y = 0; y < outHeight; ++y) {
    const uint8_t* r0 = in + static_cast<long>(2 * y) * width;
    const uint8_t* r1 = r0 + width;
    uint8_t* dst = out + static_cast<long>(y) * outWidth;
    const bool edgeRow = y == 0 || y == outHeight - 1;
    for (int x = 0; x < outWidth; ++x) {
      const int c = 2 * x;
      const int block = r0[c] + r0[c + 1] + r1[c] + r1[c + 1];
      // Outer cells lack pixels beyond at least one side, so the cross would read outside the
      // level.
      if (edgeRow || x == 0 || x == outWidth - 1) {
        dst[x] = static_cast<uint8_t>(block >> 2);
        continue;
      }
      const uint8_t* above = r0 - width;
      const uint8_t* below = r1 + width;
      const int cross = above[c] + above[c + 1] + below[c] + below[c + 1] + r0[c - 1] + r1[c - 1] + r0[c + 2] +
                        r1[c + 2];
      // The weights sum to 4 * 2 + 8 = 16, so a flat 100 stays 100: (800 + 800) >> 4.
      dst[x] = static_cast<uint8_t>((2 * block + cross) >> 4);
    }
  }
}
