#include "stitch/render/ExposureAligner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "stitch/core/LensModel.h"
#include "tests/support/AlignerPlanes.h"

// Sets the model of an aligner directly.
class ExposureAlignerTestPeer {
public:
  static void SetModel(ExposureAligner& a, double left, double right, double horizontal) {
    for (int i = 0; i < ExposureAligner::kMaxBands; ++i) {
      a.blocks_[0][i] = left;
      a.blocks_[1][i] = right;
      a.blocks_[2][i] = horizontal;
    }
  }
  static void SetPredictions(ExposureAligner& a, int left, int right, int horizontal) {
    for (AlignBand& band : a.bands_) {
      band.prediction[0] = left;
      band.prediction[1] = right;
      band.prediction[2] = horizontal;
    }
  }
};

namespace {

using testsupport::AlignerPlanes;
using testsupport::Motion;
using testsupport::ProceduralTexture;

constexpr int W = AlignerPlanes::kWidth, H = AlignerPlanes::kHeight, N = AlignerPlanes::kPixels;

// The complete shift of an exported alignment at frame pixel (x, y): the band
// model interpolated between bands plus the node grid, bilinear between nodes.
void ShiftAt(const uint8_t* record, double x, double y, double* dx, double* dy) {
  double blocks[3][40], nodes[35][2];
  std::memcpy(blocks, record, sizeof(blocks));
  std::memcpy(nodes, record + sizeof(blocks), sizeof(nodes));
  const double b = std::min(std::max((y - 12) / 30 - 14.5 / 30, 1e-9), 39 - 1e-9);
  const int h = static_cast<int>(b);
  const double f = b - h;
  auto band = [&](int k) { return blocks[k][h] * (1 - f) + blocks[k][h + 1] * f; };
  const double rx = (x - 216) / 200, ry = (y - 212) / 200;
  const int o = std::min(std::max(static_cast<int>(std::floor(rx)), 0), 5);
  const int r = std::min(std::max(static_cast<int>(std::floor(ry)), 0), 3);
  const double fx = std::min(std::max(rx - o, 0.0), 1.0), fy = std::min(std::max(ry - r, 0.0), 1.0);
  auto grid = [&](int c) {
    const int n = r * 7 + o;
    return (1 - fx) * (1 - fy) * nodes[n][c] + fx * (1 - fy) * nodes[n + 1][c] + (1 - fx) * fy * nodes[n + 7][c] +
           fx * fy * nodes[n + 8][c];
  };
  *dx = band(2) - 12 + grid(0);
  *dy = band(0) + (x - 16) * (band(1) - band(0)) / 1600 - 12 + grid(1);
}

// Residual of the smooth field along the node columns (frame x 216 + 200 i).
double NodeProfile(double x, const double values[7]) {
  const double u = std::min(std::max((x - 216) / 200, 0.0), 6.0);
  const int i = std::min(static_cast<int>(u), 5);
  return values[i] + (values[i + 1] - values[i]) * (u - i);
}

struct MotionCase {
  const char* name;
  Motion motion;
  int greenOffset;  // the exposure green this much brighter than the reference
};

const double kResidualX[7] = {0, 0, 2, 2, 2, 0, 0};
const double kResidualY[7] = {0, 0, -1, -1, -1, 0, 0};

std::vector<MotionCase> MotionCases() {
  return {
      {"Identical", [](double, double, double* dx, double* dy) { *dx = 0, *dy = 0; }, 0},
      {"HorizontalMinus3", [](double, double, double* dx, double* dy) { *dx = -3, *dy = 0; }, 0},
      {"VerticalPlus2", [](double, double, double* dx, double* dy) { *dx = 0, *dy = 2; }, 20},
      {"RollingShutter",
       [](double x, double, double* dx, double* dy) { *dx = 1, *dy = 4.0 * (x - 16) / 1600; }, -9},
      {"ResidualOnBandShift",
       [](double x, double, double* dx, double* dy) {
         *dx = -2 + NodeProfile(x, kResidualX);
         *dy = 1 + NodeProfile(x, kResidualY);
       },
       0},
  };
}

class ExposureAlignerRecovery : public ::testing::TestWithParam<int> {};

TEST_P(ExposureAlignerRecovery, RecoversMotionAndWarpsOntoReference) {
  const MotionCase mc = MotionCases()[GetParam()];
  SCOPED_TRACE(mc.name);
  AlignerPlanes planes;
  planes.Render(ProceduralTexture(7), mc.motion, mc.greenOffset);
  ExposureAligner aligner(16, 12, W, H);
  planes.Bind(aligner);
  aligner.Align(0);

  std::vector<uint8_t> record(ExposureAligner::AlignmentSize());
  aligner.ExportAlignment(record.data());
  double worst = 0;
  for (int y = 40; y < H - 40; y += 8)
    for (int x = 40; x < W - 40; x += 8) {
      double tx, ty, ax, ay;
      mc.motion(x, y, &tx, &ty);
      ShiftAt(record.data(), x, y, &ax, &ay);
      worst = std::max({worst, std::fabs(ax - tx), std::fabs(ay - ty)});
    }
  EXPECT_LE(worst, 0.25);

  // The warped exposure shows the reference.
  double diff = 0;
  int count = 0;
  for (int y = 40; y < H - 40; ++y)
    for (int x = 40; x < W - 40; ++x) {
      diff += std::abs(planes.workPlanes[N + y * W + x] - planes.referencePlanes[N + y * W + x]);
      ++count;
    }
  EXPECT_LT(diff / count, 8.0) << "mean difference of plane 1 (8 x level)";
}

INSTANTIATE_TEST_SUITE_P(Motions, ExposureAlignerRecovery, ::testing::Range(0, 5),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(MotionCases()[info.param].name);
                         });


