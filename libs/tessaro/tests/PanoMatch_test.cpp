// Links derived from two placed nodes: in the link frame built from the
// nodes' rotation matrices both nodes' axes agree with the link's own
// turns, node B lies on the +x axis at the spacing, and the poses agree with
// the link.
#include <gtest/gtest.h>

#include <cmath>

#include "libs/tessaro/PanoMatch.h"
#include "libs/tessaro/PanoNode.h"

using namespace tessaro;

namespace {

struct Mat {
  double m[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  Vec3 operator*(const Vec3& v) const {
    return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
            m[6] * v.x + m[7] * v.y + m[8] * v.z};
  }
  Mat operator*(const Mat& o) const {
    Mat r;
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j) r.m[3 * i + j] = m[3 * i] * o.m[j] + m[3 * i + 1] * o.m[3 + j] + m[3 * i + 2] * o.m[6 + j];
    return r;
  }
  Mat Transposed() const { return {{m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]}}; }
};

Mat Rz(double t) { return {{std::cos(t), -std::sin(t), 0, std::sin(t), std::cos(t), 0, 0, 0, 1}}; }
Mat Ry(double t) { return {{std::cos(t), 0, std::sin(t), 0, 1, 0, -std::sin(t), 0, std::cos(t)}}; }
// (x, y, z) -> (x, y cos t + z sin t, z cos t - y sin t)
Mat RxNeg(double t) { return {{1, 0, 0, 0, std::cos(t), std::sin(t), 0, -std::sin(t), std::cos(t)}}; }

// How the link frame takes a direction of node k: yaw, tilt, roll.
Mat LinkTurn(double rot, double tiltX, double tiltY) { return RxNeg(tiltY) * Ry(tiltX) * Rz(rot); }

Mat NodeMatrix(const PanoNode& node) {
  Mat r;
  node.GetRotationMatrix(r.m);
  return r;
}

struct PanoMatchPose {
  double x, y, z, vx, vy, dir;
};

void Place(PanoNode& node, const PanoMatchPose& p) {
  node.position_x = p.x, node.position_y = p.y, node.position_z = p.z;
  node.vertex_x = p.vx, node.vertex_y = p.vy, node.direction = p.dir;
  node.UpdatePose();
}

TEST(PanoMatch, LinkFromNodePosesMeetsTheLinkFrame) {
  const struct {
    PanoMatchPose a, b;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0}, {2, 0, 0, 0, 0, 0}},
      {{0.3, -1, 0.1, 0.5, 0.04, 1.2}, {-2, 1.5, 0.3, 2.5, 0.07, -0.4}},
      {{1, 1, 0, 4.0, 0.1, 3.0}, {1, -3, -0.2, 1.0, 0.02, 0.2}},
      {{0, 0, 1.5, 1.0, 0.2, 0.0}, {0.5, 0.2, -1.0, 5.5, 0.15, 2.2}},
  };
  for (const auto& c : cases) {
    PanoNode a("/nonexistent/a.pno"), b("/nonexistent/b.pno");
    Place(a, c.a);
    Place(b, c.b);
    PanoMatch match(&a, &b);
    match.SetFromNodePoses();
    match.FinalizeLink();
    const PanoLinkParams& p = match.params;
    EXPECT_EQ(p.mode, 2);

    const Mat turnA = LinkTurn(p.rot_0.angle, p.tilt_x0.angle, p.tilt_y0.angle);
    const Mat turnB = LinkTurn(p.rot_1.angle, p.tilt_x1.angle, -p.tilt_y0.angle);
    const Mat world = turnA * NodeMatrix(a).Transposed();  // tour frame -> link frame
    const Vec3 baseline = world * Vec3(c.b.x - c.a.x, c.b.y - c.a.y, c.b.z - c.a.z);
    EXPECT_NEAR(baseline.x, p.spacing, 1e-9);
    EXPECT_NEAR(baseline.y, 0, 1e-9);
    EXPECT_NEAR(baseline.z, 0, 1e-9);
    EXPECT_NEAR(p.spacing, std::hypot(c.b.x - c.a.x, c.b.y - c.a.y, c.b.z - c.a.z), 1e-12);
    const Mat fromB = world * NodeMatrix(b);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(fromB.m[i], turnB.m[i], 1e-9) << i;
    EXPECT_LT(match.PoseDisagreement(), 1e-12);

    // The zenith directions in the link frame follow the tilts.
    for (int k = 0; k < 2; ++k) {
      const Vec3 zenith = (k == 0 ? turnA : turnB) * Vec3(0, 0, 1);
      EXPECT_NEAR(p.zenith_dir[k].y, std::acos(zenith.z), 1e-6);
    }
  }
}

TEST(PanoMatch, DisagreementGrowsWithAMovedNode) {
  PanoNode a("/nonexistent/a.pno"), b("/nonexistent/b.pno");
  Place(a, {0, 0, 0, 0.3, 0.05, 0.2});
  Place(b, {1.5, 0.5, 0, 1.0, 0.03, -1.0});
  PanoMatch match(&a, &b);
  match.SetFromNodePoses();
  match.FinalizeLink();
  Place(b, {1.5, 0.5, 0, 1.0, 0.03, -0.9});
  EXPECT_GT(match.PoseDisagreement(), 1e-3);
}

TEST(PanoMatch, MakingAMatchListsItInBothNodes) {
  PanoNode a("/nonexistent/a.pno"), b("/nonexistent/b.pno");
  PanoMatch match(&a, &b);
  ASSERT_EQ(a.links.size(), 1u);
  ASSERT_EQ(b.links.size(), 1u);
  EXPECT_EQ(a.links[0].side, 0);
  EXPECT_EQ(a.links[0].other, &b);
  EXPECT_EQ(b.links[0].side, 1);
  EXPECT_EQ(b.links[0].other, &a);
  EXPECT_EQ(match.params.spacing, 2.0);
  EXPECT_TRUE(std::isinf(match.inv_pair_count));
  // Pairs keep each node's own directions.
  const PanoLinkPair* pair = match.AddPair({1.0, 0.5}, {2.0, 1.5});
  EXPECT_EQ(match.pair_count, 1.0);
  EXPECT_EQ(pair->dir[0].x, 1.0);
  EXPECT_EQ(pair->dir[1].y, 1.5);
  EXPECT_NEAR(pair->unit[1].z, std::cos(1.5), 1e-15);
  EXPECT_EQ(pair->depth[0], -1.0);
}

TEST(PanoLinkParams, TiltYAndZenithDirection) {
  PanoLinkParams p;
  p.SetTiltY(0.2);
  EXPECT_EQ(p.tilt_y0_neg.angle, -0.2);
  EXPECT_NEAR(p.tilt_y0_neg.sine, -std::sin(0.2), 1e-10);
  p.tilt_x1 = AngleSinCos(0.1);
  p.UpdateZenithDirection(1);
  // (sin 0.1, cos 0.1 sin -0.2, cos 0.1 cos -0.2)
  const double x = std::sin(0.1), y = std::cos(0.1) * std::sin(-0.2), z = std::cos(0.1) * std::cos(-0.2);
  EXPECT_NEAR(p.zenith_dir[1].x, std::atan2(y, x) + 2 * M_PI, 1e-9);
  EXPECT_NEAR(p.zenith_dir[1].y, std::acos(z), 1e-9);
  EXPECT_NEAR(p.zenith_polar[1].cosine, z, 1e-9);
}

}  // namespace
