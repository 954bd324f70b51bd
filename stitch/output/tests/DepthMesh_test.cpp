#include "stitch/output/DepthMesh.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "stitch/output/DepthRaster.h"
#include "stitch/output/tests/DepthFixtures.h"
#include "tests/support/LidarStream.h"
#include "tests/support/SyntheticScene.h"

namespace {

constexpr double kDepthMeshPi = 3.141592653589793;

using depthtest::BuildMesh;
using depthtest::Direction;
using depthtest::RandomDirections;
using testsupport::RoomDistance;

// Corners of an output triangle in the plane, the seam undone as the raster does.
void PlaneCorners(const DepthMesh::Triangle& t, double x[3], double y[3]) {
  for (int k = 0; k < 3; ++k) {
    x[k] = t[k]->longitude;
    y[k] = t[k]->polar;
  }
  const double low = std::min({x[0], x[1], x[2]}), high = std::max({x[0], x[1], x[2]});
  if (high - low > kDepthMeshPi)
    for (int k = 0; k < 3; ++k)
      if (x[k] >= low + kDepthMeshPi) x[k] -= 2 * kDepthMeshPi;
}

// The output tiles the whole strip of longitudes and polar angles once, and
// no vertex lies inside the circumcircle of a triangle.
TEST(DepthMesh, RandomPointsGiveADelaunayTiling) {
  const std::vector<Direction> points = RandomDirections(3000, 7);
  DepthMesh mesh;
  BuildMesh(mesh, points, false);
  const std::vector<DepthMesh::Triangle>& triangles = mesh.Triangles();
  ASSERT_GT(triangles.size(), 5000u);
  EXPECT_EQ(mesh.VertexCount(), 3006);
  EXPECT_EQ(mesh.UsedVertexCount(), 3006);

  double area = 0;
  int violations = 0;
  const MeshVertex* vertices = mesh.Vertices();
  double previousPolar = -1;
  for (const DepthMesh::Triangle& t : triangles) {
    double x[3], y[3];
    PlaneCorners(t, x, y);
    const double a = (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]);
    area += std::fabs(a) / 2;
    const double minPolar = std::min({y[0], y[1], y[2]});
    EXPECT_GE(minPolar, previousPolar);
    previousPolar = minPolar;
    // Circumcircle.
    const double bx = x[1] - x[0], by = y[1] - y[0], cx = x[2] - x[0], cy = y[2] - y[0];
    const double d = 2 * (bx * cy - by * cx);
    const double ux = (cy * (bx * bx + by * by) - by * (cx * cx + cy * cy)) / d;
    const double uy = (bx * (cx * cx + cy * cy) - cx * (bx * bx + by * by)) / d;
    const double r2 = ux * ux + uy * uy;
    for (int i = 0; i < mesh.VertexCount(); ++i) {
      for (double turn : {-2 * kDepthMeshPi, 0.0, 2 * kDepthMeshPi}) {
        const double dx = vertices[i].longitude + turn - (x[0] + ux), dy = vertices[i].polar - (y[0] + uy);
        if (dx * dx + dy * dy < r2 * (1 - 1e-6)) ++violations;
      }
    }
  }
  EXPECT_NEAR(area, 2 * kDepthMeshPi * kDepthMeshPi, 1e-9);
  EXPECT_EQ(violations, 0);

  // Used vertices are numbered by ascending longitude.
  std::vector<const MeshVertex*> byIndex(mesh.UsedVertexCount());
  for (int i = 0; i < mesh.VertexCount(); ++i) byIndex[vertices[i].index] = &vertices[i];
  for (size_t k = 1; k < byIndex.size(); ++k) ASSERT_LE(byIndex[k - 1]->longitude, byIndex[k]->longitude);
}

