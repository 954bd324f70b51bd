// Rendered box-room panoramas for the pair-matching tests: the textured
// room (or a second room of another texture) seen from given poses, with or
// without depth data, written once into the build tree's test cache so that
// every test process of the program reuses them; and a pose's frame in the
// room, for comparing links and placed nodes with the truth.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "tests/support/RoomPanorama.h"
#include "tests/support/TestCache.h"

namespace match_test {

struct RoomShot {
  testsupport::RoomPose pose;
  bool depth = false;     // top level 12 with depth grid, point cloud and plan
  uint32_t texture = 11;  // the room's texture seed
  bool plainFloorAndCeiling = false;  // the room's strong lines only: walls textured
  std::string identifier = "bcdefghijklmno";
};

inline testsupport::RoomPose Pose(double x, double y, double z, double yaw, double tiltAzimuth = 0, double tilt = 0) {
  testsupport::RoomPose p;
  p.position[0] = x, p.position[1] = y, p.position[2] = z;
  p.yaw = yaw, p.tiltAzimuth = tiltAzimuth, p.tilt = tilt;
  return p;
}

// The panorama of the shot under `name` in the test cache, rendered when
// missing (under the cache lock, written aside and renamed).
inline std::string RoomShotFile(const std::string& name, const RoomShot& shot) {
  const std::string dir = testsupport::TestCacheDir() + "/match-rooms-v2";
  std::filesystem::create_directories(dir);
  const std::string path = dir + "/" + name + ".pno";
  const testsupport::TestCacheLock lock(path);
  if (std::filesystem::exists(path)) return path;
  testsupport::RoomPanoramaOptions o;
  o.pose = shot.pose;
  o.textureSeed = shot.texture;
  o.textureWidth = 256;
  o.identifier = shot.identifier;
  o.room.plainFloorAndCeiling = shot.plainFloorAndCeiling;
  if (shot.depth) {
    o.topLevel = 12;
    o.depthGrid = true;
    o.pointCloud = true;
    o.plan = true;
  }
  const std::string part = path + ".part";
  std::error_code error;
  if (testsupport::WriteRoomPanorama(part, o)) std::filesystem::rename(part, path, error);
  EXPECT_TRUE(std::filesystem::exists(path)) << path;
  return path;
}

// The transpose of the 3 x 3 matrix m (row by row) times v.
inline void TransposedTimes(const double m[9], const double v[3], double out[3]) {
  for (int c = 0; c < 3; ++c) out[c] = m[c] * v[0] + m[3 + c] * v[1] + m[6 + c] * v[2];
}

// Panorama frame to room of a pose (columns: the frame's axes in the room).
inline void FrameToRoom(const testsupport::RoomPose& pose, double m[9]) {
  const double axes[3][2] = {{0, M_PI / 2}, {M_PI / 2, M_PI / 2}, {0, 0}};
  for (int c = 0; c < 3; ++c) {
    double v[3];
    pose.ToRoom(axes[c][0], axes[c][1], v);
    for (int r = 0; r < 3; ++r) m[3 * r + c] = v[r];
  }
}

}  // namespace match_test
