// The Pro edition colours its point list from the panorama JPEG beside the
// output (output format 0); with a PNG or DNG panorama, or without the JPEG,
// a requested point list cannot be written and the depth outputs fail.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "stitch/core/StitchContext.h"
#include "stitch/output/DepthModule.h"
#include "stitch/output/tests/DepthTestContainers.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/TestJpeg.h"

namespace {

using namespace depthtest;

TEST(ProDepthOutputs, PointListNeedsTheJpegPanorama) {
  static const std::vector<DepthPoint> points = DecodeChunk(MakeLidarStream(SparseRoom()).Chunk(), 0)->Points();
  const struct {
    const char* name;
    int format;
    bool jpeg;
    bool pointList;
    int result;
  } cases[] = {
      {"jpeg", 0, true, true, kDepthOutputsDone},
      {"png", 1, true, true, kDepthOutputFailed},
      {"dng", 2, true, true, kDepthOutputFailed},
      {"nojpeg", 0, false, true, kDepthOutputFailed},
      {"nothing_asked", 1, false, false, kDepthOutputsDone},
  };
  for (const auto& c : cases) {
    const std::string base = panotest::TempPath(std::string("pro_points_") + c.name);
    StitchContext& context = *StitchContext::Instance();
    context.SetDefaults();
    context.SetLevelExponent(20);  // 1,024 x 512
    context.SetOutputFormat(c.format);
    context.SetOutputPath((base + ".inf").c_str());
    std::remove((base + ".jpg").c_str());
    std::remove((base + ".pts").c_str());
    if (c.jpeg) {
      std::vector<uint8_t> rgb(1024 * 512 * 3, 90);
      const testsupport::Bytes jpeg = testsupport::EncodeJpegRgb(rgb.data(), 1024, 512, 90);
      ASSERT_TRUE(testsupport::WriteWholeFile(base + ".jpg", jpeg));
    }
    DepthModule module;
    module.Points() = points;
    EXPECT_EQ(module.WriteDepthOutputs(false, c.pointList, 0), c.result) << c.name;
    EXPECT_EQ(panotest::Exists(base + ".pts"), c.result == kDepthOutputsDone && c.pointList) << c.name;
    std::remove((base + ".jpg").c_str());
    std::remove((base + ".pts").c_str());
    StitchContext::Free();
  }
}

}  // namespace
