#include "stitch/engine/ColourClusters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "stitch/engine/JobSingletons.h"
#include "stitch/core/LensImageStore.h"
#include "stitch/core/WorkerTeam.h"
#include "stitch/engine/StitchTables.h"

namespace {

class ColourClustersTest : public ::testing::Test {
protected:
  void SetUp() override {
    SetupJobSingletons();
    tables_ = StitchTables::Instance();
    tables_->BuildColourCurves(25, 1, 1, nullptr, 10, 1.0);
  }
  void TearDown() override { FreeJobSingletons(); }

  // Samples of one colour whose chroma changes with the radius as a shading
  // of strength s would make it: corrected with s, every radial bin shows
  // the colour (blue, green, red linear).
  std::vector<ColourSample> ShadedSamples(double s, const double colour[3], int cbBin = -1, int lumaBin = 128) const {
    std::vector<ColourSample> samples;
    for (int b = 0; b <= 256; b += 4) {
      int64_t lin[3];
      for (int c = 0; c < 3; ++c)
        lin[c] = static_cast<int64_t>(colour[c] / (1 + s * tables_->lensTypeShading[c][128 * b] / 65536.0));
      int64_t cb, cr;
      ColourClusters::ChromaRatios(lin[0], lin[1], lin[2], &cb, &cr);
      for (int k = 0; k < 20; ++k) {
        ColourSample sample{};
        sample.radius = 128 * b;
        sample.luma = lumaBin * 256;
        sample.cbRatio = cbBin < 0 ? static_cast<int32_t>(cb) : cbBin * 256;
        sample.crRatio = static_cast<int32_t>(cr);
        sample.selected = 1;
        samples.push_back(sample);
      }
    }
    return samples;
  }

