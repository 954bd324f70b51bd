// Numeric rules of the feature matching: track grids per level, patch
// comparison with its overlap scaling and score cache, track constants,
// window layout of degenerate segments, clamped table reads and the pair
// shift clusters.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <random>
#include <vector>

#include "stitch/engine/FeatureMatcher.h"
#include "stitch/engine/FeatureTrack.h"
#include "stitch/engine/MatchMetrics.h"
#include "stitch/engine/PairShiftClusters.h"
#include "stitch/engine/TrackGrid.h"
#include "stitch/engine/TrackObservation.h"
#include "stitch/engine/tests/MatchScene.h"

namespace {

TEST(TrackGrid, SizesAndOffsetsPerLevel) {
  struct Case {
    int level, columns, rows;
    double offsetX, offsetY;
  } cases[] = {{0, 23, 17, 1.6, 1.2}, {1, 46, 34, 7.3, 6.5}, {2, 95, 71, 6.4, 4.8}};
  for (const Case& c : cases) {
    const TrackGrid g = TrackGrid::Of(c.level, 1600, 1200);
    EXPECT_EQ(g.width, 1600 >> (3 - c.level));
    EXPECT_EQ(g.columns, c.columns) << c.level;
    EXPECT_EQ(g.rows, c.rows) << c.level;
    EXPECT_NEAR(g.offsetX, c.offsetX, 1e-9) << c.level;
    EXPECT_NEAR(g.offsetY, c.offsetY, 1e-9) << c.level;
  }
  double x, y;
  TrackGrid::Of(2, 1600, 1200).Centre(3, 2, &x, &y);
  EXPECT_NEAR(x, 3 * 8.2 + 6.4 + 7.5, 1e-9);
  EXPECT_NEAR(y, 2 * 8.2 + 4.8 + 7.5, 1e-9);
  // A preview too small for a single cell gives an empty grid.
  EXPECT_EQ(TrackGrid::Of(0, 100, 80).columns, 0);
}

TEST(TrackGrid, CoarseCellsAndClamping) {
  struct Case {
    int level, c, r, row, column;
  } cases[] = {
      {0, 0, 0, 3, 3},    {0, 11, 8, 19, 25},  {0, 22, 16, 35, 47}, {2, 0, 0, 2, 2},
      {2, 47, 35, 19, 25}, {2, 94, 70, 37, 49}, {2, 500, -300, 0, 49},  // out of range: clamped
  };
  for (const Case& c : cases) {
    int i, j;
    TrackGrid::Of(c.level, 1600, 1200).CoarseCell(c.c, c.r, &i, &j);
    EXPECT_EQ(i, c.row) << c.level << " " << c.c << " " << c.r;
    EXPECT_EQ(j, c.column) << c.level << " " << c.c << " " << c.r;
  }
}

TEST(MatchMetrics, TableReadsAreClamped) {
  matchscene::BuildJobTables();
  const ColourMetricTables* t = matchmetrics::Tables();
  EXPECT_EQ(matchmetrics::Penalty(t, 9, 1000), t->lightness[3][511]);
  EXPECT_EQ(matchmetrics::Penalty(t, -1, -1000), t->lightness[0][1]);
  EXPECT_EQ(matchmetrics::DifferenceCost(t, 700), t->diffWeight[511]);
  EXPECT_EQ(matchmetrics::ScoreCurve(t, 40000), t->rootCompress[32767]);
  EXPECT_EQ(matchmetrics::ScoreCurve(t, -5), 0);
  EXPECT_EQ(matchmetrics::BrightenRow(t, 300), t->shiftedCode[255]);
  // Rounding of 1/65536 units: halves up, on both sides of zero.
  EXPECT_EQ(matchmetrics::RoundQ16(32768), 1);
  EXPECT_EQ(matchmetrics::RoundQ16(32767), 0);
  EXPECT_EQ(matchmetrics::RoundQ16(-32768), 0);
  EXPECT_EQ(matchmetrics::RoundQ16(-32769), -1);
  EXPECT_EQ(matchmetrics::RoundQ16(-3 * 65536), -3);
  EXPECT_EQ(matchmetrics::PatchOrigin(10.5), 3);
  EXPECT_EQ(matchmetrics::PatchOrigin(-0.5), -8);
}

// An observation over a synthetic 64 x 48 target level (level 2, border 4),
// its patch cut from the target at (20, 16).
class PatchComparison : public ::testing::Test {
protected:
  static constexpr int kW = 64, kH = 48;
  void SetUp() override {
    matchscene::BuildJobTables();
    target.assign(kW * kH, 100);
    o = TrackObservation{};
    o.level = 2;
    o.targetPixels = target.data();
    o.levelSize[0] = kW;
    o.levelSize[1] = kH;
    o.border[0] = o.border[1] = 4;
    o.border[2] = kW - 4;
    o.border[3] = kH - 4;
    o.metrics = matchmetrics::Tables();
    for (int i = 0; i < 16; ++i)
      for (int j = 0; j < 16; ++j) {
        o.patch[i][j] = 100;
        o.weights[i][j] = 1;
      }
    UpdateMeans();
  }
  void UpdateMeans() {
    int valid = 0, sum = 0;
    for (int i = 0; i < 16; ++i)
      for (int j = 0; j < 16; ++j) {
        valid += o.weights[i][j];
        sum += o.weights[i][j] * o.metrics->linearOfCode[o.patch[i][j]];
      }
    o.validCount = valid;
    o.meanWeight = valid ? sum / valid : 0;
  }
  std::vector<uint8_t> target;
  TrackObservation o;
};

TEST_F(PatchComparison, OverlapAndScalingByOrigin) {
  const ColourMetricTables* t = o.metrics;
  ASSERT_EQ(t->shiftedCode[0][100], 100);  // no brightening between equal means
  // Six patch pixels (rows 3 and 9, weight 0 so the means stay equal) are
  // 40 brighter than the uniform target.
  for (int j : {2, 6, 11}) {
    o.patch[3][j] = o.patch[9][j] = 140;
    o.weights[3][j] = o.weights[9][j] = 0;
  }
  UpdateMeans();
  const int c = 6 * t->diffWeight[256 - 40];
  struct Case {
    int x, y, overlap, score;
  } cases[] = {
      {20, 16, 256, t->rootCompress[c >> 3]},                  // fully inside
      {20, 3, 240, t->rootCompress[(c * 256 / 240) >> 3]},     // one row above the border
      {kW - 4 - 15, 16, 240, t->rootCompress[(c * 256 / 240) >> 3]},  // one column past the right border
      {20, 2, 224, 32767},                                    // two rows clipped
      {3, 3, 225, t->rootCompress[(c * 256 / 225) >> 3]},     // one row and one column clipped
      {kW - 4, 16, 0, 32767},                                  // entirely past the border
      {-40, -40, 0, 32767},
  };
  for (const Case& k : cases) {
    int overlap = -1;
    EXPECT_EQ(o.ComparePatch(k.x, k.y, &overlap), k.score) << k.x << "," << k.y;
    EXPECT_EQ(overlap, k.overlap) << k.x << "," << k.y;
  }
}

TEST_F(PatchComparison, IdenticalAreaScoresZeroAndBrightnessIsEqualised) {
  std::mt19937 random(3);
  for (uint8_t& p : target) p = static_cast<uint8_t>(60 + random() % 100);
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) o.patch[i][j] = target[(16 + i) * kW + 20 + j];
  UpdateMeans();
  int overlap;
  EXPECT_EQ(o.ComparePatch(20, 16, &overlap), 0);