// Every green and plane at one level, with the quarters.
class ExposureAlignerTest : public ::testing::Test {
protected:
  void TearDown() override { LensModel::Instance()->stitchSubMode = 0; }

  // Model, grid and warp of an aligner that found no shift: blocks all 12,
  // a zero grid and the exposure planes copied with plane 0's zeros raised to
  // 1. The last group column and row have no source inside the frame and are
  // filled from the edge.
  static void ExpectNeutral(const ExposureAligner& aligner, const AlignerPlanes& planes) {
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < ExposureAligner::kMaxBands; ++i) ASSERT_EQ(aligner.Block(k, i), 12) << k << " " << i;
    for (int n = 0; n < ExposureAligner::kNodes; ++n) {
      ASSERT_EQ(aligner.Node(n, 0), 0) << n;
      ASSERT_EQ(aligner.Node(n, 1), 0) << n;
    }
    for (int c = 0; c < 3; ++c)
      for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
          const int expected = planes.exposurePlanes[c * N + std::min(y, H - 5) * W + std::min(x, W - 5)];
          ASSERT_EQ(planes.workPlanes[c * N + y * W + x], c == 0 ? std::max(expected, 1) : expected)
              << c << " " << y << " " << x;
        }
  }
};

TEST_F(ExposureAlignerTest, IdenticalPlanesHaveCubeMinimaAtTheWindowMiddle) {
  AlignerPlanes planes;
  planes.Render(ProceduralTexture(3), [](double, double, double* dx, double* dy) { *dx = 0, *dy = 0; });
  ExposureAligner aligner(16, 12, W, H);
  planes.Bind(aligner);
  aligner.Align(0);
  ASSERT_EQ(aligner.QuarterBandCount(), 10);
  ASSERT_EQ(aligner.BandCount(), 40);
  for (int i = 0; i < aligner.QuarterBandCount(); ++i) {
    const AlignBand& band = aligner.QuarterBand(i);
    ASSERT_TRUE(band.Valid()) << i;
    EXPECT_EQ(band.minimum[0], 24);
    EXPECT_EQ(band.minimum[1], 24);
    EXPECT_EQ(band.minimum[2], 24);
  }
  for (int i = 0; i < aligner.BandCount(); ++i) {
    const AlignBand& band = aligner.Band(i);
    ASSERT_TRUE(band.Valid()) << i;
    EXPECT_EQ(band.minimum[0], 12) << i;
    EXPECT_EQ(band.minimum[1], 12) << i;
    EXPECT_EQ(band.minimum[2], 12) << i;
    EXPECT_EQ(band.prediction[0], 0);
    EXPECT_GT(band.accepted, 0);
  }
  ExpectNeutral(aligner, planes);
}