  StitchTables* tables_ = nullptr;
};

// Chroma over luma: a grey is neutral (32768) at any level, black too, where
// the luma rounds to 0 and would leave nothing to divide by.
TEST(ColourClusterRatios, GreyAndBlackAreNeutral) {
  for (int64_t level : {0, 1000, 200000}) {
    int64_t cb = 0, cr = 0;
    ColourClusters::ChromaRatios(level, level, level, &cb, &cr);
    EXPECT_EQ(cb, 32768) << level;
    EXPECT_EQ(cr, 32768) << level;
    EXPECT_EQ(ColourClusters::CbRatio(level, level, level), 32768) << level;
  }
}

TEST_F(ColourClustersTest, TheStrengthOfAShadedColourIsFound) {
  const double orange[3] = {60000, 150000, 300000};
  for (double s : {0.0, 0.5, 1.2, -0.3}) {
    const double found = ColourClusters(*tables_).FitClusterShading(ShadedSamples(s, orange));
    EXPECT_NEAR(found, s, 0.01) << s;
  }
}

TEST_F(ColourClustersTest, TheStrengthSearchStaysWithinItsRange) {
  const double blue[3] = {300000, 120000, 60000};
  for (double s : {-3.0, 4.0}) {
    const double found = ColourClusters(*tables_).FitClusterShading(ShadedSamples(s, blue));
    EXPECT_GE(found, -0.5142578125 - 1e-12) << s;
    EXPECT_LE(found, 1.3142578125 + 1e-12) << s;
    EXPECT_NEAR(found, s < 0 ? -0.5142578125 : 1.3142578125, 1e-9) << s;
  }
}

// Two groups of samples at one (cb, luma) bin each: of two smoothed peaks at
// most 8 cb bins and 16 luma bins apart only the higher is a cluster.
TEST_F(ColourClustersTest, NearPeaksMergeIntoOneCluster) {
  struct Case {
    int cbApart, lumaApart;
    size_t clusters;
  } cases[] = {{8, 0, 1}, {9, 0, 2}, {0, 16, 1}, {0, 17, 2}, {8, 16, 1}, {9, 17, 2}};
  const double grey[3] = {200000, 200000, 200000};
  for (const Case& c : cases) {
    std::vector<ColourSample> samples, second;
    for (int k = 0; k < 8000; ++k) samples.push_back({k % 32768, 100 * 256, 100 * 256, 32768, 0});
    second = ShadedSamples(0, grey, 100 + c.cbApart, 100 + c.lumaApart);
    while (second.size() < 7500) second.insert(second.end(), second.begin(), second.begin() + 100);
    second.resize(7500);
    samples.insert(samples.end(), second.begin(), second.end());
    EXPECT_EQ(ColourClusters(*tables_).FindClusters(samples).size(), c.clusters) << c.cbApart << " " << c.lumaApart;
  }
}

TEST_F(ColourClustersTest, APeakOfSevenThousandIsNoCluster) {
  for (int count : {7000, 7001}) {
    std::vector<ColourSample> samples(static_cast<size_t>(count), ColourSample{0, 90 * 256, 120 * 256, 32768, 0});
    EXPECT_EQ(ColourClusters(*tables_).FindClusters(samples).size(), count > 7000 ? 1u : 0u) << count;
  }
}

// Clusters at luma bins 40 and 200 of one cb bin give a straight run along
// that cb bin: the first strength below 40, a ramp to the second at 200, the
// second above.
TEST_F(ColourClustersTest, TwoClustersSpreadAlongTheirCbBin) {
  ColourClusters(*tables_).SpreadClusters({{128, 200, 1.0}, {128, 40, 0.2}});
  const auto& table = tables_->colourTable;
  for (int l = 0; l < 256; ++l) {
    const double expected = l < 40 ? 0.2 : l >= 200 ? 1.0 : 0.2 + 0.8 * (l - 40) / 160.0;
    EXPECT_NEAR(table[128][l] / 16384.0, expected, 0.002) << l;
  }
  // Away from the run the solved plane stays between the two strengths.
  for (int row : {0, 60, 255})
    for (int l : {0, 128, 255}) {
      EXPECT_GE(table[row][l], 0.2 * 16384 - 40);
      EXPECT_LE(table[row][l], 16384 + 40);
    }
}

TEST_F(ColourClustersTest, FewerThanTwoClustersGiveTheNeutralTable) {
  for (size_t n : {0u, 1u}) {
    std::vector<ColourCluster> clusters(n, ColourCluster{100, 100, 0.7});
    tables_->colourTable[3][4] = 0;
    ColourClusters(*tables_).SpreadClusters(clusters);
    for (const auto& row : tables_->colourTable)
      for (int32_t v : row) ASSERT_EQ(v, 16384);
  }
}

// The smallest 8-bit level whose block is not dark, i.e. whose linear value
// is above 128.
int FirstLitLevel(const StitchTables& tables) {
  int v = 0;
  while (tables.toneDecode[4 * 64 * v] <= 128) ++v;
  return v;
}

TEST_F(ColourClustersTest, DarkOrBrightBlocksAreIgnored) {
  const int lit = FirstLitLevel(*tables_);
  int bright = 255;  // the smallest level above half the linear range
  while (bright > 0 && tables_->toneDecode[4 * 64 * (bright - 1)] > 0x7FFFF) --bright;
  ASSERT_GT(lit, 0);
  ASSERT_LT(bright, 255);
  struct Case {
    int blue, green, red;
    bool kept;
  } cases[] = {{lit, lit, lit, true},         {lit - 1, 128, 128, false}, {128, lit - 1, 128, false},
               {128, 128, lit - 1, false},    {bright - 1, 128, 128, true}, {128, bright, 128, false},
               {128, 128, bright, false}};
  std::vector<uint8_t> planes(3 * static_cast<size_t>(ColourClusters::kPlaneSize));
  for (const Case& c : cases) {
    std::memset(planes.data(), c.blue, ColourClusters::kPlaneSize);
    std::memset(planes.data() + ColourClusters::kPlaneSize, c.green, ColourClusters::kPlaneSize);
    std::memset(planes.data() + 2 * ColourClusters::kPlaneSize, c.red, ColourClusters::kPlaneSize);
    std::vector<ColourSample> samples;
    ColourClusters(*tables_).AppendLensSamples(planes.data(), samples);
    EXPECT_EQ(samples.size(), c.kept ? static_cast<size_t>(101 * 76) : 0u) << c.blue << " " << c.green << " " << c.red;
  }
}

TEST_F(ColourClustersTest, RadialWeightsRunFromTheCentreToTheCorners) {
  EXPECT_EQ(ColourClusters::RadialWeight(50, 37), 262);  // half a step from the centre
  EXPECT_EQ(ColourClusters::RadialWeight(0, 0), 32768);
  EXPECT_EQ(ColourClusters::RadialWeight(100, 75), 32768);
  EXPECT_EQ(ColourClusters::RadialWeight(0, 37), static_cast<int32_t>(std::sqrt(2500.25) / 62.5 * 32768));
}

// A capture of one uniform grey: a single cluster, so the neutral table.
TEST_F(ColourClustersTest, UniformGreyGivesTheNeutralTable) {
  LensImageStore& store = *LensImageStore::Instance();
  store.Reset(25);
  for (int i = 0; i < 25; ++i) std::memset(store.GetImageBuffer(i), 120, LensImageStore::kPreviewImageSize);
  std::vector<ColourSample> samples;
  ColourClusters clusters(*tables_);
  for (int i = 0; i < 25; ++i) clusters.AppendLensSamples(store.GetImageBuffer(i), samples);
  EXPECT_EQ(clusters.FindClusters(samples).size(), 1u);
  tables_->colourTable[10][10] = 0;
  clusters.SampleColourClusters(25);
  for (const auto& row : tables_->colourTable)
    for (int32_t v : row) ASSERT_EQ(v, 16384);
}

// The colour clusters sampled with a team, or without: the colour table of
// the stage's steps run one after the other.
// A bluish colour in every lens but the last, which alone shows a warm one;
// the chroma of both drifts towards the corners as lens shading makes it.
void FillTeamLens(unsigned char* planes, int lens) {
  constexpr int W = ColourClusters::kRowLength, H = ColourClusters::kHeight + 2 * ColourClusters::kMarginY;
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const double r = std::hypot(x - W / 2.0, y - H / 2.0) / std::hypot(W / 2.0, H / 2.0);
      const bool left = lens < 24;
      const int tint = lens % 5;
      const int b = left ? 150 - static_cast<int>(40 * r) + tint : 90 + static_cast<int>(20 * r);
      const int g = 120 - tint;
      const int red = left ? 100 + static_cast<int>(30 * r) : 160 - static_cast<int>(40 * r) + tint;
      const size_t i = static_cast<size_t>(y) * W + x;
      planes[i] = static_cast<unsigned char>(b);
      planes[ColourClusters::kPlaneSize + i] = static_cast<unsigned char>(g);
      planes[2 * ColourClusters::kPlaneSize + i] = static_cast<unsigned char>(red);
    }
}