// A regular grid: rows of collinear points, squares of cocircular ones. The
// tiling stays whole and every point is used.
TEST(DepthMesh, GridPointsTileTheStrip) {
  std::vector<Direction> points;
  for (int row = 1; row < 20; ++row)
    for (int col = 0; col < 40; ++col) points.push_back({-kDepthMeshPi + col * 2 * kDepthMeshPi / 40, row * kDepthMeshPi / 20, 3.0});
  DepthMesh mesh;
  BuildMesh(mesh, points, false);
  EXPECT_EQ(mesh.UsedVertexCount(), static_cast<int>(points.size()) + 6);
  double area = 0;
  for (const DepthMesh::Triangle& t : mesh.Triangles()) {
    double x[3], y[3];
    PlaneCorners(t, x, y);
    const double a = (x[1] - x[0]) * (y[2] - y[0]) - (y[1] - y[0]) * (x[2] - x[0]);
    ASSERT_TRUE(std::isfinite(a));
    area += std::fabs(a) / 2;
  }
  EXPECT_NEAR(area, 2 * kDepthMeshPi * kDepthMeshPi, 1e-9);
}

TEST(DepthMesh, SeamPointsAndDuplicates) {
  struct Case {
    const char* name;
    std::vector<Direction> points;
    std::vector<bool> used;
  } cases[] = {
      {"pointOnMinusPi", {{-kDepthMeshPi, 1.0, 2}, {0.5, 1.2, 2}, {2.0, 2.0, 2}}, {true, true, true}},
      {"duplicates4e-5Apart", {{0.5, 1.0, 2}, {0.5 + 4e-5, 1.0 + 4e-5, 2}, {2.0, 2.0, 2}}, {true, false, true}},
      {"points6e-5Apart", {{0.5, 1.0, 2}, {0.5 + 6e-5, 1.0, 2}, {2.0, 2.0, 2}}, {true, true, true}},
  };
  for (const Case& c : cases) {
    DepthMesh mesh;
    BuildMesh(mesh, c.points, false);
    int used = 0;
    for (size_t i = 0; i < c.points.size(); ++i) used += (mesh.Vertices()[i].flags & kMeshVertexUsed) != 0;
    if (c.used[1]) {
      for (size_t i = 0; i < c.points.size(); ++i)
        EXPECT_TRUE(mesh.Vertices()[i].flags & kMeshVertexUsed) << c.name << " " << i;
    } else {
      // One of the pair (whichever came second) is left out.
      EXPECT_EQ(used, 2) << c.name;
    }
  }
}

// With the mesh option, points within 5 mm of the plane of the wall triangle
// they fall in are left out.
TEST(DepthMesh, MeshOptionDropsPointsNearAWall) {
  // A wall at x = 2 m seen between longitudes -0.4..0.4 and polar 1.2..1.9.
  auto onWall = [](double lon, double polar, double offset) {
    const double along = std::sin(polar) * std::cos(lon);
    return Direction{lon, polar, (2.0 - offset) / along};
  };
  std::vector<Direction> wall;
  for (int i = 0; i < 30; ++i)
    for (int j = 0; j < 30; ++j) wall.push_back(onWall(-0.4 + 0.8 * i / 29, 1.2 + 0.7 * j / 29, 0));
  // One probe per mesh, so that no probe falls in another probe's triangle.
  std::mt19937 random(3);
  std::uniform_real_distribution<double> u(0.1, 0.9);
  for (int probe = 0; probe < 8; ++probe) {
    const double lon = -0.4 + 0.8 * u(random), polar = 1.2 + 0.7 * u(random);
    for (double offset : {0.004, 0.006}) {
      std::vector<Direction> points = wall;
      points.push_back(onWall(lon, polar, offset));
      DepthMesh mesh;
      BuildMesh(mesh, points, true);
      const bool kept = mesh.Vertices()[wall.size()].flags & kMeshVertexUsed;
      EXPECT_EQ(kept, offset > 0.005) << "probe " << probe << ", " << offset * 1000 << " mm off the wall";
    }
  }
}

TEST(DepthRaster, Codes) {
  struct Case {
    double range;
    uint16_t code;
  } cases[] = {{40, 0}, {32.767, 0}, {1, 63536}, {0.0005, 65534}, {0, 65534}, {-1, 65534}, {std::nan(""), 65534},
               {2.5, 60536}};
  for (const Case& c : cases) EXPECT_EQ(DepthCode(c.range), c.code) << c.range;
}

