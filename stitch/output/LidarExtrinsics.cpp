#include "stitch/output/LidarExtrinsics.h"

#include <cstring>

namespace {
constexpr double kPi = 3.141592653589793;
}

LidarExtrinsics BuiltInLidarExtrinsics(int set) {
  if (set == 2) return LidarExtrinsics{-0.0109, -0.0371, -0.10373, -kPi / 2, kPi / 2, kPi, kPi / 2};
  return LidarExtrinsics{-0.01362, -0.0383, -0.00371, -kPi / 2, kPi / 2, 0.0, kPi / 2};
}

LidarExtrinsics LidarExtrinsicsFromBytes(const uint8_t bytes[56]) {
  double values[7];
  for (int k = 0; k < 7; ++k) {
    uint64_t bits = 0;
    for (int b = 7; b >= 0; --b) bits = (bits << 8) | bytes[8 * k + b];
    std::memcpy(&values[k], &bits, sizeof bits);
  }
  return LidarExtrinsics{values[0], values[1], values[2], values[3], values[4], values[5], values[6]};
}
