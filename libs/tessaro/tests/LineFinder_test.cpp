// The line pass: the vertical and the wall directions of rendered box rooms
// with known tilts, a panorama without straight edges, and the direction
// rules on hand-made lines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>
#include <memory>
#include <string>

#include "libs/tessaro/FeatureImageBuilder.h"
#include "libs/tessaro/LineFinder.h"
#include "libs/tessaro/PanoNode.h"
#include "libs/tessaro/Tessaro.h"
#include "libs/tessaro/tests/FeatureFixtures.h"
#include "tests/support/RoomPanorama.h"

using namespace tessaro;

namespace {

constexpr double kDegree = 3.141592653589793 / 180;

FeatureImageBuilder& LineFinderBuilder() {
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
    ASSERT_TRUE(LineFinderBuilder().ReadImage(node));
    LineFinder finder;
    EXPECT_TRUE(finder.Run(LineFinderBuilder().Image(), node));
    EXPECT_TRUE(node.line_frames);
    // The vertical of the tilt values.
    const Vec3 up = SphereToVector({node.vertex_x + kPi, node.vertex_y});
    EXPECT_LT(AxisAngle(up, AxisInPanorama(o.pose, 0)), 0.3 * kDegree);
    const Vec3 x = AxisInPanorama(o.pose, 1), y = AxisInPanorama(o.pose, 2);
    const Vec3 d1 = node.line_directions[0][1].vector, d2 = node.line_directions[0][2].vector;
    const double d1x = AxisAngle(d1, x), d1y = AxisAngle(d1, y);
    const Vec3& other = d1x < d1y ? y : x;
    EXPECT_LT(std::min(d1x, d1y), 0.5 * kDegree);
    // The second horizontal direction comes within half a degree. Its
    // strong edges (the dark wall's ceiling edge, the bright wall's floor
    // edge) lie almost on one great circle, 4 degrees apart; where along that
    // circle it lies is left to short texture lines on the floor and ceiling.
    // In the tilted rooms a door frame seen a degree from its vanishing point
    // leans below 85.5 degrees on the raw directions: it must not vote for a
    // horizontal direction, or d2 moves by more than half a degree.
    EXPECT_LT(AxisAngle(d2, other), 0.5 * kDegree);
    EXPECT_GT(node.lines.size(), 8u);
    if (c.tilt < 9 * kDegree) continue;
    // Added through the exports, the node reports the tilt its lines give.
    ASSERT_EQ(TessaroInit(::testing::TempDir().c_str(), 0), 0);
    ASSERT_EQ(TessaroAddNode(path.c_str()), 0);
    double px, py, pz, vertexX = 0, vertexY = 0, yaw;
    ASSERT_EQ(TessaroGetPanoNodeParas(nullptr, &px, &py, &pz, &vertexX, &vertexY, &yaw, nullptr, nullptr, nullptr, 0), 0);
    EXPECT_LT(AxisAngle(SphereToVector({vertexX + kPi, vertexY}), AxisInPanorama(o.pose, 0)), 0.3 * kDegree);
    EXPECT_NEAR(vertexY, c.tilt, 0.3 * kDegree);
    TessaroClean();
  }
}

TEST(LineFinder, NoStraightEdgesNoLineAndTheTiltStays) {
  PanoNode node(feature_test::GreyFile("line-grey.pno"));
  ASSERT_TRUE(LineFinderBuilder().ReadImage(node));
  node.vertex_x = 0.25, node.vertex_y = 0.125;
  LineFinder finder;
  EXPECT_FALSE(finder.Run(LineFinderBuilder().Image(), node));
  EXPECT_TRUE(finder.Lines().empty());
  EXPECT_TRUE(node.lines.empty());
  EXPECT_FALSE(node.line_frames);
  EXPECT_EQ(node.vertex_x, 0.25);
  EXPECT_EQ(node.vertex_y, 0.125);
}

namespace {

// A box room seen from a camera at `eye` (no tilt): on each wall lines at
// four heights (the floor and ceiling edges among them) and two door frames,
// and the four corner lines; the vertical lines in two pieces. Every line
// stops 0.5 % of its length short of its ends. The vertical lines can be
// left out.
std::vector<LineArc> BoxLines(const double eye[3], bool verticals) {
  const double lo[3] = {-2.5, -2.2, -1.4}, hi[3] = {2.4, 2.0, 1.2};
  std::vector<LineArc> out;
  auto add = [&](const double a[3], const double b[3]) {
    const int pieces = a[2] == b[2] ? 1 : 2;
    for (int piece = 0; piece < pieces; ++piece) {
      const double t0 = piece == 0 ? 0.005 : 0.5, t1 = piece + 1 == pieces ? 0.995 : 0.5;
      const Vec3 p(a[0] + t0 * (b[0] - a[0]) - eye[0], a[1] + t0 * (b[1] - a[1]) - eye[1],
                   a[2] + t0 * (b[2] - a[2]) - eye[2]);
      const Vec3 q(a[0] + t1 * (b[0] - a[0]) - eye[0], a[1] + t1 * (b[1] - a[1]) - eye[1],
                   a[2] + t1 * (b[2] - a[2]) - eye[2]);
      double n[3] = {p.y * q.z - p.z * q.y, p.z * q.x - p.x * q.z, p.x * q.y - p.y * q.x};
      const double norm = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]);
      for (double& c : n) c /= norm;
      LineArc line;
      line.Init(n, VectorToSphere(p), VectorToSphere(q), static_cast<int32_t>(out.size()));
      out.push_back(line);
    }
  };
  for (int wall = 0; wall < 4; ++wall) {
    const int A = wall / 2, H = 1 - A;  // the wall's normal axis and its horizontal axis
    const double at = wall % 2 == 0 ? lo[A] : hi[A];
    for (double z : {lo[2], -0.8, 0.6, hi[2]}) {
      double a[3], b[3];
      a[A] = b[A] = at, a[2] = b[2] = z, a[H] = lo[H], b[H] = hi[H];
      add(a, b);
    }
    if (!verticals) continue;
    for (double f : {0.3, 0.55}) {
      double a[3], b[3];
      a[A] = b[A] = at, a[H] = b[H] = lo[H] + f * (hi[H] - lo[H]), a[2] = lo[2], b[2] = hi[2];
      add(a, b);
    }
  }
  if (verticals)
    for (int corner = 0; corner < 4; ++corner) {
      const double a[3] = {corner & 1 ? hi[0] : lo[0], corner & 2 ? hi[1] : lo[1], lo[2]};
      const double b[3] = {a[0], a[1], hi[2]};
      add(a, b);
    }
  return out;
}

