// Shared fixtures of the depth tests: a capture in memory carrying a LiDAR
// chunk, and a depth module that has loaded and decoded it.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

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

}  // namespace depthtest
