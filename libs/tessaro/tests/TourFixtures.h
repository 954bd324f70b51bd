// Small tours for the manager tests: box-room panoramas written as files
// (marker tiles, optionally with depth data) and the names they carry.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/RoomPanorama.h"

namespace tessaro_test {

// A 14-letter panorama name: `letter` repeated.
inline std::string NodeName(char letter) { return std::string(14, letter); }

// Writes the room seen from `pose` as `<prefix><letter>.pno` in the test
// folder; the panorama is named NodeName(letter). With depth it carries the
// depth grid, point cloud and plan. Its tiles are markers unless
// `decodable` asks for flat-colour JPEGs (a node that is added needs them).
inline std::string WriteNodeFile(const std::string& prefix, char letter, const testsupport::RoomPose& pose,
                                 bool depth = false, bool decodable = false) {
  testsupport::RoomPanoramaOptions options;
  options.paintTiles = false;
  options.flatTiles = decodable;
  options.identifier = NodeName(letter);
  options.pose = pose;
  if (depth) {
    options.topLevel = 12;
    options.depthGrid = options.pointCloud = options.plan = true;
  }
  const std::string path = ::testing::TempDir() + prefix + letter + ".pno";
  EXPECT_TRUE(testsupport::WriteRoomPanorama(path, options));
  return path;
}

}  // namespace tessaro_test
