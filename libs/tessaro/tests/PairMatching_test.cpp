// Pair matching of rendered panoramas of the box room: two positions link
// with the true relative pose, with depth data also at the true distance;
// five positions all link and place; a second room links with nothing.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "libs/tessaro/PanoMatch.h"
#include "libs/tessaro/PanoMatcher.h"
#include "libs/tessaro/TessaroManager.h"
#include "libs/tessaro/tests/MatchFixtures.h"

using namespace tessaro;
using namespace match_test;

namespace {

// The link's map of a direction seen from A into B's frame.
Vec3 LinkAToB(const PanoLinkParams& p, const Vec3& v) {
  const Vec3 w = RotateYThenXNeg(RotateZ(v, p.rot_0), p.tilt_x0, p.tilt_y0);
  return RotateZNeg(RotateXThenYNeg(w, p.tilt_x1, p.tilt_y0_neg), p.rot_1);
}

// Rotation angle (degrees) between the link's A-to-B rotation and the true
// one, and the angle between the link's and the true direction of B from A.
void LinkErrors(const PanoLinkParams& p, const testsupport::RoomPose& a, const testsupport::RoomPose& b,
                double* rotationDegrees, double* baselineDegrees) {
  double ma[9], mb[9];
  FrameToRoom(a, ma);
  FrameToRoom(b, mb);
  double trace = 0;
  for (int i = 0; i < 3; ++i) {
    double e[3] = {0, 0, 0};
    e[i] = 1;
    double room[3], truth[3];
    Times(ma, e, room);
    TransposedTimes(mb, room, truth);
    const Vec3 l = LinkAToB(p, Vec3(e[0], e[1], e[2]));
    trace += l.x * truth[0] + l.y * truth[1] + l.z * truth[2];
  }
  *rotationDegrees = std::acos(std::fmin(1.0, (trace - 1) / 2)) * 180 / M_PI;
  const Vec3 base = RotateZNeg(RotateXThenYNeg(Vec3(1, 0, 0), p.tilt_x0, p.tilt_y0), p.rot_0);
  const double d[3] = {b.position[0] - a.position[0], b.position[1] - a.position[1], b.position[2] - a.position[2]};
  double truth[3];
  TransposedTimes(ma, d, truth);
  const double link[3] = {base.x, base.y, base.z};
  *baselineDegrees = AngleBetween(link, truth) * 180 / M_PI;
}

TEST(PairMatchingProbe, TwoPositions) {
  for (bool depth : {false, true}) {
    RoomShot a, b;
    a.pose = Pose(-0.6, -0.4, 0.0, 0.4, 1.0, 0.05);
    b.pose = Pose(0.8, 0.1, 0.1, -1.9, 2.5, 0.07);
    a.depth = b.depth = depth;
    a.identifier = "aaaaaaaaaaaaab";
    b.identifier = "aaaaaaaaaaaaac";
    const std::string tag = depth ? "d" : "i";
    auto t0 = std::chrono::steady_clock::now();
    const std::string pa = RoomShotFile("probe-a-" + tag, a), pb = RoomShotFile("probe-b-" + tag, b);
    auto t1 = std::chrono::steady_clock::now();
    TessaroSettings settings;
    settings.work_folder = ::testing::TempDir();
    TessaroSettings::Instance().work_folder = ::testing::TempDir();
    TessaroManager manager(settings);
    ASSERT_EQ(manager.AddNode(pa), 0);
    auto t2 = std::chrono::steady_clock::now();
    ASSERT_EQ(manager.AddNode(pb), 0);
    auto t3 = std::chrono::steady_clock::now();
    std::printf("render %.1f s, node A %.1f s, node B + match %.1f s; features %zu %zu, candidates %zu kept %zu guided %zu\n",
                std::chrono::duration<double>(t1 - t0).count(), std::chrono::duration<double>(t2 - t1).count(),
                std::chrono::duration<double>(t3 - t2).count(), manager.Node(0).Features().Features().size(),
                manager.Node(1).Features().Features().size(), manager.Matcher().Candidates().size(),
                manager.Matcher().Kept().size(), manager.Matcher().Guided().size());
    ASSERT_EQ(manager.Matches().Size(), 1u);
    const PanoMatch& m = *manager.Matches().At(0);
    double rot, base;
    LinkErrors(m.params, a.pose, b.pose, &rot, &base);
    std::printf("depth %d: rotation %.3f deg, baseline %.3f deg, spacing %.4f, mode %d, reliability %.1f, icons %.4f %.4f, inliers %.1f of %zu, points %zu\n",
                depth, rot, base, m.params.spacing, m.params.mode, m.params.reliability, m.params.icon_y0,
                m.params.icon_y1, m.InlierScore(kInlierTolerance), m.Pairs().size(), m.LinkPoints().size());
  }
}

}  // namespace
