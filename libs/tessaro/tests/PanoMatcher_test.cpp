// The pair matcher's rules on hand-made features: the descriptor match and
// its rival, the candidate count and score limits, the acceptance tests,
// the thinning passes, the visited grid, the epipolar walk and a manual
// link without pairs.
#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "libs/tessaro/FeatureStore.h"
#include "libs/tessaro/PanoMatchList.h"
#include "libs/tessaro/PanoMatcher.h"
#include "libs/tessaro/TessaroSettings.h"
#include "libs/tessaro/tests/FeatureFixtures.h"
#include "libs/tessaro/tests/MatchFixtures.h"
#include "libs/tessaro/tests/PairFixture.h"

using namespace tessaro;

namespace {

// Distances of the descriptor pattern below: a feature to another
// feature's twin, and to its own twin with the offset.
constexpr int32_t kRivalDistance = 20971520;  // 2 (3072^2 + 1024^2)
constexpr int32_t kOffsetDistance = 6291456;  // 2048^2 + 1024^2 + 1024^2: 0.3 of the rival

PanoFeature* AddFeature(FeatureStore& store, Point2 d, int pattern, bool offset = false) {
  PanoFeature* f = store.NewFeature();
  f->longitude = WrapToPi(d.x);
  f->polar = d.y;
  f->query = true;
  f->descriptor[2 * pattern] = 3072;
  f->descriptor[2 * pattern + 1] = 1024;
  if (offset) {
    f->descriptor[125] = 2048;
    f->descriptor[126] = 1024;
    f->descriptor[127] = 1024;
  }
  return f;
}

// A's features at the scene's first `count` pairs, their twins in B; the
// twin of `offsetPair` scores exactly 0.3.
struct FeaturePair {
  FeaturePair(int count, int offsetPair = -1) : fixture(Options()) {
    TessaroSettings::Instance().work_folder = ::testing::TempDir();
    for (int i = 0; i < count; ++i) {
      const auto& p = fixture.scene.pairs[static_cast<size_t>(i)];
      AddFeature(fixture.a.Features(), {p.dirA[0], p.dirA[1]}, i);
      AddFeature(fixture.b.Features(), {p.dirB[0], p.dirB[1]}, i, i == offsetPair);
    }
    fixture.b.Features().BuildContrastGrid();
  }
  static testsupport::PairSceneOptions Options() {
    testsupport::PairSceneOptions o;
    o.seed = 7;
    o.pairs = 60;
    o.room = testsupport::RoomPanoramaOptions::EdgedRoom();
    return o;
  }
  tessaro_test::PairFixture fixture;
  PanoMatchList matches;
  PanoMatcher matcher{&matches};
};

// Candidates on a square grid of the given spacing, both ends alike, equal
// scores.
std::vector<MatchCandidate> Grid(int side, double spacing) {
  std::vector<MatchCandidate> list;
  for (int i = 0; i < side; ++i)
    for (int j = 0; j < side; ++j) {
      MatchCandidate c;
      c.dirA = c.dirB = {1 + i * spacing, 1 + j * spacing};
      list.push_back(c);
    }
  return list;
}

// The limits of matching and acceptance, one row each: what the code gives
// for the row's input, and what it must give.
TEST(PanoMatcher, LimitsOfMatchingAndAcceptance) {
  // Links made from n twin features (one scoring exactly 0.3 when asked),
  // and the candidates kept.
  auto links = [](int n, int offsetPair) {
    FeaturePair f(n, offsetPair);
    const bool linked = f.matcher.MatchNodePair(f.fixture.a, f.fixture.b);
    EXPECT_EQ(f.matches.Size(), linked ? 1u : 0u);
    return static_cast<double>(linked);
  };
  auto kept = [](int n, int offsetPair) {
    FeaturePair f(n, offsetPair);
    f.matcher.MatchNodePair(f.fixture.a, f.fixture.b);
    return static_cast<double>(f.matcher.Candidates().size());
  };
  // A feature whose only keypoints lie within 0.006 rad of the best one.
  auto unrivalled = [](bool guided) {
    FeatureStore store;
    const PanoFeature* query = AddFeature(store, {0.5, 1.2}, 0);
    const std::vector<const PanoFeature*> near = {AddFeature(store, {0.5, 1.2}, 0, true),
                                                  AddFeature(store, {0.504, 1.2}, 1)};
    PanoMatchList matches;
    PanoMatcher matcher(&matches);
    MatchCandidate m;
    return matcher.BestDescriptorMatch(*query, near, guided, &m) ? m.score : -1.0;
  };
  auto passes = [](bool lidar) {
    std::vector<MatchCandidate> out;
    return static_cast<double>(ThinCandidates(Grid(10, 0.03), lidar, &out));
  };
  const struct {
    const char* what;
    std::function<double()> observed;
    double expected;
  } rows[] = {
      {"29 candidates: no link", [&] { return links(29, -1); }, 0},
      {"30 candidates: a link", [&] { return links(30, -1); }, 1},
      {"a score of exactly 0.3 is not kept", [&] { return kept(30, 4); }, 29},
      {"and its 29 others make no link", [&] { return links(30, 4); }, 0},
      {"guided score without a rival", [&] { return unrivalled(true); }, 0.29999999899999996},
      {"no free match without a rival", [&] { return unrivalled(false); }, -1},
      {"lidar score 2.9 accepted", [] { return static_cast<double>(AcceptsLidarLink(2.9)); }, 1},
      {"lidar score 2.89 refused", [] { return static_cast<double>(AcceptsLidarLink(2.89)); }, 0},
      {"100 inliers of 100000 pairs", [] { return static_cast<double>(AcceptsImageLink(100, 100000)); }, 1},
      {"99.99 inliers of 250 pairs", [] { return static_cast<double>(AcceptsImageLink(99.99, 250)); }, 0},
      {"20 inliers of 40 pairs", [] { return static_cast<double>(AcceptsImageLink(20, 40)); }, 1},
      {"20 inliers of 41 pairs", [] { return static_cast<double>(AcceptsImageLink(20, 41)); }, 0},
      {"19.99 inliers of 20 pairs", [] { return static_cast<double>(AcceptsImageLink(19.99, 20)); }, 0},
      {"thinning with depth ends at 0.05: passes", [&] { return passes(true); }, 4},
      {"thinning without depth ends at 0.01: passes", [&] { return passes(false); }, 11},
  };
  for (const auto& row : rows) EXPECT_EQ(row.observed(), row.expected) << row.what;
}

// Thirty true twins: the link at the scene's pose, unverified, with
// reliability 0, its link points from its own pairs (B has no cell grid)
// and its cached axes following the found pose.
TEST(PanoMatcher, ThirtyTwinsLinkAtTheTruePose) {
  FeaturePair f(30);
  ASSERT_TRUE(f.matcher.MatchNodePair(f.fixture.a, f.fixture.b));
  const PanoMatch& m = *f.matches.At(0);
  EXPECT_LT(f.fixture.RotationError(m.params) / tessaro_test::kDegree, 0.5);
  EXPECT_LT(f.fixture.BaselineError(m.params) / tessaro_test::kDegree, 1.0);
  EXPECT_EQ(m.params.reliability, 0.0);
  EXPECT_EQ(m.line_verified, 0);
  EXPECT_EQ(m.LinkPoints().size(), 30u);
  EXPECT_GT(m.link_front_a.x * m.link_front_a.x + m.link_front_a.y * m.link_front_a.y, 0.5);
}

TEST(PanoMatcher, BestDescriptorMatchAndItsRival) {
  FeatureStore store;
  const Point2 at{0.5, 1.2};
  PanoFeature* query = AddFeature(store, at, 0);
  PanoFeature* twin = AddFeature(store, at, 0, true);
  PanoFeature* same = AddFeature(store, at, 0, true);
  PanoFeature* close = AddFeature(store, {at.x + 0.0059, at.y}, 1);  // 3.48e-5 away: no rival
  PanoFeature* far = AddFeature(store, {at.x + 0.0061, at.y}, 1);    // 3.72e-5 away: a rival
  struct Case {
    std::vector<const PanoFeature*> keypoints;
    bool guided, found;
    double score;
    const PanoFeature* best;
  } cases[] = {
      {{twin}, false, false, 0, nullptr},
      {{twin}, true, true, 0.29999999899999996, twin},
      {{twin, close}, true, true, 0.29999999899999996, twin},
      {{twin, far}, false, true, 0.3, twin},
      {{same, twin, far}, false, true, 0.3, same},  // the first of equal distances
      {{}, true, false, 0, nullptr},
  };
  PanoMatchList matches;
  PanoMatcher matcher(&matches);
  for (const Case& c : cases) {
    MatchCandidate m;
    ASSERT_EQ(matcher.BestDescriptorMatch(*query, c.keypoints, c.guided, &m), c.found) << c.keypoints.size();
    if (!c.found) continue;
    EXPECT_EQ(m.score, c.score);
    EXPECT_EQ(m.distance, kOffsetDistance);
    EXPECT_EQ(m.dirA.x, query->longitude);
    EXPECT_EQ(m.dirB.x, c.best->longitude);
    EXPECT_EQ(m.dirB.y, c.best->polar);
  }
  // The offset and rival distances the table relies on.
  EXPECT_EQ(DescriptorDistance(*query, *twin), kOffsetDistance);
  EXPECT_EQ(DescriptorDistance(*query, *far), kRivalDistance);
}

// Thinning ends early once more than 200 are kept; near at one end is
// enough to drop a candidate.
TEST(PanoMatcher, ThinningStopsAbove200AndLooksAtBothEnds) {
  struct Case {
    int side;
    bool lidar;
    int passes;
    size_t kept;
  } cases[] = {
      {20, false, 7, 400},  // 400 kept at 0.0262
      {20, true, 4, 100},   // the floor first
  };
  for (const Case& c : cases) {
    std::vector<MatchCandidate> kept;
    EXPECT_EQ(ThinCandidates(Grid(c.side, 0.03), c.lidar, &kept), c.passes) << c.side << c.lidar;
    EXPECT_EQ(kept.size(), c.kept) << c.side << c.lidar;
  }
  // Near at one end is enough: the same place in B keeps only the best.
  std::vector<MatchCandidate> sameInB = Grid(5, 0.2), kept;
  for (size_t i = 0; i < sameInB.size(); ++i) {
    sameInB[i].dirB = {2, 2};
    sameInB[i].score = 0.01 * static_cast<double>(sameInB.size() - i);
  }
  std::stable_sort(sameInB.begin(), sameInB.end(),
                   [](const MatchCandidate& a, const MatchCandidate& b) { return a.score < b.score; });
  ThinOnce(sameInB, 0.012, &kept);
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].dirA.x, sameInB[0].dirA.x);
}