TEST_F(ExposureAlignerTest, HorizontalShiftOfMinus3PixelsGivesBlock3At9) {
  AlignerPlanes planes;
  planes.Render(ProceduralTexture(5), [](double, double, double* dx, double* dy) { *dx = -3, *dy = 0; });
  ExposureAligner aligner(16, 12, W, H);
  planes.Bind(aligner);
  aligner.Align(0);
  for (int i = 0; i < ExposureAligner::kMaxBands; ++i) {
    EXPECT_EQ(aligner.Block(0, i), 12);
    EXPECT_EQ(aligner.Block(1, i), 12);
    EXPECT_EQ(aligner.Block(2, i), 9);
  }

  // A stitch sub-mode other than 0 skips the fit: the neutral model.
  LensModel::Instance()->stitchSubMode = 1;
  aligner.Align(0);
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < ExposureAligner::kMaxBands; ++i) EXPECT_EQ(aligner.Block(k, i), 12) << k << " " << i;
}

// Planes without usable texture: no band matches, the model stays neutral,
// nothing is NaN and the warp copies the exposure.
TEST_F(ExposureAlignerTest, PlanesWithoutTextureGiveTheNeutralModel) {
  AlignerPlanes planes;
  ExposureAligner aligner(16, 12, W, H);
  planes.Bind(aligner);
  for (int level : {0, 100, 238}) {
    SCOPED_TRACE(level);
    planes.Fill(level);
    aligner.Align(0);
    for (int i = 0; i < aligner.BandCount(); ++i) ASSERT_FALSE(aligner.Band(i).Valid());
    ExpectNeutral(aligner, planes);
  }
}

// A textured cell (checker on rows 1..5 so that no neighbour sees it) of the
// full-scale score grid, in both greens.
void AddSpot(AlignerPlanes& planes, int col, int row) {
  for (int y = 1; y < 6; ++y)
    for (int x = 0; x < 6; ++x) {
      const int i = (12 + 6 * row + y) * W + 16 + 6 * col + x;
      planes.exposureGreen[i] = planes.referenceGreen[i] = ((x + y) & 1) ? 140 : 60;
    }
}

// Band 10 covers pair rows 50..53. A spot on score row 50 gives pair cells on
// rows 49 (no band's) and 50; one on score column 1 gives only column 1.
TEST_F(ExposureAlignerTest, BandWithThreeCandidatesStaysUnmatched) {
  struct Case {
    int spots[2][2];
    bool matched;
  };
  for (const Case& c : {Case{{{1, 50}, {60, 50}}, false}, Case{{{60, 50}, {120, 50}}, true}}) {
    AlignerPlanes planes;
    planes.Fill(100);
    for (const auto& spot : c.spots) AddSpot(planes, spot[0], spot[1]);
    planes.UpdateQuarters();
    ExposureAligner aligner(16, 12, W, H);
    planes.Bind(aligner);
    aligner.Align(0);
    const AlignBand& band = aligner.Band(10);
    EXPECT_EQ(band.Valid(), c.matched);
    EXPECT_EQ(band.accepted, c.matched ? 2 : 0);
    if (!c.matched)
      for (int k = 0; k < 3; ++k) {
        EXPECT_EQ(band.minimum[k], 12);
        EXPECT_EQ(band.values[k], 12 + band.prediction[k]);
      }
    for (int i = 0; i < aligner.BandCount(); ++i)
      if (i != 10) {
        EXPECT_FALSE(aligner.Band(i).Valid()) << i;
      }
  }
}

TEST(ExposureAlignerRules, BaseSpacingOfACandidateList) {
  using S = ExposureAligner::Scale;
  struct Case {
    S scale;
    int candidates, spacing;
  } cases[] = {{S::kFull, 4, 2},    {S::kFull, 63, 2},     {S::kFull, 64, 3},     {S::kFull, 112, 3},
               {S::kFull, 113, 4},  {S::kFull, 2800, 19},  {S::kQuarter, 126, 2}, {S::kQuarter, 127, 3},
               {S::kQuarter, 224, 3}, {S::kQuarter, 225, 4}};
  for (const Case& c : cases) EXPECT_EQ(ExposureAligner::BaseSpacing(c.candidates, c.scale), c.spacing) << c.candidates;
}

