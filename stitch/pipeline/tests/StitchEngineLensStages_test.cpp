// The engine's lens geometry, pose and parallax stages inside Run: status
// sequence, the release of the matcher and of the grid buffers, and the
// results they leave.
#include <gtest/gtest.h>

#include <cstdio>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/LensImageStore.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/pipeline/StitchEngine.h"
#include "stitch/engine/tests/SceneRig.h"
#include "stitch/pipeline/tests/PipelineFixtures.h"
#include "stitch/engine/JobSingletons.h"
#include "stitch/render/PanoRenderer.h"
#include "stitch/engine/ColourMetricTables.h"
#include "stitch/engine/StitchTables.h"

namespace {

class StitchEngineLensStagesTest : public ::testing::Test {
protected:
  void SetUp() override {
    SetupJobSingletons();
    ASSERT_EQ(StitchStatus::Instance()->Begin("engine.DBG", &block_), 0);
    LensImageStore& store = *LensImageStore::Instance();
    store.Reset(scene_rig::kLenses);
    for (int i = 0; i < scene_rig::kLenses; ++i) store.SetFullResState(i, LensImageStore::kFullResReady);

    // The job's colour tables, as the driver builds them before the engine.
    StitchTables::Instance()->BuildColourCurves(scene_rig::kLenses, 1, 1, nullptr, 10, 1.0);
    ColourMetricTables::Build(ColourMetricTables::Create());

    // The engine's matcher and lenses as Setup makes them. No previews are
    // handed over, so matching finds nothing; the match results of the
    // generator's room take its place when it reports its end (status 5).
    const std::vector<TagCameraConfInfo> records = enginetest::NominalRingRecords();
    engine_.matcher = std::make_unique<FeatureMatcher>();
    engine_.matcher->SetupLayout(records.data(), scene_rig::kLenses);
    for (int i = 0; i < scene_rig::kLenses; ++i) engine_.lensGeometries.push_back(std::make_unique<LensGeometry>(i));
    rig_.SetMatches(room_);
    // The renderer's writers store the (not yet rendered) pyramid here. The
    // checks end before the render: it draws the panorama at 2,048 x 1,024
    // (level exponent 22), so that the run reaches its end cheaply.
    StitchContext::Instance()->outputPath = ::testing::TempDir() + "lens_stages.pno";
    StitchContext::Instance()->SetCaptureName("R2024_05_17_10_20_30");  // the file info's name, as a job gives it
    StitchContext::Instance()->SetLevelExponent(22);
    ASSERT_TRUE(enginetest::WriteBlankLensImages(scene_rig::kLenses));
    TestHooks().statusByteWritten = [this](int byteIndex, int value) { InjectMatches(byteIndex, value); };
  }
  void InjectMatches(int byteIndex, int value) {
    if (byteIndex != kStatusStage || value != 5 || !engine_.matcher) return;
    for (int i = 0; i < scene_rig::kLenses; ++i) {
      engine_.matcher->Image(i)->points = rig_.matcher.Image(i)->points;
      engine_.matcher->Image(i)->shifts = rig_.matcher.Image(i)->shifts;
    }
  }
  void TearDown() override {
    std::remove(LensImageStore::TempFilePath().c_str());
    std::remove((::testing::TempDir() + "lens_stages.pno").c_str());
    ClearJobTestHooks();
    FreeJobSingletons();
  }

