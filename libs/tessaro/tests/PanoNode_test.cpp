#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "libs/tessaro/PanoNode.h"
#include "tests/support/PanoTestWriter.h"
#include "tests/support/RoomPanorama.h"

using namespace tessaro;

namespace {

constexpr double kMathPi = 3.14159265358979323846;

std::string Temp(const std::string& name) { return ::testing::TempDir() + name; }

void PutU16(std::vector<uint8_t>& out, int v) {
  out.push_back(static_cast<uint8_t>(v & 0xFF));
  out.push_back(static_cast<uint8_t>(v >> 8));
}

// A grid payload of columns x rows cells, value(c, r) in 2 mm units.
template <typename F>
std::vector<uint8_t> Grid(int columns, int rows, F value) {
  std::vector<uint8_t> g;
  PutU16(g, columns);
  PutU16(g, rows);
  PutU16(g, 0);
  PutU16(g, 0);
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) PutU16(g, value(c, r));
  return g;
}

// A node over a small container carrying the given grid (none when empty).
std::unique_ptr<PanoNode> NodeWithGrid(const std::vector<uint8_t>& grid, bool withGrid = true) {
  testsupport::PanoTestOptions o;
  o.markerTiles = true;
  o.polarMax = 3.08;
  o.depthGrid = withGrid;
  o.depthGridBytes = grid;
  const std::string path = Temp("grid.pno");
  EXPECT_TRUE(testsupport::WritePanoTestFile(path, o));
  std::unique_ptr<PanoNode> node(new PanoNode(path));
  EXPECT_TRUE(node->Valid());
  return node;
}

double Percentile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(q * (v.size() - 1))];
}

// The room seen from a level camera 1.55 m above the floor: depths and the
// camera height from the written grid against the room's true geometry.
TEST(PanoNode, DepthAndHeightOfTheRoom) {
  testsupport::RoomPanoramaOptions options;
  options.paintTiles = false;
  options.depthGrid = true;
  options.pointCloud = true;
  options.plan = true;
  options.topLevel = 12;
  options.pose.position[0] = 0.4;
  options.pose.position[1] = -0.3;
  options.pose.position[2] = 0.1;
  options.pose.yaw = 0.5;
  const std::string path = Temp("room-depth.pno");
  ASSERT_TRUE(testsupport::WriteRoomPanorama(path, options));
  ASSERT_TRUE(testsupport::WriteRoomTruth(Temp("room-depth.txt"), options.room, {options.pose}));

  PanoNode node(path);
  ASSERT_TRUE(node.Valid());
  EXPECT_TRUE(node.Lidar());
  EXPECT_FALSE(node.PlanImage().empty());
  const testsupport::SyntheticScene scene = testsupport::MakeRoomScene(options);
  std::mt19937_64 rng(3);
  std::uniform_real_distribution<double> lon(-kMathPi, kMathPi), polar(0.05, 3.0);
  std::vector<double> errors;
  for (int i = 0; i < 3000; ++i) {
    const double l = lon(rng), p = polar(rng);
    const double truth = testsupport::RoomTrueDistance(scene, options.pose, l, p);
    errors.push_back(std::fabs(node.DepthAt(l, p) - truth) / truth);
  }
  const double median = Percentile(errors, 0.5), p95 = Percentile(errors, 0.95);
  RecordProperty("DepthMedianRelativeError", std::to_string(median));
  RecordProperty("Depth95thRelativeError", std::to_string(p95));
  std::printf("depth relative error: median %.5f, 95th percentile %.5f\n", median, p95);
  EXPECT_LT(median, 0.01);

  const double height = options.pose.position[2] - options.room.min[2];
  const double estimate = node.EstimateCameraHeight();
  std::printf("camera height %.4f m, true %.4f m\n", estimate, height);
  EXPECT_NEAR(estimate, height, 0.01);
}

TEST(PanoNode, GridEdgeCases) {
  // Column 0 holds 2 m, the last column 6 m, the others 4 m.
  const auto byColumn = [](int c, int) { return c == 0 ? 1000 : c == 3 ? 3000 : 2000; };
  std::unique_ptr<PanoNode> node = NodeWithGrid(Grid(4, 3, byColumn));
  const double step = 2 * kMathPi / 4;
  EXPECT_NEAR(node->DepthAt(kMathPi - step / 2, 1.0), 4.0, 1e-6);  // halfway from the last to the first
  EXPECT_NEAR(node->DepthAt(kMathPi, 1.0), 2.0, 1e-6);
  EXPECT_NEAR(node->DepthAt(-kMathPi, 1.0), 2.0, 1e-6);
  EXPECT_NEAR(node->DepthAt(-kMathPi + step / 2, 1.0), 3.0, 1e-6);
  EXPECT_EQ(node->DepthAt(std::nan(""), 1.0), -1);
  // Rows hold 2, 4 and 6 m: blended between rows, the last row pair kept
  // for angles below the grid.
  std::unique_ptr<PanoNode> byRow = NodeWithGrid(Grid(4, 3, [](int, int r) { return 1000 * (r + 1); }));
  EXPECT_NEAR(byRow->DepthAt(0.3, step * 1.25), 4.5, 1e-6);
  EXPECT_NEAR(byRow->DepthAt(0.3, 2 * step), 6.0, 1e-6);
  EXPECT_NEAR(byRow->DepthAt(0.3, 0.0), 2.0, 1e-6);
  // Rows only down to 60 degrees from the zenith: no rows for the height.
  EXPECT_EQ(NodeWithGrid(Grid(12, 2, byColumn))->EstimateCameraHeight(), 0);

  struct Unusable {
    std::vector<uint8_t> grid;
    bool present;
  } unusable[] = {
      {{}, false},                                      // no grid chunk
      {Grid(1, 3, byColumn), true},                     // one column
      {Grid(4, 1, byColumn), true},                     // one row
      {[&] { auto g = Grid(4, 3, byColumn); g.pop_back(); return g; }(), true},  // short by a byte
  };
  for (const Unusable& u : unusable) {
    std::unique_ptr<PanoNode> n = NodeWithGrid(u.grid, u.present);
    EXPECT_EQ(n->DepthAt(0.3, 1.0), -1);
    EXPECT_EQ(n->EstimateCameraHeight(), -1);
  }
}

