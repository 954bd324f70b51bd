// The ratio test, the two matching passes and the spread selection on
// keypoints and candidates made by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

#include "libs/zentrava/PairMatching.h"
#include "libs/zentrava/SignatureGrid.h"
#include "libs/zentrava/SpreadSelection.h"

namespace {

using zentrava::FindBestMatch;
using zentrava::LensKeypoint;
using zentrava::MatchedPair;
using zentrava::SelectSpreadPairs;
using zentrava::SignatureGrid;
using zentrava::SpreadPasses;

// A keypoint at (x, y) whose descriptor is `value` in its first entry and 0
// elsewhere; all signatures 0, so that every keypoint of a grid lands in one
// cell.
std::unique_ptr<LensKeypoint> Keypoint(double x, double y, uint16_t value) {
  auto k = std::make_unique<LensKeypoint>();
  k->x = x;
  k->y = y;
  k->descriptor[0] = value;
  return k;
}

struct BestCase {
  const char* name;
  uint16_t query;
  std::vector<uint16_t> candidates;
  int best;  // index into candidates, -1 none
  bool accepted;  // ratio below 0.4
};

TEST(FindBestMatch, RatioOfTheTwoNearest) {
  const BestCase cases[] = {
      {"one candidate is never a match", 100, {100}, -1, false},
      {"no candidate", 100, {}, -1, false},
      {"equal non-zero distances", 100, {90, 110}, 0, false},
      {"two zero distances", 100, {100, 100}, 0, true},
      {"clear nearest, listed last", 100, {400, 300, 102}, 2, true},
      {"second nearest too close", 100, {110, 113}, 0, false},
  };
  for (const BestCase& c : cases) {
    std::vector<std::unique_ptr<LensKeypoint>> owned;
    std::vector<const LensKeypoint*> candidates;
    for (uint16_t v : c.candidates) {
      owned.push_back(Keypoint(0, 0, v));
      candidates.push_back(owned.back().get());
    }
    const auto query = Keypoint(0, 0, c.query);
    const zentrava::BestMatch m = FindBestMatch(*query, candidates);
    EXPECT_EQ(m.best, c.best < 0 ? nullptr : candidates[c.best]) << c.name;
    EXPECT_EQ(m.ratio < 0.4, c.accepted) << c.name << ": ratio " << m.ratio;
    if (c.best < 0) {
      EXPECT_EQ(m.ratio, 1.0) << c.name;
    }
  }
  // Equal distances: just below 1.
  auto a = Keypoint(0, 0, 90), b = Keypoint(0, 0, 110), q = Keypoint(0, 0, 100);
  const double ratio = FindBestMatch(*q, {a.get(), b.get()}).ratio;
  EXPECT_LT(ratio, 1.0);
  EXPECT_GT(ratio, 1.0 - 1e-9);
}

TEST(MatchLensPair, MutualMatchOnceAndSecondPassAdditions) {
  SignatureGrid a, b;
  // a1 and b1 choose each other; b2's best is a1 too, while a1 keeps b1.
  a.Keypoints().push_back(Keypoint(0.1, 0.2, 100));   // a1
  a.Keypoints().push_back(Keypoint(0.3, 0.4, 5000));  // aFar
  b.Keypoints().push_back(Keypoint(0.5, 0.6, 100));   // b1
  b.Keypoints().push_back(Keypoint(0.7, 0.8, 130));   // b2
  b.Keypoints().push_back(Keypoint(0.9, 1.0, 5000));  // bFar
  a.Build();
  b.Build();
  std::vector<MatchedPair> out;
  ASSERT_EQ(zentrava::MatchLensPair(a, b, 0.4, &out), 3);
  ASSERT_EQ(out.size(), 3u);
  // First pass: a1-b1 and aFar-bFar; second pass adds a1-b2, A's point first.
  EXPECT_EQ(out[0].xA, 0.1);
  EXPECT_EQ(out[0].xB, 0.5);
  EXPECT_EQ(out[1].xA, 0.3);
  EXPECT_EQ(out[1].xB, 0.9);
  EXPECT_EQ(out[2].xA, 0.1);
  EXPECT_EQ(out[2].yA, 0.2);
  EXPECT_EQ(out[2].xB, 0.7);
  EXPECT_EQ(out[2].yB, 0.8);
  EXPECT_EQ(zentrava::PairKey(a.Keypoints()[0].get(), b.Keypoints()[0].get()),
            zentrava::PairKey(b.Keypoints()[0].get(), a.Keypoints()[0].get()));
}

TEST(MatchLensPair, EmptyImageMatchesNothing) {
  SignatureGrid a, b;
  a.Keypoints().push_back(Keypoint(0, 0, 100));
  a.Keypoints().push_back(Keypoint(0, 0, 200));
  a.Build();
  b.Build();
  EXPECT_EQ(zentrava::MatchLensPair(a, b, 0.4, nullptr), 0);
  EXPECT_EQ(zentrava::MatchLensPair(b, a, 0.4, nullptr), 0);
}

// Candidates along a line in both images, `step` pixels apart (half diagonal
// 1, so that coordinates are pixels), with ratios rising along the line by
// `rise` from 0.
std::vector<MatchedPair> Line(int n, double step, double rise) {
  std::vector<MatchedPair> c;
  for (int i = 0; i < n; ++i) c.push_back({i * step, 0, i * step, 5, i * rise});
  return c;
}

TEST(SelectSpreadPairs, FewerThanOneHundredTakeOnePassAtTheSmallestRadius) {
  std::vector<MatchedPair> kept;
  SpreadPasses passes;
  // 2 pixels apart: every second one is 4 pixels from the last kept (the
  // ratios stay small enough to need less than that).
  SelectSpreadPairs(Line(99, 2, 1e-6), 3264, 1.0, &kept, &passes);
  EXPECT_EQ(passes.passes, 1);
  EXPECT_NEAR(passes.firstRadius, 3.264, 1e-12);
  ASSERT_EQ(kept.size(), 50u);
  for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(kept[i].xA, 4.0 * i);
}

TEST(SelectSpreadPairs, OneHundredStartWideAndShrinkUntilOneHundredAreKept) {
  std::vector<MatchedPair> kept;
  SpreadPasses passes;
  // 150 pixels apart: 163.2 keeps every second, 146.88 all of them.
  SelectSpreadPairs(Line(100, 150, 0), 3264, 1.0, &kept, &passes);
  EXPECT_NEAR(passes.firstRadius, 163.2, 1e-9);
  EXPECT_EQ(passes.passes, 2);
  EXPECT_EQ(kept.size(), 100u);
  // Never 100: the passes run down to the last radius above 3.264.
  kept.clear();
  SelectSpreadPairs(Line(100, 0, 0), 3264, 1.0, &kept, &passes);
  EXPECT_EQ(passes.passes, 38);
  EXPECT_GT(passes.lastRadius, 3.264);
  EXPECT_LT(passes.lastRadius * 0.9, 3.264);
  EXPECT_EQ(kept.size(), 1u);
}

TEST(SelectSpreadPairs, BestRatioFirstAtMostOneHundred) {
  std::vector<MatchedPair> candidates;
  for (int i = 0; i < 300; ++i) candidates.push_back({(i * 37 % 300) * 20.0, 0, 0, (i * 53 % 300) * 20.0, 0.3 - i * 0.001});
  std::vector<MatchedPair> kept;
  SelectSpreadPairs(candidates, 3264, 1.0, &kept);
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_DOUBLE_EQ(kept.front().ratio, 0.3 - 299 * 0.001);
  for (size_t i = 1; i < kept.size(); ++i) EXPECT_LE(kept[i - 1].ratio, kept[i].ratio);
}

TEST(SelectSpreadPairs, ACandidateExactlyAtTheSpreadDistanceIsKept) {
  const double r = 3264 * 0.001;
  // ratio 0.3 needs r * sqrt(10 * 0.3 + 1) = 2r in both images.
  struct Case {
    double distanceA, distanceB;
    size_t kept;
  };
  const Case cases[] = {{2 * r, 2 * r, 2}, {2 * r, 3 * r, 2}, {2 * r * (1 - 1e-9), 3 * r, 1}, {5 * r, 2 * r * (1 - 1e-9), 1}};
  for (const Case& c : cases) {
    const std::vector<MatchedPair> candidates = {{0, 0, 0, 0, 0.1}, {c.distanceA, 0, 0, c.distanceB, 0.3}};
    std::vector<MatchedPair> kept;
    SelectSpreadPairs(candidates, 3264, 1.0, &kept);
    EXPECT_EQ(kept.size(), c.kept) << c.distanceA / r << " r, " << c.distanceB / r << " r";
  }
}

}  // namespace
