// Pair matching of rendered panoramas of the box room, through the
// library's exports: two positions link at the true relative pose (with
// depth data also at the true distance, with icon angles from the camera
// heights), and by hand from eight true pairs; five positions all link, and
// with depth data are placed at their true poses; a second room links with
// nothing; in a room of strong lines the link is verified by the room axes;
// the capture dates do not touch a link.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "libs/tessaro/PanoMatch.h"
#include "libs/tessaro/PanoMatcher.h"
#include "libs/tessaro/PanoNode.h"
#include "libs/tessaro/Tessaro.h"
#include "libs/tessaro/TessaroManager.h"
#include "libs/tessaro/tests/LinkModelChecks.h"
#include "libs/tessaro/tests/MatchFixtures.h"
#include "libs/tessaro/tests/PairFixture.h"

using namespace tessaro;
using namespace match_test;
using tessaro_test::kDegree;

namespace {

// Five positions of the room, 1.5 to 1.9 m from their nearest neighbour,
// any yaw, tilts up to 5 degrees; the first two are 1.50 m apart.
const testsupport::RoomPose kPoses[5] = {
    Pose(-0.6, -0.4, 0.0, 0.4, 1.0, 0.05),   Pose(0.8, 0.14, 0.1, -1.9, 2.5, 0.07),
    Pose(1.6, -1.5, -0.05, 2.8, -0.5, 0.03), Pose(-1.4, 1.2, 0.05, -0.7, 0.3, 0.08),
    Pose(0.3, -2.0, 0.0, 1.2, 2.0, 0.06)};

std::string Identifier(int index) { return std::string("aaaaaaaaaaaaa") + static_cast<char>('b' + index); }

// Position `index` of the room (texture seed 11) or of the second room.
std::string Shot(int index, bool depth, bool secondRoom = false) {
  RoomShot shot;
  shot.pose = kPoses[index];
  shot.depth = depth;
  shot.texture = secondRoom ? 23 : 11;
  shot.identifier = Identifier(index + (secondRoom ? 10 : 0));
  return RoomShotFile(std::string(secondRoom ? "second-" : "room-") + std::to_string(index) + (depth ? "-d" : "-i"),
                      shot);
}

int IndexOf(const char* name) {
  for (int i = 0; i < 5; ++i)
    if (Identifier(i) == name) return i;
  return -1;
}

// A pair scene of two of the poses, for the link's errors against them.
testsupport::PairScene SceneOf(int a, int b) {
  testsupport::PairScene scene;
  scene.poses[0] = kPoses[a];
  scene.poses[1] = kPoses[b];
  FrameToRoom(kPoses[a], scene.rotation[0]);
  FrameToRoom(kPoses[b], scene.rotation[1]);
  return scene;
}

double Distance(int a, int b) {
  double s = 0;
  for (int k = 0; k < 3; ++k) s += (kPoses[b].position[k] - kPoses[a].position[k]) * (kPoses[b].position[k] - kPoses[a].position[k]);
  return std::sqrt(s);
}

struct Link {
  int a = -1, b = -1;
  PanoLinkParams params;
};

// Link `index` as the export gives it.
Link LinkAt(int index) {
  char nameA[16], nameB[16];
  double rot0, rot1, tx0, tx1, ty0, icon0, icon1, spacing, reliability;
  int mode;
  Link link;
  if (TessaroGetPanoMatchParas(nameA, nameB, &rot0, &rot1, &tx0, &tx1, &ty0, &icon0, &icon1, &spacing, &mode,
                               &reliability, index) != 0)
    return link;
  link.a = IndexOf(nameA);
  link.b = IndexOf(nameB);
  PanoLinkParams& p = link.params;
  p.rot_0 = AngleSinCos(rot0);
  p.rot_1 = AngleSinCos(rot1);
  p.tilt_x0 = AngleSinCos(tx0);
  p.tilt_x1 = AngleSinCos(tx1);
  p.SetTiltY(ty0);
  p.icon_y0 = icon0;
  p.icon_y1 = icon1;
  p.spacing = spacing;
  p.mode = mode;
  p.reliability = reliability;
  return link;
}

void ExpectTrueAngles(const Link& link) {
  ASSERT_GE(link.a, 0);
  ASSERT_GE(link.b, 0);
  const testsupport::PairScene scene = SceneOf(link.a, link.b);
  const double rotation = tessaro_test::LinkRotationError(scene, link.params) / kDegree;
  const double baseline = tessaro_test::LinkBaselineError(scene, link.params) / kDegree;
  std::printf("link %d-%d: rotation off by %.3f, baseline by %.3f degrees; spacing %.4f\n", link.a, link.b, rotation,
              baseline, link.params.spacing);
  EXPECT_LT(rotation, 0.5) << link.a << "-" << link.b;
  EXPECT_LT(baseline, 1.0) << link.a << "-" << link.b;
}

// The direction (lon, polar) in which pose `to` sees the room point that
// pose `from` sees along (lon, polar).
void SameRoomPoint(const testsupport::SyntheticScene& room, int from, int to, double lon, double polar,
                   double out[2]) {
  double d[3], m[9], v[3], local[3];
  kPoses[from].ToRoom(lon, polar, d);
  const double t = testsupport::RoomTrueDistance(room, kPoses[from], lon, polar);
  for (int k = 0; k < 3; ++k) v[k] = kPoses[from].position[k] + t * d[k] - kPoses[to].position[k];
  FrameToRoom(kPoses[to], m);
  TransposedTimes(m, v, local);
  const Point2 s = VectorToSphere({local[0], local[1], local[2]});
  out[0] = s.x;
  out[1] = s.y;
}

// The model files (folder + "_0.dat", "_1.dat") of the link of the first
// two positions, a and b, checked against the room.
void ExpectModelsOfTheRoom(const std::string& folder, const PanoNode& a, const PanoNode& b,
                           const PanoLinkParams& params) {
  tessaro_test::LinkModelTruth truth;
  truth.files[0] = folder + "_0.dat";
  truth.files[1] = folder + "_1.dat";
  truth.nodes[0] = &a;
  truth.nodes[1] = &b;
  truth.poses[0] = kPoses[0];
  truth.poses[1] = kPoses[1];
  truth.room = testsupport::RoomPanoramaOptions::EdgedRoom();
  truth.unit = Distance(0, 1) / 2;
  truth.iconY0 = params.icon_y0;
  truth.iconY1 = params.icon_y1;
  truth.firstSide = 0;  // node A has the lower name
  tessaro_test::ExpectLinkModelsOfTheRoom(truth);
}

class PairMatching : public ::testing::Test {
protected:
  void SetUp() override { TessaroInit(::testing::TempDir().c_str(), 0); }
  void TearDown() override { TessaroClean(); }
};

TEST_F(PairMatching, TwoPositionsLinkAtTheTruePoseAndByHand) {
  ASSERT_EQ(TessaroAddNode(Shot(0, false).c_str()), 0);
  ASSERT_EQ(TessaroAddNode(Shot(1, false).c_str()), 0);
  ASSERT_EQ(TessaroGetPanoMatchNum(), 1);
  const Link found = LinkAt(0);
  EXPECT_EQ(found.a, 0);
  ExpectTrueAngles(found);
  EXPECT_EQ(found.params.reliability, 0.0);
  // The accepted link has its model files, which show the room.
  const std::string folder = ::testing::TempDir() + Identifier(0) + "_" + Identifier(1);
  EXPECT_TRUE(std::filesystem::exists(folder + "_0.dat"));
  EXPECT_TRUE(std::filesystem::exists(folder + "_1.dat"));
  {
    const PanoNode nodeA(Shot(0, false)), nodeB(Shot(1, false));
    ExpectModelsOfTheRoom(folder, nodeA, nodeB, found.params);
  }

  // By hand, from eight true pairs spread round A.
  const std::string a = Identifier(0), b = Identifier(1);
  ASSERT_EQ(TessaroDeletePanoMatch(a.c_str(), b.c_str()), 0);
  ASSERT_EQ(TessaroAddPanoMatch(a.c_str(), b.c_str()), 0);
  testsupport::RoomPanoramaOptions o;
  const testsupport::SyntheticScene room = testsupport::MakeRoomScene(o);
  for (int i = 0; i < 8; ++i) {
    const double lon = -M_PI + i * M_PI / 4 + 0.3, polar = i % 2 ? 1.1 : 2.0;
    double dirB[2];
    SameRoomPoint(room, 0, 1, lon, polar, dirB);
    ASSERT_EQ(TessaroAddPanoLinkPair(a.c_str(), b.c_str(), lon, polar, dirB[0], dirB[1]), 0);
  }
  ASSERT_EQ(TessaroAnalyzePanoMatchParas(a.c_str(), b.c_str()), 0);
  const Link manual = LinkAt(0);
  ExpectTrueAngles(manual);
  EXPECT_EQ(manual.params.reliability, 256.0);
}

TEST_F(PairMatching, TwoPositionsWithDepthLinkAtTheTrueDistance) {
  ASSERT_EQ(TessaroAddNode(Shot(0, true).c_str()), 0);
  ASSERT_EQ(TessaroAddNode(Shot(1, true).c_str()), 0);
  ASSERT_EQ(TessaroGetPanoMatchNum(), 1);
  const Link found = LinkAt(0);
  EXPECT_EQ(found.a, 0);
  ExpectTrueAngles(found);
  const double truth = Distance(0, 1);
  EXPECT_NEAR(found.params.spacing, truth, 0.05 * truth);
  EXPECT_EQ(found.params.mode, 2);
  EXPECT_GT(found.params.reliability, 0.0);
  // Each icon looks down at the other camera's floor point: B's camera
  // height for the first, A's for the second (they differ by about 10 cm).
  const double heightA = PanoNode(Shot(0, true)).EstimateCameraHeight();
  const double heightB = PanoNode(Shot(1, true)).EstimateCameraHeight();
  EXPECT_GT(std::fabs(heightA - heightB), 0.05);
  EXPECT_NEAR(heightB - heightA, kPoses[1].position[2] - kPoses[0].position[2], 0.05);
  EXPECT_DOUBLE_EQ(found.params.icon_y0, M_PI - std::atan2(found.params.spacing, heightB));
  EXPECT_DOUBLE_EQ(found.params.icon_y1, M_PI - std::atan2(found.params.spacing, heightA));
}

TEST_F(PairMatching, SecondRoomLinksWithNothing) {
  ASSERT_EQ(TessaroAddNode(Shot(0, false).c_str()), 0);
  ASSERT_EQ(TessaroAddNode(Shot(1, false, true).c_str()), 0);
  EXPECT_EQ(TessaroGetPanoMatchNum(), 0);
  EXPECT_EQ(TessaroGetPanoGroupNum(), 0);
}

TEST_F(PairMatching, FivePositionsAllLinkAndStayAtTheOrigin) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(TessaroAddNode(Shot(i, false).c_str()), 0) << i;
  ASSERT_EQ(TessaroFinishAddNode(), 0);
  ASSERT_EQ(TessaroGetPanoGroupNum(), 1);
  EXPECT_EQ(TessaroGetPanoNodeNumInOneGroup(0), 5);
  const int links = TessaroGetPanoMatchNum();
  EXPECT_GE(links, 4);
  for (int i = 0; i < links; ++i) {
    const Link link = LinkAt(i);
    ExpectTrueAngles(link);
    EXPECT_EQ(link.params.reliability, 0.0);
  }
  // Links of reliability 0 place nothing: every node keeps the origin.
  for (int i = 0; i < 5; ++i) {
    double x = 1, y = 1, z = 1;
    ASSERT_EQ(TessaroGetPanoNodeParas(nullptr, &x, &y, &z, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, i), 0);
    EXPECT_EQ(std::fabs(x) + std::fabs(y) + std::fabs(z), 0.0) << i;
  }
}