TEST(ExposureAlignerRules, FullBandPredictionsFromTheQuarterBands) {
  AlignBand quarter[10], full[40];
  // One valid quarter band: every full band takes its values.
  quarter[6].bestCost = 500;
  std::copy_n((const int[]){26, 27, 21}, 3, quarter[6].values);
  ExposureAligner::PredictFullBands(quarter, 10, full, 40);
  for (const AlignBand& band : full) {
    EXPECT_EQ(band.prediction[0], 8);
    EXPECT_EQ(band.prediction[1], 12);
    EXPECT_EQ(band.prediction[2], -12);
  }
  // Two valid bands (centres 0.25 and 0.75): ends copied, between interpolated.
  quarter[6].bestCost = 0;
  quarter[2].bestCost = quarter[7].bestCost = 100;
  std::copy_n((const int[]){24, 24, 24}, 3, quarter[2].values);
  std::copy_n((const int[]){34, 24, 14}, 3, quarter[7].values);
  ExposureAligner::PredictFullBands(quarter, 10, full, 40);
  struct Expect {
    int band, left, right, horizontal;
  } expects[] = {{0, 0, 0, 0}, {9, 0, 0, 0}, {10, 1, 0, -1}, {20, 21, 0, -21}, {29, 39, 0, -39}, {30, 40, 0, -40}, {39, 40, 0, -40}};
  for (const Expect& e : expects) {
    EXPECT_EQ(full[e.band].prediction[0], e.left) << e.band;
    EXPECT_EQ(full[e.band].prediction[1], e.right) << e.band;
    EXPECT_EQ(full[e.band].prediction[2], e.horizontal) << e.band;
  }
}

TEST(ExposureAlignerRules, CoefficientsTriedByTheBandFit) {
  const int cases[][2] = {{1, 1}, {4, 4}, {5, 4}, {7, 5}, {10, 8}, {11, 8}, {40, 8}};
  for (const auto& c : cases) EXPECT_EQ(ExposureAligner::MaxCoefficients(c[0]), c[1]) << c[0];
}

TEST(ExposureAlignerRules, BandCurveFit) {
  double coefficients[ExposureAligner::kMaxCoefficients];
  double x[11], y[11], w[11];
  // A line over 11 bands is fitted with two coefficients.
  for (int k = 0; k < 11; ++k) {
    x[k] = 3 * k;
    y[k] = 10 + 0.5 * x[k];
    w[k] = 1;
  }
  ASSERT_EQ(ExposureAligner::FitBandCurve(x, y, w, 11, 40, coefficients), 2);
  EXPECT_NEAR(ExposureAligner::EvaluateCurve(coefficients, 2, 39), 29.5, 1e-9);
  // Singular normal equations (all points on one x) keep the best lower order.
  const double sx[2] = {5, 5}, sy[2] = {10, 13}, sw[2] = {1, 2};
  ASSERT_EQ(ExposureAligner::FitBandCurve(sx, sy, sw, 2, 40, coefficients), 1);
  EXPECT_NEAR(coefficients[0], 12.4, 1e-9);
  // No weight at all: nothing can be fitted.
  const double zw[2] = {0, 0};
  EXPECT_EQ(ExposureAligner::FitBandCurve(sx, sy, zw, 2, 40, coefficients), 0);
}

// Cubes of n^3 whose minimum lies at `at` and rises by 1000 a step (bands
// from `first` on).
std::vector<int32_t> Cubes(int bands, int n, const int at[3], int first = 0,
                           std::vector<int32_t> cubes = std::vector<int32_t>()) {
  cubes.resize(static_cast<size_t>(bands) * n * n * n);
  for (int b = first; b < bands; ++b)
    for (int m = 0; m < n; ++m)
      for (int j = 0; j < n; ++j)
        for (int l = 0; l < n; ++l)
          cubes[((static_cast<size_t>(b) * n + m) * n + j) * n + l] =
              5000 + 1000 * (std::abs(m - at[0]) + std::abs(j - at[1]) + std::abs(l - at[2]));
  return cubes;
}

