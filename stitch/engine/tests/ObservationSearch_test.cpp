// The search rules of an observation on a window of scores filled by hand:
// how profile gaps are filled, how far around the best sample the second
// best is looked for, how distinct a match is, and which positions the
// sub-pixel step never compares.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <vector>

#include "stitch/engine/FeatureMatcher.h"
#include "stitch/engine/FeatureTrack.h"
#include "stitch/engine/MatchMetrics.h"
#include "stitch/engine/TrackObservation.h"
#include "stitch/engine/tests/MatchScene.h"

namespace {

constexpr int kNoScore = 32767;  // a comparison without valid pixels

// An observation whose window (x major, slope 0) holds the scores the test
// sets; every cell is cached, so no patch is ever compared.
class HandBuiltObservation : public ::testing::Test {
protected:
  static constexpr int kMajorReach = 20, kMinorReach = 6;
  void SetUp() override {
    matchscene::BuildJobTables();
    o = TrackObservation{};
    o.level = 1;
    o.majorIsX = 1;
    o.slope = 0;
    o.origin[0] = 100;
    o.origin[1] = 60;
    o.majorReach = kMajorReach;
    o.minorReach = kMinorReach;
    o.minorWidth = 2 * kMinorReach + 1;
    o.cellCount = (2 * kMajorReach + 1) * o.minorWidth;
    o.centreCell = kMajorReach * o.minorWidth + kMinorReach;
    o.metrics = matchmetrics::Tables();
    scores.assign(static_cast<size_t>(o.cellCount), 1000);
    overlaps.assign(static_cast<size_t>(o.cellCount), 255);
    o.scores = scores.data();
    o.overlaps = overlaps.data();
  }
  uint16_t& Score(int a, int b) { return scores[static_cast<size_t>(o.CellIndex(a, b))]; }
  int Pen(int i) const { return matchmetrics::Penalty(o.metrics, o.level, i); }

