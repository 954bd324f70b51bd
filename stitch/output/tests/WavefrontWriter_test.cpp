/*
 * Writes depth meshes as OBJ and MTL files, reads them back through ObjFile and compares the
 * result with the mesh's own counts and flags. The texture coordinates come in two sets: one for
 * each used vertex in the upper half of the texture, then one more for each seam vertex in the
 * lower half, which faces crossing longitude +-pi use. Other tests make the write fail and look at
 * which files remain. Those change the working directory, the file size limit or a signal handler
 * of the whole process, and put them back before they end.
 */
#include "stitch/output/WavefrontWriter.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <algorithm>
#include <array>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "stitch/output/DepthPoint.h"
#include "stitch/output/tests/DepthFixtures.h"

namespace {

constexpr double kWavefrontWriterPi = 3.141592653589793;

using depthtest::BuildMesh;
using depthtest::Direction;

std::vector<Direction> WavefrontDirections(int n, uint32_t seed) { return depthtest::RandomDirections(n, seed, 2, 2.05); }

std::string Folder() { return std::string(::testing::TempDir()); }

bool WavefrontWriterExists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

// A missing file reads as an empty string. Binary mode keeps the carriage returns that the
// line-end checks look for.
std::string ReadText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Face {
  int v[3], t[3];
};

// An OBJ file read back.
struct ObjFile {
  // Stay at -1 when no header line is found, which no real count equals.
  int headerVertices = -1, headerFaces = -1;
  std::vector<std::array<double, 3>> positions;
  std::vector<std::array<double, 2>> textures;
  std::vector<Face> faces;
  std::string material, mtllib;
  bool crlf = true;

