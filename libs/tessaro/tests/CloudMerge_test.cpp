// The merge of three box-room panoramas at their true poses, one of them with
// a green cast: the group point list against the room's walls, the balanced
// colours, and the binary group file, point-cloud file and plans to the byte.
#include <gtest/gtest.h>

#include <png.h>

#include <cstring>
#include <array>
#include <map>
#include <tuple>

#include "libs/tessaro/CloudFileWriter.h"
#include "libs/tessaro/CloudMerge.h"
#include "libs/tessaro/GroupFiles.h"
#include "libs/tessaro/PointCloudFile.h"
#include "libs/tessaro/tests/CloudFixtures.h"
#include "libs/tessaro/tests/TourFixtures.h"

namespace {

using namespace tessaro_test;
using tessaro::TessaroManager;

const uint8_t kGrey[3] = {120, 120, 120};
const uint8_t kCast[3] = {120, 132, 120};  // green +12

int32_t I32(const std::vector<uint8_t>& b, size_t at) {
  int32_t v;
  std::memcpy(&v, &b[at], 4);
  return v;
}
double F64(const std::vector<uint8_t>& b, size_t at) {
  double v;
  std::memcpy(&v, &b[at], 8);
  return v;
}

bool PngSize(const std::string& path, int* w, int* h, uint32_t* format) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
  *w = static_cast<int>(image.width), *h = static_cast<int>(image.height);
  *format = image.format;
  png_image_free(&image);
  return true;
}

class CloudMergeTest : public ::testing::Test {
protected:
  // The files once per process; each merge when a test first needs it.
  static void SetUpTestSuite() {
    poses_ = {Pose(0, 0, 0, 0), Pose(1.2, 0.6, 0.1, 0.8), Pose(-1.0, -0.9, -0.1, -1.3, 0.4, 0.05)};
    // One sample every 32 units: at the room's distances a 0.1-unit voxel
    // holds several samples of each node that sees it.
    paths_ = {WriteFlatDepthNode("cm-", 'a', poses_[0], kGrey, 32), WriteFlatDepthNode("cm-", 'b', poses_[1], kGrey, 32),
              WriteFlatDepthNode("cm-", 'c', poses_[2], kCast, 32)};
  }
  static void TearDownTestSuite() {
    flat_.reset();
    solid_.reset();
  }
  static TestManager& Flat() {
    if (!flat_) flat_ = Merge("clouds2d/", false, &flatPoints_);
    return *flat_;
  }
  static TestManager& Solid() {
    if (!solid_) solid_ = Merge("clouds3d/", true, nullptr);
    return *solid_;
  }

  // Loads the three nodes linked in a chain and merges with every file.
  static std::unique_ptr<TestManager> Merge(const std::string& sub, bool cloud3D,
                                            std::vector<std::vector<tessaro::CloudPoint>>* balanced, bool indoor = false,
                                            int density = 0) {
    std::unique_ptr<TestManager> t(new TestManager(::testing::TempDir() + sub));
    for (size_t i = 0; i < paths_.size(); ++i) EXPECT_EQ(t->manager->LoadNode(paths_[i], LocationOf(poses_[i])), 0);
    tessaro::LinkValues v;
    v.spacing = 1;
    EXPECT_EQ(t->manager->LoadMatch(Name('a').c_str(), Name('b').c_str(), v), 1);
    EXPECT_EQ(t->manager->LoadMatch(Name('b').c_str(), Name('c').c_str(), v), 1);
    t->manager->MergePointCloud(indoor, 3, true, density, cloud3D);
    if (balanced)
      for (size_t i = 0; i < 3; ++i) balanced->push_back(t->manager->Node(i).cloudPoints);
    return t;
  }
  static std::string Name(char c) { return std::string(14, c); }
  static std::string Folder(const TestManager& t) { return t.settings.work_folder; }

  static std::vector<testsupport::RoomPose> poses_;
  static std::vector<std::string> paths_;
  static std::unique_ptr<TestManager> flat_, solid_;
  static std::vector<std::vector<tessaro::CloudPoint>> flatPoints_;
};

std::vector<testsupport::RoomPose> CloudMergeTest::poses_;
std::vector<std::string> CloudMergeTest::paths_;
std::unique_ptr<TestManager> CloudMergeTest::flat_, CloudMergeTest::solid_;
std::vector<std::vector<tessaro::CloudPoint>> CloudMergeTest::flatPoints_;