// Below 150 degrees from the zenith, nine cells in ten lie 1 m below the
// camera and one in ten 2 m: the 95th percentile is the far group.
TEST(PanoNode, CameraHeightIsThe95thPercentile) {
  const int columns = 512, rows = 257;
  const double step = 2 * kMathPi / columns;
  std::unique_ptr<PanoNode> node = NodeWithGrid(Grid(columns, rows, [&](int c, int r) {
    const double below = c < 460 ? 1.0 : 2.0;
    const double down = std::cos(kMathPi - r * step);
    return down > 0.5 ? static_cast<int>(below / down * 500 + 0.5) : 3000;
  }));
  EXPECT_NEAR(node->EstimateCameraHeight(), 2.0, 0.003);
}

// Rz(yaw) V(azimuth, tilt), built here with the library functions of <cmath>.
void ExpectedMatrix(double azimuth, double tilt, double yaw, double m[9]) {
  for (int col = 0; col < 3; ++col) {
    double basis[3] = {0, 0, 0};
    basis[col] = 1;
    testsupport::RoomPose pose;
    pose.yaw = yaw;
    pose.tiltAzimuth = azimuth;
    pose.tilt = tilt;
    // ToRoom takes directions; turn the basis vector into one.
    const double lon = std::atan2(basis[1], basis[0]);
    const double polar = std::acos(basis[2]);
    double out[3];
    pose.ToRoom(lon, polar, out);
    for (int r = 0; r < 3; ++r) m[3 * r + col] = out[r];
  }
}

TEST(PanoNode, RotationMatrixAgreesWithThePoseVectors) {
  PanoNode node(Temp("absent.pno"));
  EXPECT_FALSE(node.Valid());
  struct Pose {
    double azimuth, tilt, yaw;
  } poses[] = {{0, 0, 0}, {0.4, 0.03, 0.7}, {-2.5, 0.2, -1.2}, {3.0, 0.5, 2.9}, {1.0, 1.2, -3.0}};
  for (const Pose& p : poses) {
    node.vertex_x = p.azimuth;
    node.vertex_y = p.tilt;
    node.direction = p.yaw;
    node.UpdatePose();
    double got[9], want[9];
    node.GetRotationMatrix(got);
    ExpectedMatrix(p.azimuth, p.tilt, p.yaw, want);
    for (int i = 0; i < 9; ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << i;
    const Vec3 zenith = node.ZenithVector(), front = node.FrontVector();
    EXPECT_NEAR(zenith.x, got[2], 1e-9);
    EXPECT_NEAR(zenith.y, got[5], 1e-9);
    EXPECT_NEAR(zenith.z, got[8], 1e-9);
    EXPECT_NEAR(front.x, got[0], 1e-9);
    EXPECT_NEAR(front.y, got[3], 1e-9);
    EXPECT_NEAR(front.z, got[6], 1e-9);
  }
}

// A damaged file's zoom level may be any number: the node is refused, and
// its working angle, worked out before the read is judged, does not
// overflow on the lowest levels.
TEST(PanoNode, ADamagedZoomLevelIsRefusedWithoutOverflow) {
  testsupport::PanoTestOptions o;
  o.markerTiles = true;
  testsupport::PanoTestFile built = testsupport::BuildPanoTestFile(o);
  std::vector<uint8_t>& bytes = built.bytes;
  // The file information record: the capture name, then the identifier at 32.
  size_t info = 0;
  for (size_t at = 0; at + 64 <= bytes.size() && info == 0; ++at)
    if (std::memcmp(&bytes[at], o.name.c_str(), o.name.size() + 1) == 0 &&
        std::memcmp(&bytes[at + 32], o.identifier.c_str(), o.identifier.size()) == 0)
      info = at;
  ASSERT_NE(info, 0u);
  constexpr size_t kZoomLevelAt = 32 + 16 + 3 * 4;  // name, identifier, device, version, tile side
  int32_t level = 0;
  std::memcpy(&level, &bytes[info + kZoomLevelAt], sizeof level);
  ASSERT_EQ(level, o.topLevel);
  for (const int32_t damaged : {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::min() + 5,
                                std::numeric_limits<int32_t>::max(), -1, 13}) {
    SCOPED_TRACE(damaged);
    std::memcpy(&bytes[info + kZoomLevelAt], &damaged, sizeof damaged);
    const std::string path = Temp("damaged_level.pno");
    std::FILE* file = std::fopen(path.c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file), bytes.size());
    ASSERT_EQ(std::fclose(file), 0);
    const PanoNode node(path);
    EXPECT_FALSE(node.Valid());
  }
}

}  // namespace