  // The same texture brighter by a uniform step of linear light scores better
  // than a different texture of the same mean.
  const int k = 12;
  std::vector<uint8_t> brighter(target), other(target);
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) {
      uint8_t& b = brighter[(16 + i) * kW + 20 + j];
      b = static_cast<uint8_t>(o.metrics->shiftedCode[k][b]);
      other[(16 + i) * kW + 20 + j] = o.patch[15 - i][15 - j];
    }
  o.targetPixels = brighter.data();
  const int shifted = o.ComparePatch(20, 16, &overlap);
  o.targetPixels = other.data();
  const int different = o.ComparePatch(20, 16, &overlap);
  EXPECT_LT(shifted, different / 4);
}

TEST_F(PatchComparison, FastPathsGiveThePlainScores) {
  // The linear plane and the byte-lane costs (where the processor has them)
  // against the plain loops on the table: random textures, weights and
  // brightness at every origin from past the left/top border to past the
  // right/bottom one (whole, row-clipped and column-clipped comparisons),
  // either side the darker.
  ASSERT_TRUE(o.metrics->byteFormsValid);
  std::mt19937 random(11);
  std::vector<uint16_t> linear(target.size());
  int compared[3] = {};  // whole patches, row-clipped, column-clipped
  for (int round = 0; round < 30; ++round) {
    const int base = static_cast<int>(random() % 200);
    for (uint8_t& p : target) p = static_cast<uint8_t>(base + random() % 56);
    for (size_t i = 0; i < target.size(); ++i) linear[i] = static_cast<uint16_t>(o.metrics->linearOfCode[target[i]]);
    const int offset = static_cast<int>(random() % 120) - 60;
    for (int i = 0; i < 16; ++i)
      for (int j = 0; j < 16; ++j) {
        o.patch[i][j] = static_cast<uint8_t>(std::clamp(base + offset + static_cast<int>(random() % 56), 0, 255));
        const int w = static_cast<int>(random() % 3);
        o.weights[i][j] = static_cast<uint8_t>(w == 2 ? 5 : w);
      }
    UpdateMeans();
    for (int y = -2; y <= kH - 14; y += 1 + round % 3)
      for (int x = -2; x <= kW - 14; x += 1 + round % 2) {
        int fastOverlap = -1, plainOverlap = -2;
        o.targetLinear = linear.data();
        const int score = o.ComparePatch(x, y, &fastOverlap);
        o.targetLinear = nullptr;
        ASSERT_EQ(score, o.ComparePatchPortable(x, y, &plainOverlap)) << round << ": " << x << "," << y;
        ASSERT_EQ(fastOverlap, plainOverlap);
        const bool wholeRows = x >= o.border[0] && x + 16 <= o.border[2];
        if (score != 32767) ++compared[fastOverlap == 256 ? 0 : wholeRows ? 1 : 2];
      }
  }
  EXPECT_GT(compared[0], 1000);
  EXPECT_GT(compared[1], 100);
  EXPECT_GT(compared[2], 100);
}

