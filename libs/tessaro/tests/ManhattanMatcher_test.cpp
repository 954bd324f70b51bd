// The room-axis estimate of a line-levelled link on computed input: a box
// room seen from the two cameras of the link frame, its point pairs and its
// edges as both nodes' line segments; the axis pairing rules; the sweep's
// candidate rules; the wall ring from given candidates.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <limits>
#include <string>
#include <memory>
#include <vector>

#include "libs/tessaro/LineArc.h"
#include "libs/tessaro/LinkModelFiles.h"
#include "libs/tessaro/ManhattanMatcher.h"
#include "libs/tessaro/PanoMatch.h"
#include "libs/tessaro/PanoNode.h"
#include "libs/tessaro/TessaroSettings.h"
#include "libs/tessaro/tests/ComputedRoomLink.h"

using namespace tessaro;
using namespace tessaro_test;

namespace {

constexpr double kManhattanMatcherPiValue = 3.141592653589793;


// Directions of node A and B given by their azimuths (d1, d2, d3) and weights.
struct PairingCase {
  double a[3], b[3];
  double weightA2, weightB2;
  bool matched;
  int pairing[3][2];
};

void SetAzimuths(PanoNode& n, const double az[3], double weight2) {
  n.line_directions[2][0] = {{0, 0, 1}, {0, 0}};
  n.direction_weights[0] = 1e-3;
  for (int i = 1; i <= 3; ++i) {
    const Vec3 v(std::cos(az[i - 1]), std::sin(az[i - 1]), 0);
    n.line_directions[2][i] = {v, VectorToSphere(v)};
    n.direction_weights[i] = i == 2 ? weight2 : 1e-3;
  }
}

}  // namespace

TEST(ManhattanMatcher, AxisPairingRules) {
  const double q = kManhattanMatcherPiValue / 2;
  const PairingCase cases[] = {
      // A quarter turn apart: direction 1 pairs with direction 2.
      {{0.1, 0.1 + q, 0.5}, {0.1 + q, 0.1, 0.9}, 1e-3, 1e-3, true, {{0, 0}, {1, 2}, {2, 1}}},
      // The remaining directions 0.1 apart: only A's 2 meets B's 3.
      {{0.0, q, 0.7}, {0.0, q + 0.1, q + 0.01}, 2e-3, 1e-3, true, {{0, 0}, {1, 1}, {2, 3}}},
      // ... only A's 3 meets B's 2, tried second.
      {{0.0, q, q + 0.12}, {0.0, q + 0.1, 1.0}, 2e-3, 1e-3, true, {{0, 0}, {1, 1}, {3, 2}}},
      // Both tries meet: four pairings stand.
      {{0.0, q, q + 0.1}, {0.0, q + 0.1, q + 0.02}, 1e-3, 1e-3, false, {}},
      // Neither meets.
      {{0.0, q, 0.5}, {0.0, q + 0.1, 1.0}, 1e-3, 1e-3, false, {}},
  };
  for (const PairingCase& c : cases) {
    PanoNode a("/nonexistent/a.pno"), b("/nonexistent/b.pno");
    SetAzimuths(a, c.a, c.weightA2);
    SetAzimuths(b, c.b, c.weightB2);
    PanoMatch match(&a, &b);
    ManhattanMatcher m;
    EXPECT_EQ(m.MatchAxes(match), c.matched) << c.a[0] << " " << c.b[1];
    if (!c.matched) continue;
    for (int d = 0; d < 3; ++d) {
      EXPECT_EQ(m.Pairing(d)[0], c.pairing[d][0]) << d;
      EXPECT_EQ(m.Pairing(d)[1], c.pairing[d][1]) << d;
    }
  }
  // A direction that is not a number gives no axis.
  PanoNode a("/nonexistent/a.pno"), b("/nonexistent/b.pno");
  SetAzimuths(a, cases[0].a, 1e-3);
  SetAzimuths(b, cases[0].b, 1e-3);
  a.line_directions[2][1].vector.x = std::nan("");
  PanoMatch match(&a, &b);
  ManhattanMatcher m;
  EXPECT_FALSE(m.MatchAxes(match));
}