  const testsupport::SyntheticScene room_ = scene_rig::MakeScene(testsupport::SyntheticSceneKind::kRoom);
  scene_rig::Rig rig_;
  StatusBlock block_{};
  StitchEngine engine_;
};

// The grid's per-cell lens tables and seam records live from the cell
// sampling and the seam search to the end of Run, which hands them back.
void CountGridBuffers(const PanoCellGrid& grid, int* tables, int* seamRecords) {
  *tables = *seamRecords = 0;
  for (const PanoCell& cell : grid.cells) {
    *tables += cell.lensCells != nullptr;
    *seamRecords += cell.seamNode != nullptr;
  }
}

TEST_F(StitchEngineLensStagesTest, StagesRunInOrderAndFreeTheMatcherAndGridBuffers) {
  struct Step {
    int stage;
    bool matcherAlive;
    bool metricTablesAlive;
  };
  std::vector<Step> steps;
  TestHooks().statusByteWritten = [&](int byteIndex, int value) {
    InjectMatches(byteIndex, value);
    if (byteIndex == kStatusStage)
      steps.push_back({value, engine_.matcher != nullptr, ColourMetricTables::Existing() != nullptr});
  };
  int tablesBefore = 0, seamRecordsBefore = 0;
  TestHooks().colourCorrected = [&](StitchEngine& engine) {
    CountGridBuffers(engine.cellGrid, &tablesBefore, &seamRecordsBefore);
  };
  EXPECT_EQ(engine_.Run(1), 0);
  EXPECT_GT(tablesBefore, 0);
  EXPECT_GT(seamRecordsBefore, 0);
  int tablesAfter = -1, seamRecordsAfter = -1;
  CountGridBuffers(engine_.cellGrid, &tablesAfter, &seamRecordsAfter);
  EXPECT_EQ(tablesAfter, 0);
  EXPECT_EQ(seamRecordsAfter, 0);
  EXPECT_FALSE(engine_.cellGrid.cells.empty());  // the grid itself stays for the destructor

  std::vector<int> stages;
  for (const Step& s : steps) stages.push_back(s.stage);
  const std::vector<int> expected = {5, 6, 7, 8, 9, 10};
  auto at = std::search(stages.begin(), stages.end(), expected.begin(), expected.end());
  ASSERT_NE(at, stages.end());
  const size_t i = at - stages.begin();
  EXPECT_TRUE(steps[i + 3].matcherAlive);       // the parallax stage still reads it
  EXPECT_FALSE(steps[i + 4].matcherAlive);      // released when 9 is written
  EXPECT_FALSE(steps[i + 4].metricTablesAlive); // with the matcher's colour tables
  EXPECT_EQ(engine_.matcher, nullptr);
}

TEST_F(StitchEngineLensStagesTest, RunLeavesPosesGridAndInverseDistanceField) {
  // The parallax stage's field along the horizon follows the room (the seam
  // stage later solves its own field from the seams).
  std::vector<double> errors;
  TestHooks().parallaxEstimated = [&](StitchEngine& engine) {
    const PanoCellGrid& grid = engine.cellGrid;
    const int r = grid.rows / 2 - 1;
    for (int c = 1; c <= grid.realColumns; ++c) {
      const double truth = scene_rig::TrueInverseDistance(room_, grid.ColumnLongitude(c), grid.RowPolar(r));
      errors.push_back(std::fabs(grid.At(c, r).inverseDistance - truth) / truth);
    }
  };
  EXPECT_EQ(engine_.Run(1), 0);
  ClearJobTestHooks();
  ASSERT_EQ(engine_.lensPoses.size(), static_cast<size_t>(scene_rig::kLenses));
  const PanoCellGrid& grid = engine_.cellGrid;
  const int K = static_cast<int>(40 * M_PI / engine_.lensGeometries[0]->projection.halfAngle);
  EXPECT_EQ(grid.columns, 2 * K + 4);
  EXPECT_EQ(grid.rows, K + 4);
  EXPECT_GT(grid.stepsPerInverseDistance, 0);

  ASSERT_FALSE(errors.empty());
  std::sort(errors.begin(), errors.end());
  EXPECT_LT(errors[errors.size() / 2], 0.03);
  EXPECT_LT(errors[errors.size() * 9 / 10], 0.1);
  for (const auto& pose : engine_.lensPoses) EXPECT_FALSE(pose->cellGrid.cells.empty());
  for (int c = 1; c <= grid.realColumns; ++c) EXPECT_GE(grid.At(c, grid.rows / 2).inverseDistance, 1e-7f);
}

} // namespace

namespace {

// Lens estimates no geometry can be made of end the run with its code
// before any table lookup, whichever value is broken.
TEST_F(StitchEngineLensStagesTest, LensEstimatesThatAreNotFiniteEndTheRunWithItsCode) {
  struct BrokenValue {
    const char* name;
    std::function<void(MatchImage&)> spoil;
  };
  const double nan = std::nan("");
  const BrokenValue cases[] = {
      {"focal NaN", [&](MatchImage& m) { m.projection.focal = nan; }},
      {"focal infinite", [](MatchImage& m) { m.projection.focal = HUGE_VAL; }},
      {"centre NaN", [&](MatchImage& m) { m.projection.principal[1] = nan; }},
      {"aim yaw NaN", [&](MatchImage& m) { m.orientation.yaw = nan; }},
      {"aim polar infinite", [](MatchImage& m) { m.orientation.polar = -HUGE_VAL; }},
      {"roll NaN", [&](MatchImage& m) { m.orientation.roll = nan; }},
  };
  for (const BrokenValue& c : cases) {
    if (!engine_.matcher) {
      engine_.matcher = std::make_unique<FeatureMatcher>();
      const std::vector<TagCameraConfInfo> records = enginetest::NominalRingRecords();
      engine_.matcher->SetupLayout(records.data(), scene_rig::kLenses);
      ColourMetricTables::Build(ColourMetricTables::Create());
    }
    std::vector<int> stages;
    TestHooks().statusByteWritten = [&](int byteIndex, int value) {
      if (byteIndex == kStatusStage) stages.push_back(value);
      if (byteIndex == kStatusStage && value == 5 && engine_.matcher) c.spoil(*engine_.matcher->Image(7));
    };
    EXPECT_EQ(engine_.Run(1), StitchEngine::kNoLensGeometry) << c.name;
    EXPECT_EQ(stages, std::vector<int>{5}) << c.name;
    EXPECT_EQ(engine_.matcher, nullptr) << c.name;
    EXPECT_TRUE(engine_.lensPoses.empty()) << c.name;
  }
}

// The renderer waits for each lens's full-resolution image in the lens
// order: a lens whose image failed ends the render before any file is
// written, after the lenses ahead of it were rendered.
TEST_F(StitchEngineLensStagesTest, AFailedFullResolutionLensFailsTheRender) {
  LensImageStore::Instance()->SetFullResState(7, LensImageStore::kFullResFailed);
  EXPECT_EQ(engine_.Run(1), PanoRenderer::kFullResLensFailed);
  EXPECT_EQ(block_.stage, 20);
  EXPECT_EQ(block_.error, -PanoRenderer::kFullResLensFailed);
  EXPECT_LT(block_.lensesDone, scene_rig::kLenses);
  EXPECT_EQ(std::fopen((::testing::TempDir() + "lens_stages.pno").c_str(), "rb"), nullptr);
}

}  // namespace
