#include "stitch/seams/ExposureBalance.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "stitch/core/StitchContext.h"
#include "stitch/core/WorkerTeam.h"
#include "stitch/seams/LensGainSolver.h"
#include "stitch/engine/StitchTables.h"
#include "stitch/seams/tests/BalanceRig.h"

namespace {

using balance_rig::Rig;
namespace cellflag = balance_cell_flags;

// Sample k (row-major) of a lens's seam preview, and a copy of the preview.
uint8_t* PreviewPixel(LensCellStats& stats, int k) {
  return stats.image.get() + static_cast<size_t>(k / stats.imageWidth) * stats.imageStride +
         3 * static_cast<size_t>(k % stats.imageWidth);
}
std::vector<uint8_t> PreviewBytes(const LensCellStats& stats) {
  return std::vector<uint8_t>(stats.image.get(),
                              stats.image.get() + static_cast<size_t>(stats.imageStride) * stats.imageHeight);
}

class ExposureBalanceTest : public ::testing::Test {
protected:
  void SetUp() override {
    tables_ = StitchTables::Instance();
    tables_->BuildColourCurves(25, 1, 1, nullptr, 10, 1.0);
  }
  void TearDown() override { tables_->lensCount = 25; }
  StitchTables* tables_ = nullptr;
};

// Usable: seen by two lenses or more, no covering lens cell of 8-bit luma
// 251 or more, and not in the first rows (5 for 25 lenses, 3 otherwise) or
// the last 7.
TEST_F(ExposureBalanceTest, UsableCellRules) {
  for (int lensCount : {25, 3}) {
    Rig rig(lensCount, 8, 20);
    for (int r = 0; r < 20; ++r)
      for (int c = 0; c < 4; ++c) {
        rig.Cover(0, c, r, 8000);
        if (c != 1) rig.Cover(1, c, r, 8000);
      }
    rig.Cover(1, 2, 10, 16064);  // luma 251
    rig.Cover(1, 3, 10, 16000);  // luma 250
    LensGainSolver solver;
    ExposureBalance stage(rig.grid, rig.lenses, solver);
    stage.CountUsableCells();
    const auto usable = [&](int c, int r) { return (rig.grid.At(c, r).flags & cellflag::kUsable) != 0; };
    const int first = lensCount == 25 ? 5 : 3;
    EXPECT_FALSE(usable(0, first - 1)) << lensCount;
    EXPECT_TRUE(usable(0, first)) << lensCount;
    EXPECT_TRUE(usable(0, 12)) << lensCount;
    EXPECT_FALSE(usable(0, 13)) << lensCount;
    EXPECT_FALSE(usable(1, 10)) << "one lens";
    EXPECT_EQ(rig.grid.At(1, 10).lensCount, 1);
    EXPECT_FALSE(usable(2, 10)) << "luma 251";
    EXPECT_TRUE(usable(3, 10)) << "luma 250";
    EXPECT_EQ(rig.grid.At(3, 10).lensCount, 2);
    EXPECT_TRUE(rig.grid.At(1, 10).flags & cellflag::kCovered);
    EXPECT_FALSE(rig.grid.At(5, 10).flags & cellflag::kCovered);
    EXPECT_FALSE(rig.Cell(0, 1, 10).flags & lens_cell_flags::kShared);
    EXPECT_TRUE(rig.Cell(0, 2, 10).flags & lens_cell_flags::kShared);
  }
}

// The 31st image never has a sample in a block, but its overlaps count.
TEST_F(ExposureBalanceTest, NadirImageNeverInABlock) {
  tables_->lensCount = 31;
  Rig rig(31, 6, 12);
  rig.Cover(0, 2, 5, 6000);
  rig.Cover(30, 2, 5, 6000);
  rig.Cover(0, 3, 5, 6000, 0.4);
  rig.Cover(1, 3, 5, 7000, 0.6);
  rig.Cover(30, 3, 5, 6000);
  LensGainSolver solver;
  solver.Reserve(31);
  ExposureBalance stage(rig.grid, rig.lenses, solver);
  ExposureBalance::PairCounters counters(31);
  stage.GatherPairSamples(2, 5, counters);
  EXPECT_TRUE(solver.blocks.empty());
  EXPECT_EQ(counters.gathered[0 * 31 + 30], 1);
  EXPECT_EQ(counters.gathered[30 * 31 + 0], 1);
  stage.GatherPairSamples(3, 5, counters);
  ASSERT_EQ(solver.blocks.size(), 1u);
  const GainSampleBlock& block = *solver.blocks[0];
  EXPECT_FALSE(block.samples[30].present);
  EXPECT_EQ(block.samples[30].raw[0], tables_->toneDecode[0]);
  ASSERT_TRUE(block.samples[0].present && block.samples[1].present);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(block.samples[1].raw[c], tables_->toneDecode[4 * 7000]);
    EXPECT_EQ(block.samples[1].model[c], block.samples[1].raw[c]);
    EXPECT_EQ(block.samples[1].offsetCoef[c], tables_->vignetCurve[c][1][2 * rig.Cell(1, 3, 5).radius]);
  }
  EXPECT_EQ(counters.gathered[1 * 31 + 30], 1);
  EXPECT_EQ(counters.gathered[0 * 31 + 30], 2);
  EXPECT_EQ(counters.gathered[0 * 31 + 1], 1);
}