TEST(PanoMatcher, ByteGridGrowsByHalfAndResetsToZero) {
  ByteGrid grid;
  grid.Reset(3, 4);
  EXPECT_EQ(grid.Capacity(), 18u);
  grid.At(2, 3) = 7;
  grid.Reset(2, 6);
  EXPECT_EQ(grid.Capacity(), 18u);
  EXPECT_EQ(grid.At(1, 5), 0);
  EXPECT_EQ(grid.At(1, 0), 0);
  grid.Reset(5, 5);
  EXPECT_EQ(grid.Capacity(), 37u);
}

// A direction `angle` off B's epipolar plane through dirB.
Point2 OffThePlane(const testsupport::PairScene& scene, const double dirB[2], double angle) {
  const Vec3 ray = SphereToVector({dirB[0], dirB[1]});
  double d[3], base[3];
  for (int k = 0; k < 3; ++k) d[k] = scene.poses[0].position[k] - scene.poses[1].position[k];
  match_test::TransposedTimes(scene.rotation[1], d, base);
  Vec3 n(base[1] * ray.z - base[2] * ray.y, base[2] * ray.x - base[0] * ray.z, base[0] * ray.y - base[1] * ray.x);
  const double length = std::sqrt(n.x * n.x + n.y * n.y + n.z * n.z);
  const double c = std::cos(angle), s = std::sin(angle) / length;
  return VectorToSphere({ray.x * c + n.x * s, ray.y * c + n.y * s, ray.z * c + n.z * s});
}