  explicit ObjFile(const std::string& path) {
    const std::string text = ReadText(path);
    size_t start = 0;
    while (start < text.size()) {
      const size_t end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      start = end == std::string::npos ? text.size() : end + 1;
      if (line.empty() || line.back() != '\r') crlf = false;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      double a, b, c;
      Face f;
      if (std::sscanf(line.c_str(), "# %d vertices, %d faces", &headerVertices, &headerFaces) == 2) continue;
      // A vt line is not taken for a v line: after the v, %lf meets the t and fails, so the line
      // falls through to the next pattern.
      if (std::sscanf(line.c_str(), "v %lf %lf %lf", &a, &b, &c) == 3) positions.push_back({a, b, c});
      else if (std::sscanf(line.c_str(), "vt %lf %lf", &a, &b) == 2) textures.push_back({a, b});
      else if (std::sscanf(line.c_str(), "f %d/%d %d/%d %d/%d", &f.v[0], &f.t[0], &f.v[1], &f.t[1], &f.v[2], &f.t[2]) == 6)
        faces.push_back(f);
      else if (line.rfind("usemtl ", 0) == 0) material = line.substr(7);
      else if (line.rfind("mtllib ", 0) == 0) mtllib = line.substr(7);
    }
  }
  double Longitude(int vertex) const { return std::atan2(positions[vertex - 1][1], positions[vertex - 1][0]); }
};

TEST(WriteObjMtl, WritesBothFilesThatReadBack) {
  DepthMesh mesh;
  BuildMesh(mesh, WavefrontDirections(400, 9));
  const std::string path = Folder() + "room_mesh.obj";
  ASSERT_TRUE(WriteObjMtl(mesh, 4096, path.c_str()));
  EXPECT_FALSE(WavefrontWriterExists(path + ".tmp"));
  EXPECT_FALSE(WavefrontWriterExists(Folder() + "room_mesh.mtl.tmp"));

  const std::string mtl = ReadText(Folder() + "room_mesh.mtl");
  EXPECT_NE(mtl.find("# Wavefront material file\r\n# Created in Torvan Kestrio\r\n"), std::string::npos);
  EXPECT_NE(mtl.find("\r\nnewmtl room_mesh_Material_u1_v1\r\nKa 1 1 1\r\nKd 1 1 1\r\nd 1\r\nNs 0\r\nillum 1\r\n"
                     "map_Kd room_mesh_u1_v1.jpg\r\n"),
            std::string::npos);

  const ObjFile obj(path);
  EXPECT_TRUE(obj.crlf);
  EXPECT_EQ(obj.mtllib, "room_mesh.mtl");
  EXPECT_EQ(obj.material, "room_mesh_Material_u1_v1");
  const int used = mesh.UsedVertexCount();
  EXPECT_EQ(obj.headerVertices, used);
  EXPECT_EQ(static_cast<int>(obj.positions.size()), used);
  EXPECT_EQ(obj.headerFaces, static_cast<int>(obj.faces.size()));
  EXPECT_EQ(obj.faces.size(), mesh.Triangles().size());  // nothing fails the face test here
  int seamVertices = 0;
  for (int i = 0; i < mesh.VertexCount(); ++i) seamVertices += (mesh.Vertices()[i].flags & kMeshVertexSeam) != 0;
  EXPECT_GT(seamVertices, 4);
  EXPECT_EQ(static_cast<int>(obj.textures.size()), used + seamVertices);

  int seamFaces = 0, seamCornersInPlainFaces = 0;
  for (const Face& f : obj.faces) {
    double low = 10, high = -10;
    for (int c = 0; c < 3; ++c) {
      ASSERT_GE(f.v[c], 1);
      ASSERT_LE(f.v[c], used);
      low = std::min(low, obj.Longitude(f.v[c]));
      high = std::max(high, obj.Longitude(f.v[c]));
    }
    // Corners at longitudes 3.1 and -3.1 are neighbours across the seam yet differ by 6.2, more
    // than pi; corners at 3.0 and 3.1 differ by only 0.1.
    const bool seam = high - low > kWavefrontWriterPi;
    seamFaces += seam;
    for (int c = 0; c < 3; ++c) {
      if (seam) {
        // Second set: the lower half of the texture.
        ASSERT_GT(f.t[c], used);
        ASSERT_LE(f.t[c], used + seamVertices);
        EXPECT_LT(obj.textures[f.t[c] - 1][1], 0.5);
      } else {
        ASSERT_EQ(f.t[c], f.v[c]);
        EXPECT_GT(obj.textures[f.t[c] - 1][1], 0.5);
        const double lon = obj.Longitude(f.v[c]);
        // Counts corners near the seam in faces that do not cross it, to show that such a vertex
        // still uses its first coordinate there.
        seamCornersInPlainFaces += std::fabs(lon) > 2.5 && obj.textures[f.t[c] - 1][1] > 0.5;
      }
    }
  }
  EXPECT_GT(seamFaces, 2);
  EXPECT_GT(seamCornersInPlainFaces, 0);
}

// A side whose range changes from 2.0 to 2.2 m fails over 0.002 rad and
// passes over 0.01 rad.
TEST(WriteObjMtl, FaceTestOnDepthJumps) {
  // The 0.2 m jump spans an arc of about 2.0 x 0.002 = 0.004 m in the first case and 0.02 m in the
  // second, a slope of about 50 against 10.
  for (double d : {0.002, 0.01}) {
    DepthMesh mesh;
    BuildMesh(mesh, {{0.0, 1.5, 2.0}, {d, 1.5, 2.2}, {d / 2, 1.5 + d, 2.2}});
    const std::string path = Folder() + "jump.obj";
    ASSERT_TRUE(WriteObjMtl(mesh, 4096, path.c_str()));
    const ObjFile obj(path);
    bool small = false;
    for (const Face& f : obj.faces) {
      int real = 0;
      for (int c = 0; c < 3; ++c)
        for (int i = 0; i < 3; ++i) real += f.v[c] == mesh.Vertices()[i].index + 1;
      // The mesh counts its vertices from 0 and the file from 1. Three matches mean that the face
      // is the triangle of the three given directions.
      small = small || real == 3;
    }
    EXPECT_EQ(small, d > 0.005) << d;
    // Over 0.002 rad every face with a side from 2.0 to 2.2 m goes.
    if (d > 0.005)
      EXPECT_EQ(obj.faces.size(), mesh.Triangles().size());
    else
      EXPECT_LT(obj.faces.size(), mesh.Triangles().size());
    EXPECT_EQ(obj.headerFaces, static_cast<int>(obj.faces.size()));
    EXPECT_EQ(obj.headerVertices, mesh.UsedVertexCount());
  }
}

TEST(WriteObjMtl, PathWithoutSeparatorWritesNothing) {
  DepthMesh mesh;
  BuildMesh(mesh, WavefrontDirections(20, 1));
  char previous[4096];
  ASSERT_NE(getcwd(previous, sizeof previous), nullptr);
  // The path must have no separator, so the test moves into the temporary folder. The checks
  // before the way back are EXPECT, since a fatal one would leave later tests in this folder.
  ASSERT_EQ(chdir(::testing::TempDir().c_str()), 0);
  EXPECT_FALSE(WriteObjMtl(mesh, 4096, "loose.obj"));
  EXPECT_FALSE(WavefrontWriterExists("loose.obj"));
  EXPECT_FALSE(WavefrontWriterExists("loose.mtl"));
  EXPECT_FALSE(WavefrontWriterExists("loose.obj.tmp"));
  EXPECT_FALSE(WavefrontWriterExists("loose.mtl.tmp"));
  ASSERT_EQ(chdir(previous), 0);
  EXPECT_FALSE(WriteObjMtl(mesh, 4096, (Folder() + "missing/folder/x.obj").c_str()));
}

// A write that runs out of room fails the call, leaves no temporary file and
// keeps the previous files as they were.
TEST(WriteObjMtl, ShortWriteKeepsThePreviousFiles) {
  const std::string obj = Folder() + "short.obj", mtl = Folder() + "short.mtl";
  for (const std::string& p : {obj, mtl}) std::ofstream(p) << "old";
  DepthMesh mesh;
  BuildMesh(mesh, WavefrontDirections(2000, 4));
  struct rlimit saved;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  // A write past the limit raises SIGXFSZ, which ends the process by default; with the signal
  // ignored, the write fails with an error instead.
  void (*previous)(int) = signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  // Only the soft limit is lowered, because an unprivileged process cannot raise its hard limit
  // again.
  small.rlim_cur = 20000;  // the material file fits, the OBJ file does not
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const bool written = WriteObjMtl(mesh, 4096, obj.c_str());
  // The limit holds for every file the process writes, so it is lifted before the checks, which
  // may write output of their own.
  setrlimit(RLIMIT_FSIZE, &saved);
  signal(SIGXFSZ, previous);
  EXPECT_FALSE(written);
  EXPECT_EQ(ReadText(obj), "old");
  // The material file fits within the limit, so this shows that it does not replace the old one
  // when the OBJ file fails.
  EXPECT_EQ(ReadText(mtl), "old");
  EXPECT_FALSE(WavefrontWriterExists(obj + ".tmp"));
  EXPECT_FALSE(WavefrontWriterExists(mtl + ".tmp"));
}

// Seam vertices beyond the range of 16-bit numbers keep their own texture
// coordinates.
TEST(WriteObjMtl, ManySeamVertices) {
  std::vector<Direction> points;
  std::mt19937 random(2);
  std::uniform_real_distribution<double> jitter(-1e-5, 1e-5);
  const int perSide = 17000;
  // Makes 34,000 points, more than the 32,767 a signed 16-bit number can hold. They lie 1.9e-4 to
  // 2.1e-4 from the seam and about 1.7e-4 apart in polar angle, so a jitter of 1e-5 neither moves
  // them across nor changes their order.
  for (int k = 0; k < perSide; ++k) {
    const double polar = 0.1 + (kWavefrontWriterPi - 0.2) * k / perSide;
    points.push_back({kWavefrontWriterPi - 2e-4 + jitter(random), polar + jitter(random), 3.0});
    points.push_back({-kWavefrontWriterPi + 2e-4 + jitter(random), polar + jitter(random), 3.0});
  }
  DepthMesh mesh;
  BuildMesh(mesh, points);
  const std::string path = Folder() + "seam.obj";
  ASSERT_TRUE(WriteObjMtl(mesh, 8192, path.c_str()));
  const ObjFile obj(path);
  const int used = mesh.UsedVertexCount();
  const int seam = static_cast<int>(obj.textures.size()) - used;
  ASSERT_GT(seam, 32768);
  const double pixel = 2 * kWavefrontWriterPi / 8192;
  int checked = 0;
  for (const Face& f : obj.faces) {
    // A seam face takes all its texture numbers from the second set, so its first corner is enough
    // to tell.
    if (f.t[0] <= used) continue;
    for (int c = 0; c < 3; ++c) {
      // The second-set coordinate of this corner is the one made from its own direction.
      const auto& p = obj.positions[f.v[c] - 1];
      const double lon = std::atan2(p[1], p[0]);
      const double polar = std::atan2(std::hypot(p[0], p[1]), p[2]);
      if (polar < 0.05 || polar > kWavefrontWriterPi - 0.05) continue;  // the poles' own vertices
      // Negative longitudes get a full turn added, which brings both sides of the seam together in
      // the middle of the texture: pi - 2e-4 gives about 0.49997 and -pi + 2e-4 about 0.49991.
      const double u = 1.5 - (lon + kWavefrontWriterPi + pixel / 2 + (lon < 0 ? 2 * kWavefrontWriterPi : 0)) / (2 * kWavefrontWriterPi);
      // Polar angles from 0 to pi run from 0.5 down to 0, so pi / 2 gives about 0.24994. The cap
      // of 0.49999 below keeps the value inside the lower half.
      const double v = 0.5 - (polar + pixel / 2) / (2 * kWavefrontWriterPi);
      ASSERT_NEAR(obj.textures[f.t[c] - 1][0], std::min(std::max(u, 0.0), 1.0), 2e-6) << f.t[c];
      ASSERT_NEAR(obj.textures[f.t[c] - 1][1], std::min(std::max(v, 0.0), 0.49999), 2e-6) << f.t[c];
      ++checked;
    }
  }
  EXPECT_GT(checked, 3 * 32768);
}

}  // namespace