// Targets are accepted up to the layout's limit (exclusive); a uniform field
// of accepted targets passes the outlier test and keeps its flag.
TEST_F(ExposureBalanceTest, TargetLimitsPerLayout) {
  struct Case {
    int layout, lens;
    bool flagged;
    int limit;
  };
  for (const Case& t : {Case{25, 5, false, 4096}, Case{25, 5, true, 20480}, Case{30, 4, false, 6144},
                        Case{31, 30, false, 28672}}) {
    for (int value : {t.limit - 1, t.limit}) {
      tables_->lensCount = t.layout;
      Rig rig(t.lens + 1, 10, 10);
      LensCellGrid& window = rig.lenses[static_cast<size_t>(t.lens)]->cellGrid;
      window.offsetFlag = t.flagged;
      for (int r = 0; r < 10; ++r)
        for (int c = 0; c < 10; ++c) {
          LensCell& cell = rig.Cover(t.lens, c, r, 8000);
          cell.flags |= lens_cell_flags::kShared;
          cell.correction[0] = cell.correction[1] = cell.correction[2] = static_cast<int16_t>(-value);
          rig.grid.At(c, r).flags = cellflag::kUsable;
        }
      window.SolveCellCorrections();
      const bool accepted = window.At(5, 5).flags & lens_cell_flags::kCorrectionTarget;
      EXPECT_EQ(accepted, value < t.limit) << t.layout << " lens " << t.lens << " target " << value;
      // Still filled where no target was accepted: zero then.
      if (value == t.limit) {
        EXPECT_EQ(window.At(5, 5).correction[1], 0);
      }
    }
  }
}

// A single target among even targets of 1000 is dropped when it exceeds its
// smoothed value times the layout's factor plus its margin. Its smoothed
// value is 1000 plus its own share of the Gaussian mean: on a 25 x 25 field
// 0.32 % of the difference at width 8 (25 lenses), 1.0 % at width 4 (other
// layouts), which puts the cut near 1952.6 (1.5 x s + 448) and 3985.4
// (3.0 x s + 896).
TEST_F(ExposureBalanceTest, OutlierTargetsAgainstTheFactorOfTheirLayout) {
  struct Case {
    int layout, lens;
    int16_t target;
    bool kept;
  } cases[] = {{25, 5, 1940, true}, {25, 5, 1965, false}, {30, 2, 3960, true}, {30, 2, 4010, false}};
  for (const Case& t : cases) {
    tables_->lensCount = t.layout;
    Rig rig(t.lens + 1, 25, 25);
    LensCellGrid& window = rig.lenses[static_cast<size_t>(t.lens)]->cellGrid;
    for (int r = 0; r < 25; ++r)
      for (int c = 0; c < 25; ++c) {
        LensCell& cell = rig.Cover(t.lens, c, r, 8000);
        cell.flags |= lens_cell_flags::kShared;
        std::fill_n(cell.correction, 3, int16_t{1000});
        rig.grid.At(c, r).flags = cellflag::kUsable;
      }
    window.At(12, 12).correction[2] = t.target;
    window.SolveCellCorrections();
    EXPECT_EQ((window.At(12, 12).flags & lens_cell_flags::kCorrectionTarget) != 0, t.kept)
        << t.layout << " lenses, target " << t.target;
    EXPECT_TRUE(window.At(11, 12).flags & lens_cell_flags::kCorrectionTarget);
  }
}

