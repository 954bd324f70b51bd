// A whole stitch of the generator's box room (full-size frames rendered from
// the scene) through the exported call: the inverse-distance field the
// engine holds after its parallax stage follows the room's true inverse
// distance over the cells with matches, every real cell's value lies inside
// its depth-step range, and the panorama, drawn at 8,192 x 4,096 (the
// smallest size a container reader takes) to keep the render cheap, matches
// the room seen from the camera centre (WS-PSNR, far above a mirrored or
// shifted copy).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/StitchContext.h"
#include "stitch/pipeline/StitchEngine.h"
#include "stitch/engine/tests/SceneRig.h"
#include "stitch/output/PanoFileReading.h"
#include "tests/integration/StitchJobHarness.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/PanoramaScore.h"
#include "tests/support/StitchableCapture.h"
#include "tests/support/SyntheticCapture.h"

namespace {

using namespace stitchtest;

// The panorama's size (level exponent 26: 8,192 x 4,096), the reduction it
// is scored at and the bounds of its score.
constexpr int kLevelExponent = 26;
constexpr int kPanoramaWidth = 8192;
constexpr int kScoreStep = 4;
constexpr double kMinScore = 17.0;
constexpr double kMargin = 4.0;

// What the test reads from the engine once the parallax stage is done.
struct FieldCheck {
  bool seen = false;
  size_t realCells = 0;
  int outsideRange = 0;
  int seamJumps = 0;      // rows whose ranges jump across longitude +-pi
  int lowestSeamLow = 0;  // lowest low step in the columns beside the seam
  int lowestOtherLow = 0; // lowest low step elsewhere
  std::vector<double> errors;  // relative error of each cell with matches
};

TEST(RoomDepthField, WholeStitchFollowsTheRoom) {
  const auto start = std::chrono::steady_clock::now();
  testsupport::Bytes bytes;
  testsupport::SyntheticTruth truth;
  ASSERT_TRUE(testsupport::RenderedCapture(testsupport::SyntheticSceneKind::kRoom, &bytes, &truth));
  TestFolder folder("roomfield");
  const std::string name = CaptureName("room");
  ASSERT_TRUE(testsupport::WriteWholeFile(folder.path() + name + ".ori", bytes));
  bytes.clear();
  testsupport::SyntheticScene scene;
  scene.SetKind(truth.scene);
  scene.SetRoom(truth.room);
  scene.SetTilt(truth.cameraTilt[0], truth.cameraTilt[1]);
  const double renderSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  FieldCheck check;
  TestHooks().parallaxEstimated = [&](StitchEngine& engine) {
    ASSERT_TRUE(engine.matcher);
    ASSERT_FALSE(engine.lensGeometries.empty());
    PanoCellGrid& grid = engine.cellGrid;
    const std::vector<char> hit = scene_rig::CellsWithDepthPoints(*engine.matcher, grid, engine.lensPoses,
                                                                  engine.lensGeometries.front()->positionRadius);
    const double perStep = grid.inverseDistancePerStep;
    for (int r = 0; r < grid.rows; ++r)
      for (int c = 1; c <= grid.realColumns; ++c) {
        const PanoCell& cell = grid.At(c, r);
        ++check.realCells;
        if (cell.inverseDistance < cell.depthStepLow * perStep || cell.inverseDistance > cell.depthStepHigh * perStep)
          ++check.outsideRange;
        if (!hit[static_cast<size_t>(r) * grid.columns + c]) continue;
        const double expected = scene_rig::TrueInverseDistance(scene, grid.ColumnLongitude(c), grid.RowPolar(r));
        check.errors.push_back(std::fabs(cell.inverseDistance - expected) / expected);
      }
    // The ranges run on across the back seam as they do between any two
    // neighbouring columns, and the columns beside it reach no nearer
    // infinity than the rest of the room.
    check.lowestSeamLow = check.lowestOtherLow = 1 << 15;
    for (int r = 0; r < grid.rows; ++r) {
      const PanoCell& first = grid.At(1, r);
      const PanoCell& last = grid.At(grid.realColumns, r);
      if (std::abs(first.depthStepLow - last.depthStepLow) > 2 || std::abs(first.depthStepHigh - last.depthStepHigh) > 2)
        ++check.seamJumps;
      for (int c = 1; c <= grid.realColumns; ++c) {
        const bool besideSeam = c <= 20 || c > grid.realColumns - 20;
        int& lowest = besideSeam ? check.lowestSeamLow : check.lowestOtherLow;
        lowest = std::min(lowest, static_cast<int>(grid.At(c, r).depthStepLow));
      }
    }
    check.seen = true;
  };
  // The panorama is drawn small and shows the render alone (the colour
  // stage's chroma maps and local tone curves taken as the identity).
  testsupport::SceneLevelling levelling;
  TestHooks().colourCorrected = [&](StitchEngine&) {
    StitchContext::Instance()->SetLevelExponent(kLevelExponent);
    testsupport::NeutraliseColourStage();
    levelling.CopyFrom(*StitchContext::Instance());
  };
  StitchArgs args;
  args.threads = 4;
  const int result = StitchFile(folder.path(), name, nullptr, args);
  ClearJobTestHooks();
  const double totalSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

  ASSERT_EQ(result, 0);
  ASSERT_TRUE(check.seen);
  std::vector<double>& errors = check.errors;
  ASSERT_FALSE(errors.empty());
  std::sort(errors.begin(), errors.end());
  const double within10 =
      std::count_if(errors.begin(), errors.end(), [](double e) { return e < 0.1; }) / static_cast<double>(errors.size());
  const double median = errors[errors.size() / 2], p90 = errors[errors.size() * 9 / 10];
  std::printf("room through the stitch: %zu of %zu real cells with matches, relative error median %.4f, 90%% %.4f, "
              "within 10%% %.3f; %d cells outside their depth-step range; render %.1f s, total %.1f s\n",
              errors.size(), check.realCells, median, p90, within10, check.outsideRange, renderSeconds, totalSeconds);
  EXPECT_GT(errors.size(), 2000u);
  EXPECT_LT(median, 0.03);
  EXPECT_LT(p90, 0.08);
  EXPECT_GT(within10, 0.93);
  EXPECT_EQ(check.outsideRange, 0);
  EXPECT_EQ(check.seamJumps, 0);
  EXPECT_GE(check.lowestSeamLow, check.lowestOtherLow - 2);

  // The panorama against the room.
  const std::string pnoName = folder.EntryEndingWith(".pno");
  ASSERT_FALSE(pnoName.empty());
  const std::string pno = folder.path() + pnoName;
  std::unique_ptr<PanoFileContents> pano(new PanoFileContents);
  ASSERT_EQ(ReadPanoFile(*pano, pno.c_str()), 0);
  const TagPanoramaFileInfo& info = pano->info;
  const int L = info.max_zoom_level;
  ASSERT_EQ(info.level_width[L], kPanoramaWidth);
  int bad = 0;
  const testsupport::Picture mosaic = testsupport::DecodePanoLevel(*pano, pno, L, kScoreStep, &bad);
  EXPECT_EQ(bad, 0);
  std::vector<double> rowWeight;
  const testsupport::Picture reference =
      testsupport::SceneReference(truth, levelling, info, mosaic.width, mosaic.height, kScoreStep, &rowWeight);
  const testsupport::SceneScore score = testsupport::ScoreAgainstScene(mosaic, reference, rowWeight);
  std::printf("room panorama decoded at %d x %d against the scene: WS-PSNR %.2f dB as rendered, %.2f dB after a global tone "
              "fit; mirrored %.2f dB, shifted %.2f dB\n",
              mosaic.width, mosaic.height, score.raw, score.fitted, score.mirrored, score.shifted);
  EXPECT_GT(score.fitted, kMinScore);
  EXPECT_GT(score.fitted, score.mirrored + kMargin);
  EXPECT_GT(score.fitted, score.shifted + kMargin);
}

}  // namespace