// Forty full bands agreeing at (12, 12, 9); band 20 holds values far off.
void AgreeingBands(AlignBand* bands, bool band20Valid) {
  for (int i = 0; i < 40; ++i) {
    bands[i] = AlignBand();
    bands[i].bestCost = 5000;
    std::copy_n((const int[]){12, 12, 9}, 3, bands[i].minimum);
    std::copy_n((const int[]){12, 12, 9}, 3, bands[i].values);
  }
  bands[20].bestCost = band20Valid ? 5000 : 0;
  std::copy_n((const int[]){20, 2, 21}, 3, bands[20].minimum);
  std::copy_n((const int[]){20, 2, 21}, 3, bands[20].values);
}

TEST(ExposureAlignerRules, UnmatchedBandTakesNoPartInAgreementOrFit) {
  const int at[3] = {12, 12, 9};
  const std::vector<int32_t> cubes = Cubes(40, 24, at);
  AlignBand bands[40];
  for (bool valid : {false, true}) {
    AgreeingBands(bands, valid);
    ExposureAligner::AgreeBands(bands, 40, cubes.data(), 24);
    // A valid band 20 is pulled towards the others; an unmatched one stays.
    EXPECT_EQ(bands[20].values[0] != 20, valid);
    for (int i = 0; i < 40; ++i)
      if (i != 20) {
        EXPECT_EQ(bands[i].values[0], 12) << i;
      }
  }
  AgreeingBands(bands, false);
  double blocks[3][40];
  ExposureAligner::FitBlocks(bands, 40, cubes.data(), 24, blocks);
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ(blocks[0][i], 12) << i;
    EXPECT_EQ(blocks[1][i], 12) << i;
    EXPECT_EQ(blocks[2][i], 9) << i;
  }
  // With no valid band the model is neutral.
  for (AlignBand& band : bands) band.bestCost = 0;
  ExposureAligner::FitBlocks(bands, 40, cubes.data(), 24, blocks);
  for (int k = 0; k < 3; ++k)
    for (int i = 0; i < 40; ++i) EXPECT_EQ(blocks[k][i], 12);
}

TEST(ExposureAlignerRules, AgreementCostIsZeroWithinTolerance) {
  // Bands 4 and 6 (tolerance 6) whose values differ by at most 6 do not move.
  const int at[3] = {12, 12, 12};
  const std::vector<int32_t> cubes = Cubes(8, 24, at);
  AlignBand bands[8];
  for (int i : {4, 6}) {
    bands[i].bestCost = 5000;
    std::copy_n(at, 3, bands[i].minimum);
  }
  std::copy_n((const int[]){12, 12, 12}, 3, bands[4].values);
  std::copy_n((const int[]){18, 6, 15}, 3, bands[6].values);
  ExposureAligner::AgreeBands(bands, 8, cubes.data(), 24);
  EXPECT_EQ(bands[4].minimum[0], 12);
  EXPECT_EQ(bands[6].minimum[0], 12);
  EXPECT_EQ(bands[6].values[0], 18);
}

// Two bands in a cube corner cannot come any closer to band 3 (their
// agreement cost is the largest int); band 3's move gain adds both costs and
// must not wrap.
TEST(ExposureAlignerRules, UnreachableAgreementCostsDoNotWrap) {
  const int corner[3] = {0, 0, 0}, middle[3] = {12, 12, 12};
  const std::vector<int32_t> cubes = Cubes(4, 24, middle, 3, Cubes(4, 24, corner));
  AlignBand bands[4];
  for (int i : {0, 1, 3}) bands[i].bestCost = 5000;
  std::copy_n(middle, 3, bands[3].minimum);
  std::fill_n(bands[3].prediction, 3, -30);
  for (int k = 0; k < 3; ++k) bands[3].values[k] = bands[3].minimum[k] + bands[3].prediction[k];
  ExposureAligner::AgreeBands(bands, 4, cubes.data(), 24);
  EXPECT_GT(bands[3].minimum[0], 12);
  EXPECT_EQ(bands[0].minimum[0], 0);
}