TEST(ManhattanMatcher, BoxRoomWallsFloorAndCeiling) {
  BoxLink link;
  ManhattanMatcher m;
  ASSERT_TRUE(m.MatchAxes(*link.match));
  EXPECT_EQ(m.Pairing(1)[0], 1);
  EXPECT_EQ(m.Pairing(1)[1], 2);
  ASSERT_TRUE(m.EstimateLink());
  // Axis 1 is the y walls' normal, axis 2 the x walls', axis 0 up.
  const Vec3 expectAxis[3] = {{0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
  const int coordinate[3] = {2, 1, 0};
  for (int d = 0; d < 3; ++d) {
    EXPECT_NEAR(m.Axis(d).x, expectAxis[d].x, 1e-9);
    EXPECT_NEAR(m.Axis(d).y, expectAxis[d].y, 1e-9);
    EXPECT_NEAR(m.Axis(d).z, expectAxis[d].z, 1e-9);
    for (int g = 0; g < 2; ++g) {
      // Side 0 lies beyond the larger coordinate (offset -hi), side 1 at -lo.
      const double truth = g == 0 ? -link.hi[coordinate[d]] : -link.lo[coordinate[d]];
      const double step = SweepStep(truth, 0, 0);
      ASSERT_GE(m.Kept(d, g).count, 1);
      EXPECT_NEAR(m.Kept(d, g).offset[0], truth, step) << d << " " << g;
    }
  }
  // A pair whose point lies on the plane adds the full tolerance from both
  // cameras: the y = hi wall gets at least that of its own pairs.
  int onWall = 0;
  for (const auto& p : link.match->Pairs()) {
    const Vec3 a = p->yawed[0];
    const double r = (link.hi[1] - 0) / a.y;
    if (r > 0 && std::fabs(-1 + r * a.x - link.lo[0]) > 1e-6 && std::fabs(-1 + r * a.x - link.hi[0]) > 1e-6 &&
        std::fabs(r * a.z - link.lo[2]) > 1e-6 && std::fabs(r * a.z - link.hi[2]) > 1e-6 &&
        r * a.z > link.lo[2] && r * a.z < link.hi[2] && -1 + r * a.x > link.lo[0] && -1 + r * a.x < link.hi[0])
      ++onWall;
  }
  ASSERT_GT(onWall, 10);
  const double tau = 1.5 * 2 * kManhattanMatcherPiValue / 512;
  EXPECT_GE(m.ScorePairs({0, 1, 0}, -link.hi[1], false, nullptr), 2 * tau * onWall - 1e-9);
  // The height prior's upper heights: the ceiling edges' line pairs.
  int atCeiling = 0;
  for (double o : m.UpperHeights()) atCeiling += std::fabs(o + link.hi[2]) < 0.02 ? 1 : 0;
  EXPECT_GT(atCeiling, 4);
  EXPECT_GT(m.UpperPrior()[0], 0);
  // The ring: four walls, their corners at the candidates' corners.
  std::vector<int> ring;
  ASSERT_TRUE(CollectRing(m.Walls(), m.RingStart(), &ring));
  EXPECT_EQ(ring.size(), 4u);
  for (int i : ring) {
    const WallSegment& w = m.Walls()[static_cast<size_t>(i)];
    for (const Point2& c : {w.start, w.end}) {
      EXPECT_NEAR(std::fabs(c.x), c.x > 0 ? link.hi[0] : -link.lo[0], 0.05);
      EXPECT_NEAR(std::fabs(c.y), c.y > 0 ? link.hi[1] : -link.lo[1], 0.05);
    }
    // Ceiling and floor seen from both cameras (at height 0).
    for (int k = 0; k < 2; ++k) {
      EXPECT_NEAR(w.upper[k].offset, -link.hi[2], 0.02);
      EXPECT_NEAR(w.lower[k].offset, link.lo[2], 0.02);
      EXPECT_NEAR(w.upper[k].normal.z, 1, 1e-9);
      EXPECT_NEAR(w.lower[k].normal.z, -1, 1e-9);
    }
  }
}

namespace {

// Link frame of zero angles: cameras at (-1, 0, 0) and (1, 0, 0), node
// frames the link frame.
struct PlainFrame {
  AngleSinCos yaw[2] = {AngleSinCos(0), AngleSinCos(0)};
  Point2 level[2] = {{0, 0}, {0, 0}};
  LinkWallFrame frame{Vec3(1, 0, 0), yaw, level};
};

// Candidates of the y walls (axis (0, 1, 0)) and the x walls (axis
// (1, 0, 0)): offsets of side 0 and side 1, and the histograms of each.
struct RingInput {
  std::vector<float> histograms[2][2][kKeptCandidates];
  std::vector<RoomAxisCandidates> axes;

  RingInput(const std::vector<double> offsets[2][2], float binValue) {
    const Vec3 normals[2] = {{0, 1, 0}, {1, 0, 0}};
    axes.resize(2);
    for (int m = 0; m < 2; ++m) {
      axes[static_cast<size_t>(m)].axis = normals[m];
      for (int g = 0; g < 2; ++g) {
        PlaneCandidates& c = axes[static_cast<size_t>(m)].side[g];
        for (double o : offsets[m][g]) {
          histograms[m][g][c.count].assign(kCoverageBins, binValue);
          axes[static_cast<size_t>(m)].histogram[g][c.count] = &histograms[m][g][c.count];
          c.offset[c.count++] = o;
        }
      }
    }
  }
};

// Bins the support of a wall from azimuth a0 to a1 covers.
int BinsBetween(double a0, double a1) {
  double S = a0 - 0.0276116541819407, U = a1 + 0.0276116541819407;
  if (S < 0 || U < 0) S += 2 * kManhattanMatcherPiValue, U += 2 * kManhattanMatcherPiValue;
  return static_cast<int>(U / (2 * kManhattanMatcherPiValue) * 2048) - static_cast<int>(S / (2 * kManhattanMatcherPiValue) * 2048) + 1;
}

}  // namespace

TEST(RoomRing, RectangleGivesFourWallsAtItsCorners) {
  PlainFrame f;
  const std::vector<double> offsets[2][2] = {{{-2.0}, {2.5}}, {{-4.0}, {3.0}}};  // y = 2, y = -2.5; x = 4, x = -3
  RingInput input(offsets, 1.0f);
  std::vector<WallSegment> walls;
  int32_t start = -1;
  double support = 0;
  ASSERT_TRUE(BuildRoomRing(input.axes, f.frame, &walls, &start, &support));
  std::vector<int> ring;
  ASSERT_TRUE(CollectRing(walls, start, &ring));
  ASSERT_EQ(ring.size(), 4u);
  double sum = 0;
  for (int i : ring) {
    const WallSegment& w = walls[static_cast<size_t>(i)];
    for (const Point2& c : {w.start, w.end}) {
      EXPECT_NEAR(std::fabs(c.x), c.x > 0 ? 4.0 : 3.0, 1e-6);
      EXPECT_NEAR(std::fabs(c.y), c.y > 0 ? 2.0 : 2.5, 1e-6);
    }
    EXPECT_EQ(w.support, BinsBetween(w.start_azimuth, w.end_azimuth));
    sum += w.support;
    // Seen from camera k at (2k - 1, 0, 0): the wall at its distance.
    for (int k = 0; k < 2; ++k)
      EXPECT_NEAR(w.wall[k].offset, -std::fabs(w.plane.n.x * (2 * k - 1) + w.plane.d), 1e-9) << i << " " << k;
  }
  EXPECT_NEAR(support, sum, 1e-8);  // the ring search starts at 2e-9
  // Ceiling and floor on every ring wall.
  BoundRoomRing(walls, start, PlaneEquation{{0, 0, 1}, -1.2}, PlaneEquation{{0, 0, 1}, 1.4}, f.frame);
  for (int i : ring)
    for (int k = 0; k < 2; ++k) {
      EXPECT_NEAR(walls[static_cast<size_t>(i)].upper[k].offset, -1.2, 1e-9);
      EXPECT_NEAR(walls[static_cast<size_t>(i)].lower[k].offset, -1.4, 1e-9);
    }
}

TEST(RoomRing, WallsOfOnePlaneMergeWithTheirSupports) {
  PlainFrame f;
  // An x wall at 1.5 inside the room without support: the y = 2 wall is cut
  // there but the ring runs on along it.
  const std::vector<double> offsets[2][2] = {{{-2.0}, {2.5}}, {{-4.0, -1.5}, {3.0}}};
  RingInput input(offsets, 1.0f);
  input.histograms[1][0][1].assign(kCoverageBins, 0.0f);
  std::vector<WallSegment> walls;
  int32_t start = -1;
  double support = 0;
  ASSERT_TRUE(BuildRoomRing(input.axes, f.frame, &walls, &start, &support));
  std::vector<int> ring;
  ASSERT_TRUE(CollectRing(walls, start, &ring));
  ASSERT_EQ(ring.size(), 4u);
  // The merged wall on y = 2 from x = 4 to x = -3 carries both pieces' support.
  const double pieceSupport = BinsBetween(std::atan2(2, 4), std::atan2(2, 1.5)) +
                              BinsBetween(std::atan2(2, 1.5), std::atan2(2, -3));
  bool merged = false;
  for (int i : ring) {
    const WallSegment& w = walls[static_cast<size_t>(i)];
    if (std::fabs(w.plane.d + 2.0) > 1e-12) continue;
    merged = true;
    EXPECT_NEAR(w.start.x, 4.0, 1e-9);
    EXPECT_NEAR(w.end.x, -3.0, 1e-9);
    EXPECT_EQ(w.support, pieceSupport);
  }
  EXPECT_TRUE(merged);
}

TEST(RoomRing, SplitAndRingCrossings) {
  // Start azimuths 1e-9 apart give no split between them: the midpoint of
  // 0.5 and 0.5 + 1e-9, which no wall straddles, is no candidate; the two
  // others lie halfway between 0.5 and 3.5 (the nearer way round), each
  // straddled by the second wall.
  std::vector<WallSegment> walls(3);
  const double starts[3] = {0.5, 0.5 + 1e-9, 3.5}, ends[3] = {0.5 + 4e-10, 4.0, 6.7};
  for (int i = 0; i < 3; ++i) {
    walls[static_cast<size_t>(i)].start_azimuth = starts[i];
    walls[static_cast<size_t>(i)].end_azimuth = ends[i];
  }
  EXPECT_NEAR(WrapToTwoPi(MarkSplit(walls)), 2.0, 1e-9);
  EXPECT_EQ(walls[0].marked, 0);
  EXPECT_EQ(walls[1].marked, 1);
  EXPECT_EQ(walls[2].marked, 0);
  // A marked wall other than the start passes no path sum on: the ring
  // through wall 2 (marked, far more support) would cross the split twice.
  std::vector<WallSegment> graph(4);
  const int successors[4][2] = {{1, -1}, {2, 0}, {3, -1}, {0, -1}};
  const double supports[4] = {1, 2, 100, 3};
  for (int i = 0; i < 4; ++i) {
    WallSegment& w = graph[static_cast<size_t>(i)];
    w.support = supports[i];
    w.marked = i == 0 || i == 2;
    for (int t : successors[i])
      if (t >= 0) w.successors[w.successor_count++] = t, ++graph[static_cast<size_t>(t)].predecessor_count;
  }
  std::vector<int32_t> stack;
  int32_t start = -1;
  double support = 0;
  SearchWallRing(graph, stack, &start, &support);
  EXPECT_EQ(start, 0);
  EXPECT_NEAR(support, 2e-9 + 2 + 1, 1e-12);
  EXPECT_EQ(graph[0].next, 1);
  EXPECT_EQ(graph[1].next, 0);
}

TEST(ManhattanMatcher, SweepAndPriorRules) {
  struct Case {
    const char* what;
    std::vector<double> scores;  // sweep scores, or refined scores
    std::vector<int> expect;     // peaks, or kept indices into scores
    bool refined;
  };
  const Case cases[] = {
      {"all zero: the last sample with 2e-9", {0, 0, 0, 0, 0}, {4}, false},
      {"peaks need three lower samples each side", {0, 1, 2, 3, 5, 3, 2, 1, 4, 4.5, 4, 1}, {4, 9}, false},
      {"below a quarter of the largest: no peak", {0, 0, 0, 0, 8, 0, 0, 0, 1.9, 0, 0}, {4}, false},
      {"no peak: the last sample", {5, 4, 3, 2, 1}, {4}, false},
      {"quarter rule keeps fewer than six", {1.0, 0.3, 0.2, 0.25}, {0, 1, 3}, true},
      {"six at most", {9, 8, 7, 6, 5, 4, 3}, {0, 1, 2, 3, 4, 5}, true},
  };
  for (const Case& c : cases) {
    std::vector<SweepSample> samples;
    for (size_t i = 0; i < c.scores.size(); ++i) samples.push_back({c.scores[i], static_cast<double>(i), 1});
    if (!c.refined) {
      EXPECT_EQ(SweepPeaks(samples), c.expect) << c.what;
      if (c.scores[0] == 0 && c.scores.size() == 5) {
        EXPECT_EQ(samples.back().score, 2e-9);
      }
      continue;
    }
    PlaneCandidates kept;
    KeepCandidates(samples, &kept);
    ASSERT_EQ(kept.count, static_cast<int>(c.expect.size())) << c.what;
    for (int k = 0; k < kept.count; ++k) EXPECT_EQ(kept.offset[k], c.expect[static_cast<size_t>(k)]) << c.what;
  }
  // Height prior start: under eight values all count; of 80 spread ones the
  // ten most extreme are skipped; a close run of nine starts it earlier.
  EXPECT_EQ(PriorStart(std::vector<double>(7, 0.1)), 0u);
  std::vector<double> spread;
  for (int i = 0; i < 80; ++i) spread.push_back(i * 0.05);
  EXPECT_EQ(PriorStart(spread), 10u);
  std::vector<double> run = spread;
  for (int i = 3; i <= 11; ++i) run[static_cast<size_t>(i)] = 0.15 + (i - 3) * 0.004;
  EXPECT_EQ(PriorStart(run), 3u);
  run[11] = spread[11];  // seven followers are not enough
  EXPECT_EQ(PriorStart(run), 10u);
  // The step grows with the distance of the plane.
  EXPECT_GT(SweepStep(-10, 0, 0), 5 * SweepStep(-1, 0, 0));
}

TEST(ManhattanMatcher, VerifiedLinkWritesItsModelFiles) {
  const std::string saved = TessaroSettings::Instance().work_folder;
  TessaroSettings::Instance().work_folder = ::testing::TempDir();
  BoxLink link;
  ManhattanMatcher m;
  // The snap to the line-levelled pose within no limit always holds here.
  ASSERT_TRUE(m.VerifyLink(*link.match, std::numeric_limits<double>::max()));
  EXPECT_EQ(link.match->line_verified, 1);
  LinkModelBuffers buffers;
  ASSERT_TRUE(m.WriteModels(buffers));
  for (int level = 0; level < 2; ++level) {
    const std::string path =
        ::testing::TempDir() + LinkModelFileName(link.nodes[0].Name(), link.nodes[1].Name(), level);
    EXPECT_TRUE(std::ifstream(path).good()) << path;
    std::remove(path.c_str());
  }
  // Both directions 2 at azimuth 0.93 pair up; the remaining ones (A's at
  // 0, B's at a quarter turn) meet no direction 3 (A's at 0.79, B's at
  // 0.3): not verified, nothing written.
  BoxLink skewed;
  for (int k = 0; k < 2; ++k) skewed.nodes[k].line_directions[1][2].vector = {0.6, 0.8, 0};
  skewed.nodes[1].line_directions[1][3].vector = {0.955336489, 0.295520207, 0};  // azimuth 0.3
  ManhattanMatcher other;
  EXPECT_FALSE(other.VerifyLink(*skewed.match, std::numeric_limits<double>::max()));
  EXPECT_EQ(skewed.match->line_verified, 0);
  EXPECT_FALSE(other.WriteModels(buffers));
  TessaroSettings::Instance().work_folder = saved;
}
