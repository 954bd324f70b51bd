// The line pass: the vertical and the wall directions of rendered box rooms
// with known tilts, a panorama without straight edges, and the direction
// rules on hand-made lines.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>

#include "libs/tessaro/FeatureImageBuilder.h"
#include "libs/tessaro/LineFinder.h"
#include "libs/tessaro/PanoNode.h"
#include "libs/tessaro/tests/FeatureFixtures.h"
#include "tests/support/RoomPanorama.h"

using namespace tessaro;

namespace {

constexpr double kDegree = 3.141592653589793 / 180;

FeatureImageBuilder& Builder() {
  static std::unique_ptr<FeatureImageBuilder> builder = [] {
    auto b = std::make_unique<FeatureImageBuilder>();
    EXPECT_TRUE(b->Configure(2048));
    return b;
  }();
  return *builder;
}

// A room axis (0 up, 1 +x, 2 +y) in the panorama frame of the pose.
Vec3 AxisInPanorama(const testsupport::RoomPose& pose, int axis) {
  double ex[3], ey[3], ez[3];
  pose.ToRoom(0, kPi / 2, ex);
  pose.ToRoom(kPi / 2, kPi / 2, ey);
  pose.ToRoom(0, 0, ez);
  const int k = axis == 0 ? 2 : axis - 1;
  return {ex[k], ey[k], ez[k]};
}

// Angle between two undirected axes.
double AxisAngle(const Vec3& a, const Vec3& b) {
  const double c = std::fabs(a.x * b.x + a.y * b.y + a.z * b.z) /
                   std::sqrt((a.x * a.x + a.y * a.y + a.z * a.z) * (b.x * b.x + b.y * b.y + b.z * b.z));
  return std::acos(std::min(c, 1.0));
}

struct TiltCase {
  double yaw, tiltAzimuth, tilt;  // radians
};

}  // namespace

TEST(LineFinder, RenderedRoomsGiveTheirVerticalAndWallAxes) {
  const TiltCase cases[] = {{0.3, 0.0, 0.0}, {-0.7, 1.1, 4 * kDegree}, {2.0, -2.4, 10 * kDegree}};
  int index = 0;
  for (const TiltCase& c : cases) {
    SCOPED_TRACE(index);
    testsupport::RoomPanoramaOptions o;
    o.pose.position[0] = 0.4, o.pose.position[1] = -0.3;
    o.pose.yaw = c.yaw, o.pose.tiltAzimuth = c.tiltAzimuth, o.pose.tilt = c.tilt;
    o.textureWidth = 64;
    const std::string path = ::testing::TempDir() + "line-room-" + std::to_string(index++) + ".pno";
    ASSERT_TRUE(testsupport::WriteRoomPanorama(path, o));
    PanoNode node(path);
    ASSERT_TRUE(Builder().ReadImage(node));
    LineFinder finder;
    EXPECT_TRUE(finder.Run(Builder().Image(), node));
    EXPECT_TRUE(node.line_frames);
    // The vertical of the tilt values.
    const Vec3 up = SphereToVector({node.vertex_x + kPi, node.vertex_y});
    EXPECT_LT(AxisAngle(up, AxisInPanorama(o.pose, 0)), 0.3 * kDegree);
    const Vec3 x = AxisInPanorama(o.pose, 1), y = AxisInPanorama(o.pose, 2);
    const Vec3 d1 = node.line_directions[0][1].vector, d2 = node.line_directions[0][2].vector;
    const double d1x = AxisAngle(d1, x), d1y = AxisAngle(d1, y);
    const Vec3& other = d1x < d1y ? y : x;
    EXPECT_LT(std::min(d1x, d1y), 0.5 * kDegree);
    EXPECT_LT(AxisAngle(d2, other), 0.5 * kDegree);
    EXPECT_GT(node.lines.size(), 8u);
    for (const LineArc* l : node.lines) {
      const Vec3 n(l->normal[0], l->normal[1], l->normal[2]);
      if (false)
        printf("g%d arc %.3f nx %.4f ny %.4f nz %.4f\n", l->group, l->arc, std::fabs(n.x * x.x + n.y * x.y + n.z * x.z),
               std::fabs(n.x * y.x + n.y * y.y + n.z * y.z), std::fabs(n.x * up.x + n.y * up.y + n.z * up.z));
    }
    printf("truth x %.5f %.5f %.5f y %.5f %.5f %.5f\n", x.x, x.y, x.z, y.x, y.y, y.z);
    printf("lines %zu corner %d w %g %g %g %g up %g d1 %g d2 %g\n", node.lines.size(), node.corner_lines,
           node.direction_weights[0], node.direction_weights[1], node.direction_weights[2], node.direction_weights[3],
           AxisAngle(up, AxisInPanorama(o.pose, 0)) / kDegree, std::min(d1x, d1y) / kDegree,
           AxisAngle(d2, other) / kDegree);
  }
}

TEST(LineFinder, NoStraightEdgesNoLineAndTheTiltStays) {
  PanoNode node(feature_test::GreyFile("line-grey.pno"));
  ASSERT_TRUE(Builder().ReadImage(node));
  node.vertex_x = 0.25, node.vertex_y = 0.125;
  LineFinder finder;
  EXPECT_FALSE(finder.Run(Builder().Image(), node));
  EXPECT_TRUE(finder.Lines().empty());
  EXPECT_TRUE(node.lines.empty());
  EXPECT_FALSE(node.line_frames);
  EXPECT_EQ(node.vertex_x, 0.25);
  EXPECT_EQ(node.vertex_y, 0.125);
}
