/*
 * Returns one of two fixed sensor poses, which differ only in position offsets and sweep offset.
 */
#include "stitch/output/LidarExtrinsics.h"

namespace {
constexpr double kPi = 3.141592653589793;
}

LidarExtrinsics BuiltInLidarExtrinsics(int set) {
  if (set == 2) return LidarExtrinsics{-0.0109, -0.0371, -0.10373, -kPi / 2, kPi / 2, kPi, kPi / 2};
  return LidarExtrinsics{-0.01362, -0.0383, -0.00371, -kPi / 2, kPi / 2, 0.0, kPi / 2};
}
