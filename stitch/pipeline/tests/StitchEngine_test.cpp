#include "stitch/pipeline/StitchEngine.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/LensImageStore.h"
#include "stitch/core/RawFileReader.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/engine/tests/EngineFixtures.h"
#include "stitch/pipeline/tests/PipelineFixtures.h"
#include "stitch/engine/JobSingletons.h"
#include "stitch/engine/ColourMetricTables.h"
#include "stitch/engine/StitchTables.h"

namespace {

// The job objects of one engine run with a caller's status block; every
// full-resolution lens is ready unless a test says otherwise.
class StitchEngineTest : public ::testing::Test {
protected:
  void SetUp() override {
    SetupJobSingletons();
    ASSERT_EQ(StitchStatus::Instance()->Begin("engine.DBG", &block_), 0);
    LensImageStore& store = *LensImageStore::Instance();
    store.Reset(25);
    for (int i = 0; i < 25; ++i) {
      store.SetFullResState(i, LensImageStore::kFullResReady);
      std::memset(store.GetImageBuffer(i), 0, LensImageStore::kPreviewImageSize);  // black previews
    }
    int32_t* table = &StitchTables::Instance()->colourTable[0][0];
    for (int i = 0; i < StitchTemplate::kColorTableEntries; ++i) table[i] = i * 7;
    // No lens stage runs here: the renderer gets a full-turn grid of its
    // own, and its writers store the (unrendered) pyramid in a test file.
    PanoCellGrid& grid = engine_.cellGrid;
    grid.cellSize = 2 * 3.14159265358979323846 / 512;
    grid.originLon = -3.14159265358979323846 - grid.cellSize;
    grid.originPolar = 0.2;
    grid.fullBox = {1, 1, 512, 220};
    grid.contentBox = grid.fullBox;
    // A container's name and quality as a job gives them (the writer
    // refuses a file info the readers would refuse).
    StitchContext& context = *StitchContext::Instance();
    context.outputPath = ::testing::TempDir() + "engine_test.pno";
    context.SetCaptureName("R2024_05_17_10_20_30");
    context.SetQuality(90);
    ASSERT_TRUE(enginetest::WriteBlankLensImages(25));
  }
  void TearDown() override {
    std::remove(LensImageStore::TempFilePath().c_str());
    std::remove((::testing::TempDir() + "engine_test.pno").c_str());
    FreeJobSingletons();
  }

  StatusBlock block_{};
  StitchEngine engine_;
};

// Template mode 4 whose template file cannot be written: the panorama is
// written, the run fails with its code in the status block.
TEST_F(StitchEngineTest, UnwritableTemplateFailsTheRunAfterThePanorama) {
  engine_.AddPreviewSecondPass(0, nullptr);
  StitchContext::Instance()->SetTemplate(4, (::testing::TempDir() + "no such folder/engine.tpl").c_str());
  EXPECT_EQ(engine_.Run(2), PanoRenderer::kTemplateNotWritten);
  EXPECT_EQ(block_.error, -PanoRenderer::kTemplateNotWritten);
  std::FILE* pano = std::fopen((::testing::TempDir() + "engine_test.pno").c_str(), "rb");
  EXPECT_NE(pano, nullptr);
  if (pano) std::fclose(pano);
}

TEST_F(StitchEngineTest, RunsEveryStageThroughTheRender) {
  engine_.AddPreviewSecondPass(0, nullptr);
  std::vector<int> stages;
  TestHooks().statusByteWritten = [&](int byteIndex, int value) {
    if (byteIndex == kStatusStage) stages.push_back(value);
  };
  EXPECT_EQ(engine_.Run(2), 0);
  ClearJobTestHooks();
  // The whole walk of stage writes, each stage once and in order.
  EXPECT_EQ(stages, (std::vector<int>{5, 6, 7, 8, 9, 10, 11, 12, 13, 15, 16, 17, 18, 19, 20, 21}));
  EXPECT_EQ(block_.stage, 21);
  EXPECT_EQ(block_.error, 0);
  EXPECT_EQ(block_.lensesDone, 0);  // no lens stage ran: the renderer has no lens
  // The matcher's colour tables are freed after the parallax stage; black
  // previews give the neutral colour table, which went into the template;
  // the previews are released after the cell sampling.
  EXPECT_EQ(ColourMetricTables::Existing(), nullptr);
  const StitchContext& context = *StitchContext::Instance();
  EXPECT_EQ(context.stitchTemplate.colorTable[1000], 16384);
  EXPECT_EQ(context.stitchTemplate.colorTable[65535], 16384);
  EXPECT_EQ(StitchTables::Instance()->colourTable[255][255], 16384);
}

TEST_F(StitchEngineTest, TemplateModeFiveTakesTheStoredColourTable) {
  StitchContext& context = *StitchContext::Instance();
  for (int i = 0; i < StitchTemplate::kColorTableEntries; ++i) context.stitchTemplate.colorTable[i] = -i;
  context.SetTemplate(5, "stored.tpl");
  // There is no such template: no lens maps, so the render fails.
  EXPECT_EQ(engine_.Run(1), PanoRenderer::kTemplateUnusable);
  const int32_t* table = &StitchTables::Instance()->colourTable[0][0];
  EXPECT_TRUE(std::equal(table, table + StitchTemplate::kColorTableEntries, context.stitchTemplate.colorTable));
  EXPECT_EQ(context.stitchTemplate.colorTable[5], -5);
}

TEST_F(StitchEngineTest, CancelAtTheFirstCheck) {
  unsigned char bytes[16] = {};
  RawFileReader reader;
  reader.SetBufferSource(bytes, sizeof bytes);
  reader.SetValidLength(-1);
  StitchContext::Instance()->SetReader(&reader);
  EXPECT_EQ(engine_.Run(1), -100);
  EXPECT_EQ(block_.stage, 5);
  EXPECT_EQ(block_.error, 0);  // the driver writes the cancel's error byte
  EXPECT_EQ(ColourMetricTables::Existing(), nullptr);
  StitchContext::Instance()->SetReader(nullptr);
}

}  // namespace
