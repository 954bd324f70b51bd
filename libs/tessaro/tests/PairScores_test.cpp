// The residuals of a pair under a link, the scoring passes, the pair lists'
// outlier handling, the inlier score and the coverage reliability.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "libs/tessaro/LineArc.h"
#include "libs/tessaro/PanoMatch.h"
#include "libs/tessaro/PanoNode.h"

using namespace tessaro;

namespace {

// Residuals are squared quantities, so the tests below give them as multiples of this value
// squared: a factor of 2.25 is a miss of one and a half tolerances.
constexpr double kTolerance = 0.0122;

// The match holds the addresses of both nodes, so they are declared before it: members are built
// in this order and destroyed in reverse.
struct PairScoresLink {
  PanoNode a{"/nonexistent/a.pno"}, b{"/nonexistent/b.pno"};
  PanoMatch match{&a, &b};

  // The directions given to AddPair are placeholders. The residual tests overwrite the linked
  // vectors, which normally come from a scoring pass, so each case sets its link-frame geometry
  // directly.
  PanoLinkPair* Pair(const Vec3& linkedA, const Vec3& linkedB) {
    PanoLinkPair* p = match.AddPair({0.1, 1.0}, {0.2, 1.1});
    p->linked[0] = linkedA;
    p->linked[1] = linkedB;
    return p;
  }
  // n pairs with residuals 0, 1, ..., n - 1 (times scale).
  void Pairs(int n, double scale = 1) {
    // Since the residual grows with the index, it also tells which pair is which after the lists
    // have been reordered.
    for (int i = 0; i < n; ++i) match.AddPair({0.01 * i, 1.0}, {0.2, 1.1})->residual = i * scale;
  }
};

TEST(PairScores, EpipolarResidualRules) {
  // Turns B's ray about the x axis, out of the plane it shares with A's ray. The expected residual
  // is then nearly 0.36 sin^2(t), about 0.00359.
  const double t = 0.1;
  const struct {
    const char* rule;
    // Unit rays in the link frame, whose x axis points from A to B. Coplanar rays that meet cost
    // nothing. Rays that diverge cost the squared distance between their tips: (-0.8, 0, 0.6) and
    // (0.6, 0, 0.8) give 1.4^2 + 0.2^2 = 2.0, and the milder case gives 0.2^2 + 0.2^2 = 0.08.
    Vec3 a, b;
    double cap, residual;
  } cases[] = {
      {"coplanar, towards the other node", {0.8, 0, 0.6}, {-0.6, 0, 0.8}, 10, 0},
      {"off the plane", {0.8, 0, 0.6}, {-0.6, 0.8 * std::sin(t), 0.8 * std::cos(t)}, 10,
       std::pow(0.48 * std::sin(t), 2) / (0.64 + 1e-9)},
      {"opposite half-planes", {0.8, 0, 0.6}, {-0.6, 0, -0.8}, 10, 0.36},
      {"opposite half-planes, capped", {0.8, 0, 0.6}, {-0.6, 0, -0.8}, 0.1, 0.1},
      {"away from the other node", {-0.8, 0, 0.6}, {0.6, 0, 0.8}, 10, 2.0},
      {"B's ray first, away from A", {0.6, 0, 0.8}, {0.8, 0, 0.6}, 10, 0.08},
      {"B's ray first, coplanar", {0.6, 0, 0.8}, {-0.8, 0, 0.6}, 10, 0},
  };
  for (const auto& c : cases) {
    PairScoresLink link;
    EXPECT_NEAR(link.Pair(c.a, c.b)->EpipolarResidual(c.cap), c.residual, 1e-12) << c.rule;
  }
}

// The residual is the squared gap between the two points that the depths place in the link frame,
// divided by the squared mean depth. A's point is 5 * (0.6, 0, 0.8) = (3, 0, 4).
TEST(PairScores, DepthResidualAndItsCap) {
  PairScoresLink link;
  link.match.params.spacing = 2;
  const double seen = std::sqrt(17.0);  // (3, 0, 4) from B at (2, 0, 0)
  PanoLinkPair* p = link.Pair({0.6, 0, 0.8}, {1 / seen, 0, 4 / seen});
  p->depth[0] = 5;
  p->depth[1] = seen;
  EXPECT_NEAR(p->DepthResidual(10), 0, 1e-12);
  p->depth[1] = seen + 0.5;
  // Lengthening B's depth by 0.5 moves its point 0.5 along the ray, so the squared gap is 0.25.
  // The mean depth is about 4.81, which gives about 0.0108.
  const double mean = (5 + seen + 0.5) / 2;
  EXPECT_NEAR(p->DepthResidual(10), 0.25 / (mean * mean), 1e-12);
  EXPECT_EQ(p->DepthResidual(1e-4), 1e-4);
  // B's point moves with B to (4, 0, 4), one unit from A's, although both depths are again the
  // exact ones.
  link.match.params.spacing = 3;  // B one metre further along x
  p->depth[1] = seen;
  EXPECT_NEAR(p->DepthResidual(10), 1 / std::pow((5 + seen) / 2, 2), 1e-12);
}

TEST(PairScores, ScoringPassesTurnTheYawedVectorsAndCapAtTheSquare) {
  PairScoresLink link;
  // A reference, so the angles set here are the ones the match scores with.
  PanoLinkParams& q = link.match.params;
  q.tilt_x0 = AngleSinCos(0.2);
  q.tilt_x1 = AngleSinCos(-0.1);
  q.SetTiltY(0.05);
  q.pitch = AngleSinCos(0.3);
  PanoLinkPair* p = link.match.AddPair({0.5, 1.2}, {2.5, 1.4});
  // One end looks steeply up and the other steeply down, so this pair reaches the cap.
  link.match.AddPair({1.0, 0.4}, {1.0, 2.8});
  // Has to run before scoring: it fills the yawed vectors that the passes start from.
  link.match.RotatePairs();
  EXPECT_EQ(p->yawed[0].x, p->unit[0].x);  // yaws 0
  link.match.ScorePairsEpipolar(0.5);
  const Vec3 a = RotateYThenXNeg(p->unit[0], q.tilt_x0, q.tilt_y0);
  const Vec3 b = RotateYThenXNeg(p->unit[1], q.tilt_x1, q.tilt_y0_neg);
  EXPECT_EQ(p->linked[0].z, a.z);
  EXPECT_EQ(p->linked[1].y, b.y);
  double sum = 0;
  for (const auto& pair : link.match.Pairs()) {
    EXPECT_LE(pair->residual, 0.25);
    sum += pair->residual;
  }
  // Exact equality holds because the loop adds the residuals in the order of the pair list.
  EXPECT_EQ(link.match.score_sum, sum);
  EXPECT_EQ(link.match.score_mean, sum / 2);
  EXPECT_EQ(link.match.Pairs()[1]->residual, 0.25);  // opposite half-planes, capped at 0.5^2

  link.match.ScoreLevelledPairs(10);  // levelled vectors are zero without line frames
  // This pass turns by the pitch alone; the tilts take no part.
  EXPECT_EQ(p->linked[0].x, RotateY(p->yawed[0], q.pitch).x);
  // Each pass rewrites the linked vectors instead of turning them further, so the tilted value
  // from the first pass returns.
  link.match.ScorePairsDepth(10);
  EXPECT_EQ(p->linked[0].z, a.z);
}

// A pair counts fully up to one tolerance and not at all from two. At one and a half it counts a
// quarter, which agrees with (2 - 1.5)^2.
TEST(PairScores, InlierScoreWeights) {
  const struct {
    double r, weight;  // residual as a multiple of tolerance^2
  } cases[] = {{0, 1}, {0.25, 1}, {1, 1}, {2.25, 0.25}, {4, 0}, {9, 0}};
  for (const auto& c : cases) {
    PairScoresLink link;
    link.match.AddPair({0, 1}, {0, 1})->residual = c.r * kTolerance * kTolerance;
    EXPECT_NEAR(link.match.InlierScore(kTolerance), c.weight, 1e-12) << c.r;
  }
  PairScoresLink link;
  for (const auto& c : cases) link.match.AddPair({0, 1}, {0, 1})->residual = c.r * kTolerance * kTolerance;
  // The weights add up over the pairs: 1 + 1 + 1 + 0.25 + 0 + 0.
  EXPECT_NEAR(link.match.InlierScore(kTolerance), 3.25, 1e-12);
}

TEST(PairScores, RemoveOutliersSetsAsideAtMostThreeQuartersLeavingFour) {
  const struct {
    // All residuals but the first exceed the limit here, so only the two bounds decide. With 8
    // pairs, three quarters would allow 6, but keeping four allows 4; with 100, three quarters
    // allows 75.
    int pairs, removed;
  } cases[] = {{3, 0}, {4, 0}, {5, 1}, {8, 4}, {100, 75}};
  for (const auto& c : cases) {
    PairScoresLink link;
    link.Pairs(c.pairs, 1);
    link.match.RemoveOutliers(0.06);
    ASSERT_EQ(link.match.Removed().size(), static_cast<size_t>(c.removed)) << c.pairs;
    EXPECT_EQ(link.match.pair_count, c.pairs - c.removed);
    // The largest went; the rest keep their order.
    for (size_t i = 0; i < link.match.Pairs().size(); ++i) EXPECT_EQ(link.match.Pairs()[i]->residual, double(i));
    link.match.RestorePairs();
    EXPECT_EQ(link.match.Pairs().size(), static_cast<size_t>(c.pairs));
    EXPECT_TRUE(link.match.Removed().empty());
  }
  // Only residuals above limit^2 go.
  PairScoresLink link;
  link.Pairs(100, 0.0036 / 50);  // pairs 51 to 99 exceed 0.06^2
  link.match.RemoveOutliers(0.06);
  EXPECT_EQ(link.match.Removed().size(), 49u);
  // Every remaining residual is far below 1, so nothing more goes, and the pairs set aside earlier
  // are not brought back.
  link.match.RemoveOutliers(1.0);
  EXPECT_EQ(link.match.Removed().size(), 49u);
}

TEST(PairScores, PairListsAndTheirCounts) {
  PairScoresLink link;
  link.Pairs(3);
  // Plain pointers stay usable while the pairs move between the active and removed lists, until
  // ClearPairs.
  PanoLinkPair* first = link.match.Pairs()[0].get();
  PanoLinkPair* last = link.match.Pairs()[2].get();
  link.match.RemovePair(last);
  link.match.RemovePair(first);
  link.match.RemovePair(first);  // not active any more: nothing
  EXPECT_EQ(link.match.pair_count, 1);
  EXPECT_EQ(link.match.inv_pair_count, 1);
  // The removed list is now last, first, middle; restoring from its end gives middle, first, last.
  link.match.RemovePair(link.match.Pairs()[0].get());
  EXPECT_EQ(link.match.pair_count, 0);
  EXPECT_EQ(link.match.inv_pair_count, std::numeric_limits<double>::infinity());
  // Restored from the end of the removed list.
  link.match.RestorePairs();
  ASSERT_EQ(link.match.Pairs().size(), 3u);
  EXPECT_EQ(link.match.Pairs()[0]->residual, 1);
  EXPECT_EQ(link.match.Pairs()[1].get(), first);
  EXPECT_EQ(link.match.Pairs()[2].get(), last);
  EXPECT_EQ(link.match.inv_pair_count, 1.0 / 3);
  link.match.ClearPairs();
  EXPECT_TRUE(link.match.Pairs().empty());
}

TEST(PairScores, ReliabilityCountsCoveredCells) {
  // Both ends of a pair get the same direction, so each covered cell counts once for A and once
  // for B.
  auto reliability = [](const std::vector<Point2>& dirs, double residual) {
    PairScoresLink link;
    for (const Point2& d : dirs) link.match.AddPair(d, d)->residual = residual;
    link.match.UpdateReliability(kTolerance);
    return link.match.params.reliability;
  };
  const std::vector<Point2> oneCell(30, Point2{0.1, 0.2});
  // Thirty pairs in one cell count no more than one would: 1 cell on 2 sides.
  EXPECT_EQ(reliability(oneCell, 0), 2);
  std::vector<Point2> everyCell;
  for (int band = 0; band < 8; ++band)
    for (int sector = 0; sector < 16; ++sector) everyCell.push_back({(sector + 0.5) * kTwoPi / 16, (band + 0.5) * kPi / 8});
  // 8 bands of 16 sectors make 128 cells a side, 256 in all. At one and a half tolerances each
  // counts a quarter, hence 64 below.
  EXPECT_EQ(reliability(everyCell, 0), 256);
  EXPECT_NEAR(reliability(everyCell, 2.25 * kTolerance * kTolerance), 64, 1e-9);
  EXPECT_EQ(reliability(everyCell, 4 * kTolerance * kTolerance), 0);
  // A negative longitude counts in the sector of its turn; the nadir in the
  // last band.
  EXPECT_EQ(reliability({{-0.1, 0}, {kTwoPi - 0.1, 0.1}, {0.1, kPi}, {0.1, 7.6 * kPi / 8}}, 0), 4);
  // Longitudes beyond a turn below zero and directions that are not numbers
  // still land in a cell or in none.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // The three pairs together cover just one cell on each side.
  EXPECT_EQ(reliability({{-3 * kTwoPi - 0.1, 1}, {nan, 1}, {0.1, nan}}, 0), 2);
  // A cell keeps its best pair.
  PairScoresLink link;
  // Both pairs fall in the same cell with weights 0.25 and 1. Adding them would give 2.5 over the
  // two sides, and keeping the first would give 0.5.
  link.match.AddPair({0.1, 0.2}, {0.1, 0.2})->residual = 2.25 * kTolerance * kTolerance;
  link.match.AddPair({0.12, 0.21}, {0.1, 0.2})->residual = 0;
  link.match.UpdateReliability(kTolerance);
  EXPECT_EQ(link.match.params.reliability, 2);
}

// AddPair computes the levelled vectors, so the nodes' line frames and levelling directions must
// be set before a pair is added. With only A's frames present, even A's end stays zero.
TEST(PairScores, LevelledEndsOnlyWithBothNodesLineFrames) {
  PairScoresLink link;
  link.a.line_frames = true;
  link.a.levelling_direction = {0.4, 0.1};
  link.b.levelling_direction = {1.4, 0.05};
  PanoLinkPair* one = link.match.AddPair({0.5, 1.2}, {2.5, 1.4});
  EXPECT_EQ(one->levelled[0].x, 0);
  EXPECT_EQ(one->levelled[0].z, 0);
  link.b.line_frames = true;
  PanoLinkPair* both = link.match.AddPair({0.5, 1.2}, {2.5, 1.4});
  const Vec3 a = LevelVector(both->unit[0], link.a.levelling_direction);
  const Vec3 b = LevelVector(both->unit[1], link.b.levelling_direction);
  EXPECT_EQ(both->levelled[0].y, a.y);
  EXPECT_EQ(both->levelled[1].z, b.z);
  link.match.params.yaw_b = AngleSinCos(0.7);
  link.match.RotateLevelledPairs();
  // The yawed vectors now come from the levelled ones, turned by yaw_b, and no longer from the
  // unit vectors.
  EXPECT_EQ(both->yawed[1].x, RotateZ(b, link.match.params.yaw_b).x);
}

// Set 1 of the line directions is the input and set 2 receives it turned by the node's own yaw.
// The two yaws differ, so exchanging the nodes would show.
TEST(PairScores, RelevelNodeLinesTurnsLinesAndDirections) {
  PairScoresLink link;
  link.a.levelling_direction = {0.4, 0.1};
  link.b.levelling_direction = {2.0, 0.08};
  for (PanoNode* n : {&link.a, &link.b}) {
    for (int i = 0; i < 4; ++i) {
      const Vec3 v = SphereToVector({0.3 + i, 1.5});
      n->line_directions[1][i] = {v, VectorToSphere(v)};
    }
  }
  LineArc line;
  const double normal[3] = {0, 0, 1};
  line.Init(normal, {0.2, kPi / 2}, {1.0, kPi / 2}, 0);
  link.b.lines.push_back(&line);
  link.match.params.yaw_a = AngleSinCos(0.25);
  link.match.params.yaw_b = AngleSinCos(-1.1);
  link.match.RelevelNodeLines();
  for (int i = 0; i < 4; ++i) {
    const Vec3 want = RotateZ(link.b.line_directions[1][i].vector, link.match.params.yaw_b);
    EXPECT_NEAR(link.b.line_directions[2][i].vector.x, want.x, 1e-15);
    EXPECT_NEAR(link.b.line_directions[2][i].vector.y, want.y, 1e-15);
    EXPECT_NEAR(link.b.line_directions[2][i].direction.x, VectorToSphere(want).x, 1e-12);
    const Vec3 wantA = RotateZ(link.a.line_directions[1][i].vector, link.match.params.yaw_a);
    EXPECT_NEAR(link.a.line_directions[2][i].vector.x, wantA.x, 1e-15);
  }
  // Line ends are levelled first and yawed second; the two turns are about different axes, so the
  // order matters.
  const Vec3 end = RotateZ(LevelVector(line.endVectors[1], link.b.levelling_direction), link.match.params.yaw_b);
  EXPECT_NEAR(line.levelledEndVectors[1].x, end.x, 1e-15);
  EXPECT_NEAR(line.levelledEndVectors[1].z, end.z, 1e-15);
}

}  // namespace