TEST_F(ColourClustersTest, ATeamOrNoneGivesTheTableOfTheSteps) {
  LensImageStore& store = *LensImageStore::Instance();
  store.Reset(25);
  for (int i = 0; i < 25; ++i) FillTeamLens(store.GetImageBuffer(i), i);
  // The stage's steps one after the other on this thread: the samples of
  // every lens in lens order.
  ColourClusters steps(*tables_);
  std::vector<ColourSample> samples;
  for (int i = 0; i < 25; ++i) steps.AppendLensSamples(store.GetImageBuffer(i), samples);
  steps.SpreadClusters(steps.FindClusters(samples));
  std::vector<int32_t> one(&tables_->colourTable[0][0], &tables_->colourTable[0][0] + sizeof tables_->colourTable / 4);
  int shaded = 0;
  for (int32_t v : one) shaded += v != 16384;
  EXPECT_GT(shaded, 0);

  WorkerTeam team(4);
  for (WorkerTeam* lenses : {static_cast<WorkerTeam*>(nullptr), &team}) {
    std::memset(tables_->colourTable, 0, sizeof tables_->colourTable);
    ColourClusters(*tables_).SampleColourClusters(25, lenses);
    const std::vector<int32_t> table(&tables_->colourTable[0][0],
                                     &tables_->colourTable[0][0] + sizeof tables_->colourTable / 4);
    EXPECT_EQ(table, one) << (lenses ? "team" : "one thread");
  }
}

}  // namespace
