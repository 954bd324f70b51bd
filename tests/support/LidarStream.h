// Synthetic LiDAR streams: the sensor of a depth capture sweeping a box room
// with a three-legged stand under the camera, as the camera records it
// (49-byte packets with their CRC-8 check byte and motor encoder value), with
// the true surface point of every sample.
//
//   testsupport::LidarSceneOptions options;           // room, stand, extrinsics set 1
//   testsupport::LidarStream stream = testsupport::MakeLidarStream(options);
//   capture.lidar = stream.Chunk();                   // the capture's LiDAR chunk
//
// The sensor follows the decoder's model: packet p starts its sweep at
// startPhase + 36000 p / packetsPerRevolution hundredths of a degree and ends
// sweepSpan hundredths later; the motor turns once over the whole stream (encoder
// 0 .. 25600), and encoder values map to motor angles through the table of
// the ten column yaw steps (equal steps when they are all zero).
#pragma once

#include <cstdint>
#include <vector>

#include "stitch/output/LidarExtrinsics.h"
#include "tests/support/OriWriter.h"
#include "tests/support/SyntheticScene.h"

namespace testsupport {

// Three legs 120 degrees apart from a hub below the camera to the floor.
struct LidarStand {
  double hubZ = -0.9;               // metres, below the camera centre
  double footRadius = 0.7;          // horizontal distance of the feet
  double legRadius = 0.025;         // metres
  double firstLegLongitude = 0.35;  // radians
};

enum class LidarSurface : uint8_t { kNone, kWall, kFloor, kCeiling, kLeg, kOutlier, kBoard };

// A round board facing the camera along +x: in the plane x = distance, the
// disc of the given radius around (y, z) (camera frame, metres).
struct LidarBoard {
  double distance, y, z, radius;
};

struct LidarSceneOptions {
  SyntheticRoom room;
  bool stand = true;
  LidarStand standGeometry;
  LidarExtrinsics extrinsics = BuiltInLidarExtrinsics(1);
  double yawSteps[10] = {};  // all zero: equal steps
  int revolutions = 120;     // sweep revolutions over one motor turn
  int packetsPerRevolution = 180;
  int startPhase = 100;  // hundredths of a degree
  int sweepSpan = 183;   // hundredths of a degree from a packet's first sample to its end angle
  std::vector<LidarBoard> boards;
  double outlierFraction = 0;  // room samples moved 0.6 to 3 m away
  uint32_t seed = 1;
};

struct LidarSampleTruth {
  double point[3];        // the surface point hit, camera frame
  double range;           // its distance from the camera centre
  LidarSurface surface;
  bool hiddenFromCentre;  // a leg lies between the camera centre and the point
};

struct LidarStream {
  LidarExtrinsics extrinsics;
  Bytes bytes;
  std::vector<LidarSampleTruth> truth;  // 12 per packet, in stream order
  OriLidar Chunk() const;
};

LidarStream MakeLidarStream(const LidarSceneOptions& options);

// One 49-byte packet with its check byte (bitwise CRC-8, polynomial 0x4D).
Bytes MakeLidarRecord(uint16_t startAngle, uint16_t endAngle, const uint16_t distance[12], uint16_t encoder,
                      uint8_t intensity = 200);
uint8_t ReferenceCrc8(const uint8_t* data, int length);

// The motor angle the stream generator uses for an encoder value.
double GeneratorMotorAngle(const double yawSteps[10], int encoder);

}  // namespace testsupport
