// Wall segments in the link model builder's frame: the planes and edge
// normals each node stores against ray-plane distances worked out in the
// model's own coordinates, and the joining of segments on one plane.
#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "libs/tessaro/LinkTables.h"
#include "libs/tessaro/WallSegment.h"

using namespace tessaro;

namespace {

// A 3 x 3 matrix stored row by row: element (i, j) is m[3 * i + j]. Products act on column
// vectors, so in A * B * v the factor B is applied first.
struct M3 {
  double m[9];
  Vec3 operator*(const Vec3& v) const {
    return {m[0] * v.x + m[1] * v.y + m[2] * v.z, m[3] * v.x + m[4] * v.y + m[5] * v.z,
            m[6] * v.x + m[7] * v.y + m[8] * v.z};
  }
  M3 operator*(const M3& b) const {
    M3 r{};
    for (int i = 0; i < 3; ++i)
      for (int j = 0; j < 3; ++j)
        for (int k = 0; k < 3; ++k) r.m[3 * i + j] += m[3 * i + k] * b.m[3 * k + j];
    return r;
  }
  // The transpose. M3 is used here for products of rotations only, whose transpose is also their
  // inverse; InputToNode relies on that.
  M3 T() const { return {{m[0], m[3], m[6], m[1], m[4], m[7], m[2], m[5], m[8]}}; }
};

M3 WallRz(double a) { return {{std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1}}; }
M3 WallRy(double a) { return {{std::cos(a), 0, std::sin(a), 0, 1, 0, -std::sin(a), 0, std::cos(a)}}; }
// About x by -a.
M3 WallRxNeg(double a) { return {{1, 0, 0, 0, std::cos(a), std::sin(a), 0, -std::sin(a), std::cos(a)}}; }

double Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
// Scales v to length 1. The length is a divisor, so v must not be the zero vector.
Vec3 WallUnit(const Vec3& v) {
  const double n = std::sqrt(Dot(v, v));
  return {v.x / n, v.y / n, v.z / n};
}

// The model of the test: the input frame is levelled by `up`; node i's
// directions reach the baseline frame through yaw, tilt and roll.
struct Model {
  Point2 up{0.6, 0.07};
  double tiltX[2] = {0.03, -0.05};
  double tiltY = 0.04;
  double rot[2] = {1.1, -2.3};

  AngleSinCos Angle(double a) const { return AngleSinCos(a); }
  BaselineWallFrame Frame() const {
    LinkTables::Tables();
    const AngleSinCos tx[2] = {Angle(tiltX[0]), Angle(tiltX[1])};
    const AngleSinCos ty[2] = {Angle(tiltY), Angle(-tiltY)};
    const AngleSinCos r[2] = {Angle(rot[0]), Angle(rot[1])};
    return BaselineWallFrame(up, tx, ty, r);
  }
  // Baseline frame to input frame.
  M3 Level() const { return WallRz(up.x) * WallRy(-up.y) * WallRz(-up.x); }
  // Node i's frame to the baseline frame.
  M3 NodeToBase(int i) const { return WallRxNeg(i == 0 ? tiltY : -tiltY) * WallRy(tiltX[i]) * WallRz(rot[i]); }
  // The two cameras sit at -1 and +1 on the baseline's x axis, 2 apart, and Level turns those
  // points into the input frame.
  Vec3 CameraInInput(int i) const { return Level() * Vec3(i == 0 ? -1 : 1, 0, 0); }
  // Level() * NodeToBase(i) leads from the node to the input frame; its transpose goes back. It
  // only turns w, with no shift by the camera's position, so it is meant for directions and keeps
  // their length.
  Vec3 InputToNode(int i, const Vec3& w) const { return (Level() * NodeToBase(i)).T() * w; }
};

// Solves n . (c + s * w) + d = 0 for s. With n . c = 0, d = -3 and n . w = 0.6 it gives s = 5. The
// result is a distance only for a unit w, is negative when the plane lies behind the ray, and
// needs a ray that isn't parallel to the plane.
double RayPlane(const Vec3& c, const Vec3& w, const PlaneEquation& p) { return -(Dot(p.n, c) + p.d) / Dot(p.n, w); }

}  // namespace