TEST_F(CloudMergeTest, GroupPointsLieOnTheRoomSurfaces) {
  const std::vector<uint8_t> bytes = ReadBytes(Folder(Flat()) + Name('a') + "-group.pts");
  const std::string text(bytes.begin(), bytes.end());
  const testsupport::SyntheticRoom room = testsupport::RoomPanoramaOptions::EdgedRoom();
  size_t lines = 0, near = 0, start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    ASSERT_NE(end, std::string::npos) << "a line without carriage return and line feed";
    const std::string line = text.substr(start, end - start);
    ASSERT_EQ(line.find('\n'), std::string::npos);
    double p[3];
    int rgb[3];
    char rest = 0;
    ASSERT_EQ(std::sscanf(line.c_str(), "%lf %lf %lf %d %d %d%c", &p[0], &p[1], &p[2], &rgb[0], &rgb[1], &rgb[2], &rest),
              6)
        << line;
    ASSERT_EQ(line.substr(0, line.find(' ')).size() - line.find('.'), 4u) << line;  // three decimals
    double d = 1e9;
    for (int k = 0; k < 3; ++k) d = std::min({d, std::fabs(p[k] - room.min[k]), std::fabs(p[k] - room.max[k])});
    near += d <= 0.03;
    ++lines;
    start = end + 2;
  }
  size_t total = 0;
  for (const auto& n : flatPoints_) total += n.size();
  EXPECT_EQ(lines, total);
  EXPECT_GT(lines, 250000u);
  EXPECT_GE(near, lines * 95 / 100) << near << " of " << lines;
}

// Where the cast node and another see the same 0.1-unit cell, their greens
// after balancing differ by at most 3 levels (12 before).
TEST_F(CloudMergeTest, TheCastIsBalancedAway) {
  struct Cell {
    double green[2] = {0, 0};
    int count[2] = {0, 0};
  };
  std::map<std::tuple<int, int, int>, Cell> cells;
  for (size_t n = 0; n < 3; ++n) {
    const tessaro::PanoNode& node = Flat().manager->Node(n);
    for (const tessaro::CloudPoint& p : flatPoints_[n]) {
      double w[3];
      node.CloudPointToWorld(p, w);
      Cell& c = cells[std::make_tuple(int(std::floor(w[0] * 10)), int(std::floor(w[1] * 10)), int(std::floor(w[2] * 10)))];
      const int side = n == 2 ? 1 : 0;
      c.green[side] += p.green;
      ++c.count[side];
    }
  }
  std::vector<double> differences;
  for (const auto& kv : cells) {
    const Cell& c = kv.second;
    if (c.count[0] >= 3 && c.count[1] >= 3)
      differences.push_back(std::fabs(c.green[1] / c.count[1] - c.green[0] / c.count[0]));
  }
  ASSERT_GT(differences.size(), 200u);
  std::sort(differences.begin(), differences.end());
  const double median = differences[differences.size() / 2];
  const double high = differences[differences.size() * 9 / 10];
  EXPECT_LE(median, 3) << "90th percentile " << high << " over " << differences.size();
  EXPECT_LE(high, 3) << "median " << median;
}

TEST(CloudColours, CorrectionsClampToTheByteRange) {
  EXPECT_EQ(tessaro::AddColourCorrection(250, 10), 255);
  EXPECT_EQ(tessaro::AddColourCorrection(5, -10), 0);
  EXPECT_EQ(tessaro::AddColourCorrection(100, -7), 93);
}