TEST(ExposureAlignerRules, NodeMinimumTies) {
  struct Case {
    std::vector<std::pair<int, int>> minima;
    int a, b;
  } cases[] = {{{{-1, 0}, {0, 0}}, 0, 0}, {{{0, -2}, {1, 1}}, 0, -2}, {{{3, -4}}, 3, -4}, {{}, 0, 0},
               {{{4, 4}, {-4, -4}}, -4, -4}};
  for (const Case& c : cases) {
    int64_t surface[81];
    std::fill(surface, surface + 81, c.minima.empty() ? 7 : 100);
    for (const auto& m : c.minima) surface[(m.second + 4) * 9 + m.first + 4] = 5;
    int a = 99, b = 99;
    ExposureAligner::NodeMinimum(surface, &a, &b);
    EXPECT_EQ(a, c.a);
    EXPECT_EQ(b, c.b);
  }
}

TEST(ExposureAlignerRules, NodeFarFromItsNeighboursIsLeftToTheSolver) {
  for (double dx : {3.0, 4.0}) {
    double nodes[ExposureAligner::kNodes][2] = {};
    nodes[2 * 7 + 3][0] = dx;
    nodes[0][1] = 1;  // a corner inside its tolerance
    uint8_t keep[ExposureAligner::kNodes];
    ExposureAligner::CheckNodes(nodes, keep);
    for (int n = 0; n < ExposureAligner::kNodes; ++n) EXPECT_EQ(keep[n], n == 17 ? dx < 3.5 : true) << n;
    ExposureAligner::SmoothNodes(nodes, keep, 0);
    EXPECT_NEAR(nodes[17][0], dx < 3.5 ? dx : 0.0, 1e-9);
  }
}

// A model of block 3 at 9 (horizontal shift -3) moves every group's source 3
// pixels right; the last group of each row has no source and takes the
// values of its row's last pixel with data.
TEST_F(ExposureAlignerTest, WarpOfAMinus3PixelShiftFillsTheRowEnds) {
  AlignerPlanes planes;
  planes.Render(ProceduralTexture(11), [](double, double, double* dx, double* dy) { *dx = 0, *dy = 0; });
  ExposureAligner aligner(16, 12, W, H);
  planes.Bind(aligner);
  ExposureAlignerTestPeer::SetModel(aligner, 12, 12, 9);
  aligner.WarpExposure();
  for (int c = 0; c < 3; ++c)
    for (int y = 0; y < H; ++y) {
      // The last group row has no source either: rows 1220.. repeat row 1219.
      const uint16_t* out = &planes.workPlanes[c * N + y * W];
      const uint16_t* in = &planes.exposurePlanes[c * N + std::min(y, H - 5) * W];
      for (int x = 0; x < 1628; ++x) {
        const int expected = c == 0 ? std::max<int>(in[x + 3], 1) : in[x + 3];
        ASSERT_EQ(out[x], expected) << c << " " << y << " " << x;
      }
      for (int x = 1628; x < W; ++x) ASSERT_EQ(out[x], out[1627]) << c << " " << y << " " << x;
    }
}