TEST_F(PatchComparison, WindowCellsAreComparedOnce) {
  std::mt19937 random(4);
  for (uint8_t& p : target) p = static_cast<uint8_t>(60 + random() % 100);
  // A 5 x 3 window around origin (20, 16), major axis x, no slope.
  o.majorIsX = 1;
  o.origin[0] = 20;
  o.origin[1] = 16;
  o.majorReach = 2;
  o.minorReach = 1;
  o.majorLength = 5;
  o.minorWidth = 3;
  o.slope = 0;
  o.cellCount = 15;
  o.centreCell = 7;
  std::vector<uint16_t> scores(15);
  std::vector<uint8_t> overlaps(15);
  o.AttachWindow(scores.data(), overlaps.data());
  EXPECT_EQ(scores[0], 65535);

  const int first = o.ScoreAt(21, 15);
  const int index = o.CellIndex(1, -1);
  EXPECT_EQ(scores[index], first);
  EXPECT_EQ(overlaps[index], 255);  // 256 capped
  int x, y;
  o.CellPosition(index, &x, &y);
  EXPECT_EQ(x, 21);
  EXPECT_EQ(y, 15);

  // Changing the target afterwards: the window cell keeps its cached score,
  // a position outside the window is compared again.
  const int outside = o.ScoreAt(30, 24);
  for (uint8_t& p : target) p = static_cast<uint8_t>(255 - p);
  EXPECT_EQ(o.ScoreAt(21, 15), first);
  EXPECT_EQ(o.ScoreAtCell(index), first);
  EXPECT_NE(o.ScoreAt(30, 24), outside);
}