// A pair block reads each lens's vignetting curve at twice the lens cell's
// Q15 radius (the curve is indexed by a Q16 radius), capped at the curve's
// end; a 25-lens camera has a curve per lens, the other layouts one per row
// of the columns (lens index mod 3).
TEST_F(ExposureBalanceTest, PairSamplesReadTheVignettingCurveAtTheCellRadius) {
  struct Case {
    int layout, lens;
    double radius;
    int index, table;
  } cases[] = {{25, 4, 0.25, 16384, 4}, {25, 7, 0.6, 39320, 7}, {25, 4, 1.2, 65535, 4}, {30, 7, 0.6, 39320, 1}};
  for (const Case& t : cases) {
    tables_->lensCount = t.layout;
    for (int c = 0; c < 3; ++c)
      for (int table : {0, t.table})
        for (int i = 0; i < StitchTables::kVignetCurveSize; ++i) tables_->vignetCurve[c][table][i] = i + 70000 * table;
    Rig rig(t.layout, 6, 12);
    rig.Cover(0, 3, 5, 6000, 0.1);
    rig.Cover(t.lens, 3, 5, 6000, t.radius);
    LensGainSolver solver;
    solver.Reserve(t.layout);
    ExposureBalance stage(rig.grid, rig.lenses, solver);
    ExposureBalance::PairCounters counters(t.layout);
    stage.GatherPairSamples(3, 5, counters);
    ASSERT_EQ(solver.blocks.size(), 1u);
    for (int c = 0; c < 3; ++c)
      EXPECT_EQ(solver.blocks[0]->samples[t.lens].offsetCoef[c], t.index + 70000 * t.table)
          << t.layout << " lenses, lens " << t.lens << ", radius " << t.radius;
  }
}

// Two flagged lenses meet along a column: lens 0 is the reference on the
// left (grey 4000), lens 1 on the right. A meeting is corrected only when at
// least three cells of the current side take part (rows where lens 0 is
// near its centre on the left and far on the right), and in the single-lens
// pass only when the other side is brighter; blended cells keep their
// reference colours.
TEST_F(ExposureBalanceTest, BoundaryCorrections) {
  struct Case {
    const char* name;
    int rows;        // rows with lens 0 far from its centre on the right
    int right;       // lens 1's grey on the right
    bool blended;    // an unflagged lens covers the last column
    bool corrected;  // the right side moves toward the left
  };
  for (const Case& t : {Case{"three cells, brighter", 3, 4400, false, true},
                        Case{"two cells", 2, 4400, false, false},
                        Case{"three cells, darker", 3, 3600, false, false},
                        Case{"blended column", 3, 4400, true, true}}) {
    tables_->lensCount = 3;
    Rig rig(3, 12, 16);
    for (int r = 3; r <= 8; ++r)
      for (int c = 0; c < 12; ++c) {
        const bool left = c <= 5;
        const bool far = !left && r < 3 + t.rows;
        rig.Cover(0, c, r, left ? 4000 : 6000, far ? 0.9 : 0.5, 0.5);
        rig.Cover(1, c, r, left ? 6000 : t.right, 0.5, 0.5);
        if (t.blended && c == 11) rig.Cover(2, c, r, 5000, 0.5, 1.0);
      }
    rig.lenses[0]->cellGrid.offsetFlag = rig.lenses[1]->cellGrid.offsetFlag = 1;
    LensGainSolver solver;
    ExposureBalance stage(rig.grid, rig.lenses, solver);
    stage.CountUsableCells();
    stage.SmoothLensGains();
    for (int r = 3; r < 3 + t.rows; ++r) {
      EXPECT_EQ(rig.grid.At(5, r).ownerLens, 0) << t.name;
      // (The pass over the blended cells moves every single-lens cell.)
      if (!t.blended) {
        EXPECT_EQ(rig.grid.At(5, r).referenceColour[1], 4000) << t.name << " row " << r;
      }
      EXPECT_EQ(rig.grid.At(6, r).ownerLens, 1) << t.name;
      const int moved = t.right - rig.grid.At(6, r).referenceColour[1];
      if (t.corrected) {
        EXPECT_GT(std::abs(moved), 100) << t.name << " row " << r;
      } else {
        EXPECT_EQ(moved, 0) << t.name << " row " << r;
      }
    }
    if (!t.blended) continue;
    for (int r = 3; r <= 8; ++r) {
        EXPECT_EQ(rig.grid.At(11, r).ownerLens, 3) << t.name;
        EXPECT_EQ(rig.grid.At(11, r).referenceColour[1], 5000) << t.name;
      }
  }
}

