// Shared fixtures of the depth tests: a capture in memory carrying a LiDAR
// chunk, and a depth module that has loaded and decoded it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <random>
#include <vector>

#include "stitch/core/RawFileReader.h"
#include "stitch/output/DepthModule.h"
#include "tests/support/LidarStream.h"
#include "tests/support/OriWriter.h"

namespace depthtest {

// A valid capture whose LiDAR chunk is `chunk`, read from memory.
struct LidarCapture {
  explicit LidarCapture(const testsupport::OriLidar& chunk) {
    testsupport::OriCapture capture = testsupport::OriCapture::Make();
    capture.lidar = chunk;
    buffer = testsupport::WriteOri(capture);
    reader.SetBufferSource(buffer.data(), static_cast<int>(buffer.size()));
    reader.SetValidLength(static_cast<int>(buffer.size()));
    parsed = reader.ReadRawFile() == 0;
  }
  testsupport::Bytes buffer;
  RawFileReader reader;
  bool parsed = false;
};

// A module that loaded the chunk with the given extrinsics source and built
// its points; null (with a test failure) when either step failed.
inline std::unique_ptr<DepthModule> DecodeChunk(const testsupport::OriLidar& chunk, int source) {
  LidarCapture capture(chunk);
  EXPECT_TRUE(capture.parsed);
  std::unique_ptr<DepthModule> module(new DepthModule);
  if (!capture.parsed || !module->LoadLidarData(&capture.reader, source)) {
    ADD_FAILURE() << "LiDAR data not loaded";
    return nullptr;
  }
  EXPECT_TRUE(module->BuildPoints());
  return module;
}

// Camera-frame position of a point from its direction and range.
inline void PointPosition(const DepthPoint& p, double xyz[3]) {
  xyz[0] = p.range * std::sin(p.polar) * std::cos(p.longitude);
  xyz[1] = p.range * std::sin(p.polar) * std::sin(p.longitude);
  xyz[2] = p.range * std::cos(p.polar);
}

// A mesh vertex to add: direction and range.
struct Direction {
  double lon, polar, range;
};

// Reserves, adds every point with the given flags and builds.
inline void BuildMesh(DepthMesh& mesh, const std::vector<Direction>& points, bool meshOption = false, int flags = 0) {
  ASSERT_TRUE(mesh.Reserve(static_cast<int>(points.size())));
  for (const Direction& d : points) ASSERT_NE(mesh.AddVertex(flags, d.lon, d.polar, d.range), nullptr);
  ASSERT_TRUE(mesh.Build(meshOption));
}

// n seeded directions over the sphere (away from the poles) with ranges in
// [rangeLow, rangeHigh).
inline std::vector<Direction> RandomDirections(int n, uint32_t seed, double rangeLow = 1, double rangeHigh = 5) {
  constexpr double kPi = 3.141592653589793;
  std::mt19937 random(seed);
  std::uniform_real_distribution<double> lon(-kPi, kPi), polar(0.05, kPi - 0.05), range(rangeLow, rangeHigh);
  std::vector<Direction> points(n);
  for (Direction& d : points) d = Direction{lon(random), polar(random), range(random)};
  return points;
}

}  // namespace depthtest