TEST(FeatureTrack, FreshTrackConstants) {
  FeatureTrack t;
  t.Init(2, 5, 7, nullptr);
  EXPECT_EQ(t.farPair[0], 999999999.9999999);
  EXPECT_EQ(t.farPair[1], 1e-9);
  EXPECT_EQ(t.nearPair[0], 1.0);
  EXPECT_EQ(t.nearPair[1], 1.0);
  EXPECT_EQ(t.middlePair[0], 1.9999999979999998);
  EXPECT_EQ(t.middlePair[1], 0.5000000005);
  EXPECT_EQ(t.inverseDistance, 1e-9);
  EXPECT_EQ(t.observationCount, 0);
  EXPECT_EQ(t.active, 1);
  EXPECT_EQ(t.InverseDepth(), 1e-9);  // no observation: the stored estimate
}

TEST(FeatureTrack, ObservationLookupAndCap) {
  matchscene::BuildJobTables();
  const auto records = matchscene::RingRecords();
  FeatureMatcher matcher;
  matcher.SetupLayout(records.data(), 25);
  MatchImage* owner = matcher.Image(9);
  std::vector<TrackObservation> obs(10);
  FeatureTrack t;
  t.Init(2, 0, 0, owner);
  const int targets[10] = {2, 10, 2, 15, 16, 17, 3, 8, 4, 11};
  for (int k = 0; k < 10; ++k) {
    obs[k].target = matcher.Image(targets[k]);
    EXPECT_EQ(t.AddObservation(&obs[k]), k < 8);
  }
  EXPECT_EQ(t.observationCount, 8);
  EXPECT_EQ(t.ObservationIndex(matcher.Image(2)), 0);  // first of two
  EXPECT_EQ(t.ObservationIndex(matcher.Image(15)), 3);
  EXPECT_EQ(t.ObservationIndex(matcher.Image(4)), -1);  // ninth: never added
  EXPECT_EQ(t.FindObservation(matcher.Image(10)), &obs[1]);
  EXPECT_EQ(t.FindObservation(matcher.Image(20)), nullptr);
}

TEST(FeatureTrack, InverseDepthIsMeasuredFromTheCameraCentre) {
  matchscene::BuildJobTables();
  const auto records = matchscene::RingRecords();
  FeatureMatcher matcher;
  matcher.SetupLayout(records.data(), 25);
  for (int lens : {0, 9, 20}) {
    MatchImage* owner = matcher.Image(lens);
    TrackObservation o{};
    o.idealPoint[0] = o.idealPoint[1] = 0;  // on the lens axis, aimed radially outwards
    o.cosine = 1;
    FeatureTrack t;
    t.Init(2, 0, 0, owner);
    t.AddObservation(&o);
    for (double D : {0.8, 2.0, 30.0}) {
      t.inverseDistance = 1 / D;
      EXPECT_NEAR(t.InverseDepth(), 1 / (owner->position.radius + D), 1e-9) << lens << " " << D;
    }
  }
}

TEST(TrackObservation, DegenerateSegmentsAreDropped) {
  matchscene::NeighbourView view;
  const double far[2] = {FeatureTrack::kFarDistance, FeatureTrack::kFarInverse}, near[2] = {1.0, 1.0};
  const double same[2] = {2.0, 0.5};

  TrackObservation o;
  EXPECT_TRUE(view.Init(o, 2, far, near));
  EXPECT_GT(o.cellCount, 1);
  EXPECT_TRUE(std::isfinite(o.pixelsPerInverse));
  // Empty range: nothing to search along.
  EXPECT_FALSE(view.Init(o, 2, same, same));
  // Seen from its own lens the whole ray is one point: a zero-length segment.
  EXPECT_FALSE(view.Init(o, 2, far, near, true));
}

