// Stitches through the exported call of the generator's column captures (the
// rotating three-lens camera, 30 images, or 31 with its nadir image over a
// ground of coded markers): the driver's second pass finds image 30 at the
// generator's nadir pose and keeps its 31 lenses; a 30-image job never makes
// the nadir views; a stored pose that places no nadir image drops image 30
// for everything that follows. The jobs are cancelled once the stage that
// shows it is done; the later stages are not what these tests are about (a
// whole stitch of a column capture takes minutes under the sanitizers).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/StitchTemplate.h"
#include "stitch/pipeline/StitchEngine.h"
#include "stitch/engine/StitchTables.h"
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

// A column capture of `images` (30 or 31) images over the marker ground,
// previews only (gray full-size frames for the full-resolution thread).
testsupport::Bytes ColumnCapture(int images) {
  testsupport::SyntheticOptions options;
  options.columnImages = images;
  options.fullSize = false;
  options.truthWidth = 512;
  options.vignetting = false;
  options.ground = testsupport::NadirMarkerGround(1.5);
  testsupport::SyntheticCapture capture;
  std::string error;
  EXPECT_TRUE(testsupport::MakeSyntheticCapture(options, &capture, &error)) << error;
  testsupport::AddGrayFullFrames(capture.capture);
  return testsupport::WriteOri(capture.capture);
}

// What a hook saw of the job's lens and image counts.
struct Counts {
  bool seen = false;
  size_t geometries = 0, poses = 0;
  int images = 0, tableLenses = 0, rendererLenses = 0;
  bool viewsEmpty = false;
  double liveScaleX = 0;
  void Take(StitchEngine& engine) {
    seen = true;
    geometries = engine.lensGeometries.size();
    poses = engine.lensPoses.size();
    images = engine.matcher ? engine.matcher->ImageCount() : -1;
    viewsEmpty = engine.matcher && engine.matcher->nadirView.Empty() && engine.matcher->nadirImageView.Empty();
    tableLenses = StitchTables::Instance()->lensCount;
    rendererLenses = engine.renderer.LensCount();
    liveScaleX = StitchContext::Instance()->nadirPose.scaleX;
  }
};

TEST(NadirCapture, ThirtyImageCallNeverMakesTheNadirViews) {
  BufferReader reader(ColumnCapture(30));
  TestFolder folder("column30");
  Counts after;
  TestHooks().secondPassDone = [&](StitchEngine& engine) {
    after.Take(engine);
    reader.Cancel();
  };
  const int result = StitchBuffer(reader.handle(), folder.path(), CaptureName("column"), nullptr, StitchArgs());
  ClearJobTestHooks();

  EXPECT_EQ(result, -100);
  ASSERT_TRUE(after.seen);
  // Every bottom-row image went through the second pass; the views that a
  // nadir image needs were never made.
  EXPECT_TRUE(after.viewsEmpty);
  EXPECT_EQ(after.images, 30);
  EXPECT_EQ(after.geometries, 30u);
  EXPECT_EQ(after.tableLenses, 30);
}

// Template mode 5 with a stored nadir pose that found no transform: image 30
// is dropped without being looked at, and the job goes on with 30 images in
// the matcher, the lens geometries and poses, the colour tables (whose lens
// count the full-resolution thread takes) and the renderer.
TEST(NadirCapture, StoredPoseWithoutTransformLeavesThirtyImagesEverywhere) {
  TestFolder folder("column31drop");
  std::unique_ptr<StitchTemplate> block(new StitchTemplate());
  std::memset(static_cast<void*>(block.get()), 0, sizeof *block);
  for (double& step : block->bandYawSteps) step = -2 * 3.14159265358979323846 / 10;
  NadirPose rejected;
  std::memset(static_cast<void*>(&rejected), 0, sizeof rejected);
  rejected.scaleX = NadirPose::kNotFoundScale;
  block->SetNadirPose(rejected);
  StitchArgs args;
  args.stitchMode = 10;  // the nadir image is stitched
  args.templateMode = 5;
  args.templateFile = folder.path() + "stored.tpl";
  ASSERT_TRUE(SaveTemplateBlock(args.templateFile.c_str(), *block));

  BufferReader reader(ColumnCapture(31));
  Counts secondPass, parallax;
  int templateMode = -1;
  TestHooks().secondPassDone = [&](StitchEngine& engine) {
    secondPass.Take(engine);
    templateMode = StitchContext::Instance()->templateMode;
  };
  TestHooks().parallaxEstimated = [&](StitchEngine& engine) {
    parallax.Take(engine);
    reader.Cancel();
  };
  const int result = StitchBuffer(reader.handle(), folder.path(), CaptureName("column"), nullptr, args);
  ClearJobTestHooks();

  EXPECT_EQ(result, -100);
  EXPECT_EQ(templateMode, 5);
  ASSERT_TRUE(secondPass.seen);
  EXPECT_EQ(secondPass.liveScaleX, NadirPose::kNotFoundScale);
  EXPECT_TRUE(secondPass.viewsEmpty);  // nothing was projected
  EXPECT_EQ(secondPass.images, 30);
  EXPECT_EQ(secondPass.geometries, 30u);
  EXPECT_EQ(secondPass.tableLenses, 30);
  ASSERT_TRUE(parallax.seen);
  EXPECT_EQ(parallax.images, 30);
  EXPECT_EQ(parallax.geometries, 30u);
  EXPECT_EQ(parallax.poses, 30u);
  EXPECT_EQ(parallax.tableLenses, 30);
  EXPECT_EQ(parallax.rendererLenses, 30);
}

}  // namespace