TEST_F(PairMatching, FivePositionsWithDepthArePlacedAtTheirTruePoses) {
  for (int i = 0; i < 5; ++i) ASSERT_EQ(TessaroAddNode(Shot(i, true).c_str()), 0) << i;
  ASSERT_EQ(TessaroFinishAddNode(), 0);
  ASSERT_EQ(TessaroGetPanoGroupNum(), 1);
  EXPECT_EQ(TessaroGetPanoNodeNumInOneGroup(0), 5);
  // The tour frame is the first node's, levelled: the line pass measures
  // every node's tilt, so the placed poses stand on the room's vertical.
  testsupport::RoomPose levelled = kPoses[0];
  levelled.tilt = 0;
  double first[9];
  FrameToRoom(levelled, first);
  for (int i = 0; i < 5; ++i) {
    char name[16];
    double x, y, z, m[9];
    ASSERT_EQ(TessaroGetPanoNodeParasB(name, &x, &y, &z, m, nullptr, nullptr, nullptr, i), 0);
    const int k = IndexOf(name);
    ASSERT_GE(k, 0);
    double d[3], truth[3];
    for (int c = 0; c < 3; ++c) d[c] = kPoses[k].position[c] - kPoses[0].position[c];
    TransposedTimes(first, d, truth);
    const double miss = std::sqrt((x - truth[0]) * (x - truth[0]) + (y - truth[1]) * (y - truth[1]) +
                                  (z - truth[2]) * (z - truth[2]));
    EXPECT_LT(miss, 0.10) << k;
    // Rotation of the node against first^T * own.
    double own[9];
    FrameToRoom(kPoses[k], own);
    double trace = 0;
    for (int r = 0; r < 3; ++r)
      for (int c = 0; c < 3; ++c) {
        double t = 0;
        for (int j = 0; j < 3; ++j) t += first[3 * j + r] * own[3 * j + c];
        trace += m[3 * r + c] * t;
      }
    const double turn = std::acos(std::fmin(1.0, (trace - 1) / 2)) / kDegree;
    std::printf("node %d: %.4f m and %.3f degrees from its true pose\n", k, miss, turn);
    EXPECT_LT(turn, 1.5) << k;
  }
}