// One voxel seen by two nodes: node 0 with `count` samples of green 100,
// node 1 with five of green 130. A node's samples count towards the
// balance only when it has at least three in the voxel, and a voxel is
// balanced only when two nodes count: with two samples node 0 does not, and
// nothing changes; with three both move towards their common mean.
TEST(CloudColours, ANodeCountsInAVoxelFromThreeSamplesOn) {
  const struct {
    int count;
    bool balanced;
  } cases[] = {{2, false}, {3, true}, {4, true}};
  for (const auto& c : cases) {
    TestManager t(::testing::TempDir() + "voxel-balance/");
    for (int n = 0; n < 2; ++n) {
      t.manager->PlaceNewNode(std::make_unique<tessaro::PanoNode>("/nonexistent/node" + std::to_string(n) + ".pno"));
    }
    ASSERT_EQ(t.manager->NodeCount(), 2u);
    tessaro::GroupCloud cloud;
    cloud.members = {0, 1};
    tessaro::VoxelEntry entries[2];
    for (int n = 0; n < 2; ++n) {
      std::vector<tessaro::CloudPoint>& points = t.manager->Node(n).cloudPoints;
      points.assign(n == 0 ? c.count : 5, {});
      for (size_t i = 0; i < points.size(); ++i) {
        points[i].next = i + 1 < points.size() ? static_cast<int32_t>(i + 1) : -1;
        points[i].x = static_cast<uint16_t>(8192 + i);  // longitude about 0, on the horizon
        points[i].y = 4096;
        points[i].blue = points[i].red = 100;
        points[i].green = n == 0 ? 100 : 130;
      }
      entries[n].node = n;
      entries[n].last = static_cast<int>(points.size()) - 1;
    }
    entries[0].next = &entries[1];
    cloud.map[0] = {&entries[0], &entries[1]};
    tessaro::BalanceGroupColours(*t.manager, cloud);
    for (int n = 0; n < 2; ++n)
      for (const tessaro::CloudPoint& p : t.manager->Node(n).cloudPoints) {
        const int before = n == 0 ? 100 : 130;
        if (!c.balanced) {
          EXPECT_EQ(p.green, before) << c.count << " samples, node " << n;
        } else if (n == 0) {
          EXPECT_GT(p.green, before + 5) << c.count << " samples";
        } else {
          EXPECT_LT(p.green, before - 5) << c.count << " samples";
        }
        EXPECT_EQ(p.blue, 100);
      }
  }
}

TEST_F(CloudMergeTest, BinaryGroupFileHoldsEveryNodeAndItsPoints) {
  const std::vector<uint8_t> b = ReadBytes(Folder(Flat()) + Name('a') + "-group.bin");
  size_t at = 0, points = 0;
  const TessaroManager& m = *Flat().manager;
  for (int k = 0; k < 3; ++k) {
    ASSERT_LE(at + tessaro::kGroupBinNodeBytes, b.size());
    EXPECT_EQ(I32(b, at), 3);
    EXPECT_EQ(I32(b, at + 4), k);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[at + 8])), Name(static_cast<char>('a' + k)));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&b[at + 24])), "cm-" + std::string(1, char('a' + k)) + ".pno");
    EXPECT_EQ(I32(b, at + 280), k == 1 ? 2 : 1);
    EXPECT_EQ(I32(b, at + 284), k == 1 ? 0 : 1);
    EXPECT_DOUBLE_EQ(F64(b, at + 1312), poses_[static_cast<size_t>(k)].position[0]);
    EXPECT_DOUBLE_EQ(F64(b, at + 1328), poses_[static_cast<size_t>(k)].position[2]);
    double r[9];
    m.Node(static_cast<size_t>(k)).GetRotationMatrix(r);
    EXPECT_DOUBLE_EQ(F64(b, at + 1336 + 8), r[1]);
    // Written before the plans: the centres the nodes were loaded with.
    EXPECT_EQ(I32(b, at + 1408), -1);
    const int p = I32(b, at + 1672);
    EXPECT_EQ(static_cast<size_t>(p), flatPoints_[static_cast<size_t>(k)].size());
    // The room is 5.5 units at its widest: a step of one thousandth.
    EXPECT_DOUBLE_EQ(F64(b, at + 1680), 0.001);
    EXPECT_LT(F64(b, at + 1688), -2.4);
    at += tessaro::kGroupBinNodeBytes;
    // The first point of every chain lies inside the box, quantised.
    for (int i = 0; i < p; ++i, at += tessaro::kGroupBinPointBytes) {
      ASSERT_LE(at + tessaro::kGroupBinPointBytes, b.size());
      ASSERT_EQ(b[at + 13], 0);
    }
    points += static_cast<size_t>(p);
  }
  EXPECT_EQ(at, b.size());
  EXPECT_GT(points, 0u);
}

