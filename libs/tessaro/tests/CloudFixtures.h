// Lidar tours for the point-cloud tests: box-room panoramas with depth data
// at their true poses, their picture tiles one flat colour (so that every
// sample of a node carries that colour), loaded into a manager of its own.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "libs/tessaro/TessaroManager.h"
#include "tests/support/RoomPanorama.h"

namespace tessaro_test {

// Writes the room seen from `pose` with flat tiles of colour `rgb`, named
// `letter` x 14, as `<prefix><letter>.pno` in the test folder.
inline std::string WriteFlatDepthNode(const std::string& prefix, char letter, const testsupport::RoomPose& pose,
                                      const uint8_t rgb[3], int cloudStep = 64) {
  testsupport::RoomPanoramaOptions options;
  options.paintTiles = false;
  options.identifier = std::string(14, letter);
  options.pose = pose;
  options.topLevel = 12;
  options.depthGrid = options.pointCloud = options.plan = true;
  options.cloudStep = cloudStep;
  const testsupport::SyntheticScene scene = testsupport::MakeRoomScene(options);
  testsupport::RoomPanorama none;
  testsupport::PanoTestOptions o = testsupport::RoomContainerOptions(options, scene, none);
  o.markerTiles = false;
  const uint8_t r = rgb[0], g = rgb[1], b = rgb[2];
  o.painter = [r, g, b](int, int, int, uint8_t* out) {
    // One pixel, then the filled part copied onto the rest, doubling.
    out[0] = r, out[1] = g, out[2] = b;
    for (size_t filled = 3, total = 256 * 256 * 3; filled < total; filled *= 2)
      std::memcpy(out + filled, out, std::min(filled, total - filled));
  };
  const std::string path = ::testing::TempDir() + prefix + letter + ".pno";
  EXPECT_TRUE(testsupport::WritePanoTestFile(path, o));
  return path;
}

inline tessaro::NodeLocation LocationOf(const testsupport::RoomPose& pose) {
  tessaro::NodeLocation l;
  l.position_x = pose.position[0];
  l.position_y = pose.position[1];
  l.position_z = pose.position[2];
  l.vertex_x = pose.tiltAzimuth;
  l.vertex_y = pose.tilt;
  l.direction = pose.yaw;
  l.plan_src = "";
  return l;
}

inline testsupport::RoomPose Pose(double x, double y, double z, double yaw, double tiltAzimuth = 0,
                                  double tilt = 0) {
  testsupport::RoomPose p;
  p.position[0] = x, p.position[1] = y, p.position[2] = z;
  p.yaw = yaw, p.tiltAzimuth = tiltAzimuth, p.tilt = tilt;
  return p;
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return bytes;
  uint8_t chunk[1 << 16];
  size_t n;
  while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  std::fclose(f);
  return bytes;
}

inline bool FileExists(const std::string& path) { return static_cast<bool>(std::ifstream(path)); }

// A manager over its own settings with the work folder `folder` (created).
struct TestManager {
  explicit TestManager(const std::string& folder) {
    std::string command = "mkdir -p '" + folder + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
    settings.SetWorkDir(folder.c_str());
    manager.reset(new tessaro::TessaroManager(settings));
  }
  tessaro::TessaroSettings settings;
  std::unique_ptr<tessaro::TessaroManager> manager;
};

}  // namespace tessaro_test
