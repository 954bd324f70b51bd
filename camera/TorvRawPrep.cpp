/*
 * Cleans up a dumped Bayer frame in place, one row at a time through a line buffer. The column
 * phase is measured on a camera's first frame and then reused from orderTable.
 */
#include "camera/TorvRawPrep.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "camera/TorvRawTables.h"

namespace {

constexpr int kBlackLevel = 14;
constexpr int kWhiteLimit = 1020;

}  // namespace

int TorvRawPhase(const uint16_t* frame, int width, int height) {
  const size_t total = static_cast<size_t>(width) * height;
  double a = 0, b = 0;
  for (int r = 0; r < height; ++r) {
    for (int x = 0; x < width; x += 4) {
      const size_t base = static_cast<size_t>(r) * width + x;
      if (base + 7 >= total) continue;  // the last group of the last row has no samples behind it
      const uint16_t* p = frame + base;
      a += std::abs((p[4] - p[2]) >> 6) + std::abs((p[5] - p[3]) >> 6);
      b += std::abs((p[6] - p[0]) >> 6) + std::abs((p[7] - p[1]) >> 6);
    }
  }
  // Equal sums, as from a flat frame, give -1; the result is never 0, so a stored phase always
  // reads as decided.
  return b > a ? 1 : -1;
}

void PreProcRawData(uint16_t* rawBuf, int imgWidth, int imgHeight, int camIdx, int* orderTable) {
  if (camIdx < 0 || camIdx > 24 || imgWidth <= 0 || imgWidth % 4 != 0 || imgWidth > kTorvRawWidth) return;
  int& phase = orderTable[camIdx];
  if (phase == 0) phase = TorvRawPhase(rawBuf, imgWidth, imgHeight);
  const bool upright = TorvRawUpright(camIdx);
  // XOR with 2 sends columns 0, 1, 2, 3 to 2, 3, 0, 1, which stays inside the row because the
  // width is a multiple of 4.
  const int swap = phase == -1 ? 2 : 0;
  std::vector<uint16_t> line(static_cast<size_t>(imgWidth));
  for (int r = 0; r < imgHeight; ++r) {
    uint16_t* row = rawBuf + static_cast<size_t>(r) * imgWidth;
    const uint8_t* dither = g_rndTable + (r % kTorvDitherRows) * kTorvRawWidth;
    for (int x = 0; x < imgWidth; ++x) {
      int v = row[x] >> 6;
      // Value 100 with dither 7: shift 2 leaves 1, so 99, and less the black level 85.
      v -= dither[x] >> g_rangeTable[v];
      v -= kBlackLevel;
      if (v < 0) v = 0;
      if (v > kWhiteLimit) v = kWhiteLimit;
      const int d = (upright ? x : imgWidth - 1 - x) ^ swap;
      line[static_cast<size_t>(d)] = static_cast<uint16_t>(v << 6);
    }
    std::copy(line.begin(), line.end(), row);
  }
}
