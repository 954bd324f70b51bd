// A whole stitch of grey surfaces under a known colour cast (blue x 1.15,
// red x 0.90). The colour-correction stage's white balance of mode 1 undoes
// the cast; mode 0, estimated on the same lens cells, gives the same gains
// (a cool cast is not softened). The gains that mode 1 finds on the cells
// before the chroma map are printed beside them. The stage stores its tone-curve block in
// the context and the template and frees the colour image (the sanitizers
// watch that it is freed once).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/StatusBlock.h"
#include "stitch/core/StitchContext.h"
#include "stitch/pipeline/StitchEngine.h"
#include "stitch/seams/ColourCorrection.h"
#include "tests/integration/StitchJobHarness.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/SyntheticCapture.h"

namespace {

using namespace stitchtest;

constexpr double kCast[3] = {1.15, 1.0, 0.90};  // blue, green, red

struct StageSeen {
  bool seen = false;
  double mode1[3] = {0, 0, 0}, mode0[3] = {0, 0, 0};
  bool imageFreed = false;
  bool blockStored = false;
  int castPoints = 0;
  double cast[2][2] = {};
};

StageSeen LookAtColourStage(StitchEngine& engine) {
  StageSeen out;
  out.seen = true;
  StitchContext& context = *StitchContext::Instance();
  const int stored[3] = {context.colorGains[0], context.colorGains[1], context.colorGains[2]};
  for (int k = 0; k < 3; ++k) out.mode1[k] = stored[k] / 16384.0;
  out.imageFreed = engine.cellGrid.colourImage == nullptr;
  out.castPoints = context.stitchTemplate.colorCastPointCount;
  for (int i = 0; i < out.castPoints && i < 2; ++i) {
    out.cast[i][0] = context.stitchTemplate.colorCastPointsA[i];
    out.cast[i][1] = context.stitchTemplate.colorCastPointsB[i];
  }
  bool curves = false;
  for (int i = 0; i < kColorModelCurveValues && !curves; ++i) curves = context.colorModel[100][i] != 0;
  out.blockStored =
      curves && std::memcmp(context.colorModel, context.stitchTemplate.colorModelCopy, sizeof context.colorModel) == 0;

  // Mode 0 on the same lens cells, then the stage's own result back.
  std::vector<LensCellGrid*> lenses;
  for (auto& lens : engine.lensPoses) lenses.push_back(&lens->cellGrid);
  const int mode = context.wbMode;
  context.SetWbMode(0);
  ColourCorrection(engine.cellGrid, lenses).EstimateWhiteBalance();
  for (int k = 0; k < 3; ++k) out.mode0[k] = context.colorGains[k] / 16384.0;
  context.SetWbMode(mode);
  context.SetColorGains(stored[0], stored[1], stored[2]);
  return out;
}

TEST(ColourCastStitch, WhiteBalanceUndoesAGlobalCast) {
  testsupport::SyntheticOptions options;
  options.fullSize = false;
  options.textureWidth = 2048;
  options.truthWidth = 1024;
  options.neutralGrey = true;
  options.cameraResponse = true;
  for (int k = 0; k < 3; ++k) options.colourCast[k] = kCast[k];
  testsupport::SyntheticCapture capture;
  std::string error;
  ASSERT_TRUE(testsupport::MakeSyntheticCapture(options, &capture, &error)) << error;
  testsupport::AddGrayFullFrames(capture.capture);  // for the full-resolution thread
  TestFolder folder("colourcast");
  const std::string name = CaptureName("cast");
  ASSERT_TRUE(testsupport::WriteSyntheticCapture(capture, folder.path() + name + ".ori", &error)) << error;

  StitchEngine* engine = nullptr;
  StageSeen seen;
  double raw[3] = {0, 0, 0};  // mode 1 on the cells before the chroma map
  TestHooks().seamsFound = [&](StitchEngine& e) {
    engine = &e;
    std::vector<LensCellGrid*> lenses;
    for (auto& lens : e.lensPoses) lenses.push_back(&lens->cellGrid);
    StitchContext& context = *StitchContext::Instance();
    ColourCorrection(e.cellGrid, lenses).EstimateWhiteBalance();
    for (int k = 0; k < 3; ++k) raw[k] = context.colorGains[k] / 16384.0;
  };
  TestHooks().statusByteWritten = [&](int byteIndex, int value) {
    if (byteIndex == kStatusStage && value == 17 && engine && !seen.seen) seen = LookAtColourStage(*engine);
  };
  StitchArgs args;
  args.threads = 4;
  args.wbMode = 1;
  DrawSmallPanorama();
  const int result = StitchFile(folder.path(), name, nullptr, args);
  ClearJobTestHooks();
  EXPECT_EQ(result, 0);
  ASSERT_TRUE(seen.seen);
  EXPECT_TRUE(seen.imageFreed);
  EXPECT_TRUE(seen.blockStored);

  // Gain ratios against green times the cast: 1 when the cast is undone.
  const double undoneBlue1 = seen.mode1[0] / seen.mode1[1] * kCast[0] / kCast[1];
  const double undoneRed1 = seen.mode1[2] / seen.mode1[1] * kCast[2] / kCast[1];
  const double undoneBlue0 = seen.mode0[0] / seen.mode0[1] * kCast[0] / kCast[1];
  const double undoneRed0 = seen.mode0[2] / seen.mode0[1] * kCast[2] / kCast[1];
  std::printf("cast blue x %.2f, red x %.2f: mode 1 gains %.4f %.4f %.4f (blue and red against green times the "
              "cast: %.4f, %.4f); mode 0 gains %.4f %.4f %.4f (%.4f, %.4f)\n",
              kCast[0], kCast[2], seen.mode1[0], seen.mode1[1], seen.mode1[2], undoneBlue1, undoneRed1, seen.mode0[0],
              seen.mode0[1], seen.mode0[2], undoneBlue0, undoneRed0);
  std::printf("before the chroma map, mode 1: %.4f %.4f (cast points: %d)\n", raw[0] / raw[1] * kCast[0],
              raw[2] / raw[1] * kCast[2], seen.castPoints);
  for (int i = 0; i < seen.castPoints && i < 2; ++i)
    std::printf("  point (%.4f, %.4f)\n", seen.cast[i][0], seen.cast[i][1]);
  EXPECT_NEAR(undoneBlue1, 1.0, 0.03);
  EXPECT_NEAR(undoneRed1, 1.0, 0.03);
  for (int k = 0; k < 3; ++k) EXPECT_NEAR(seen.mode0[k] / seen.mode1[k], 1.0, 0.03) << k;
}

}  // namespace