// B's keypoints that the epipolar curve of A's feature passes: the true
// place of the point is found, a place off the curve is not.
TEST(PanoMatcher, EpipolarWalkFindsTheTruePlaceOnly) {
  const std::string flat = feature_test::FlatFile("matcher-flat.pno");
  testsupport::PairSceneOptions o = FeaturePair::Options();
  tessaro_test::PairFixture f(o);
  PanoNode a(flat), b(flat);
  PanoMatch match(&a, &b);
  // The true link from the scene's poses.
  PanoNode* nodes[2] = {&a, &b};
  for (int k = 0; k < 2; ++k) {
    const testsupport::RoomPose& p = f.scene.poses[k];
    nodes[k]->position_x = p.position[0], nodes[k]->position_y = p.position[1];
    nodes[k]->position_z = p.position[2];
    nodes[k]->vertex_x = p.tiltAzimuth, nodes[k]->vertex_y = p.tilt, nodes[k]->direction = p.yaw;
  }
  match.SetFromNodePoses();
  ASSERT_LT(f.RotationError(match.params) / tessaro_test::kDegree, 1e-6);
  PanoMatchList matches;
  PanoMatcher matcher(&matches);
  for (int i = 0; i < 20; ++i) {
    const auto& p = f.scene.pairs[static_cast<size_t>(i)];
    AddFeature(a.Features(), {p.dirA[0], p.dirA[1]}, i);
    AddFeature(b.Features(), {p.dirB[0], p.dirB[1]}, i);
    AddFeature(b.Features(), OffThePlane(f.scene, p.dirB, 0.08), i);
  }
  // Features whose only keypoint lies near the curve, 0.02 rad off: found
  // by the walk, too far off for a link point.
  for (int i = 20; i < 25; ++i) {
    const auto& p = f.scene.pairs[static_cast<size_t>(i)];
    AddFeature(a.Features(), {p.dirA[0], p.dirA[1]}, i);
    AddFeature(b.Features(), OffThePlane(f.scene, p.dirB, 0.02), i);
  }
  b.Features().BuildContrastGrid();
  b.Features().BuildPixelCellGrid(b);
  matcher.GuidedRematch(match);  // sizes the visited grid and walks every feature
  for (int i = 0; i < 20; ++i) {
    const PanoFeature& q = *a.Features().Features()[static_cast<size_t>(i)];
    matcher.EpipolarCandidates(q, match);
    const PanoFeature* onCurve = b.Features().Features()[static_cast<size_t>(2 * i)];
    const PanoFeature* offCurve = b.Features().Features()[static_cast<size_t>(2 * i + 1)];
    const auto& found = matcher.Keypoints();
    EXPECT_NE(std::find(found.begin(), found.end(), onCurve), found.end()) << i;
    EXPECT_EQ(std::find(found.begin(), found.end(), offCurve), found.end()) << i;
  }
  for (int i = 20; i < 25; ++i) {
    matcher.EpipolarCandidates(*a.Features().Features()[static_cast<size_t>(i)], match);
    const auto& found = matcher.Keypoints();
    EXPECT_NE(std::find(found.begin(), found.end(), b.Features().Features()[static_cast<size_t>(i + 20)]),
              found.end())
        << i;
  }
  // Each feature meets its twin there: every one becomes a link point.
  EXPECT_EQ(matcher.Guided().size(), 20u);
  EXPECT_EQ(match.LinkPoints().size(), 20u);
}