TEST(GroupBin, StepIsWholeThousandthsWithinSixteenBits) {
  tessaro::GroupBox box;
  box.maxX = 65.0;
  EXPECT_DOUBLE_EQ(tessaro::GroupBinStep(box), 0.001);
  box.maxX = 65.54;
  EXPECT_DOUBLE_EQ(tessaro::GroupBinStep(box), 0.002);
  box.minZ = -200;
  EXPECT_DOUBLE_EQ(tessaro::GroupBinStep(box), 0.004);
}

TEST_F(CloudMergeTest, PointCloudFileHeaderSizeAndOrder) {
  const TessaroManager& m = *Flat().manager;
  const std::vector<uint8_t> f = ReadBytes(Folder(Flat()) + Name('a') + "-00000000.tmp");
  ASSERT_GE(f.size(), 56u);
  const int n = I32(f, 48);
  EXPECT_EQ(I32(f, 52), 9 * n);
  EXPECT_EQ(f.size(), 56u + 9u * static_cast<size_t>(n));
  EXPECT_NEAR(I32(f, 0), 25000, 100);  // minus the smallest x (the room's wall at -2.5)
  EXPECT_EQ(I32(f, 12), 10);
  EXPECT_EQ(I32(f, 16), 0);
  const int nx = I32(f, 20), ny = I32(f, 24), sub = I32(f, 32);
  EXPECT_EQ(sub, 2);
  EXPECT_EQ(I32(f, 36), 1);
  EXPECT_NEAR(nx, 56, 1);
  EXPECT_NEAR(ny, 51, 1);
  const double height = m.Node(2).EstimateCameraHeight();
  EXPECT_EQ(I32(f, 40), static_cast<int>(std::tan(6 * 3.14159265358979323846 / 180) * height * 20 + 0.5));
  EXPECT_LT(I32(f, 44), 65535);
  const size_t N = static_cast<size_t>(n);
  uint64_t previous = 0;
  for (size_t i = 0; i < N; ++i) {
    const uint64_t key = (uint64_t(f[56 + 5 * N + i] << 8 | f[56 + 4 * N + i]) << 32) |
                         (uint64_t(f[56 + 3 * N + i] << 8 | f[56 + 2 * N + i]) << 16) |
                         uint64_t(f[56 + N + i] << 8 | f[56 + i]);
    ASSERT_GE(key, previous) << i;
    previous = key;
  }
  // Plans: W = sub x ny, H = sub x nx; the navigation map with its frame.
  int w, h;
  uint32_t format;
  ASSERT_TRUE(PngSize(Folder(Flat()) + Name('a') + "-color.png", &w, &h, &format));
  EXPECT_EQ(w, sub * ny);
  EXPECT_EQ(h, sub * nx);
  EXPECT_EQ(format, static_cast<uint32_t>(PNG_FORMAT_RGBA));
  ASSERT_TRUE(PngSize(Folder(Flat()) + Name('a') + "-gray.png", &w, &h, &format));
  EXPECT_EQ(format, static_cast<uint32_t>(PNG_FORMAT_GA));
  ASSERT_TRUE(PngSize(Folder(Flat()) + Name('a') + "-00000000.png", &w, &h, &format));
  EXPECT_EQ(w, sub * ny + 2);
  EXPECT_EQ(h, sub * nx + 2);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(m.Node(i).plan_src, Name('a') + "-00000000.png");
    EXPECT_GT(m.Node(i).plan_center_x, 0);
  }
  // Node a at the origin: px = 2.5 x 20, py = 2.8 x 20 (less a little).
  const int px = static_cast<int>((0 - (-I32(f, 0) / 10000.0)) * 20 + 1e-9);
  EXPECT_EQ(m.Node(0).plan_center_y, (h - 2) - px);
  EXPECT_TRUE(FileExists(Folder(Flat()) + Name('a') + "-concise.pts"));
  EXPECT_FALSE(FileExists(Folder(Flat()) + Name('a') + "-00000000.cld"));
}

