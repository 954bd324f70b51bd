// A whole stitch of the generator's sphere at infinity whose lenses carry
// known green and red gain errors (up to +-8 %, linear light): the exposure
// balance solves gains that undo them, brings the colours two lenses show
// at shared usable cells together, walks the status through 11, 12 and 13,
// and a normal run's stored gains and flags, fed back in template mode 5,
// reach the lens cells and lens records unchanged.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "stitch/core/JobTestHooks.h"
#include "stitch/core/StatusBlock.h"
#include "stitch/core/StitchContext.h"
#include "stitch/pipeline/StitchEngine.h"
#include "stitch/seams/ExposureBalance.h"
#include "stitch/seams/LensGainSolver.h"
#include "stitch/seams/LensWindow.h"
#include "stitch/engine/StitchTables.h"
#include "tests/integration/StitchJobHarness.h"
#include "tests/support/CaptureFixtures.h"
#include "tests/support/SyntheticCapture.h"

namespace {

using namespace stitchtest;

constexpr int kLenses = 25;

// Blue 1; green and red spread over -8 .. +8 % by a fixed rule.
std::vector<std::array<double, 3>> GainErrors() {
  std::vector<std::array<double, 3>> gains(kLenses);
  for (int k = 0; k < kLenses; ++k) {
    gains[k][0] = 1.0;
    gains[k][1] = 1.0 + 0.08 * std::sin(1.7 * k + 0.3);
    gains[k][2] = 1.0 + 0.08 * std::cos(2.3 * k + 1.1);
  }
  return gains;
}

// The capture with the gain errors, or without any.
testsupport::SyntheticCapture MakeCapture(bool withErrors) {
  testsupport::SyntheticOptions options;
  options.textureWidth = 2048;
  options.fullSize = false;
  options.colourAreas = true;
  // Half-saturated hues: the camera response clips strongly saturated
  // colours differently in lenses of different gains.
  options.colourAreaSaturation = 0.5;
  options.cameraResponse = true;
  if (withErrors) options.lensGains = GainErrors();
  testsupport::SyntheticCapture c;
  std::string error;
  if (!testsupport::MakeSyntheticCapture(options, &c, &error)) ADD_FAILURE() << error;
  testsupport::AddGrayFullFrames(c.capture);  // for the full-resolution thread
  return c;
}

const testsupport::SyntheticCapture& Capture() {
  static const testsupport::SyntheticCapture capture = MakeCapture(true);
  return capture;
}

double ExposureBalancePercentile(std::vector<double> v, double p) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

// Everything of the lenses that the balance changes, to run it again from
// the same start.
struct LensState {
  std::vector<std::vector<LensCell>> cells;
  std::vector<std::vector<uint8_t>> images;
  void Save(const StitchEngine& engine) {
    cells.clear();
    images.clear();
    for (const auto& lens : engine.lensPoses) {
      cells.push_back(lens->cellGrid.cells);
      const LensCellStats& s = lens->cellStats;
      const size_t bytes = s.image ? static_cast<size_t>(s.imageStride) * s.imageHeight : 0;
      images.emplace_back(s.image.get(), s.image.get() + bytes);
    }
  }
  void Restore(StitchEngine& engine) const {
    for (size_t i = 0; i < engine.lensPoses.size(); ++i) {
      engine.lensPoses[i]->cellGrid.cells = cells[i];
      if (!images[i].empty()) std::copy(images[i].begin(), images[i].end(), engine.lensPoses[i]->cellStats.image.get());
    }
  }
};

struct SolvedGains {
  std::vector<std::array<double, 3>> gains;
  std::vector<size_t> blocks;
  std::vector<int> flags;
  std::vector<double> scores;
};

SolvedGains Read(const LensGainSolver& solver) {
  SolvedGains s;
  for (const auto& lens : solver.lenses) {
    s.gains.push_back({lens->gains[0], lens->gains[1], lens->gains[2]});
    s.blocks.push_back(lens->ownSamples.size());
    s.flags.push_back(lens->offsetFlag);
    s.scores.push_back(lens->offsetEstimate);
  }
  return s;
}

// The lenses whose offset flag the solver set, in index order.
std::vector<int> FlaggedLenses(const SolvedGains& s) {
  std::vector<int> lenses;
  for (size_t k = 0; k < s.flags.size(); ++k)
    if (s.flags[k]) lenses.push_back(static_cast<int>(k));
  return lenses;
}

std::string LensList(const std::vector<int>& lenses) {
  std::string text;
  for (int k : lenses) text += (text.empty() ? "" : " ") + std::to_string(k);
  return text.empty() ? "none" : text;
}

// Relative linear-light differences per channel of every two lenses that
// cover a usable cell, from the given lens cells.
void PairDifferences(const StitchEngine& engine, const std::vector<std::vector<LensCell>>* cells,
                     std::vector<double> out[3]) {
  const StitchTables& tables = *StitchTables::Instance();
  const PanoCellGrid& grid = engine.cellGrid;
  for (int r = 0; r < grid.rows; ++r)
    for (int c = 1; c <= grid.realColumns; ++c) {
      if (!(grid.At(c, r).flags & balance_cell_flags::kUsable)) continue;
      std::vector<const LensCell*> seen;
      for (size_t k = 0; k < engine.lensPoses.size(); ++k) {
        const LensCellGrid& window = engine.lensPoses[k]->cellGrid;
        int i, j;
        if (!WindowPosition(window, c, r, &i, &j)) continue;
        const LensCell& now = window.At(i, j);
        if (!(now.flags & lens_cell_flags::kValid)) continue;
        seen.push_back(cells ? &(*cells)[k][static_cast<size_t>(j) * window.width + i] : &now);
      }
      for (size_t a = 0; a < seen.size(); ++a)
        for (size_t b = a + 1; b < seen.size(); ++b)
          for (int ch = 0; ch < 3; ++ch) {
            const double x = tables.toneDecode[4 * std::max<int>(seen[a]->colour[ch], 0)];
            const double y = tables.toneDecode[4 * std::max<int>(seen[b]->colour[ch], 0)];
            if (x + y > 0) out[ch].push_back(std::fabs(x - y) / (0.5 * (x + y)));
          }
    }
}

TEST(ExposureBalance, UndoesKnownLensGainsAndEvensOutTheLenses) {
  const testsupport::SyntheticCapture& capture = Capture();
  const Bytes bytes = testsupport::WriteOri(capture.capture);
  StatusBlock block{};
  StitchEngine* engine = nullptr;
  LensState sampled;
  SolvedGains solved;
  std::vector<int> stages;
  bool replaying = false, sawStatus13 = false;
  std::vector<double> before[3], after[3];
  // Template round trip.
  std::vector<std::array<int32_t, 3>> normalPose, storedPose;
  std::vector<int> normalFlags, storedFlags;
  std::vector<std::vector<LensCell>> normalCells;
  bool cellsAgree = true, tableKept = true;

  TestHooks().lensCellsSampled = [&](StitchEngine& e) {
    engine = &e;
    sampled.Save(e);
    StitchContext& context = *StitchContext::Instance();
    replaying = true;

    // A normal run, then template mode 5 from the block it stored.
    const StitchTemplate original = context.stitchTemplate;
    const int originalMode = context.templateMode;
    {
      LensGainSolver solver;
      ExposureBalance(e.cellGrid, e.lensPoses, solver).Run();
      for (auto& lens : e.lensPoses) {
        normalPose.push_back({lens->gainQ14[0], lens->gainQ14[1], lens->gainQ14[2]});
        normalFlags.push_back(lens->cellGrid.offsetFlag);
        normalCells.push_back(lens->cellGrid.cells);
      }
    }
    const StitchTemplate stored = context.stitchTemplate;
    sampled.Restore(e);
    for (auto& lens : e.lensPoses) std::fill_n(lens->gainQ14, 3, 16384);
    context.templateMode = 5;
    {
      LensGainSolver solver;
      ExposureBalance(e.cellGrid, e.lensPoses, solver).Run();
      for (size_t k = 0; k < e.lensPoses.size(); ++k) {
        const auto& lens = e.lensPoses[k];
        storedPose.push_back({lens->gainQ14[0], lens->gainQ14[1], lens->gainQ14[2]});
        storedFlags.push_back(lens->cellGrid.offsetFlag);
        const auto& cells = lens->cellGrid.cells;
        for (size_t n = 0; n < cells.size(); ++n)
          if (std::memcmp(cells[n].colour, normalCells[k][n].colour, sizeof cells[n].colour) != 0) cellsAgree = false;
      }
      tableKept = std::memcmp(&context.stitchTemplate, &stored, sizeof stored) == 0;
    }
    context.templateMode = originalMode;
    context.stitchTemplate = original;
    sampled.Restore(e);
    for (auto& lens : e.lensPoses) std::fill_n(lens->gainQ14, 3, 16384);
    replaying = false;
  };
  TestHooks().statusByteWritten = [&](int byteIndex, int value) {
    if (byteIndex != kStatusStage || replaying) return;
    stages.push_back(value);
    if (value == 11 && engine) solved = Read(engine->gainSolver);
    if (value == 13 && engine) {
      sawStatus13 = true;
      PairDifferences(*engine, &sampled.cells, before);
      PairDifferences(*engine, nullptr, after);
    }
  };
  TestFolder folder("balance");
  BufferReader reader(bytes);
  StitchArgs args;
  args.threads = 4;
  DrawSmallPanorama();
  const int code = StitchBuffer(reader.handle(), folder.path(), CaptureName("balance"),
                                reinterpret_cast<unsigned char*>(&block), args);
  ClearJobTestHooks();
  EXPECT_EQ(code, 0);
  ASSERT_TRUE(sawStatus13);

  // The stage's own status steps.
  const auto at10 = std::find(stages.begin(), stages.end(), 10);
  ASSERT_NE(at10, stages.end());
  ASSERT_GE(stages.end() - at10, 5);
  EXPECT_EQ(std::vector<int>(at10, at10 + 5), (std::vector<int>{10, 11, 12, 13, 15}));

  // Solved gains against the inverse of the applied ones relative to blue,
  // normalised to mean 1 over the lenses as the solver does.
  const auto errors = GainErrors();
  ASSERT_EQ(solved.gains.size(), static_cast<size_t>(kLenses));
  double worst = 0;
  int checked = 0;
  for (int c = 1; c <= 2; ++c) {
    double sum = 0;
    for (int k = 0; k < kLenses; ++k) sum += errors[k][0] / errors[k][c];
    for (int k = 0; k < kLenses; ++k) {
      EXPECT_EQ(solved.gains[k][0], 1.0);
      if (solved.blocks[k] < LensGainSolver::kMinLensBlocks) continue;
      ++checked;
      const double expected = errors[k][0] / errors[k][c] * kLenses / sum;
      worst = std::max(worst, std::fabs(solved.gains[k][c] / expected - 1));
    }
  }
  const std::vector<int> flagged = FlaggedLenses(solved);
  std::printf("gains of %d lens channels with 16 or more blocks: largest error %.4f; lenses flagged %s\n", checked,
              worst, LensList(flagged).c_str());
  EXPECT_EQ(checked, 2 * kLenses);
  EXPECT_LE(worst, 0.015);
  // The gain errors leave tone mismatches that the offset search reads as
  // offsets on seven lenses (of the nine it may flag).
  EXPECT_EQ(flagged, (std::vector<int>{0, 1, 7, 15, 18, 19, 22}));

  // Two lenses at a shared usable cell, before and after the stage.
  const char* names[3] = {"blue", "green", "red"};
  for (int c = 0; c < 3; ++c) {
    const double medianBefore = ExposureBalancePercentile(before[c], 0.5), medianAfter = ExposureBalancePercentile(after[c], 0.5);
    std::printf("%s: %zu lens pairs at usable cells: relative difference median %.4f, 95%% %.4f after; %.4f, 95%% "
                "%.4f before\n",
                names[c], after[c].size(), medianAfter, ExposureBalancePercentile(after[c], 0.95), medianBefore,
                ExposureBalancePercentile(before[c], 0.95));
    ASSERT_GT(after[c].size(), 1000u);
    EXPECT_LE(medianAfter, 0.01) << names[c];
    if (c > 0) {
      EXPECT_GE(medianBefore, 3 * medianAfter) << names[c];
    }
  }

  // Template mode 5 brings the normal run's gains and flags unchanged.
  ASSERT_EQ(storedPose.size(), normalPose.size());
  EXPECT_EQ(storedPose, normalPose);
  EXPECT_EQ(storedFlags, normalFlags);
  EXPECT_TRUE(cellsAgree);
  EXPECT_TRUE(tableKept);
}

// The same scene without gain errors, stitched until the gains are solved:
// every gain stays within 0.5 % of 1. (Dividing the errors out of the
// sampled cells of the capture above does not stand for this capture: the
// colour shading that the sampling takes out depends on each colour's
// chroma, and the camera response clips, both changed by the errors.)
TEST(ExposureBalance, CaptureWithoutErrorsKeepsItsGains) {
  const testsupport::SyntheticCapture capture = MakeCapture(false);
  BufferReader reader(testsupport::WriteOri(capture.capture));
  StitchEngine* engine = nullptr;
  SolvedGains solved;
  TestHooks().lensCellsSampled = [&](StitchEngine& e) { engine = &e; };
  TestHooks().statusByteWritten = [&](int byteIndex, int value) {
    if (byteIndex != kStatusStage || value != 11 || !engine) return;
    solved = Read(engine->gainSolver);
    reader.Cancel();
  };
  TestFolder folder("balance-neutral");
  StatusBlock block{};
  StitchArgs args;
  args.threads = 4;
  const int code = StitchBuffer(reader.handle(), folder.path(), CaptureName("neutral"),
                                reinterpret_cast<unsigned char*>(&block), args);
  ClearJobTestHooks();
  EXPECT_EQ(code, -100);
  ASSERT_EQ(solved.gains.size(), static_cast<size_t>(kLenses));
  double worst = 0, highest = 0;
  for (int k = 0; k < kLenses; ++k) {
    EXPECT_EQ(solved.gains[k][0], 1.0);
    worst = std::max({worst, std::fabs(solved.gains[k][1] - 1), std::fabs(solved.gains[k][2] - 1)});
    highest = std::max(highest, solved.scores[k]);
  }
  const std::vector<int> flagged = FlaggedLenses(solved);
  std::printf("without errors: largest distance of a gain from 1 %.4f; lenses flagged %s, highest offset score %.3f\n",
              worst, LensList(flagged).c_str(), highest);
  EXPECT_LE(worst, 0.005);
  // The offset scores step by 1/8 (each step lowers a lens by 1/2048 of its
  // Q20 vignetting value, about 0.3 % of a mid-grey cell) and flag above 0.6.
  // One lens stays on the first step above the cut: lens 13, through its red
  // against lens 5, a neighbour it shares only 14 blocks with. At those
  // blocks lens 13 is the brighter one in every channel (blue, which no gain
  // changes, by 0.4 % on the mean, 0.7 % at quality 100, each block
  // scattering by about 0.9 %), and
  // the red tone mismatch, the sum of |tone difference| over the 14 blocks,
  // falls from 4378 at no offset to 3839 at step 4 and 3776 at step 5, then
  // rises (3793 at step 6): score 0.625. The last fall is 7 blocks still
  // above lens 5 against 6 below and one crossing. How far down the slot's
  // minimum lies depends on each block's coding and shading: frames coded at
  // quality 100 put it at step 3 (highest score of all lenses 0.5, no flag),
  // with the colour table held at zero too; quality 85 with the table held at
  // zero puts it at step 1, but there lens 21's blue against lens 7 takes the
  // flag at 0.625 instead (24 blocks). Many lenses
  // have a slot whose minimum lies at step 4 (0.5); which of them reaches
  // step 5 follows the few-byte JPEG and colour-table differences of single
  // cells in slots of 8 to 24 blocks. Sensor noise in the frames (variance
  // 0.02 times the level) makes it worse at quality 85: 5 lenses flagged,
  // highest 0.875. The colour table fits strengths of -0.17 .. +0.15 here, as
  // a cluster whose chroma window holds two of the scene's half-saturated
  // areas reads their mixture, which changes with the distance from the
  // image centre, as shading.
  // The lens differences all come from the frames' JPEG coding. Given the
  // camera's own bytes in place of the decoded frames, lenses 13 and 5 agree
  // at those cells (blue -0.06 %, red -0.24 %), every gain lies within 0.1 %
  // of 1, the highest score is 0.375 and the colour table spans -0.11 .. 0.
  // The coding is exact on average but not on a flat, noise-free colour:
  // every pixel of it takes the same 8-bit rounding of Y, Cb and Cr (a near
  // grey (124, 122, 124) decodes as (124, 122, 125); Cb and Cr reach blue
  // and red 1.77 and 1.40 times), and vignetting puts each lens's pixels of
  // one cell on other byte values, so each lens and cell keeps its own error
  // of up to about a byte in blue and red.
  EXPECT_LE(highest, 0.625);
  EXPECT_EQ(flagged, std::vector<int>{13});
}

}  // namespace