// In a room of strong lines (textured walls, plain floor and ceiling) the
// first two positions link through their line frames: the link is verified
// by the room axes, its model files show the room, and each node reports
// the tilt its lines measured.
TEST(PairMatchingLines, StrongLinesLinkIsVerifiedByTheRoomAxes) {
  TessaroSettings& settings = TessaroSettings::Instance();
  const std::string saved = settings.work_folder;
  settings.work_folder = ::testing::TempDir() + "strong-lines/";
  std::filesystem::create_directories(settings.work_folder);
  std::string paths[2];
  for (int k = 0; k < 2; ++k) {
    RoomShot shot;
    shot.pose = kPoses[k];
    shot.plainFloorAndCeiling = true;
    shot.identifier = Identifier(k);
    paths[k] = RoomShotFile("strong-" + std::to_string(k) + "-i", shot);
  }
  {
    TessaroManager manager(settings);
    ASSERT_EQ(manager.AddNode(paths[0]), 0);
    ASSERT_EQ(manager.AddNode(paths[1]), 0);
    ASSERT_EQ(manager.Matches().Size(), 1u);
    const PanoMatch& m = *manager.Matches().At(0);
    EXPECT_EQ(m.line_verified, 1);
    Link link;
    link.a = IndexOf(m.NodeA()->Name().c_str()), link.b = IndexOf(m.NodeB()->Name().c_str());
    link.params = m.params;
    ASSERT_EQ(link.a, 0);
    ExpectTrueAngles(link);
    for (int k = 0; k < 2; ++k) {
      const PanoNode& node = manager.Node(static_cast<size_t>(k));
      const int i = IndexOf(node.Name().c_str());
      ASSERT_GE(i, 0);
      EXPECT_TRUE(node.line_frames);
      // The room's vertical in the node's frame.
      const double zenith[3] = {0, 0, 1};
      double frame[9], up[3];
      FrameToRoom(kPoses[i], frame);
      TransposedTimes(frame, zenith, up);
      const Vec3 found = SphereToVector({node.vertex_x + M_PI, node.vertex_y});
      EXPECT_LT(tessaro_test::AngleBetween(found, {up[0], up[1], up[2]}), 0.3 * kDegree) << i;
      EXPECT_NEAR(node.vertex_y, kPoses[i].tilt, 0.3 * kDegree) << i;
    }
    ExpectModelsOfTheRoom(settings.work_folder + Identifier(0) + "_" + Identifier(1), *m.NodeA(), *m.NodeB(),
                          m.params);
  }
  settings.work_folder = saved;
}

