// The engine's set-up makes the feature matcher and the lens list of the job's
// layout, and every preview handed over builds its lens's pyramid.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "stitch/core/LensModel.h"
#include "stitch/engine/StitchEngine.h"
#include "stitch/engine/tests/EngineFixtures.h"
#include "stitch/job/JobSingletons.h"

namespace {

// The singletons exist only between SetUp and TearDown. Each test keeps its engine as a local, so
// the engine is destroyed before they are freed.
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
  // A constant 90 keeps the pixels of a built pyramid above zero, which tells it apart from the
  // levels of lenses still waiting for their preview.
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
  // The lens count has to be set before Setup, which takes the layout from it. Three records, one
  // per polar angle, are enough for all 31 images; index 30 is the nadir image, the one added to
  // the 30 of the columns.
  StitchTables::Instance()->lensCount = 31;
  const auto records = enginetest::ColumnRecords(0.7, 1.57, 2.4);
  StitchEngine engine;
  engine.Setup(TagRawImageInfo{}, records.data());
  EXPECT_EQ(engine.matcher->ImageCount(), 31);
  EXPECT_EQ(engine.lensGeometries.size(), 31u);
  EXPECT_EQ(engine.matcher->Image(30)->neighbours.size(), 10u);
}

} // namespace