TEST_F(CloudMergeTest, SolidModeWritesThePackedFileAndUnscaledCentres) {
  const std::string base = Folder(Solid()) + Name('a');
  const std::vector<uint8_t> plain = ReadBytes(base + "-00000000.tmp");
  const std::vector<uint8_t> packed = ReadBytes(base + "-00000000.cld");
  ASSERT_FALSE(packed.empty());
  std::vector<uint8_t> unpacked;
  ASSERT_TRUE(tessaro::DecompressCloudBytes(packed, &unpacked));
  EXPECT_EQ(unpacked, plain);
  EXPECT_FALSE(FileExists(base + "-00000000.png"));
  const TessaroManager& m = *Solid().manager;
  EXPECT_EQ(m.Node(1).plan_src, Name('a') + "-00000000.cld");
  const double minX = -I32(plain, 0) / 10000.0;
  EXPECT_EQ(m.Node(1).plan_center_x, static_cast<int>((1.2 - minX) * 20 + 1e-9));
  // A round trip through the two file exports gives the same bytes back.
  tessaro::DecompressPointCloudFile(base + "-00000000.cld");
  EXPECT_EQ(ReadBytes(base + "-00000000.tmp"), plain);
  tessaro::CompressPointCloudFile(base + "-00000000.tmp");
  tessaro::DecompressPointCloudFile(base + "-00000000.cld");
  EXPECT_EQ(ReadBytes(base + "-00000000.tmp"), plain);
}

// Tour-frame points of a point-cloud file.
std::vector<std::array<double, 3>> CloudFilePoints(const std::vector<uint8_t>& f) {
  std::vector<std::array<double, 3>> out;
  if (f.size() < 56) return out;
  const size_t n = static_cast<size_t>(I32(f, 48));
  const double ppu = I32(f, 32) * 10.0, zpu = I32(f, 36) * 10.0;
  for (size_t i = 0; i < n; ++i) {
    const int X = f[56 + i] | f[56 + n + i] << 8, Y = f[56 + 2 * n + i] | f[56 + 3 * n + i] << 8,
              Z = f[56 + 4 * n + i] | f[56 + 5 * n + i] << 8;
    out.push_back({(X + 0.5) / ppu - I32(f, 0) * 1e-4, (Y + 0.5) / ppu - I32(f, 4) * 1e-4,
                   (Z + 0.5) / zpu - I32(f, 8) * 1e-4});
  }
  return out;
}

// Indoors the ceiling goes (but for its edge along the walls) and holes in
// the floor between samples are filled.
TEST_F(CloudMergeTest, IndoorRemovesTheCeilingAndFillsTheFloor) {
  const std::unique_ptr<TestManager> outdoor = Merge("clouds-out/", false, nullptr, false, 1);
  const std::unique_ptr<TestManager> indoor = Merge("clouds-in/", false, nullptr, true, 1);
  const testsupport::SyntheticRoom room = testsupport::RoomPanoramaOptions::EdgedRoom();
  auto count = [&](const TestManager& t, size_t* ceiling, size_t* floor) {
    *ceiling = *floor = 0;
    for (const auto& p : CloudFilePoints(ReadBytes(Folder(t) + Name('a') + "-00000000.tmp"))) {
      const bool inner = p[0] > room.min[0] + 0.3 && p[0] < room.max[0] - 0.3 && p[1] > room.min[1] + 0.3 &&
                         p[1] < room.max[1] - 0.3;
      *ceiling += inner && p[2] > room.max[2] - 0.05;
      *floor += inner && p[2] < room.min[2] + 0.05;
    }
  };
  size_t outCeiling, outFloor, inCeiling, inFloor;
  count(*outdoor, &outCeiling, &outFloor);
  count(*indoor, &inCeiling, &inFloor);
  EXPECT_GT(outCeiling, 10000u);
  EXPECT_EQ(inCeiling, 0u);
  EXPECT_GT(inFloor, outFloor + outFloor / 10) << outFloor << " " << inFloor;
}

}  // namespace