// Shifts far off the frame: every node join, map read and warp group stays
// inside the planes (AddressSanitizer watches), nothing becomes NaN, and
// groups without a source are 0.
TEST_F(ExposureAlignerTest, ShiftsOffTheFrameReadNothingOutside) {
  AlignerPlanes planes;
  planes.Render(ProceduralTexture(13), [](double, double, double* dx, double* dy) { *dx = 1, *dy = -1; });
  ExposureAligner aligner(16, 12, W, H);
  planes.Bind(aligner);
  aligner.Align(0);
  for (double v : {1e7, -1e7, 5000.0, -5000.0, std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(v);
    ExposureAlignerTestPeer::SetModel(aligner, v, v, v);
    aligner.BuildNodeGrid();
    for (int n = 0; n < ExposureAligner::kNodes; ++n) ASSERT_TRUE(std::isfinite(aligner.Node(n, 0) + aligner.Node(n, 1)));
    ExposureAlignerTestPeer::SetModel(aligner, v, v, v);
    aligner.WarpExposure();
    ASSERT_TRUE(std::all_of(planes.workPlanes.begin(), planes.workPlanes.end(), [](uint16_t p) { return p == 0; }));
  }
  // Search windows entirely off the plane: no cost can be computed.
  ExposureAlignerTestPeer::SetPredictions(aligner, 3000, 3000, -3000);
  aligner.MatchBands(ExposureAligner::Scale::kFull);
  for (int i = 0; i < aligner.BandCount(); ++i) EXPECT_FALSE(aligner.Band(i).Valid()) << i;
  for (int i = 0; i < ExposureAligner::kMaxBands; ++i) EXPECT_EQ(aligner.Block(2, i), 12);
}

// Half-pixel shift over the whole 16-bit range: each output is the mean of
// two neighbours.
TEST_F(ExposureAlignerTest, WarpBlendsFullRangeLevels) {
  AlignerPlanes planes;
  planes.Fill(100);
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < N; ++i) planes.exposurePlanes[c * N + i] = (i % W) % 2 ? 65535 : 40001;
  ExposureAligner aligner(16, 12, W, H);
  planes.Bind(aligner);
  ExposureAlignerTestPeer::SetModel(aligner, 12, 12, 11.5);
  aligner.WarpExposure();
  for (int c = 0; c < 3; ++c)
    for (int i : {0, 777, 5 * W + 1000, 1000 * W + 1500}) EXPECT_EQ(planes.workPlanes[c * N + i], 52768) << c << " " << i;
}

// Shifts of odd 1/32 pixels in both axes on a pattern of four levels by
// row and column parity: every pixel weighs its four neighbours with
// (32 - fy)(32 - fx), (32 - fy) fx, fy (32 - fx) and fy fx, on every row of
// a group of four.
TEST_F(ExposureAlignerTest, WarpWeighsOddThirtySecondsInBothAxes) {
  const int levels[2][2] = {{1000, 65533}, {30001, 7}};
  AlignerPlanes planes;
  planes.Fill(100);
  for (int c = 0; c < 3; ++c)
    for (int i = 0; i < N; ++i) planes.exposurePlanes[c * N + i] = static_cast<uint16_t>(levels[(i / W) % 2][(i % W) % 2] + c);
  ExposureAligner aligner(16, 12, W, H);
  planes.Bind(aligner);
  for (const std::array<int, 2>& f : {std::array<int, 2>{5, 3}, {31, 1}, {0, 17}}) {
    const int fx = f[0], fy = f[1];
    ExposureAlignerTestPeer::SetModel(aligner, 12 - fy / 32.0, 12 - fy / 32.0, 12 - fx / 32.0);
    aligner.WarpExposure();
    for (int c = 0; c < 3; ++c)
      for (int y : {40, 41, 42, 43, 600, 1001})
        for (int x : {100, 101, 1502, 1503}) {
          auto v = [&](int dy, int dx) { return levels[(y + dy) % 2][(x + dx) % 2] + c; };
          const int expected = ((32 - fy) * (32 - fx) * v(0, 0) + (32 - fy) * fx * v(0, 1) + fy * (32 - fx) * v(1, 0) +
                                fy * fx * v(1, 1)) >> 10;
          EXPECT_EQ(planes.workPlanes[c * N + y * W + x], expected) << fx << " " << fy << " " << c << " " << y << " " << x;
        }
  }
}

TEST(ExposureAlignerRules, EdgeFillReachesOnly128Pixels) {
  // One line of 300 pixels with data from `first` to `last`, as a row and as a column.
  struct Case {
    int first, last;
    bool before, after;
  } cases[] = {{127, 149, true, false}, {128, 172, false, true}, {128, 171, false, false}, {0, 299, false, false}};
  for (const Case& c : cases)
    for (bool row : {true, false}) {
      const int n = 300;
      std::vector<uint16_t> planes(3 * n, 0);
      for (int p = 0; p < 3; ++p)
        for (int k = c.first; k <= c.last; ++k) planes[p * n + k] = static_cast<uint16_t>(10 * p + 1 + (k == c.last));
      ExposureAligner::EdgeFill(planes.data(), row ? n : 1, row ? 1 : n);
      for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(planes[p * n], c.first == 0 || c.before ? 10 * p + 1 : 0) << c.first << " " << row;
        EXPECT_EQ(planes[p * n + n - 1], c.last == n - 1 || c.after ? 10 * p + 2 : 0) << c.last << " " << row;
        EXPECT_EQ(planes[p * n + (c.first + c.last) / 2], 10 * p + 1);
      }
    }
}

}  // namespace

