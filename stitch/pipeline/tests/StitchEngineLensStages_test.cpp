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
#include "tests/support/SharedRun.h"

namespace {

std::vector<uint8_t> RecordRun(StitchEngine& engine, const std::function<void(int, int)>& injectMatches,
                               const testsupport::SyntheticScene& room);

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

  // The engine's run that two tests read, made once for both (each test is
  // a process of its own under ctest: the first to ask runs it, the other
  // reads its record).
  std::vector<uint8_t> SharedRoomRun() {
    return testsupport::SharedRecord("lens-stages-room", [this] {
      return RecordRun(engine_, [this](int byteIndex, int value) { InjectMatches(byteIndex, value); }, room_);
    });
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

// What one run of the fixture's engine shows, read by the two tests below
// (SharedRoomRun):
// the stage sequence with what was alive at each stage, the grid buffers
// before the colour stage and after the run, the parallax stage's field
// along the horizon, and the poses and grid the run leaves.
struct LensStagesRun {
  int result = -1;
  std::vector<int32_t> stages;
  std::vector<uint8_t> matcherAlive, metricTablesAlive;
  int32_t tablesBefore = 0, seamRecordsBefore = 0, tablesAfter = -1, seamRecordsAfter = -1;
  uint8_t gridCellsKept = 0, matcherReleased = 0;
  std::vector<double> horizonErrors;  // relative error of the field, row rows/2 - 1
  uint64_t poses = 0;
  int32_t posesWithoutCells = -1;
  int32_t columns = 0, rows = 0, expectedK = 0;
  double stepsPerInverseDistance = 0;
  std::vector<float> middleRow;  // inverse distances of the real cells, row rows/2
};

std::vector<uint8_t> RecordRun(StitchEngine& engine, const std::function<void(int, int)>& injectMatches,
                               const testsupport::SyntheticScene& room) {
  LensStagesRun run;
  TestHooks().statusByteWritten = [&](int byteIndex, int value) {
    injectMatches(byteIndex, value);
    if (byteIndex != kStatusStage) return;
    run.stages.push_back(value);
    run.matcherAlive.push_back(engine.matcher != nullptr);
    run.metricTablesAlive.push_back(ColourMetricTables::Existing() != nullptr);
  };
  TestHooks().colourCorrected = [&](StitchEngine& e) {
    int tables = 0, seamRecords = 0;
    CountGridBuffers(e.cellGrid, &tables, &seamRecords);
    run.tablesBefore = tables;
    run.seamRecordsBefore = seamRecords;
  };
  // The parallax stage's field along the horizon follows the room (the seam
  // stage later solves its own field from the seams).
  TestHooks().parallaxEstimated = [&](StitchEngine& e) {
    const PanoCellGrid& grid = e.cellGrid;
    const int r = grid.rows / 2 - 1;
    for (int c = 1; c <= grid.realColumns; ++c) {
      const double truth = scene_rig::TrueInverseDistance(room, grid.ColumnLongitude(c), grid.RowPolar(r));
      run.horizonErrors.push_back(std::fabs(grid.At(c, r).inverseDistance - truth) / truth);
    }
  };
  run.result = engine.Run(1);
  ClearJobTestHooks();
  int tables = -1, seamRecords = -1;
  CountGridBuffers(engine.cellGrid, &tables, &seamRecords);
  run.tablesAfter = tables;
  run.seamRecordsAfter = seamRecords;
  const PanoCellGrid& grid = engine.cellGrid;
  run.gridCellsKept = !grid.cells.empty();
  run.matcherReleased = engine.matcher == nullptr;
  run.poses = engine.lensPoses.size();
  run.posesWithoutCells = 0;
  for (const auto& pose : engine.lensPoses) run.posesWithoutCells += pose->cellGrid.cells.empty();
  run.columns = grid.columns;
  run.rows = grid.rows;
  run.expectedK = engine.lensGeometries.empty()
                      ? 0
                      : static_cast<int>(40 * M_PI / engine.lensGeometries[0]->projection.halfAngle);
  run.stepsPerInverseDistance = grid.stepsPerInverseDistance;
  if (!grid.cells.empty())
    for (int c = 1; c <= grid.realColumns; ++c) run.middleRow.push_back(grid.At(c, grid.rows / 2).inverseDistance);

  testsupport::RecordWriter w;
  w.Put(run.result);
  w.PutVector(run.stages);
  w.PutVector(run.matcherAlive);
  w.PutVector(run.metricTablesAlive);
  w.Put(run.tablesBefore);
  w.Put(run.seamRecordsBefore);
  w.Put(run.tablesAfter);
  w.Put(run.seamRecordsAfter);
  w.Put(run.gridCellsKept);
  w.Put(run.matcherReleased);
  w.PutVector(run.horizonErrors);
  w.Put(run.poses);
  w.Put(run.posesWithoutCells);
  w.Put(run.columns);
  w.Put(run.rows);
  w.Put(run.expectedK);
  w.Put(run.stepsPerInverseDistance);
  w.PutVector(run.middleRow);
  return w.bytes();
}

bool ReadRun(const std::vector<uint8_t>& bytes, LensStagesRun* run) {
  testsupport::RecordReader r(bytes);
  run->result = r.Get<int>();
  run->stages = r.GetVector<int32_t>();
  run->matcherAlive = r.GetVector<uint8_t>();
  run->metricTablesAlive = r.GetVector<uint8_t>();
  run->tablesBefore = r.Get<int32_t>();
  run->seamRecordsBefore = r.Get<int32_t>();
  run->tablesAfter = r.Get<int32_t>();
  run->seamRecordsAfter = r.Get<int32_t>();
  run->gridCellsKept = r.Get<uint8_t>();
  run->matcherReleased = r.Get<uint8_t>();
  run->horizonErrors = r.GetVector<double>();
  run->poses = r.Get<uint64_t>();
  run->posesWithoutCells = r.Get<int32_t>();
  run->columns = r.Get<int32_t>();
  run->rows = r.Get<int32_t>();
  run->expectedK = r.Get<int32_t>();
  run->stepsPerInverseDistance = r.Get<double>();
  run->middleRow = r.GetVector<float>();
  return r.ok();
}

TEST_F(StitchEngineLensStagesTest, StagesRunInOrderAndFreeTheMatcherAndGridBuffers) {
  LensStagesRun run_;
  ASSERT_TRUE(ReadRun(SharedRoomRun(), &run_)) << "the run's record is cut short";
  EXPECT_EQ(run_.result, 0);
  EXPECT_GT(run_.tablesBefore, 0);
  EXPECT_GT(run_.seamRecordsBefore, 0);
  EXPECT_EQ(run_.tablesAfter, 0);
  EXPECT_EQ(run_.seamRecordsAfter, 0);
  EXPECT_TRUE(run_.gridCellsKept);  // the grid itself stays for the destructor

  const std::vector<int32_t>& stages = run_.stages;
  ASSERT_EQ(run_.matcherAlive.size(), stages.size());
  ASSERT_EQ(run_.metricTablesAlive.size(), stages.size());
  const std::vector<int32_t> expected = {5, 6, 7, 8, 9, 10};
  auto at = std::search(stages.begin(), stages.end(), expected.begin(), expected.end());
  ASSERT_NE(at, stages.end());
  const size_t i = at - stages.begin();
  EXPECT_TRUE(run_.matcherAlive[i + 3]);        // the parallax stage still reads it
  EXPECT_FALSE(run_.matcherAlive[i + 4]);       // released when 9 is written
  EXPECT_FALSE(run_.metricTablesAlive[i + 4]);  // with the matcher's colour tables
  EXPECT_TRUE(run_.matcherReleased);
}

TEST_F(StitchEngineLensStagesTest, RunLeavesPosesGridAndInverseDistanceField) {
  LensStagesRun run_;
  ASSERT_TRUE(ReadRun(SharedRoomRun(), &run_)) << "the run's record is cut short";
  EXPECT_EQ(run_.result, 0);
  ASSERT_EQ(run_.poses, static_cast<uint64_t>(scene_rig::kLenses));
  const int K = run_.expectedK;
  EXPECT_EQ(run_.columns, 2 * K + 4);
  EXPECT_EQ(run_.rows, K + 4);
  EXPECT_GT(run_.stepsPerInverseDistance, 0);

  std::vector<double> errors = run_.horizonErrors;
  ASSERT_FALSE(errors.empty());
  std::sort(errors.begin(), errors.end());
  EXPECT_LT(errors[errors.size() / 2], 0.03);
  EXPECT_LT(errors[errors.size() * 9 / 10], 0.1);
  EXPECT_EQ(run_.posesWithoutCells, 0);
  ASSERT_FALSE(run_.middleRow.empty());
  for (float v : run_.middleRow) EXPECT_GE(v, 1e-7f);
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
