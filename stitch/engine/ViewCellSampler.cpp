/*
 * Fills a 16 x 16 block of output bytes by interpolating four corner positions, in 1/32 source
 * pixels, and blending the four pixels around each result.
 */
#include "stitch/engine/ViewCellSampler.h"

namespace {

constexpr int kCell = 16;

int64_t Interpolate(const int32_t v[4], int u, int w) {
  // The four weights add up to 4096, and 2048 rounds the shift.
  const int64_t sum = static_cast<int64_t>((64 - u) * (64 - w)) * v[0] + static_cast<int64_t>(u * (64 - w)) * v[1] +
                      static_cast<int64_t>((64 - u) * w) * v[2] + static_cast<int64_t>(u * w) * v[3] + 2048;
  return sum >> 12;  // arithmetic: a sum below -2048 stays negative
}

}  // namespace

void SampleViewCell(const ViewCellSource& source, const int32_t x[4], const int32_t y[4], uint8_t* out, int stride) {
  const int64_t row = source.width + 2 * source.marginX;
  // Keeps the right and lower neighbours inside the image: width 100 allows X up to 3167, pixels
  // 98 and 99.
  const int64_t xLimit = 32LL * source.width - 32, yLimit = 32LL * source.height - 32;
  for (int k = 0; k < kCell; ++k)
    for (int j = 0; j < kCell; ++j) {
      const int64_t X = Interpolate(x, 4 * j, 4 * k), Y = Interpolate(y, 4 * j, 4 * k);
      uint8_t value = 0;
      if (X >= 0 && X < xLimit && Y >= 0 && Y < yLimit) {
        const int64_t fx = X & 31, fy = Y & 31;
        const uint8_t* p = source.pixels + ((Y >> 5) + source.marginY) * row + (X >> 5) + source.marginX;
        const int64_t s = (p[0] * (32 - fx) + p[1] * fx) * (32 - fy) + (p[row] * (32 - fx) + p[row + 1] * fx) * fy;
        // Inside samples are at least 1, leaving 0 for positions outside.
        value = s < 512 ? 1 : static_cast<uint8_t>((s + 512) >> 10);
      }
      out[static_cast<int64_t>(k) * stride + j] = value;
    }
}