// With a team the lenses solve their corrections side by side: every lens
// cell ends as with one thread.
TEST_F(ExposureBalanceTest, ATeamGivesTheCellsOfOneThread) {
  tables_->lensCount = 3;
  auto build = [](Rig& rig) {
    for (int r = 3; r <= 8; ++r)
      for (int c = 0; c < 12; ++c) {
        const bool left = c <= 5;
        rig.Cover(0, c, r, left ? 4000 : 6000, !left && r < 6 ? 0.9 : 0.5, 0.5);
        rig.Cover(1, c, r, left ? 6000 : 4400, 0.5, 0.5);
        if (c >= 9) rig.Cover(2, c, r, 5000 + 40 * r, 0.5, 1.0);
      }
    rig.lenses[0]->cellGrid.offsetFlag = rig.lenses[1]->cellGrid.offsetFlag = 1;
  };
  Rig one(3, 12, 16), four(3, 12, 16);
  build(one);
  build(four);
  LensGainSolver solverOne, solverFour;
  WorkerTeam team(4);
  ExposureBalance stageOne(one.grid, one.lenses, solverOne), stageFour(four.grid, four.lenses, solverFour, &team);
  stageOne.CountUsableCells();
  stageOne.SmoothLensGains();
  stageFour.CountUsableCells();
  stageFour.SmoothLensGains();
  bool corrected = false;
  for (int k = 0; k < 3; ++k) {
    const std::vector<LensCell>& a = one.lenses[static_cast<size_t>(k)]->cellGrid.cells;
    const std::vector<LensCell>& b = four.lenses[static_cast<size_t>(k)]->cellGrid.cells;
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(LensCell)), 0) << "lens " << k;
    for (const LensCell& cell : a) corrected = corrected || cell.smoothedCorrection[1] != 0;
  }
  EXPECT_TRUE(corrected);
}

// With a team the lenses re-tone their seam previews side by side: every
// preview ends as with one thread.
TEST_F(ExposureBalanceTest, ATeamCorrectsThePreviewsOfOneThread) {
  constexpr int kLenses = 6;
  auto build = [](Rig& rig) {
    for (int k = 0; k < kLenses; ++k) {
      LensPoseRecord& lens = *rig.lenses[static_cast<size_t>(k)];
      LensCellStats& stats = lens.cellStats;
      for (int i = 0; i < stats.imageStride * stats.imageHeight; ++i)
        stats.image[i] = static_cast<uint8_t>(1 + (i * 13 + k * 71) % 254);
      int n = 0;
      for (LensCell& cell : lens.cellGrid.cells) {
        for (int c = 0; c < 3; ++c) cell.correction[c] = static_cast<int16_t>((n * 37 + c * 11 + k * 5) % 201 - 100);
        ++n;
      }
      for (int c = 0; c < 3; ++c) lens.gainQ14[c] = 12000 + 1500 * k + 700 * c;
    }
  };
  Rig one(kLenses, 6, 6), team(kLenses, 6, 6);
  build(one);
  build(team);
  const std::vector<uint8_t> before = PreviewBytes(one.lenses[0]->cellStats);
  LensGainSolver solverOne, solverTeam;
  WorkerTeam four(4);
  ExposureBalance(one.grid, one.lenses, solverOne).CorrectPreviews();
  ExposureBalance(team.grid, team.lenses, solverTeam, &four).CorrectPreviews();
  EXPECT_NE(PreviewBytes(one.lenses[0]->cellStats), before);
  for (int k = 0; k < kLenses; ++k)
    EXPECT_EQ(PreviewBytes(team.lenses[static_cast<size_t>(k)]->cellStats),
              PreviewBytes(one.lenses[static_cast<size_t>(k)]->cellStats))
        << "lens " << k;
}