TEST(WallSegment, NodePlanesGiveTheModelsRayDistancesAndEdgesSortDirections) {
  const Model model;
  const BaselineWallFrame frame = model.Frame();
  const double a = 0.35;
  // n and m are perpendicular unit vectors, so the wall is n . p = 3 and a position along it is m
  // . p, from -2.5 at the start plane to 1.5 at the end plane.
  const Vec3 n(std::cos(a), -std::sin(a), 0), m(std::sin(a), std::cos(a), 0);
  const PlaneEquation wallPlane{n, -3}, startPlane{m, 2.5}, endPlane{m, -1.5};
  // With a z normal these are the heights z = 1.2 and z = -0.9, the limits the edge checks below
  // use.
  const PlaneEquation ceiling{{0, 0, 1}, -1.2}, floorPlane{{0, 0, 1}, 0.9};
  WallSegment s;
  s.Build(wallPlane, startPlane, endPlane, 7.5, frame);
  s.BoundVertical(ceiling, floorPlane, frame);
  EXPECT_EQ(s.support, 7.5);
  EXPECT_EQ(s.next, -1);
  EXPECT_EQ(s.successor_count, 0);
  // The start corner has to lie on the wall plane and on the start plane at once; the next check
  // does the same for the end plane.
  EXPECT_NEAR(Dot(n, {s.start.x, s.start.y, 0}), 3, 1e-12);
  EXPECT_NEAR(Dot(m, {s.start.x, s.start.y, 0}), -2.5, 1e-12);
  EXPECT_NEAR(Dot(m, {s.end.x, s.end.y, 0}), 1.5, 1e-12);
  EXPECT_NEAR(s.start_azimuth, std::atan2(s.start.y, s.start.x), 1e-15);
  EXPECT_GE(s.end_azimuth, s.start_azimuth);

  std::mt19937 rng(5);
  // Both ranges overshoot the segment's limits on either side, so that samples fall beside, above
  // and below it as well as on it.
  std::uniform_real_distribution<double> along(-4.5, 3.5), height(-2.5, 3.0);
  double worst = 0;
  int classes[4] = {0, 0, 0, 0};  // wall, above, below, beside
  for (int i = 0; i < 2; ++i) {
    const Vec3 c = model.CameraInInput(i);
    for (int k = 0; k < 100; ++k) {
      // A point of the wall plane around the segment, seen from camera i.
      const double t = along(rng), z = height(rng);
      const Vec3 p(3 * n.x + t * m.x, 3 * n.y + t * m.y, z);
      const Vec3 w = WallUnit(Vec3::Sub(p, c));
      const Vec3 v = model.InputToNode(i, w);
      const struct {
        const NodePlane& stored;
        const PlaneEquation& truth;
      } planes[3] = {{s.wall[i], wallPlane}, {s.upper[i], ceiling}, {s.lower[i], floorPlane}};
      for (const auto& pl : planes) {
        // A falling ray meets the ceiling's plane behind the camera, at a negative distance. The
        // signed values are compared and only the scale of the error takes the absolute value.
        const double want = RayPlane(c, w, pl.truth);
        const double got = pl.stored.DepthAlong(v);
        worst = std::max(worst, std::fabs(got - want) / std::fabs(want));
      }
      const bool beside = t < -2.5 || t > 1.5;
      // The position t alone must decide the start and end edges, whatever the height; likewise z
      // alone decides the upper and lower edges, even beside the segment.
      const bool inside = s.Inside(i, kStartEdge, v) && s.Inside(i, kEndEdge, v);
      EXPECT_EQ(inside, !beside) << "node " << i << " t " << t;
      EXPECT_EQ(!s.Inside(i, kUpperEdge, v), z > 1.2) << "node " << i << " z " << z;
      EXPECT_EQ(!s.Inside(i, kLowerEdge, v), z < -0.9) << "node " << i << " z " << z;
      ++classes[beside ? 3 : z > 1.2 ? 1 : z < -0.9 ? 2 : 0];
    }
  }
  std::printf("wall segment: worst relative depth error %.3g; wall %d above %d below %d beside %d\n", worst,
              classes[0], classes[1], classes[2], classes[3]);
  EXPECT_LT(worst, 1e-7);
  // Guards against a test that passes for lack of cases: each class needs more than 10 of the 200
  // samples.
  for (int k = 0; k < 4; ++k) EXPECT_GT(classes[k], 10) << k;
}

TEST(WallSegment, AbsorbNextJoinsOnlySegmentsOfOnePlane) {
  const Model model;
  const BaselineWallFrame frame = model.Frame();
  const Vec3 x(1, 0, 0), y(0, 1, 0);
  WallSegment s, t, other;
  // On the plane x = 3, s runs from y = -2 to -0.5 and t goes on from there to y = 1. The third
  // segment lies on y = 1, so it can't be joined.
  s.Build({x, -3}, {y, 2}, {y, 0.5}, 1.25, frame);
  t.Build({x, -3}, {y, 0.5}, {y, -1}, 2.5, frame);
  other.Build({y, -1}, {x, 3}, {x, -1}, 4, frame);
  // Arbitrary marks, to show that the links of the absorbed segment replace those of s.
  t.successors[0] = 7, t.successor_count = 1, t.next = 9;
  WallSegment before = s;
  EXPECT_FALSE(s.AbsorbNext(other));
  EXPECT_EQ(s.support, before.support);
  EXPECT_EQ(s.end.y, before.end.y);
  EXPECT_EQ(s.next, -1);
  ASSERT_TRUE(s.AbsorbNext(t));
  // 1.25 + 2.5; these values are exact in binary, so the sum can be compared for equality.
  EXPECT_EQ(s.support, 3.75);
  EXPECT_EQ(s.end.x, t.end.x);
  EXPECT_EQ(s.end.y, t.end.y);
  EXPECT_GE(s.end_azimuth, s.start_azimuth);
  EXPECT_EQ(s.next, 9);
  EXPECT_EQ(s.successor_count, 1);
  EXPECT_EQ(s.successors[0], 7);
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(s.edge[i][kEndEdge].x, t.edge[i][kEndEdge].x);
    EXPECT_EQ(s.edge[i][kStartEdge].x, before.edge[i][kStartEdge].x);
  }
}