// The labelling as a plain pass over all earlier entries.
int ReferenceLabels(const std::vector<std::array<double, 2>>& p, std::vector<int>* labels) {
  const int n = static_cast<int>(p.size());
  labels->assign(n, -1);
  int issued = 0;
  for (int k = 0; k < n; ++k) {
    std::vector<int> collected;
    for (int m = 0; m < k; ++m)
      if (std::fabs(p[k][0] - p[m][0]) < 0.2 && std::fabs(p[k][1] - p[m][1]) < 0.2) {
        (*labels)[k] = (*labels)[m];
        collected.push_back((*labels)[m]);
      }
    std::sort(collected.begin(), collected.end());
    collected.erase(std::unique(collected.begin(), collected.end()), collected.end());
    if (collected.size() > 1)
      for (int m = 0; m < k; ++m)
        if (std::binary_search(collected.begin(), collected.end(), (*labels)[m])) (*labels)[m] = (*labels)[k];
    if ((*labels)[k] < 0) (*labels)[k] = issued++;
  }
  return issued;
}

std::vector<int> Labels(const std::vector<std::array<double, 2>>& p, int* issued) {
  std::vector<int32_t> labels(p.size() + 1), scratch(p.size() + 1);
  *issued = pairshift::LabelEntries(reinterpret_cast<const double(*)[2]>(p.data()), static_cast<int>(p.size()),
                                    labels.data(), scratch.data());
  return std::vector<int>(labels.begin(), labels.begin() + p.size());
}

TEST(PairShiftClusters, LabellingDistances) {
  struct Case {
    const char* name;
    std::vector<std::array<double, 2>> positions;
    std::vector<int> labels;
    int issued;
  } cases[] = {
      {"0.19 apart", {{0, 0}, {0.19, 0.19}}, {0, 0}, 1},
      {"0.2 apart on x", {{0, 0}, {0.2, 0.0}}, {0, 1}, 2},
      {"0.2 apart on y", {{0, 0}, {0.1, 0.2}}, {0, 1}, 2},
      // The third entry links both: the group of its last linked entry names them all.
      {"chained by a third", {{0, 0}, {0.3, 0}, {0.15, 0.05}}, {1, 1, 1}, 2},
      {"separate then joined", {{0, 0}, {1, 0}, {2, 0}, {0.9, 0.1}, {0.5, 0}, {0.15, 0}, {0.3, 0}, {0.65, 0}, {0.8, 0}},
       {0, 3, 2, 3, 3, 0, 0, 3, 3}, 4},
  };
  for (const Case& c : cases) {
    int issued = 0;
    EXPECT_EQ(Labels(c.positions, &issued), c.labels) << c.name;
    EXPECT_EQ(issued, c.issued) << c.name;
  }
}

TEST(PairShiftClusters, LabellingMatchesThePlainPass) {
  std::mt19937 random(9);
  for (int trial = 0; trial < 20; ++trial) {
    const int n = 50 + static_cast<int>(random() % 400);
    const double spread = 0.5 + (random() % 100) * 0.03;
    std::uniform_real_distribution<double> u(-spread, spread);
    std::vector<std::array<double, 2>> p(n);
    for (auto& q : p) q = {u(random), u(random)};
    std::vector<int> expected;
    const int expectedIssued = ReferenceLabels(p, &expected);
    int issued = 0;
    ASSERT_EQ(Labels(p, &issued), expected) << trial;
    ASSERT_EQ(issued, expectedIssued) << trial;
  }
}