// A usable cell that no unflagged lens weights and no flagged lens sees has
// no reference colour: it becomes not usable.
TEST_F(ExposureBalanceTest, CellWithoutWeightsIsNotUsable) {
  tables_->lensCount = 3;
  Rig rig(3, 6, 14);
  for (int c = 0; c < 6; ++c) {
    rig.Cover(0, c, 5, 6000, 0.5, c == 2 ? 0.0 : 0.5);
    rig.Cover(1, c, 5, 6400, 0.5, c == 2 ? 0.0 : 0.5);
  }
  LensGainSolver solver;
  ExposureBalance stage(rig.grid, rig.lenses, solver);
  stage.CountUsableCells();
  ASSERT_TRUE(rig.grid.At(2, 5).flags & cellflag::kUsable);
  stage.SmoothLensGains();
  const PanoCell& cell = rig.grid.At(2, 5);
  EXPECT_FALSE(cell.flags & cellflag::kUsable);
  EXPECT_EQ(cell.ownerLens, -1);
  EXPECT_EQ(cell.referenceColour[0], 0);
  EXPECT_EQ(rig.grid.At(3, 5).ownerLens, 3);
  EXPECT_EQ(rig.grid.At(3, 5).referenceColour[0], 6200);
}

// The seam preview: with unit gains and no correction every byte comes back
// as it was; a correction of one byte (64 codes) moves it by one; codes at
// or past white become 255; samples whose blue byte is 0 stay.
TEST_F(ExposureBalanceTest, CorrectPreview) {
  Rig rig(1, 6, 6);
  LensCellStats& stats = rig.lenses[0]->cellStats;
  const int pixels = stats.imageWidth * stats.imageHeight;
  auto pixel = [&](int k) { return PreviewPixel(stats, k); };
  for (int k = 0; k < pixels; ++k)
    for (int c = 0; c < 3; ++c) pixel(k)[c] = static_cast<uint8_t>(1 + (k * 7 + c * 31) % 255);
  pixel(0)[0] = 0;
  std::vector<uint8_t> before = PreviewBytes(stats);
  const int32_t unit[3] = {16384, 16384, 16384};
  stats.CorrectPreview(unit);
  EXPECT_EQ(PreviewBytes(stats), before);

  for (LensCell& cell : rig.lenses[0]->cellGrid.cells) {
    cell.correction[0] = 64;
    cell.correction[1] = 0;
    cell.correction[2] = -64;
  }
  pixel(1)[0] = 254;
  pixel(1)[2] = 100;
  const int32_t brighter[3] = {16384, 32768, 16384};
  stats.CorrectPreview(brighter);
  EXPECT_EQ(pixel(0)[0], 0);
  EXPECT_EQ(pixel(0)[1], before[1]);
  EXPECT_EQ(pixel(0)[2], before[2]);
  EXPECT_EQ(pixel(1)[0], 255);
  EXPECT_EQ(pixel(1)[2], 99);
  for (int k = 2; k < pixels; k += 97) {
    const uint8_t* old = &before[static_cast<size_t>(k / stats.imageWidth) * stats.imageStride + 3 * (k % stats.imageWidth)];
    if (old[0] < 254) {
      EXPECT_EQ(pixel(k)[0], old[0] + 1) << k;
    }
    if (old[1] > 10 && old[1] < 200) {
      EXPECT_GT(pixel(k)[1], old[1]) << k;
    }
  }
}

// The seam preview goes back to bytes at the nearest step: a gain or
// correction that moves a sample by less than half a byte leaves it, one that
// moves it by half a byte or more moves it by one, whichever the direction.
TEST_F(ExposureBalanceTest, CorrectPreviewRoundsToTheNearestByte) {
  struct Case {
    int32_t gain;        // Q14, every channel
    int16_t correction;  // 14-bit codes, every channel
    int change;          // expected byte change of mid-range samples
  };
  const Case cases[] = {{16384, -1, 0},  {16384, -31, 0}, {16384, -32, 0}, {16384, -33, -1},
                        {16384, 31, 0},  {16384, 32, 1},  {16384, 63, 1},  {16384, -95, -1},
                        {16370, 0, 0},   {16398, 0, 0}};
  for (const Case& k : cases) {
    Rig rig(1, 6, 6);
    LensCellStats& stats = rig.lenses[0]->cellStats;
    const int pixels = stats.imageWidth * stats.imageHeight;
    for (int i = 0; i < pixels; ++i)
      for (int c = 0; c < 3; ++c) PreviewPixel(stats, i)[c] = static_cast<uint8_t>(20 + (i * 7 + c * 31) % 200);
    const std::vector<uint8_t> before = PreviewBytes(stats);
    for (LensCell& cell : rig.lenses[0]->cellGrid.cells) std::fill_n(cell.correction, 3, k.correction);
    const int32_t gains[3] = {k.gain, k.gain, k.gain};
    stats.CorrectPreview(gains);
    const std::vector<uint8_t> after = PreviewBytes(stats);
    int wrong = 0;
    for (int i = 0; i < pixels; ++i)
      for (int c = 0; c < 3; ++c) {
        const size_t at = static_cast<size_t>(i / stats.imageWidth) * stats.imageStride + 3 * (i % stats.imageWidth) + c;
        if (after[at] != before[at] + k.change) ++wrong;
      }
    EXPECT_EQ(wrong, 0) << "gain " << k.gain << ", correction " << k.correction;
  }
}

