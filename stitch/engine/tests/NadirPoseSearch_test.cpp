#include "stitch/engine/NadirPoseSearch.h"

#include <gtest/gtest.h>

#include <cmath>

#include "tests/support/NadirMarkerArt.h"

namespace {

struct Lists {
  std::vector<NadirMarkerPosition> a, b;
  std::vector<uint16_t> codesA, codesB;
};

// n markers on a ring of spokes in list A, and their images under t in list
// B (codes rotated by `turn` sectors, B in reverse order).
Lists MarkersUnder(const NadirTransform& t, int n, int turn = 0) {
  Lists lists;
  for (int i = 0; i < n; ++i) {
    const double r = 0.12 + 0.035 * (i % 5), angle = 0.9 * i;
    lists.a.push_back({r * std::cos(angle), r * std::sin(angle)});
    uint16_t code = testsupport::MarkerCode(i);
    lists.codesA.push_back(code);
  }
  for (int i = n - 1; i >= 0; --i) {
    NadirMarkerPosition p;
    t.Apply(lists.a[i].x, lists.a[i].y, &p.x, &p.y);
    lists.b.push_back(p);
    uint16_t code = lists.codesA[i];
    for (int k = 0; k < turn; ++k) code = RotateMarkerCode(code);
    lists.codesB.push_back(code);
  }
  return lists;
}

TEST(NadirPoseSearch, FewerThanFourMatchesGiveTheRejectionRecord) {
  NadirTransform t;
  Lists lists = MarkersUnder(t, 3);
  // A fourth A marker whose code has a different number of bright sectors
  // than any B code never matches.
  lists.a.push_back({0.1, 0.1});
  lists.codesA.push_back(0x7F00);
  lists.b.push_back({0.1, 0.1});
  lists.codesB.push_back(0x7F80);
  const NadirPose pose = SearchNadirPose(lists.a, lists.codesA, lists.b, lists.codesB, 0.02);
  EXPECT_EQ(pose.scaleX, -2.0);
  EXPECT_EQ(pose.rotation, 0.0);
  EXPECT_EQ(pose.shiftY, 0.0);
  EXPECT_EQ(pose.markerCount, 0);
  EXPECT_EQ(pose.markerSize, 0.0);
}

TEST(NadirPoseSearch, KnownTransformIsRecovered) {
  // Rotation, both scales, perspective, shear and shift; codes seen a few
  // sectors turned in image 30.
  NadirTransform truth;
  const double values[7] = {2.2, 0.045, -0.03, 0.02, 0.015, 0.11, -0.07};
  for (int i = 0; i < 7; ++i) truth.p[i] = values[i];
  const Lists lists = MarkersUnder(truth, 9, 4);
  const NadirPose pose = SearchNadirPose(lists.a, lists.codesA, lists.b, lists.codesB, 0.0125);
  const double found[7] = {pose.rotation, pose.scaleX, pose.scaleY, pose.perspective,
                           pose.shear,    pose.shiftX, pose.shiftY};
  // Within two steps of the finest grid.
  EXPECT_NEAR(found[0], values[0], 0.0017);
  for (int i = 1; i < 7; ++i) EXPECT_NEAR(found[i], values[i], 0.0017) << i;
  EXPECT_EQ(pose.markerCount, 9);
  EXPECT_EQ(pose.markerSize, 0.0125);
  EXPECT_EQ(pose.markers[3][0], lists.a[3].x);
  EXPECT_EQ(pose.markers[9][0], 0.0);
}

TEST(NadirPoseSearch, MatchesBeyondTheCapAddTheCapSquare) {
  std::vector<NadirMarkerMatch> matches(3);
  matches[0].a[0] = 0.1, matches[0].b[0] = 0.1;    // exact
  matches[1].a[0] = 0.2, matches[1].b[0] = 0.203;  // 0.003 off
  matches[2].a[1] = 0.3, matches[2].b[1] = -0.4;   // far off
  const NadirTransform identity;
  const double cap = 0.006666666666666667;
  EXPECT_NEAR(NadirTransformCost(matches, identity, cap), 0.003 * 0.003 + cap * cap, 1e-15);
  matches.pop_back();
  EXPECT_NEAR(NadirTransformCost(matches, identity, cap), 0.003 * 0.003, 1e-15);
}

TEST(NadirPoseSearch, AtMostSixteenMarkersAreStored) {
  NadirTransform t;
  t.p[0] = -0.4;
  const Lists lists = MarkersUnder(t, 20);
  const NadirPose pose = SearchNadirPose(lists.a, lists.codesA, lists.b, lists.codesB, 0.01);
  EXPECT_EQ(pose.markerCount, 16);
  EXPECT_NEAR(pose.rotation, -0.4, 0.0017);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(pose.markers[i][1], lists.a[i].y) << i;
}

TEST(NadirPoseSearch, DuplicateCodesPairWithTheFirstEqualMarker) {
  std::vector<NadirMarkerPosition> a = {{0, 0}, {1, 0}, {2, 0}}, b = {{5, 0}, {6, 0}};
  const uint16_t code = testsupport::MarkerCode(2);
  std::vector<uint16_t> codesA = {code, RotateMarkerCode(code), testsupport::MarkerCode(3)};
  std::vector<uint16_t> codesB = {RotateMarkerCode(RotateMarkerCode(code)), code};
  const auto matches = PairNadirMarkers(a, codesA, b, codesB);
  ASSERT_EQ(matches.size(), 2u);
  EXPECT_EQ(matches[0].b[0], 5.0);
  EXPECT_EQ(matches[1].a[0], 1.0);
  EXPECT_EQ(matches[1].b[0], 5.0);
  // Mismatched list lengths and empty lists pair nothing more.
  codesA.pop_back();
  EXPECT_EQ(PairNadirMarkers(a, codesA, b, codesB).size(), 2u);
  EXPECT_TRUE(PairNadirMarkers({}, {}, b, codesB).empty());
}

}  // namespace
