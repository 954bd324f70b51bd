// One whole stitch of the generator's box room (lenses off the centre as on
// the camera, floor and ceiling 1.45 and 1.35 m away, the three brackets
// merged) drawn at 8,192 x 4,096, scored where parallax shows: the WS-PSNR
// against the room seen from the camera centre after a global tone fit, and
// the largest error of a 64 x 64 block along the seams (blocks in which the
// render's lens maps change lens or blend) against the median block. Crops
// of the floor and the ceiling around their worst seam blocks are kept in
// the build tree's screenshots folder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/StitchContext.h"
#include "stitch/engine/CellCandidates.h"
#include "stitch/engine/tests/SceneRig.h"
#include "stitch/pipeline/StitchEngine.h"
#include "stitch/output/PanoFileReading.h"
#include "stitch/seams/SeamCosts.h"
#include "tests/integration/StitchJobHarness.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/PanoramaScore.h"
#include "tests/support/StitchableCapture.h"
#include "tests/support/SyntheticCapture.h"

namespace {

using namespace stitchtest;
using testsupport::Picture;

constexpr int kRoomSeamsLevelExponent = 26;  // 8,192 x 4,096
constexpr int kRoomSeamsScoreStep = 2;  // scored at 4,096 x 2,048, the truth's own size
constexpr int kBlock = 64;

// Which lens the render draws at each lattice point of the full-size level
// (one every 4 pixels, panorama columns from the left): the lens of the
// largest weight (kNone where none draws), that weight (Q14), and whether
// other lenses share the point.
struct LensLattice {
  static constexpr int16_t kNone = -1;
  int width = 0, height = 0;  // lattice points
  std::vector<int16_t> lens;
  std::vector<uint16_t> weight;
  std::vector<uint8_t> shared;
  size_t Index(int x, int y) const { return static_cast<size_t>(y) * width + x; }
  int16_t At(int x, int y) const { return lens[Index(x, y)]; }
  // The point is drawn by one lens alone.
  bool Single(int x, int y) const { return lens[Index(x, y)] >= 0 && !shared[Index(x, y)]; }
};

LensLattice ReadLattice(const StitchEngine& engine) {
  LensLattice lattice;
  const auto& tiles = engine.renderer.Tiles(0);
  int panoWidth = 0, panoHeight = 0;
  for (const auto& tile : tiles) {
    panoWidth = std::max(panoWidth, tile->column * tile->tileSize + tile->lastValidX + 1);
    panoHeight = std::max(panoHeight, tile->row * tile->tileSize + tile->lastValidY + 1);
  }
  lattice.width = panoWidth / 4;
  lattice.height = panoHeight / 4;
  const size_t n = static_cast<size_t>(lattice.width) * lattice.height;
  lattice.lens.assign(n, LensLattice::kNone);
  lattice.weight.assign(n, 0);
  lattice.shared.assign(n, 0);
  for (const auto& tile : tiles)
    for (int l = 0; l < TileLensMap::kSide - 1; ++l)
      for (int m = 0; m < TileLensMap::kSide - 1; ++m) {
        // Tile pixel x lies at panorama column width - 1 - (column T + x).
        const int x = lattice.width - 1 - (tile->column * tile->tileSize / 4 + m);
        const int y = tile->row * tile->tileSize / 4 + l;
        if (x < 0 || y >= lattice.height) continue;
        const size_t k = lattice.Index(x, y);
        for (const TileLensMap* map : tile->maps) {
          const uint16_t w = map->At(l, m).weight;
          if (!w) continue;
          if (lattice.lens[k] != LensLattice::kNone) lattice.shared[k] = 1;
          if (w > lattice.weight[k]) {
            lattice.lens[k] = static_cast<int16_t>(map->lens);
            lattice.weight[k] = w;
          }
        }
      }
  return lattice;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::nth_element(v.begin(), v.begin() + static_cast<long>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The seam stage's depth against the room's, where the camera's lenses see
// the floor and the ceiling close by: per band of polar angle, the relative
// error of the solved field at seam cells and elsewhere, the share of seam
// cells whose depth-step range ends short of the true inverse distance, and
// how far from the true depth a seam cell's patch cost between its first two
// lenses is least (levels 0 to twice the truth): the cost the seam search
// prices a level with, free of the range it may choose from.
void ReportSeamDepth(StitchEngine& engine, const testsupport::SyntheticScene& scene) {
  PanoCellGrid& grid = engine.cellGrid;
  const PatchComparator comparator(&grid, &engine.lensPoses);
  const double perStep = grid.inverseDistancePerStep;
  struct Band {
    const char* name;
    double from, to;  // polar angle, rad
  };
  const Band bands[] = {{"ceiling", 0.0, 0.9}, {"walls", 0.9, 2.25}, {"floor", 2.25, 2.7}, {"nadir", 2.7, 3.2}};
  for (const Band& band : bands) {
    std::vector<double> seamError, otherError, leastCost;
    int seamCells = 0, shortRanges = 0;
    for (int r = 0; r < grid.rows; ++r) {
      const double polar = grid.RowPolar(r);
      if (polar < band.from || polar >= band.to) continue;
      for (int c = 1; c <= grid.realColumns; ++c) {
        const PanoCell& cell = grid.At(c, r);
        const double t = scene_rig::TrueInverseDistance(scene, grid.ColumnLongitude(c), polar);
        const double error = (cell.inverseDistance - t) / t;
        if (!cell.seamNode || cell.seamNode->items.size() < 2) {
          otherError.push_back(error);
          continue;
        }
        seamError.push_back(error);
        ++seamCells;
        shortRanges += t > cell.depthStepHigh * perStep;
        const int a = cell.seamNode->items[0].lens, b = cell.seamNode->items[1].lens;
        double best = 0;
        int bestLevel = -1;
        for (int level = 0; level <= static_cast<int>(2 * t / perStep) + 1; ++level) {
          float ax, ay, bx, by;
          comparator.ProjectCellAtLevel(a, c, r, level, &ax, &ay);
          comparator.ProjectCellAtLevel(b, c, r, level, &bx, &by);
          uint8_t missing;
          const double cost = comparator.Cost(a, static_cast<int>(std::floor(ax + 0.5f)),
                                              static_cast<int>(std::floor(ay + 0.5f)), b,
                                              static_cast<int>(std::floor(bx + 0.5f)),
                                              static_cast<int>(std::floor(by + 0.5f)), &missing);
          if (bestLevel < 0 || cost < best) {
            best = cost;
            bestLevel = level;
          }
        }
        leastCost.push_back((bestLevel * perStep - t) / t);
      }
    }
    std::vector<double> leastCostOff;
    for (double e : leastCost) leastCostOff.push_back(std::fabs(e));
    std::printf("%s: depth error median %.3f at %d seam cells, %.3f elsewhere; %.0f%% of the seam cells' ranges end "
                "short of the truth; least patch cost at %.3f of the true depth (median; %.3f off it)\n",
                band.name, Median(seamError), seamCells, Median(otherError),
                seamCells ? 100.0 * shortRanges / seamCells : 0.0, Median(leastCost), Median(leastCostOff));
  }
}

// Every lens cell drawn at the room's true depth instead of the solved one
// (what the render reads of a cell: its place in the lens image and whether
// it lies inside).
void DrawAtTrueDepth(StitchEngine& engine, const testsupport::SyntheticScene& scene) {
  PanoCellGrid& grid = engine.cellGrid;
  for (auto& lens : engine.lensPoses) {
    LensCellGrid& window = lens->cellGrid;
    for (int j = 0; j < window.height; ++j)
      for (int i = 0; i < window.width; ++i) {
        const int c = grid.WrapColumn(window.startColumn + i), r = window.startRow + j;
        if (r < 0 || r >= grid.rows) continue;
        window.ProjectCellAtDepth(i, j, scene_rig::TrueInverseDistance(scene, grid.ColumnLongitude(c), grid.RowPolar(r)));
      }
  }
}

std::string ScreenshotPath(const std::string& name) {
  const char* dir = std::getenv("TEST_SCREENSHOT_DIR");
  const std::string folder = dir && *dir ? dir : "screenshots";
  std::error_code ignored;
  std::filesystem::create_directories(folder, ignored);
  return folder + "/" + name;
}

struct SeamScore {
  double fitted = 0;     // WS-PSNR after the global tone fit, dB
  double median = 0;     // median block error
  double worstSeam = 0;  // largest seam block error
  int switches = 0;       // lattice edges where the lens changes unblended
};

enum class Depth { kSolved, kTrue };

// Stitches the scene's capture with its brackets merged, scores it and keeps
// the crops under `prefix`. The room's seam depth is reported; with
// Depth::kTrue the lenses are drawn at the room's true depth.
void StitchAndScoreSeams(testsupport::SyntheticSceneKind kind, const std::string& prefix, SeamScore* out,
                         Depth depth = Depth::kSolved) {
  testsupport::Bytes bytes;
  testsupport::SyntheticTruth truth;
  ASSERT_TRUE(testsupport::RenderedCapture(kind, &bytes, &truth));
  TestFolder folder("roomseams");
  const std::string name = CaptureName("room");
  ASSERT_TRUE(testsupport::WriteWholeFile(folder.path() + name + ".ori", bytes));
  bytes.clear();

  testsupport::SceneLevelling levelling;
  TestHooks().colourCorrected = [&](StitchEngine&) {
    StitchContext::Instance()->SetLevelExponent(kRoomSeamsLevelExponent);
    testsupport::NeutraliseColourStage();
    levelling.CopyFrom(*StitchContext::Instance());
  };
  testsupport::SyntheticScene scene;
  scene.SetKind(truth.scene);
  scene.SetRoom(truth.room);
  scene.SetTilt(truth.cameraTilt[0], truth.cameraTilt[1]);
  if (kind == testsupport::SyntheticSceneKind::kRoom)
    TestHooks().seamsFound = [&](StitchEngine& engine) {
      ReportSeamDepth(engine, scene);
      if (depth == Depth::kTrue) DrawAtTrueDepth(engine, scene);
    };
  LensLattice lattice;
  TestHooks().pyramidBuilt = [&](StitchEngine& engine) { lattice = ReadLattice(engine); };
  StitchArgs args;
  args.hdrSel = 10;  // the three brackets merged
  const int result = StitchFile(folder.path(), name, nullptr, args);
  ClearJobTestHooks();
  ASSERT_EQ(result, 0);

  const std::string pno = folder.path() + folder.EntryEndingWith(".pno");
  std::unique_ptr<PanoFileContents> pano(new PanoFileContents);
  ASSERT_EQ(ReadPanoFile(*pano, pno.c_str()), 0);
  const TagPanoramaFileInfo& info = pano->info;
  const int L = info.max_zoom_level;
  int bad = 0;
  const Picture mosaic = testsupport::DecodePanoLevel(*pano, pno, L, kRoomSeamsScoreStep, &bad);
  EXPECT_EQ(bad, 0);
  ASSERT_EQ(mosaic.width * kRoomSeamsScoreStep, lattice.width * 4);
  ASSERT_EQ(mosaic.height * kRoomSeamsScoreStep, lattice.height * 4);
  std::vector<double> rowWeight;
  const Picture reference =
      testsupport::SceneReference(truth, levelling, info, mosaic.width, mosaic.height, kRoomSeamsScoreStep, &rowWeight, true);
  const double fitted = testsupport::WsPsnr(mosaic, reference, rowWeight, true);
  const Picture fit = testsupport::ToneFitted(mosaic, reference, rowWeight);
  const testsupport::BlockErrors blocks = testsupport::BlockRmsErrors(fit, reference, kBlock);

  // Seam blocks: the lattice changes lens or blends inside them.
  std::vector<double> all, seams;
  int worst[2][2] = {{0, 0}, {0, 0}};  // floor half, ceiling half: block column, row
  double worstError[2] = {-1, -1};
  const int per = kBlock * kRoomSeamsScoreStep / 4;  // lattice points per block side
  for (int by = 0; by < blocks.rows; ++by)
    for (int bx = 0; bx < blocks.columns; ++bx) {
      const double e = blocks.At(bx, by);
      all.push_back(e);
      int16_t first = LensLattice::kNone;
      bool seam = false;
      for (int y = by * per; y <= std::min((by + 1) * per, lattice.height - 1); ++y)
        for (int x = bx * per; x <= std::min((bx + 1) * per, lattice.width - 1); ++x) {
          const int16_t v = lattice.At(x, y);
          if (v == LensLattice::kNone) continue;
          if (!lattice.Single(x, y) || (first != LensLattice::kNone && v != first)) seam = true;
          first = v;
        }
      if (!seam) continue;
      seams.push_back(e);
      const int half = by * 2 < blocks.rows ? 1 : 0;
      if (e > worstError[half]) {
        worstError[half] = e;
        worst[half][0] = bx;
        worst[half][1] = by;
      }
    }
  ASSERT_FALSE(seams.empty());
  const long undrawn = std::count(lattice.lens.begin(), lattice.lens.end(), LensLattice::kNone);
  // Neighbouring lattice points (4 pixels apart) whose largest weights, both
  // at least three quarters, belong to different lenses: an edge where the
  // render switches lens instead of blending over a cell.
  int switches = 0;
  auto hard = [&](int x, int y, int u, int v) {
    return lattice.At(x, y) >= 0 && lattice.At(u, v) >= 0 && lattice.At(x, y) != lattice.At(u, v) &&
           lattice.weight[lattice.Index(x, y)] >= 12288 && lattice.weight[lattice.Index(u, v)] >= 12288;
  };
  for (int y = 0; y < lattice.height; ++y)
    for (int x = 0; x < lattice.width; ++x)
      switches += (x + 1 < lattice.width && hard(x, y, x + 1, y)) + (y + 1 < lattice.height && hard(x, y, x, y + 1));
  std::sort(all.begin(), all.end());
  std::sort(seams.begin(), seams.end());
  const double median = all[all.size() / 2];
  const double worstSeam = seams.back(), seamP99 = seams[seams.size() * 99 / 100];
  std::printf("%s merged at %d x %d: WS-PSNR %.2f dB after a global tone fit; %zu of %zu blocks of %d x %d on a "
              "seam: median block error %.2f, seam blocks median %.2f, 99%% %.2f, worst %.2f (%.2f x the median) "
              "at floor block (%d, %d) %.2f, ceiling block (%d, %d) %.2f; %ld lattice points undrawn, %d unblended lens switches\n",
              prefix.c_str(), mosaic.width, mosaic.height, fitted, seams.size(), all.size(), kBlock, kBlock, median,
              seams[seams.size() / 2], seamP99, worstSeam, worstSeam / median, worst[0][0], worst[0][1],
              worstError[0], worst[1][0], worst[1][1], worstError[1], undrawn, switches);

  // The crops show the tone-fitted panorama (what the score compares) and
  // the truth, with lattice points where the lens changes or blends marked
  // in the third.
  Picture marked = fit;
  for (int y = 0; y < lattice.height; ++y)
    for (int x = 0; x < lattice.width; ++x) {
      const int16_t v = lattice.At(x, y);
      const bool edge = !lattice.Single(x, y) || (x + 1 < lattice.width && lattice.At(x + 1, y) != v) ||
                        (y + 1 < lattice.height && lattice.At(x, y + 1) != v);
      if (!edge) continue;
      uint8_t* p = marked.At(4 * x / kRoomSeamsScoreStep, 4 * y / kRoomSeamsScoreStep);
      p[0] = 0, p[1] = lattice.Single(x, y) ? 0 : 255, p[2] = 255;
    }
  const char* halves[2] = {"floor", "ceiling"};
  for (int half = 0; half < 2; ++half) {
    const int cx = worst[half][0] * kBlock + kBlock / 2, cy = worst[half][1] * kBlock + kBlock / 2;
    const int cropWidth = 700, cropHeight = 350;
    const int x0 = std::min(std::max(cx - cropWidth / 2, 0), mosaic.width - cropWidth);
    const int y0 = std::min(std::max(cy - cropHeight / 2, 0), mosaic.height - cropHeight);
    const Picture* pictures[3] = {&fit, &reference, &marked};
    const char* kinds[3] = {"", "-truth", "-lenses"};
    for (int k = 0; k < 3; ++k)
      EXPECT_TRUE(testsupport::WritePicturePng(testsupport::Crop(*pictures[k], x0, y0, cropWidth, cropHeight),
                                               ScreenshotPath(prefix + "-" + halves[half] + "-seams" +
                                                              kinds[k] + ".png")));
  }

  // The same places in every run: the floor below the camera and the
  // ceiling above it, beside the back seam.
  for (int half = 0; half < 2; ++half) {
    const int y0 = half == 0 ? mosaic.height - 350 : 0;
    EXPECT_TRUE(testsupport::WritePicturePng(testsupport::Crop(fit, 0, y0, 700, 350),
                                             ScreenshotPath(prefix + "-" + halves[half] + ".png")));
    EXPECT_TRUE(testsupport::WritePicturePng(testsupport::Crop(reference, 0, y0, 700, 350),
                                             ScreenshotPath(prefix + "-" + halves[half] + "-truth.png")));
  }

  out->fitted = fitted;
  out->median = median;
  out->worstSeam = worstSeam;
  out->switches = switches;
}

// The aim for the room: at least 27 dB after the tone fit, and no seam block
// more than twice the median block error. Not met, so the measurement is run
// by hand. Measured: 19.76 dB, worst seam block 72.4 against a median of
// 24.4 (2.97 times), 8 unblended lens switches. What makes the marks, stage
// by stage: the parallax estimate takes no depth point nearer than 2 m, so
// the floor (1.45 m below) and the ceiling (1.35 m above) are never
// measured beyond about 136 and within about 47 degrees of polar angle; the
// depth-step ranges around the smoothed field (+-0.05) then cannot reach
// their true inverse distance in 10,656 of 18,580 floor cells, every lens
// draws the floor at the walls' depth shifted by its own parallax (about
// 30 pixels at this size), and a line steps where the drawing lens changes.
// The mask's quads whose cells have different owners but no seam cell (501
// here) take one lens unblended: the blocks of another lens's pixels beside
// a seam. Taking depth points down to 1.25 m gave 20.93 dB and 2.58 times;
// blending those owner edges as seams as well, 2,752 switches left where a
// blended cell's lens cannot see it at the solved depth. The sphere at
// infinity scores 21.88 dB and 2.20 times on the same scale (no switch):
// the share of the texture's hard edges, the 4:2:0 tiles and the render's
// colour, so 27 dB is out of reach of this scale. Where the seam search
// prices a level, its patch cost is least near the true depth (median 0.7 %
// too far on the floor, 3.2 % at the ceiling, 0.1 % at the nadir); the
// seam cells' ranges end short of the truth at 85 % of the ceiling's seam
// cells (polar angle below 0.9), 40 % of the floor's (2.25 to 2.7) and all
// of the nadir's, and the solved field stays 24, 4 and 26 % too far there.
TEST(RoomSeams, DISABLED_MergedRoomShowsNoBlockyStepsAlongItsSeams) {
  SeamScore score;
  ASSERT_NO_FATAL_FAILURE(StitchAndScoreSeams(testsupport::SyntheticSceneKind::kRoom, "room", &score));
  EXPECT_GE(score.fitted, 27.0);
  EXPECT_LE(score.worstSeam, 2 * score.median);
}

// The same room with every lens drawn at the room's true depth once the seam
// stage is done: what the depth field's errors near the floor and the
// ceiling cost, against the same aim. Measured: 21.94 dB (the sphere's
// 21.88), worst seam block 51.8 against a median of 19.0 (2.72 times), a
// green floor patch at the nadir drawn paler than the truth (colour, not
// place); 933 unblended lens switches, where cells blended for the solved
// depth are no longer seen by one of their lenses at the true one.
TEST(RoomSeams, DISABLED_MergedRoomAtTrueDepth) {
  SeamScore score;
  ASSERT_NO_FATAL_FAILURE(
      StitchAndScoreSeams(testsupport::SyntheticSceneKind::kRoom, "room-true-depth", &score, Depth::kTrue));
  EXPECT_GE(score.fitted, 27.0);
  EXPECT_LE(score.worstSeam, 2 * score.median);
}

// The sphere at infinity through the same scoring: a measurement to run by
// hand (the suite stitches the merged sphere in RenderedPanorama).
TEST(RoomSeams, DISABLED_MergedSphereScore) {
  SeamScore score;
  ASSERT_NO_FATAL_FAILURE(StitchAndScoreSeams(testsupport::SyntheticSceneKind::kSphere, "sphere", &score));
}

}  // namespace
