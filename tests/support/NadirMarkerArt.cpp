/*
 * Works out the marker's pattern point by point and paints it into 8-bit images. DrawMarker asks
 * MarkerArt for sixteen points in a pixel and blends the answers; MarkerCode picks the bit pattern
 * to pass in. The functions keep no state between calls.
 */
#include "tests/support/NadirMarkerArt.h"

#include <cmath>

namespace testsupport {

int MarkerArt(double x, double y, uint16_t code, double rotation) {
  const double r = std::sqrt(x * x + y * y);
  if (r >= kMarkerOuterRadius) return -1;
  if (r < 2.5) return 1;
  if (r < 6.5 || r >= 10.0) return 0;
  double a = std::atan2(y, x) - rotation;
  const double turn = 2 * M_PI;
  a = std::fmod(a, turn);
  if (a < 0) a += turn;
  // A tiny negative angle plus a full turn can round to the full turn itself, giving 15; the
  // modulo folds that back to sector 0.
  const int sector = static_cast<int>(a / (turn / 15)) % 15;
  return (code >> (14 - sector)) & 1;
}

uint16_t MarkerCode(int index) {
  // Every third canonical code (smallest under rotation, not periodic) with
  // eight of fifteen bits set.
  std::vector<uint16_t> codes;
  for (int c = 0; c < (1 << 15); ++c) {
    int bits = 0;
    for (int b = 0; b < 15; ++b) bits += (c >> b) & 1;
    if (bits != 8) continue;
    bool canonical = true;
    int r = c;
    for (int k = 1; k < 15 && canonical; ++k) {
      r = ((r >> 1) & 0x3FFF) | ((r & 1) << 14);
      // Smaller means another rotation is the canonical one; equal would mean a periodic code.
      if (r <= c) canonical = false;
    }
    if (canonical) codes.push_back(static_cast<uint16_t>(c));
  }
  return codes[(3 * index) % codes.size()];
}

void DrawMarker(std::vector<uint8_t>* image, int width, int height, double cx, double cy, double unit, uint16_t code,
                double rotation, int bright, int dark) {
  const double reach = kMarkerOuterRadius * unit + 2;
  for (int y = static_cast<int>(cy - reach); y <= static_cast<int>(cy + reach); ++y)
    for (int x = static_cast<int>(cx - reach); x <= static_cast<int>(cx + reach); ++x) {
      if (x < 0 || y < 0 || x >= width || y >= height) continue;
      int sum = 0, inside = 0;
      for (int sy = 0; sy < 4; ++sy)
        for (int sx = 0; sx < 4; ++sx) {
          const int a = MarkerArt((x + (sx + 0.5) / 4 - cx) / unit, (y + (sy + 0.5) / 4 - cy) / unit, code, rotation);
          if (a < 0) continue;
          ++inside;
          sum += a ? bright : dark;
        }
      if (inside == 0) continue;
      uint8_t& p = (*image)[static_cast<size_t>(y) * width + x];
      // Samples outside the marker keep the old pixel: four bright ones (230) over 100 give (920 +
      // 1200 + 8) / 16 = 133.
      p = static_cast<uint8_t>((sum + p * (16 - inside) + 8) / 16);
    }
}

}  // namespace testsupport