// An image of edge marks only: one straight run of strong pixels along the
// horizon row, columns from .. to - 1, those before column 600 already used
// by an earlier seed (so that 600 seeds).
void MarkRun(FeatureImage& image, int from, int to) {
  std::memset(image.Plane(10), 0, static_cast<size_t>(image.PlaneSize()));
  uint8_t* row = image.Plane(10) + static_cast<size_t>(image.Rows() / 2) * image.Stride();
  for (int x = from; x < to; ++x) row[x] = kWeakEdge | kStrongEdge | (x < 600 ? kUsedEdge : 0);
}

}  // namespace

TEST(LineFinder, ChainLengthAndArcLimits) {
  const PanoNode node(feature_test::FlatFile("line-flat.pno"));
  FeatureImage& image = LineFinderBuilder().Image();
  image.SetRows(node.WorkingHeight());
  const int16_t* map = reinterpret_cast<const int16_t*>(image.Plane(11));
  const size_t first = static_cast<size_t>(image.Rows() / 2) * image.Stride() + 600;
  struct Case {
    int from, to;
    bool fitted;  // the seed chain at 600 passed the straightness test
    size_t lines;
  };
  // The chain of seed 600 holds the run's pixels within 7 columns: 14 or
  // 15. A run of 27 pixels spans 26 pixel steps (0.0798 rad), 28 span 0.0828.
  const Case cases[] = {{594, 608, false, 0}, {593, 608, true, 0}, {593, 620, true, 0}, {593, 621, true, 1}};
  for (const Case& c : cases) {
    MarkRun(image, c.from, c.to);
    LineFinder finder;
    finder.Attach(image);
    finder.TraceLines(node);
    EXPECT_EQ(map[first] == 0, c.fitted) << c.to - c.from;
    EXPECT_EQ(finder.Lines().size(), c.lines) << c.to - c.from;
  }
}

TEST(LineFinder, DirectionsCornersAndCompletion) {
  const double eye[3] = {0.3, -0.2, 0.0};
  PanoNode node("/nonexistent/line.pno");
  LineFinder finder;
  finder.Lines() = BoxLines(eye, true);
  EXPECT_TRUE(finder.FindDirections(node));
  EXPECT_TRUE(node.line_frames);
  EXPECT_LT(AxisAngle(node.line_directions[0][0].vector, {0, 0, 1}), 1e-4);
  const Vec3 d1 = node.line_directions[0][1].vector, d2 = node.line_directions[0][2].vector;
  EXPECT_LT(std::min(AxisAngle(d1, {1, 0, 0}), AxisAngle(d1, {0, 1, 0})), 1e-3);
  EXPECT_LT(std::min(AxisAngle(d2, {1, 0, 0}), AxisAngle(d2, {0, 1, 0})), 1e-3);
  EXPECT_GT(AxisAngle(d1, d2), 1.5);
  EXPECT_NEAR(node.vertex_y, 0, 1e-4);
  // Every line is grouped; the long ceiling and floor edges meet another
  // group's at the corners (their ends about a degree apart): they and the
  // corner lines' pieces there weigh 4.
  ASSERT_EQ(node.lines.size(), 40u);
  int heavy = 0, heavyAbove = 0;
  for (const LineArc* l : node.lines) {
    if (l->weight != 4) continue;
    ++heavy;
    if (l->group > 0 && l->endVectors[0].z > 0 && l->endVectors[1].z > 0) ++heavyAbove;
  }
  EXPECT_GT(heavy, 8);
  EXPECT_EQ(node.corner_line_count, heavyAbove);
  EXPECT_GT(node.corner_line_count, 0);

  // Without vertical lines the vertical is the cross product of d1 and d2.
  PanoNode flat("/nonexistent/flat.pno");
  flat.vertex_x = 0.5, flat.vertex_y = 0.25;
  LineFinder horizontal;
  horizontal.Lines() = BoxLines(eye, false);
  EXPECT_TRUE(horizontal.FindDirections(flat));
  EXPECT_LT(AxisAngle(flat.line_directions[0][0].vector, {0, 0, 1}), 1e-3);
  EXPECT_EQ(flat.direction_weights[0], std::min(flat.direction_weights[1], flat.direction_weights[2]));
  EXPECT_GT(flat.direction_weights[1], 8e-5);
}
