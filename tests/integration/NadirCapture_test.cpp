// A stitch through the exported call of the generator's 31-image capture (the
// rotating three-lens camera and its nadir image over a ground of coded
// markers): the driver's second pass finds image 30 at the generator's nadir
// pose and keeps its 31 lenses. The job is cancelled right after the second
// pass; the engine's stages are not what this test is about (a whole stitch
// of this capture takes minutes under the sanitizers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/StitchContext.h"
#include "stitch/engine/StitchEngine.h"
#include "tests/integration/StitchJobHarness.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/SyntheticCapture.h"

namespace {

using namespace stitchtest;

TEST(NadirCapture, WholeCallPlacesImage30AtTheGeneratorsPose) {
  testsupport::SyntheticOptions options;
  options.columnImages = 31;
  options.fullSize = false;   // the placement works on the previews
  options.truthWidth = 512;   // the truth image is not read here
  options.vignetting = false;
  options.ground = testsupport::NadirMarkerGround(1.5);
  const double pose[7] = {-0.6, 0.015, 0.02, -0.003, -0.008, -0.04, 0.025};
  std::copy(pose, pose + 7, options.ground.nadirPose);
  testsupport::SyntheticCapture capture;
  std::string error;
  ASSERT_TRUE(testsupport::MakeSyntheticCapture(options, &capture, &error)) << error;
  ASSERT_EQ(capture.capture.header.multiShootMode & 1, 1);
  testsupport::AddGrayFullFrames(capture.capture);  // for the full-resolution thread
  TestFolder folder("nadir31");
  const std::string name = CaptureName("nadir");
  BufferReader reader(testsupport::WriteOri(capture.capture));

  bool seen = false;
  size_t lenses = 0;
  int images = 0;
  NadirPose found{};
  TestHooks().secondPassDone = [&](StitchEngine& engine) {
    seen = true;
    lenses = engine.lensGeometries.size();
    images = engine.matcher ? engine.matcher->ImageCount() : 0;
    found = StitchContext::Instance()->nadirPose;
    reader.Cancel();
  };
  StitchArgs args;
  args.stitchMode = 10;  // the nadir image is stitched
  const int result = StitchBuffer(reader.handle(), folder.path(), name, nullptr, args);
  ClearJobTestHooks();

  EXPECT_EQ(result, -100);
  ASSERT_TRUE(seen);
  EXPECT_EQ(lenses, 31u);
  EXPECT_EQ(images, 31);
  const double values[7] = {found.rotation, found.scaleX, found.scaleY, found.perspective,
                            found.shear,    found.shiftX, found.shiftY};
  double worst = 0;
  for (int i = 0; i < 7; ++i) {
    EXPECT_NEAR(values[i], pose[i], 0.006) << i;
    worst = std::max(worst, std::fabs(values[i] - pose[i]));
  }
  EXPECT_EQ(found.markerCount, 16);
  std::printf("31-image capture: nadir pose found within %.5f of the generator's in every parameter\n", worst);
}

}  // namespace
