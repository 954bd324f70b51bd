// Matched direction pairs of two panoramas without images: random points on
// the walls, floor and ceiling of the synthetic box room seen from two known
// poses (any yaw, tilts up to a limit, a chosen distance apart), with their
// true depths, optional angular noise and a share of wrong pairs, and the
// room's axes as each panorama sees them (the line directions a line pass
// would find).
//
// Poses follow the box-room panoramas' convention (RoomPose): a direction
// (lon, polar) of a panorama points along Rz(yaw) V(tiltAzimuth, tilt) of its
// unit vector in the room.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/RoomPanorama.h"
#include "tests/support/SyntheticScene.h"

namespace testsupport {

struct PairSceneOptions {
  uint32_t seed = 1;
  int pairs = 200;
  double minDistance = 1.0, maxDistance = 4.0;  // between the two cameras, metres
  double maxTilt = 0.17453292519943295;         // 10 degrees
  double noise = 0;       // angular noise per end and axis (standard deviation, radians)
  double wrongShare = 0;  // share of pairs whose B end sees another point
  SyntheticRoom room;
};

struct DirectionPair {
  double dirA[2];  // (lon in [0, 2 pi), polar) seen from A
  double dirB[2];
  double depthA = 0, depthB = 0;  // metres along each ray to its point
  double point[3];                // the room point A sees
  bool wrong = false;             // B sees another point
};

struct PairScene {
  RoomPose poses[2];
  // Panorama frame to room, row by row, of each pose.
  double rotation[2][9];
  double distance = 0;
  std::vector<DirectionPair> pairs;
  // The room's axes in each panorama's frame: up, +x, +y and (x + y) / sqrt 2.
  double axes[2][4][3];

  // Panorama A's frame to B's, row by row.
  void RotationAToB(double m[9]) const;
  // Unit direction of B seen from A, in A's frame.
  void BaselineInA(double v[3]) const;
};

// Poses and pairs from the seed; the cameras stay 0.4 m from every surface.
PairScene MakePairScene(const PairSceneOptions& options);

}  // namespace testsupport
