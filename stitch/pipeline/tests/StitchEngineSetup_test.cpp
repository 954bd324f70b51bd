// The engine's set-up makes the feature matcher and the lens list of the job's
// layout, and every preview handed over builds its lens's pyramid.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "stitch/core/LensImageStore.h"
#include "stitch/core/LensModel.h"
#include "stitch/core/RunningJob.h"
#include "stitch/core/StitchContext.h"
#include "stitch/engine/NadirPoseSearch.h"
#include "stitch/engine/StitchTables.h"
#include "stitch/pipeline/StitchEngine.h"
#include "stitch/engine/tests/EngineFixtures.h"
#include "stitch/engine/JobSingletons.h"

namespace {

class StitchEngineSetupTest : public ::testing::Test {
protected:
  void SetUp() override {
    SetupJobSingletons();
    enginetest::ToneTables();
  }
  void TearDown() override { FreeJobSingletons(); }
};

TEST_F(StitchEngineSetupTest, PreviewsBuildTheirLensPyramids) {
  const auto records = enginetest::NominalRingRecords();
  StitchEngine engine;
  engine.Setup(TagRawImageInfo{}, records.data());
  ASSERT_TRUE(engine.matcher);
  ASSERT_EQ(engine.matcher->ImageCount(), 25);
  ASSERT_EQ(engine.lensGeometries.size(), 25u);
  for (int i = 0; i < 25; ++i) EXPECT_EQ(engine.lensGeometries[i]->lensIndex, i);

  const LensModel* model = LensModel::Instance();
  const std::vector<uint8_t> plane(static_cast<size_t>(model->PaddedWidth()) * model->PaddedHeight(), 90);
  engine.AddPreview(3, plane.data());
  const int size = 800 * 600;
  const uint8_t* built = engine.matcher->Image(3)->Level(2);
  const uint8_t* waiting = engine.matcher->Image(4)->Level(2);
  EXPECT_GT(*std::min_element(built, built + size), 0);
  EXPECT_EQ(*std::max_element(waiting, waiting + size), 0);
  engine.AddPreview(25, plane.data()); // past the layout: nothing happens
  for (int i = 0; i < 25; ++i) {
    if (i == 3) continue;
    const uint8_t* level = engine.matcher->Image(i)->Level(2);
    EXPECT_EQ(*std::max_element(level, level + size), 0) << "lens " << i;
  }
}

TEST_F(StitchEngineSetupTest, ColumnLayoutWithNadirImage) {
  StitchTables::Instance()->lensCount = 31;
  const auto records = enginetest::ColumnRecords(0.7, 1.57, 2.4);
  StitchEngine engine;
  engine.Setup(TagRawImageInfo{}, records.data());
  EXPECT_EQ(engine.matcher->ImageCount(), 31);
  EXPECT_EQ(engine.lensGeometries.size(), 31u);
  EXPECT_EQ(engine.matcher->Image(30)->neighbours.size(), 10u);
}

// A nadir image without a pose is dropped for the rest of the job; one with a
// pose is remapped in the lens image store and gets its pyramid.
TEST_F(StitchEngineSetupTest, NadirImageIsDroppedOrPlacedByItsPose) {
  const auto records = enginetest::ColumnRecords(0.7, 1.57, 2.4);
  const LensModel* model = LensModel::Instance();
  const size_t plane = static_cast<size_t>(model->PaddedWidth()) * model->PaddedHeight();
  const std::vector<uint8_t> flat(plane, 90);
  StitchContext& context = *StitchContext::Instance();
  context.templateMode = 5;
  for (bool placed : {false, true}) {
    StitchTables::Instance()->lensCount = 31;
    RunningJob::PublishLensCount(31);
    NadirPose pose = RejectedNadirPose();
    if (placed) pose.scaleX = 0.01;
    context.SetTemplateNadirPose(pose);
    LensImageStore& store = *LensImageStore::Instance();
    store.Reset(31);
    StitchEngine engine;
    engine.Setup(TagRawImageInfo{}, records.data());
    for (int k = 0; k < 31; ++k) engine.AddPreviewSecondPass(k, flat.data());
    const size_t lenses = placed ? 31 : 30;
    EXPECT_EQ(engine.matcher->ImageCount(), static_cast<int>(lenses));
    EXPECT_EQ(engine.lensGeometries.size(), lenses);
    EXPECT_EQ(StitchTables::Instance()->lensCount, static_cast<int>(lenses));
    EXPECT_EQ(RunningJob::LensCount(), static_cast<int>(lenses));  // what progress counts
    unsigned char* buffer = store.GetImageBuffer(30);
    ASSERT_TRUE(buffer);
    std::fill(buffer, buffer + 3 * plane, 90);
    EXPECT_EQ(engine.PlaceNadirImage(), placed ? 0 : -1);
    // A placed image is rewritten: some of it lies outside what the
    // reference lens saw and is blank now.
    EXPECT_EQ(std::count(buffer, buffer + plane, 0) > 0, placed);
    if (placed) {
      EXPECT_TRUE(engine.matcher->Image(30)->Level(2));
    }
  }
  context.templateMode = 0;
}

} // namespace