// The block cost maps and cubes in vector lanes against the plain code, on
// textured greens with scattered levels up to 65535 (clamped to 1023 inside)
// and a shift that takes edge blocks' windows partly off the planes: the
// processor's widest lanes and the AVX2 lanes alike.
TEST(ExposureAlignerRows, LanesGiveThePlainMapsCubesAndWarp) {
  constexpr int kPlain = 1;
  AlignerPlanes planes[3];
  ExposureAligner aligners[3] = {{16, 12, W, H}, {16, 12, W, H}, {16, 12, W, H}};
  std::mt19937 random(81);
  std::uniform_int_distribution<int> pixel(0, N - 1), level(0, 65535);
  planes[0].Render(ProceduralTexture(11), [](double x, double, double* dx, double* dy) {
    *dx = 5;
    *dy = -3 + 2.0 * x / W;
  });
  for (int k = 0; k < N / 40; ++k) planes[0].exposureGreen[pixel(random)] = static_cast<uint16_t>(level(random));
  for (int k = 0; k < N / 40; ++k) planes[0].referenceGreen[pixel(random)] = static_cast<uint16_t>(level(random));
  for (int k = 0; k < N / 640; ++k) planes[0].exposureQuarter[pixel(random) / 16] = static_cast<uint16_t>(level(random));
  for (int k = 0; k < N / 640; ++k) planes[0].referenceQuarter[pixel(random) / 16] = static_cast<uint16_t>(level(random));
  for (int i = 1; i < 3; ++i) {
    planes[i].Render(ProceduralTexture(11), [](double, double, double* dx, double* dy) { *dx = *dy = 0; });
    planes[i].exposureGreen = planes[0].exposureGreen;
    planes[i].referenceGreen = planes[0].referenceGreen;
    planes[i].exposureQuarter = planes[0].exposureQuarter;
    planes[i].referenceQuarter = planes[0].referenceQuarter;
    planes[i].exposurePlanes = planes[0].exposurePlanes;
  }
  aligners[kPlain].UsePortableRows(true);
  aligners[2].UseAvx2Lanes(true);
  for (int i = 0; i < 3; ++i) planes[i].Bind(aligners[i]);

  for (ExposureAligner::Scale scale : {ExposureAligner::Scale::kQuarter, ExposureAligner::Scale::kFull}) {
    const bool full = scale == ExposureAligner::Scale::kFull;
    for (ExposureAligner& aligner : aligners) aligner.MatchBands(scale);
    const int bands = full ? aligners[0].BandCount() : aligners[0].QuarterBandCount(), n = full ? 24 : 48;
    for (int lanes : {0, 2}) {
      SCOPED_TRACE(lanes);
      int maps = 0;
      for (int b = 0; b < bands; ++b) {
        const AlignBand& fast = full ? aligners[lanes].Band(b) : aligners[lanes].QuarterBand(b);
        const AlignBand& plain = full ? aligners[kPlain].Band(b) : aligners[kPlain].QuarterBand(b);
        ASSERT_EQ(fast.accepted, plain.accepted) << b;
        ASSERT_EQ(fast.bestCost, plain.bestCost) << b;
        ASSERT_EQ(std::vector<int>(fast.minimum, fast.minimum + 3), std::vector<int>(plain.minimum, plain.minimum + 3));
        for (int k = 0; k < fast.accepted; ++k, ++maps)
          ASSERT_EQ(0, std::memcmp(aligners[lanes].CostMap(b, k, scale), aligners[kPlain].CostMap(b, k, scale),
                                   sizeof(int32_t) * n * n))
              << b << " " << k;
      }
      EXPECT_GT(maps, 10 * bands);
    }
  }
  for (int i = 0; i < 3; ++i) {
    aligners[i].BuildNodeGrid();
    aligners[i].WarpExposure();
  }
  EXPECT_EQ(planes[0].workPlanes, planes[kPlain].workPlanes);
  EXPECT_EQ(planes[2].workPlanes, planes[kPlain].workPlanes);
}