// The walk's last sample is visited too: each step visits the points 0 to
// 5 fifths of the way from the step's start to its end, so that the end
// of the last step before the distance reaches 1000 is covered. With the
// link's angles all zero (A at the origin, B at (2, 0, 0), frames alike),
// the walk's samples are worked out here from its step rule: distance g
// from 0.25, step h from 0.1, after each step h times 4 cells over the
// step's larger change of longitude or polar angle. A keypoint of B at the
// last sample's direction is among the candidates.
TEST(PanoMatcher, EpipolarWalkReachesItsLastSample) {
  const std::string flat = feature_test::FlatFile("matcher-flat.pno");
  PanoNode a(flat), b(flat);
  PanoMatch match(&a, &b);
  PanoMatchList matches;
  PanoMatcher matcher(&matches);
  const double cell = 8.0 / b.WorkingWidth() * 2 * M_PI;
  std::vector<Point2> ends;
  for (double polar : {0.9, 1.6, 2.2})
    for (double lon : {0.3, 1.0, 1.7, 2.4, 3.0, -0.5, -1.2, -2.0}) {
      const Vec3 d(std::cos(lon) * std::sin(polar), std::sin(lon) * std::sin(polar), std::cos(polar));
      double g = 0.25, h = 0.1;
      Point2 previous{0, 0};
      for (int sample = 0; g < 1000; ++sample) {
        const double x = g * d.x - 2, y = g * d.y, z = g * d.z;
        Point2 here{std::atan2(y, x), std::atan2(std::hypot(x, y), z)};
        if (sample > 0) {
          here.x = previous.x + std::remainder(here.x - previous.x, 2 * M_PI);
          h *= 4 * cell / std::max(std::fabs(here.x - previous.x), std::fabs(here.y - previous.y));
        }
        previous = here;
        g += h;
      }
      AddFeature(a.Features(), {lon, polar}, 0);
      AddFeature(b.Features(), previous, 0);
      ends.push_back(previous);
    }
  b.Features().BuildContrastGrid();
  b.Features().BuildPixelCellGrid(b);
  matcher.GuidedRematch(match);  // sizes the visited grid
  for (size_t i = 0; i < ends.size(); ++i) {
    matcher.EpipolarCandidates(*a.Features().Features()[i], match);
    const auto& found = matcher.Keypoints();
    EXPECT_NE(std::find(found.begin(), found.end(), b.Features().Features()[i]), found.end())
        << "feature " << i << ": last sample at " << ends[i].x << ", " << ends[i].y;
  }
}

