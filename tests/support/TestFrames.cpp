/*
 * Computes BGR frames in memory from the size and a seed alone, so a test can repeat its input
 * without stored images. Both makers step the same small generator, whose state is a local of the
 * caller, so calls don't affect one another.
 */
#include "tests/support/TestFrames.h"

#include <cmath>
#include <cstddef>

namespace {

uint32_t NextRandom(uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  // The low bits of such a generator repeat quickly (the lowest just alternates), so they are
  // dropped.
  return state >> 8;
}

unsigned char Clamp8(double v) { return static_cast<unsigned char>(v < 0 ? 0 : v > 255 ? 255 : v); }

}  // namespace

std::vector<unsigned char> MakeTestFrameBgr(int width, int height, uint32_t seed) {
  std::vector<unsigned char> px(static_cast<size_t>(width) * height * 3);
  uint32_t state = seed;
  const double cx = width * 0.5, cy = height * 0.5, r = std::sqrt(cx * cx + cy * cy) + 1;
  size_t i = 0;
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const double fx = static_cast<double>(x) / width, fy = static_cast<double>(y) / height;
      // Falls from 1.0 at the centre to just above 0.6 at the corners.
      const double shade = 1.0 - 0.4 * std::hypot(x - cx, y - cy) / r;
      // One value from -4 to 4 for all three channels.
      const double texture = static_cast<double>(NextRandom(state) % 9) - 4.0;
      px[i++] = Clamp8((40 + 150 * fy) * shade + texture);
      px[i++] = Clamp8((60 + 120 * (1 - std::fabs(fx - fy))) * shade + texture);
      px[i++] = Clamp8((30 + 190 * fx) * shade + texture);
    }
  }
  return px;
}

std::vector<unsigned char> MakeNoiseFrameBgr(int width, int height, uint32_t seed) {
  std::vector<unsigned char> px(static_cast<size_t>(width) * height * 3);
  uint32_t state = seed;
  for (auto& b : px) b = static_cast<unsigned char>(NextRandom(state));
  return px;
}