// A data sample darkened to nothing keeps blue 1, the least value that
// still marks data; green and red may reach 0, and a sample without data
// stays without.
TEST_F(ExposureBalanceTest, CorrectPreviewKeepsDarkSamplesAsData) {
  Rig rig(1, 6, 6);
  LensCellStats& stats = rig.lenses[0]->cellStats;
  const int pixels = stats.imageWidth * stats.imageHeight;
  for (int k = 0; k < pixels; ++k) std::fill_n(PreviewPixel(stats, k), 3, uint8_t{3});
  PreviewPixel(stats, 7)[0] = 0;
  for (LensCell& cell : rig.lenses[0]->cellGrid.cells) std::fill_n(cell.correction, 3, int16_t{-1000});
  const int32_t unit[3] = {16384, 16384, 16384};
  stats.CorrectPreview(unit);
  for (int k = 0; k < pixels; ++k) {
    const uint8_t* p = PreviewPixel(stats, k);
    EXPECT_EQ(p[0], k == 7 ? 0 : 1) << k;
    EXPECT_EQ(p[1], k == 7 ? 3 : 0) << k;
    EXPECT_EQ(p[2], k == 7 ? 3 : 0) << k;
  }
}

// No usable cell (the lenses do not overlap): gains stay 1.0, the
// correction fields are zero, the previews and colours stay, and the
// stored gains are 1.0 with no flag.
TEST_F(ExposureBalanceTest, NoUsableCellChangesNothing) {
  Rig rig(25, 8, 16);
  for (int r = 0; r < 16; ++r)
    for (int c = 0; c < 8; ++c) rig.Cover(c < 4 ? 0 : 1, c, r, 3000 + 100 * c);
  for (auto& lens : rig.lenses) {
    LensCellStats& stats = lens->cellStats;
    for (int k = 0; k < stats.imageStride * stats.imageHeight; ++k) stats.image[k] = static_cast<uint8_t>(1 + k % 200);
  }
  const std::vector<LensCell> cells0 = rig.lenses[0]->cellGrid.cells;
  const std::vector<uint8_t> image0(rig.lenses[0]->cellStats.image.get(),
                                    rig.lenses[0]->cellStats.image.get() +
                                        rig.lenses[0]->cellStats.imageStride * rig.lenses[0]->cellStats.imageHeight);
  StitchContext& context = *StitchContext::Instance();
  context.templateMode = 0;
  LensGainSolver solver;
  ExposureBalance(rig.grid, rig.lenses, solver).Run();
  for (const auto& lens : rig.lenses)
    for (int c = 0; c < 3; ++c) EXPECT_EQ(lens->gainQ14[c], 16384);
  for (int i = 0; i < 25; ++i) {
    EXPECT_EQ(context.stitchTemplate.lensGainRecords[i][1], 16384);
    EXPECT_EQ(context.stitchTemplate.lensFlags[i], 0);
  }
  const auto& cells = rig.lenses[0]->cellGrid.cells;
  for (size_t n = 0; n < cells.size(); ++n) {
    EXPECT_EQ(cells[n].colour[1], cells0[n].colour[1]);
    EXPECT_EQ(cells[n].correction[1], 0);
  }
  EXPECT_EQ(std::vector<uint8_t>(rig.lenses[0]->cellStats.image.get(),
                                 rig.lenses[0]->cellStats.image.get() + image0.size()),
            image0);
  EXPECT_TRUE(solver.lenses.empty());
}

}  // namespace