// A triangle whose corners lie at longitudes 3.1 and -3.1 covers the seam
// columns, not the panorama between them.
// A hole on the first column is filled from the last one: columns wrap
// round the sphere (a clamped neighbour would give it the value from the
// other side of the hole).
TEST(DepthRaster, HolesOnTheSeamColumnFillAcrossIt) {
  const uint16_t E = kDepthCodeEmpty;
  std::vector<uint16_t> raster = {E, E, E, 1000, E, E, E, 3000,
                                  E, E, E, E,    E, E, E, E};
  FillDepthHoles(raster.data(), 8, 2);
  EXPECT_EQ(raster[0], 3000);
  EXPECT_EQ(raster[8], 3000);
  EXPECT_EQ(raster[6], 2000);
  for (uint16_t v : raster) EXPECT_NE(v, E);
}

TEST(DepthRaster, TriangleAcrossTheSeam) {
  const std::vector<Direction> points = {
      {3.1, 1.4, 1.0}, {-3.1, 1.4, 1.0}, {3.12, 1.7, 1.0}, {0.0, 0.5, 5.0}, {0.0, 2.8, 5.0}};
  DepthMesh mesh;
  BuildMesh(mesh, points, false);
  const int W = 2048, H = 1024;
  std::vector<uint16_t> raster(W * H);
  RasterizeMeshDepth(mesh, raster.data(), W, H);
  const int row = static_cast<int>(1.45 * H / kDepthMeshPi);
  int seam = 0;
  for (int c = 0; c < W; ++c) {
    if (raster[row * W + c] != DepthCode(1.0)) continue;
    const double lon = 2 * kDepthMeshPi * (W - 1 - c) / W - kDepthMeshPi;
    EXPECT_GT(std::fabs(lon), 3.05) << c;
    ++seam;
  }
  EXPECT_GT(seam, 10);
  for (uint16_t v : raster) ASSERT_NE(v, kDepthCodeEmpty);
}

TEST(DepthRaster, EmptyMeshStaysEmptyAndUnusableCornersAreInvalid) {
  DepthMesh empty;
  std::vector<uint16_t> raster(64 * 32, 7);
  RasterizeMeshDepth(empty, raster.data(), 64, 32);
  for (uint16_t v : raster) ASSERT_EQ(v, kDepthCodeEmpty);

  DepthMesh mesh;
  BuildMesh(mesh, RandomDirections(50, 3), false, kDepthIsolated);
  RasterizeMeshDepth(mesh, raster.data(), 64, 32);
  for (uint16_t v : raster) ASSERT_EQ(v, kDepthCodeInvalid);
}

// The decoded room, meshed and rasterised, gives the room's distances.
TEST(DepthRaster, RoomMeshGivesTheRoomDistances) {
  testsupport::LidarSceneOptions options;
  options.stand = false;
  options.revolutions = 60;
  const testsupport::LidarStream stream = testsupport::MakeLidarStream(options);
  std::unique_ptr<DepthModule> module = depthtest::DecodeChunk(stream.Chunk(), 0);
  ASSERT_TRUE(module);
  std::vector<Direction> points;
  for (size_t i = 0; i < module->Points().size(); i += 2) {
    const DepthPoint& p = module->Points()[i];
    if (!(p.flags & (kDepthInvalid | kDepthIsolated | kDepthOccluded))) points.push_back({p.longitude, p.polar, p.range});
  }
  DepthMesh mesh;
  BuildMesh(mesh, points, false);
  const int W = 1024, H = 512;
  std::vector<uint16_t> raster(W * H);
  RasterizeMeshDepth(mesh, raster.data(), W, H);
  std::vector<double> errors;
  for (int row = 8; row < H - 8; ++row) {
    for (int c = 0; c < W; ++c) {
      const double lon = 2 * kDepthMeshPi * (W - 1 - c) / W - kDepthMeshPi, polar = row * kDepthMeshPi / H;
      const uint16_t code = raster[row * W + c];
      ASSERT_LT(code, kDepthCodeInvalid);
      const double range = (65536.5 - code) / 2000;
      errors.push_back(std::fabs(range - RoomDistance(options.room, lon, polar)));
    }
  }
  std::sort(errors.begin(), errors.end());
  const double median = errors[errors.size() / 2], p99 = errors[errors.size() * 99 / 100];
  std::printf("[ raster ] %zu mesh vertices; range error median %.2f mm, 99th percentile %.2f mm, largest %.1f mm\n",
              points.size(), median * 1000, p99 * 1000, errors.back() * 1000);
  EXPECT_LT(median, 0.002);
  EXPECT_LT(p99, 0.02);
}

}  // namespace
