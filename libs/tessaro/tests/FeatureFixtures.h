// Panoramas for the feature step's tests: the textured box room from a few
// poses and top levels, painted and written once per test program (each
// made on first use), copies with the tiles of one level emptied, and a
// uniformly grey panorama.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/RoomPanorama.h"

namespace feature_test {

struct RoomFile {
  std::string path;
  testsupport::RoomPanoramaOptions options;
  testsupport::RoomPanorama picture;  // the rendered truth, 2048 wide
};

// The two poses of one room, 1.34 m apart.
inline testsupport::RoomPose PoseA() { return {}; }
inline testsupport::RoomPose PoseB() {
  testsupport::RoomPose p;
  p.position[0] = 1.2;
  p.position[1] = 0.6;
  p.yaw = 0.5;
  return p;
}

// The room from pose A (or B) with the given top level and a depth grid,
// written on first use; meanLevels: the lower levels as block means of the
// top one (RoomPanoramaOptions::meanLevels).
inline const RoomFile& Room(int top, bool poseB = false, bool meanLevels = false) {
  static std::map<int, std::unique_ptr<RoomFile>> made;
  const int key = top * 4 + (poseB ? 1 : 0) + (meanLevels ? 2 : 0);
  std::unique_ptr<RoomFile>& slot = made[key];
  if (!slot) {
    slot = std::make_unique<RoomFile>();
    slot->options.pose = poseB ? PoseB() : PoseA();
    slot->options.topLevel = top;
    slot->options.depthGrid = true;  // for the patch sizes of lidar mode
    slot->options.textureWidth = 256;
    slot->options.meanLevels = meanLevels;
    slot->path = ::testing::TempDir() + "feature-room-" + std::to_string(key) + ".pno";
    EXPECT_TRUE(testsupport::WriteRoomPanorama(slot->path, slot->options, &slot->picture));
  }
  return *slot;
}

// Sets the length of the index records of `level` (of one tile when column
// and row are given) to 0 in the container bytes: those tiles lose their data.
inline void EmptyTiles(std::vector<uint8_t>& bytes, int level, int column = -1, int row = -1) {
  size_t p = 2;
  while (p + 6 <= bytes.size()) {
    const int tag = bytes[p] | (bytes[p + 1] << 8);
    uint32_t length;
    std::memcpy(&length, &bytes[p + 2], 4);
    p += 6;
    if (tag == 0xFFD2)
      for (size_t r = p; r + 20 <= p + length; r += 20) {
        const int l = bytes[r] | (bytes[r + 1] << 8), c = bytes[r + 2] | (bytes[r + 3] << 8),
                  w = bytes[r + 4] | (bytes[r + 5] << 8);
        if (l == level && (column < 0 || c == column) && (row < 0 || w == row)) std::memset(&bytes[r + 16], 0, 4);
      }
    p += length;
  }
}

inline std::vector<uint8_t> ReadBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline std::string WriteBytes(const std::string& name, const std::vector<uint8_t>& bytes) {
  const std::string path = ::testing::TempDir() + name;
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
  return path;
}

// A copy of `path` whose tiles of `level` (or one of them) have no data.
inline std::string EmptiedCopy(const std::string& path, const std::string& name, int level, int column = -1,
                               int row = -1) {
  std::vector<uint8_t> bytes = ReadBytes(path);
  EmptyTiles(bytes, level, column, row);
  return WriteBytes(name, bytes);
}

// Flat-colour JPEG tiles (one colour per tile), cheap to make.
inline std::string FlatFile(const std::string& name, int top = 10) {
  testsupport::PanoTestOptions o;
  o.topLevel = top;
  o.polarMin = 0;
  o.polarMax = 3.08;
  const std::string path = ::testing::TempDir() + name;
  EXPECT_TRUE(testsupport::WritePanoTestFile(path, o));
  return path;
}

// Every tile one grey.
inline std::string GreyFile(const std::string& name) {
  testsupport::PanoTestOptions o;
  o.polarMin = 0;
  o.polarMax = 3.08;
  o.painter = [](int, int, int, uint8_t* rgb) { std::memset(rgb, 128, 256 * 256 * 3); };
  const std::string path = ::testing::TempDir() + name;
  EXPECT_TRUE(testsupport::WritePanoTestFile(path, o));
  return path;
}

}  // namespace feature_test