// The capture dates of the two nodes, from 1970 to 2100, leave the link
// values as they are: no date changes a found link.
TEST(PairMatchingDates, CaptureDatesLeaveTheLinkAlone) {
  TessaroSettings& settings = TessaroSettings::Instance();
  settings.work_folder = ::testing::TempDir();
  TessaroManager manager(settings);
  ASSERT_EQ(manager.AddNode(Shot(0, false)), 0);
  ASSERT_EQ(manager.AddNode(Shot(1, false)), 0);
  ASSERT_EQ(manager.Matches().Size(), 1u);
  const PanoLinkParams first = manager.Matches().At(0)->params;
  EXPECT_EQ(first.rot_0.angle, first.best_rot_0);
  PanoNode& a = manager.Node(0);
  PanoNode& b = manager.Node(1);
  const int dates[][3] = {{1970, 1, 1}, {2000, 2, 29}, {2026, 12, 19}, {2100, 12, 31}};
  for (const auto& date : dates) {
    for (PanoNode* node : {&a, &b}) {
      TagRawImageInfo& header = const_cast<TagRawImageInfo&>(node->Reader().header);
      header.shootDateYear = date[0];
      header.shootDateMon = date[1];
      header.shootDateDay = date[2];
    }
    manager.Matches().Remove(&a, &b);
    ASSERT_TRUE(manager.Matcher().MatchNodePair(a, b)) << date[0];
    const PanoLinkParams& p = manager.Matches().At(0)->params;
    EXPECT_EQ(p.rot_0.angle, p.best_rot_0) << date[0];
    const double got[] = {p.rot_0.angle, p.rot_0.sine, p.rot_0.cosine, p.rot_1.angle, p.tilt_x0.angle,
                          p.tilt_x1.angle, p.tilt_y0.angle, p.spacing, p.icon_y0, p.icon_y1, p.reliability};
    const double want[] = {first.rot_0.angle, first.rot_0.sine, first.rot_0.cosine, first.rot_1.angle,
                           first.tilt_x0.angle, first.tilt_x1.angle, first.tilt_y0.angle, first.spacing,
                           first.icon_y0, first.icon_y1, first.reliability};
    EXPECT_EQ(std::memcmp(got, want, sizeof got), 0) << date[0];
    EXPECT_EQ(p.mode, first.mode);
  }
}

}  // namespace
