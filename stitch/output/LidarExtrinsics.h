// The LiDAR sensor's pose relative to the camera: a 56-byte record of seven
// little-endian doubles, stored at the start of a capture's LiDAR chunk and in
// the LiDAR calibration file.
#pragma once

#include <cstddef>

struct LidarExtrinsics {
  double offsetX;      // metres: sensor centre in the frame the motor turns
  double offsetY;      // metres
  double offsetZ;      // metres, up
  double yaw;          // radians: rotation of the sensor about z
  double roll;         // radians: rotation of the sensor about x
  double sweepOffset;  // radians: added to every sweep angle
  double beamAngle;    // radians: beam to sensor axis (pi/2: a flat sweep plane)
};

static_assert(sizeof(LidarExtrinsics) == 56, "LidarExtrinsics is a 56-byte record");
static_assert(offsetof(LidarExtrinsics, offsetX) == 0, "");
static_assert(offsetof(LidarExtrinsics, offsetY) == 8, "");
static_assert(offsetof(LidarExtrinsics, offsetZ) == 16, "");
static_assert(offsetof(LidarExtrinsics, yaw) == 24, "");
static_assert(offsetof(LidarExtrinsics, roll) == 32, "");
static_assert(offsetof(LidarExtrinsics, sweepOffset) == 40, "");
static_assert(offsetof(LidarExtrinsics, beamAngle) == 48, "");

// The built-in poses of the per-view outputs: set 1 (output variants 5xx) and
// set 2 (6xx). Any other number gives set 1.
LidarExtrinsics BuiltInLidarExtrinsics(int set);