TEST(PanoMatcher, ManualLinkWithoutPairsKeepsItsValues) {
  tessaro_test::PairFixture f(FeaturePair::Options());
  PanoMatch match(&f.a, &f.b);
  match.params.rot_0 = AngleSinCos(0.7);
  match.params.spacing = 3.5;
  const PanoLinkParams before = match.params;
  PanoMatchList matches;
  PanoMatcher matcher(&matches);
  matcher.AnalyzeManualMatch(match);
  EXPECT_EQ(std::memcmp(&before, &match.params, sizeof before), 0);
  EXPECT_TRUE(match.LinkPoints().empty());
}

// Nodes with line frames and corner lines: the levelled search runs on the
// restored pairs and agrees with the found pose, but no link is verified
// without the line-frame estimate, so the link points are collected.
TEST(PanoMatcher, LineFrameNodesRunTheLevelledSearchAndStayUnverified) {
  TessaroSettings::Instance().work_folder = ::testing::TempDir();
  tessaro_test::PairFixture f(FeaturePair::Options(), true);
  for (int i = 0; i < 40; ++i) {
    const auto& p = f.scene.pairs[static_cast<size_t>(i)];
    AddFeature(f.a.Features(), {p.dirA[0], p.dirA[1]}, i);
    AddFeature(f.b.Features(), {p.dirB[0], p.dirB[1]}, i);
  }
  f.b.Features().BuildContrastGrid();
  f.a.corner_line_count = f.b.corner_line_count = 2;
  PanoMatchList matches;
  PanoMatcher matcher(&matches);
  ASSERT_TRUE(matcher.MatchNodePair(f.a, f.b));
  PanoMatch& m = *matches.At(0);
  EXPECT_TRUE(m.has_line_frames);
  EXPECT_EQ(m.line_verified, 0);
  EXPECT_EQ(m.Pairs().size(), 40u);
  EXPECT_EQ(m.LinkPoints().size(), 40u);
  EXPECT_LT(f.RotationError(m.params) / tessaro_test::kDegree, 0.5);
  EXPECT_TRUE(m.AdoptLinePose(0.02));
}

// A manual link marked verified is solved again from its pairs and, with no
// line-frame estimate, gets the link points of an unverified one.
TEST(PanoMatcher, VerifiedManualLinkFallsBackToTheUnverifiedRoom) {
  TessaroSettings::Instance().work_folder = ::testing::TempDir();
  tessaro_test::PairFixture f(FeaturePair::Options(), true);
  f.match->line_verified = 1;
  PanoMatchList matches;
  PanoMatcher matcher(&matches);
  matcher.AnalyzeManualMatch(*f.match);
  EXPECT_LT(f.RotationError(f.match->params) / tessaro_test::kDegree, 0.5);
  EXPECT_LT(f.BaselineError(f.match->params) / tessaro_test::kDegree, 1.0);
  EXPECT_EQ(f.match->LinkPoints().size(), f.scene.pairs.size());
  EXPECT_EQ(f.match->params.reliability, 0.0);
}

}  // namespace