namespace {

// Nodes without files: the binary file's records alone. A node with 300
// links records the first 256; links name the first node of that name.
TEST(GroupBin, LinksAreCappedAndNamedByTheFirstNodeOfTheName) {
  tessaro_test::TestManager t(::testing::TempDir() + "groupbin/");
  tessaro::TessaroManager& m = *t.manager;
  t.settings.lidar_mode = true;
  for (int i = 0; i < 3; ++i) m.PlaceNewNode(std::make_unique<tessaro::PanoNode>("/nonexistent/x.pno"));
  for (int k = 0; k < 300; ++k) m.Matches().Add(&m.Node(2), &m.Node(1));
  tessaro::GroupCloud cloud;
  cloud.members = {1, 2};
  tessaro::BuildGroupCloud(m, &cloud);
  tessaro::WriteGroupBin(m, cloud);
  const std::vector<uint8_t> b = tessaro_test::ReadBytes(t.settings.work_folder + "-group.bin");
  ASSERT_EQ(b.size(), 3 * tessaro::kGroupBinNodeBytes);
  const size_t third = 2 * tessaro::kGroupBinNodeBytes;
  EXPECT_EQ(I32(b, third + 4), 2);
  EXPECT_EQ(I32(b, third + 280), 256);
  // Every node is named "" here, so node 1 is found as node 0.
  EXPECT_EQ(I32(b, third + 284 + 4 * 255), 0);
  EXPECT_EQ(I32(b, third + 284 + 4 * 256), 0);
  EXPECT_EQ(I32(b, third + 1308), 0);
  EXPECT_EQ(I32(b, tessaro::kGroupBinNodeBytes + 280), 256);
  EXPECT_EQ(I32(b, 280), 0);
}

}  // namespace

namespace {

// Two groups of nodes whose tiles do not decode (so no samples): every
// group still writes its files, named by its first node, with a record for
// every node of the manager.
TEST(GroupFilesOfTwoGroups, EachGroupWritesItsOwnFiles) {
  tessaro_test::TestManager t(::testing::TempDir() + "twogroups/");
  tessaro::TessaroManager& m = *t.manager;
  for (char c : {'a', 'b', 'c', 'd'})
    ASSERT_EQ(m.LoadNode(tessaro_test::WriteNodeFile("tg-", c, testsupport::RoomPose(), true), tessaro::NodeLocation()), 0);
  tessaro::LinkValues v;
  ASSERT_EQ(m.LoadMatch(std::string(14, 'a').c_str(), std::string(14, 'c').c_str(), v), 1);
  ASSERT_EQ(m.LoadMatch(std::string(14, 'b').c_str(), std::string(14, 'd').c_str(), v), 1);
  m.MergePointCloud(false, 3, false, 2, false);
  for (char first : {'a', 'b'}) {
    const std::string base = t.settings.work_folder + std::string(14, first);
    const std::vector<uint8_t> bin = tessaro_test::ReadBytes(base + "-group.bin");
    ASSERT_EQ(bin.size(), 4 * tessaro::kGroupBinNodeBytes) << first;
    for (int k = 0; k < 4; ++k) EXPECT_EQ(I32(bin, k * tessaro::kGroupBinNodeBytes + 1672), 0);
    EXPECT_TRUE(tessaro_test::FileExists(base + "-group.pts"));
    const std::vector<uint8_t> cloud = tessaro_test::ReadBytes(base + "-00000000.tmp");
    ASSERT_EQ(cloud.size(), 56u);
    EXPECT_EQ(I32(cloud, 16), first - 'a');  // the group index
    EXPECT_EQ(I32(cloud, 20), 1);            // the box of the origin alone
  }
  EXPECT_EQ(m.Node(2).plan_src, std::string(14, 'a') + "-00000000.png");
  EXPECT_EQ(m.Node(3).plan_src, std::string(14, 'b') + "-00000000.png");
  EXPECT_FALSE(tessaro_test::FileExists(t.settings.work_folder + std::string(14, 'c') + "-group.bin"));
}

}  // namespace

namespace {

TEST(GroupBox, BoxesTooWideOrNotFiniteAreNotGridded) {
  tessaro::GroupBox box;
  const double near[3] = {12.34, -5, 2}, far[3] = {1e6, 0, 0}, nan[3] = {0, std::nan(""), 0};
  box.Take(near);
  ASSERT_TRUE(box.CountCells());
  EXPECT_EQ(box.nx, 124);  // 12.34 x 10 + 1.01
  EXPECT_EQ(box.ny, 51);
  EXPECT_EQ(box.nz, 21);
  EXPECT_EQ(box.Key(near), int64_t{124} * 51 * 20 + 123);  // y lies at the box's own minimum
  tessaro::GroupBox wide = box;
  wide.Take(far);
  EXPECT_FALSE(wide.CountCells());
  box.Take(nan);
  EXPECT_FALSE(box.CountCells());
}

}  // namespace
