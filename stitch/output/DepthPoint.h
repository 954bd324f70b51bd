// One LiDAR sample of a depth capture: the raw measurement, its direction and
// range seen from the camera centre, and the classification flags.
#pragma once

#include <cstdint>

// DepthPoint::flags values.
enum DepthPointFlag : uint8_t {
  kDepthInvalid = 1,    // no return (distance 0 or 0xFFFF)
  kDepthIsolated = 2,   // no support from neighbouring samples
  kDepthBackHalf = 4,   // back half of the sweep
  kDepthOccluded = 8,   // hidden from the camera by a nearer sample
  kDepthLegSector = 16  // in a stand leg's sector above the nadir
};

struct DepthPoint {
  double motorAngle;   // radians: sweep plane about the vertical axis
  double sweepAngle;   // radians within the sweep, 0..2pi
  uint16_t distance;   // millimetres as measured
  uint8_t intensity;   // as measured
  uint8_t flags;       // sum of DepthPointFlag values
  int32_t next;        // occlusion grid chain link, -1 when unlinked
  double longitude;    // radians, -pi <= longitude < pi
  double polar;        // radians from the zenith
  double range;        // metres from the camera centre
};