TEST(PairShiftClusters, ClusterShiftsAndWeights) {
  matchscene::BuildJobTables();
  // Label 0: three confident entries (median x from one entry, median y from
  // another) and one of confidence 0.4; label 1: only entries of confidence 0.4
  // or less; label 2: two entries, both in the middle third.
  const double positions[][2] = {{0, 0}, {0.1, 0}, {0.2, 0}, {0.05, 0}, {2, 2}, {2.1, 2}, {5, 5}, {5.1, 5}};
  const double shifts[][2] = {{0.003, 0.009}, {0.001, 0.005}, {0.002, 0.004}, {0.5, 0.5},
                              {0.1, 0.1},     {0.1, 0.1},     {0.001, 0.003}, {0.003, 0.001}};
  const double conf[] = {0.5, 0.5, 0.5, 0.4, 0.4, 0.2, 1.0, 0.6};
  const int32_t labels[] = {0, 0, 0, 0, 1, 1, 2, 2};
  pairshift::ShiftCluster clusters[pairshift::kMaxClusters];
  ASSERT_EQ(pairshift::BuildClusters(positions, shifts, conf, labels, 8, 3, clusters), 2);
  EXPECT_NEAR(clusters[0].shift[0], 0.002, 1e-9);  // median x: entry 2
  EXPECT_NEAR(clusters[0].shift[1], 0.005, 1e-9);  // median y: entry 1
  EXPECT_NEAR(clusters[0].position[0], 0.15, 1e-9);
  EXPECT_NEAR(clusters[0].position[1], 0.0, 1e-12);
  EXPECT_NEAR(clusters[0].weight, std::sqrt(1.0 + 2e-9), 1e-12);
  EXPECT_NEAR(clusters[1].shift[0], (0.001 * 1.0 + 0.003 * 0.6) / 1.6, 1e-9);
  EXPECT_NEAR(clusters[1].shift[1], (0.001 * 0.6 + 0.003 * 1.0) / 1.6, 1e-9);
  EXPECT_NEAR(clusters[1].position[0], (1.0 * 5 + 0.6 * 5.1) * 2 / 3.2, 1e-8);

  // No label: no cluster.
  EXPECT_EQ(pairshift::BuildClusters(positions, shifts, conf, labels, 8, 0, clusters), 0);

  // 300 labels of two confident entries each: only the first 256 make
  // clusters, in label order.
  {
    constexpr int kLabels = 300;
    std::vector<std::array<double, 2>> manyPositions(2 * kLabels), manyShifts(2 * kLabels);
    std::vector<double> manyConf(2 * kLabels, 0.9);
    std::vector<int32_t> manyLabels(2 * kLabels);
    for (int k = 0; k < 2 * kLabels; ++k) {
      manyLabels[k] = k / 2;
      manyPositions[k] = {static_cast<double>(k / 2), 0.0};
      manyShifts[k] = {0.001 * (k / 2), 0.0};
    }
    std::vector<pairshift::ShiftCluster> many(kLabels);
    const auto* p = reinterpret_cast<const double(*)[2]>(manyPositions.data());
    const auto* d = reinterpret_cast<const double(*)[2]>(manyShifts.data());
    ASSERT_EQ(pairshift::BuildClusters(p, d, manyConf.data(), manyLabels.data(), 2 * kLabels, kLabels, many.data()),
              pairshift::kMaxClusters);
    EXPECT_NEAR(many[255].position[0], 255.0, 1e-6);
    EXPECT_NEAR(many[255].shift[0], 0.255, 1e-9);
  }

  // Residual of a single-view track from the clusters around it.
  const pairshift::ShiftCluster one[] = {{{0.3, -0.2}, {0.004, -0.002}, 1.0}};
  double s[2];
  const double at[2] = {0.3, -0.2};
  pairshift::ShiftAt(one, 1, at, s);
  EXPECT_NEAR(s[0], 0.002, 1e-12);
  EXPECT_NEAR(s[1], -0.001, 1e-12);
  const double away[2] = {0.8, -0.2};
  pairshift::ShiftAt(one, 1, away, s);
  EXPECT_EQ(s[0], 0);
  EXPECT_EQ(s[1], 0);
}

}  // namespace
