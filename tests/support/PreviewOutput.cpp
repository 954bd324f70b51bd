/*
 * Works out one preview byte in integer arithmetic: bilinear interpolation between the nodes of a
 * 17-column grid of 102-pixel cells gives a factor, a curve entry looked up by position relative
 * to the image centre scales it, and the pixel's value times that gain picks the tone table entry.
 */
#include "tests/support/PreviewOutput.h"

#include <algorithm>

#include "stitch/engine/StitchTables.h"

namespace testsupport {

int PreviewOutputByte(int lens, int l, int m, int c, int64_t y) {
  constexpr int H = 1224;
  const StitchTables& t = *StitchTables::Instance();
  const int slot = t.lensCount == 25 ? lens : (lens == 30 ? 2 : lens % 3);
  const int cb = m / 102, cw = ((102 - m % 102) * 4096 + 51) / 102;
  const int r = H - 1 - l, rb = r / 102, rw = ((102 - r % 102) * 4096 + 51) / 102;
  const int n = rb * 17 + cb;
  const int64_t w00 = int64_t{cw} * rw, w01 = int64_t{4096 - cw} * rw, w10 = int64_t{cw} * (4096 - rw);
  // Taking the remainder makes the four weights sum to exactly 2^24 however cw and rw were
  // rounded.
  const int64_t w11 = (int64_t{1} << 24) - w00 - w01 - w10;
  const int32_t* G = t.vignetGrid[c][slot];
  const int64_t g = (w00 * G[n] + w01 * G[n + 1] + w10 * G[n + 17] + w11 * G[n + 18] + (1 << 19)) >> 20;
  const int dx = m < 816 ? 815 - m : m - 816, dy = l < 612 ? 611 - l : l - 612;
  const int radius = t.radiusMapPreview[dy * 816 + dx];
  const int64_t gain = (int64_t{t.vignetCurve[c][slot][radius]} * g + (1 << 19)) >> 20;
  const int64_t index = std::min<int64_t>((y * gain * 43691 + (int64_t{1} << 39)) >> 40, 1048575);
  return (t.toneEncodeBright[index] + 128) >> 8;
}

}  // namespace testsupport