  TrackObservation o;
  std::vector<uint16_t> scores;
  std::vector<uint8_t> overlaps;
};

// Invalid entries at the start take the first valid value after them; at the
// end, the last valid value before them; a gap inside stays.
TEST_F(HandBuiltObservation, ProfileGapsAreFilledFromTheValidSide) {
  struct Case {
    const char* name;
    std::vector<int> invalidRows;  // sample rows without any valid comparison
    std::vector<int> filledFrom;   // per sample: the sample whose cost it takes
  };
  const Case cases[] = {
      {"invalid start", {0, 1, 2}, {3, 3, 3, 3, 4, 5, 6, 7, 8}},
      {"invalid end", {6, 7, 8}, {0, 1, 2, 3, 4, 5, 5, 5, 5}},
      {"gap inside", {4}, {0, 1, 2, 3, -1, 5, 6, 7, 8}},
  };
  for (const Case& c : cases) {
    SetUp();
    ObservationBand band;
    band.inside = true;
    band.width = 3;
    band.count = 9;
    band.firstCell = o.CellIndex(-4, -1);  // rows a = -4 .. 4, cells b = -1 .. 1
    o.pixelsPerInverse = 0;
    for (int k = 0; k < band.count; ++k)
      for (int b = -1; b <= 1; ++b) Score(k - 4, b) = static_cast<uint16_t>(200 + 37 * k + 11 * (b + 1));
    for (const int k : c.invalidRows)
      for (int b = -1; b <= 1; ++b) Score(k - 4, b) = kNoScore;
    const double pair[2] = {2.0, 0.0};
    int32_t cost[9], xs[9], ys[9];
    o.BuildProfile(pair, band, 0, cost, xs, ys);
    // Own cost of a valid sample: its best cell across plus the offset penalty.
    // (reach 0: the penalty across grows from the band's first cell.)
    auto own = [&](int k) { return std::min({200 + 37 * k + Pen(0), 211 + 37 * k + Pen(1), 222 + 37 * k + Pen(2)}) +
                                   Pen(k - 4); };
    for (int k = 0; k < band.count; ++k) {
      if (c.filledFrom[k] < 0) {
        EXPECT_GT(cost[k], kNoScore - 1) << c.name << " sample " << k;
      } else {
        EXPECT_EQ(cost[k], own(c.filledFrom[k])) << c.name << " sample " << k;
      }
    }
  }
}

// The second best is the best entry farther than 0.16 / 2^L of inverse
// distance from the best one; the match is as distinct as the ratio of the
// two costs (each plus 128) exceeds 1.
TEST_F(HandBuiltObservation, SecondBestLiesOutsideTheExclusionRadius) {
  struct Case {
    int level;
    double inverseStep;
    int radius;  // samples excluded on each side of the best
  };
  const Case cases[] = {{0, 0.032, 5}, {1, 0.032, 3}, {2, 0.032, 1}, {0, -0.016, 10}, {3, 0.1, 0}};
  for (const Case& c : cases) {
    o.level = c.level;
    ObservationBand band;
    band.firstInverse = 0.25;
    band.inverseStep = c.inverseStep;
    std::vector<int32_t> profile(40, 900);
    const int best = 15;
    profile[best] = 100;
    // Falling towards the best from both sides; the entries just inside the
    // radius are better than the ones just outside it.
    for (int d = 1; d < 15; ++d) {
      profile[best - d] = 300 + 10 * d;
      profile[best + d] = 305 + 10 * d;
    }
    o.TakeProfileBest(profile.data(), static_cast<int>(profile.size()), band);
    int second = INT_MAX;
    for (int k = 0; k < 40; ++k)
      if (std::abs(k - best) > c.radius) second = std::min(second, profile[k]);
    EXPECT_DOUBLE_EQ(o.bestInverseDistance, 0.25 + best * c.inverseStep) << c.level;
    EXPECT_DOUBLE_EQ(o.distinctAlong, (second + 128.0) / (100 + 128.0) - 1.0) << c.level << " " << c.inverseStep;
  }
  // A flat profile is not distinct at all.
  std::vector<int32_t> flat(30, 500);
  ObservationBand band;
  band.inverseStep = 0.01;
  o.TakeProfileBest(flat.data(), 30, band);
  EXPECT_EQ(o.distinctAlong, 0.0);
}

// The eight positions around the best origin are never compared (their
// cells stay uncached); along and across are taken two or more steps away.
TEST_F(HandBuiltObservation, SubpixelStepSkipsTheThreeByThreeAroundTheBest) {
  constexpr uint16_t kUncached = 65535;
  o.bestOrigin[0] = o.origin[0] + 3;
  o.bestOrigin[1] = o.origin[1] - 1;
  auto at = [&](int i, int j) -> uint16_t& { return Score(3 + i, -1 + j); };
  at(0, 0) = 100;
  for (int i = -1; i <= 1; ++i)
    for (int j = -1; j <= 1; ++j)
      if (i || j) at(i, j) = kUncached;
  at(3, 1) = 400;   // best two or more steps along (|i| >= 2)
  at(1, -2) = 250;  // best two or more steps across (|j| >= 2), one step along
  o.RefineSubpixel();
  for (int i = -1; i <= 1; ++i)
    for (int j = -1; j <= 1; ++j)
      if (i || j) {
        EXPECT_EQ(at(i, j), kUncached) << i << " " << j;
      }
  EXPECT_DOUBLE_EQ(o.distinctAlong, (400 + 128.0) / (100 + 128.0) - 1.0);
  EXPECT_DOUBLE_EQ(o.distinctAcross, (250 + 128.0) / (100 + 128.0) - 1.0);
}

// A search band is at most 255 samples long, however wide the range it covers.
TEST(ObservationBand, AtMost255Samples) {
  matchscene::NeighbourView view;
  const double far[2] = {FeatureTrack::kFarDistance, FeatureTrack::kFarInverse}, near[2] = {0.3, 1 / 0.3};
  TrackObservation o;
  ASSERT_TRUE(view.Init(o, 0, far, near));
  ASSERT_GT(std::fabs(o.pixelsPerInverse), 0);
  const double pair[2] = {2.0, 0.5};
  // Half ranges whose bands would hold 2h + 1 = 121, 255 and 4001 samples.
  for (const int h : {60, 127, 2000}) {
    const double halfRange = (h - 2) / std::fabs(o.pixelsPerInverse);
    const ObservationBand band = o.SampleAround(pair, halfRange, 2);
    EXPECT_EQ(band.count, std::min(2 * h + 1, 255)) << h;
    EXPECT_EQ(band.width, 5);
  }
}

}  // namespace
