// Keypoints and descriptors of whole panoramas: none in a grey one; in the
// textured room only in the detector's rows, shapes 3 and 4 at the same
// places with different descriptors, lidar mode with its extra shapes and
// scales; features found again from a second pose of the room.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <set>

#include "libs/tessaro/FeatureImageBuilder.h"
#include "libs/tessaro/FeatureStore.h"
#include "libs/tessaro/PanoNode.h"
#include "libs/tessaro/TessaroManager.h"
#include "libs/tessaro/tests/FeatureFixtures.h"

using namespace tessaro;
using feature_test::Room;

namespace {

// Working-image row of a feature.
double RowOf(const PanoNode& node, const PanoFeature& f) {
  // The result is fractional, since keypoints are refined to sub-pixel positions.
  return (f.polar - node.FirstWorkingPixel().y) * node.InverseWorkingPixelAngle();
}

}  // namespace

TEST(FeatureDetection, GreyPanoramaHasNoKeypointAndABrokenOneIsRefused) {
  const std::string grey = feature_test::GreyFile("feature-grey.pno");
  std::vector<uint8_t> bytes = feature_test::ReadBytes(grey);
  // Level 10 has 4 x 4 tiles under each level-6 tile, so tile (2, 1) is rebuilt from columns 8 to
  // 11 and rows 4 to 7. Tile (9, 4), emptied next, is one of these.
  feature_test::EmptyTiles(bytes, 6, 2, 1);
  const std::string rebuilt = feature_test::WriteBytes("feature-grey-rebuilt.pno", bytes);
  feature_test::EmptyTiles(bytes, 10, 9, 4);  // one of the finest tiles under it
  const std::string broken = feature_test::WriteBytes("feature-grey-broken.pno", bytes);

  TessaroSettings settings;
  TessaroManager manager(settings);
  // A refused panorama must leave no node behind: the same manager then takes the rebuilt one as
  // node 0.
  EXPECT_EQ(manager.AddNode(broken), -4);
  EXPECT_EQ(manager.NodeCount(), 0u);
  ASSERT_EQ(manager.AddNode(rebuilt), 0);
  ASSERT_EQ(manager.NodeCount(), 1u);
  const PanoNode& node = manager.Node(0);
  EXPECT_TRUE(node.Valid());
  EXPECT_TRUE(node.Features().Features().empty());
  EXPECT_EQ(node.Features().cellCount[0], 0);
  // The file data is gone once the features are built.
  int length = 0;
  // Tile (0, 0) was not emptied above, so null here means that the data was released.
  EXPECT_EQ(node.Reader().TileJpeg(6, 0, 0, &length), nullptr);
}

TEST(FeatureDetection, TexturedRoomKeypointsLieInTheDetectorRows) {
  TessaroSettings settings;
  TessaroManager manager(settings);
  ASSERT_EQ(manager.AddNode(Room(10).path), 0);
  const PanoNode& node = manager.Node(0);
  const FeatureStore& store = node.Features();
  const std::vector<PanoFeature*>& features = store.Features();
  std::printf("features of the room: %zu\n", features.size());
  ASSERT_GT(features.size(), 500u);

  std::vector<const PanoFeature*> turned[2];
  for (const PanoFeature* f : features) {
    const double row = RowOf(node, *f);
    // Peaks are accepted on rows 100 to 899 and then shifted by a fraction of a pixel, hence one
    // row of margin at either end.
    EXPECT_GE(row, 99.0);
    EXPECT_LE(row, 900.0);
    EXPECT_TRUE(f->scale >= 1 && f->scale <= 6) << f->scale;
    EXPECT_TRUE(f->shape >= 0 && f->shape <= 4) << f->shape;
    EXPECT_TRUE(f->query);
    // The room has a depth grid, yet patch sizes stay 0 outside lidar mode.
    EXPECT_EQ(f->width, 0);
    if (f->shape == 3 || f->shape == 4) turned[f->shape - 3].push_back(f);
  }
  // Shapes 3 and 4 share their responses: the same keypoints, in the same
  // order; their patches are turned the other way.
  ASSERT_EQ(turned[0].size(), turned[1].size());
  ASSERT_FALSE(turned[0].empty());
  size_t sameDescriptor = 0;
  for (size_t i = 0; i < turned[0].size(); ++i) {
    EXPECT_EQ(turned[0][i]->longitude, turned[1][i]->longitude);
    EXPECT_EQ(turned[0][i]->polar, turned[1][i]->polar);
    EXPECT_EQ(turned[0][i]->scale, turned[1][i]->scale);
    // The distance is a sum of squared differences, so 0 means identical descriptors.
    if (DescriptorDistance(*turned[0][i], *turned[1][i]) == 0) ++sameDescriptor;
  }
  EXPECT_EQ(sameDescriptor, 0u);

  // Both grids are built: every feature filed once.
  EXPECT_GT(store.cellCount[0], 1);
  EXPECT_EQ(store.PixelColumns(), 256);
  // Cells are 8 pixels square and the division rounds up: 1000 rows give 125 cells, 1001 give 126.
  EXPECT_EQ(store.PixelRows(), (node.WorkingHeight() - 1) / 8 + 1);
  size_t filed = 0;
  std::vector<const PanoFeature*> cell;
  // Tolerances this wide switch the contrast test off, so a cell returns its whole content
  // whatever the query feature is.
  const ContrastTolerances all{1e9, 1e9, 1e9};
  for (int r = 0; r < store.PixelRows(); ++r)
    for (int c = 0; c < store.PixelColumns(); ++c) {
      cell.clear();
      store.CollectNear(c, r, *features[0], all, cell);
      filed += cell.size();
      for (const PanoFeature* f : cell) {
        const tessaro::PixelPosition p = node.DirectionToPixel({f->longitude, f->polar});
        ASSERT_EQ(p.column >> 3, c);
        ASSERT_EQ(p.row >> 3, r);
      }
    }
  // Together with the cell checks above, an equal total shows up a feature that was dropped or
  // filed twice.
  EXPECT_EQ(filed, features.size());

  // Finishing the additions empties every store, lines included.
  EXPECT_FALSE(node.lines.empty());
  // The manager keeps the node itself, so the reference stays usable, but nothing gathered from
  // the store may be read after this call.
  manager.FinishAddNode();
  EXPECT_TRUE(node.Features().Features().empty());
  EXPECT_TRUE(node.Features().Lines().empty());
  EXPECT_TRUE(node.lines.empty());
  EXPECT_EQ(node.Features().Arena().BlockCount(), 0);
}

TEST(FeatureDetection, LidarModeAddsShapesAndScalesWithPatchSizes) {
  FeatureImageBuilder builder;
  // The width must equal the node's working width, 2048 for this room, or Build refuses the
  // panorama.
  ASSERT_TRUE(builder.Configure(2048));
  PanoNode node(Room(10).path);
  ASSERT_TRUE(builder.Build(node, true));
  std::set<int> shapes, scales;
  size_t sized = 0;
  for (const PanoFeature* f : node.Features().Features()) {
    shapes.insert(f->shape);
    scales.insert(f->scale);
    EXPECT_EQ(f->query, f->scale == 0 || f->scale == 2 || f->scale == 4);
    // The patch's height: about the depth times its angular height (18
    // rows spaced 0.4 times the scale's base, in working pixels).
    const double depth = node.DepthAt(f->longitude, f->polar);
    // 18 sample rows span 17 gaps. At scale 3 the base is 5, so the spacing is 2 pixels and the
    // patch 34 pixels, or 0.104 radians; at a depth of 2 m that is about 0.21 m, stored as some
    // 1040 units of 0.0002 m.
    const double high = depth * 17 * 0.4 * kScaleBase[f->scale] * node.WorkingPixelAngle();
    if (f->width > 0 && f->height > 0) {
      ++sized;
      // The estimate ignores the patch's shape and the slant of the surface, so the bounds are
      // loose.
      EXPECT_GT(f->height * 0.0002, 0.3 * high);
      EXPECT_LT(f->height * 0.0002, 3.0 * high);
    }
  }
  EXPECT_EQ(shapes, (std::set<int>{0, 1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(scales, (std::set<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  // Features without a size skip the checks in the loop; this count makes sure there were none.
  EXPECT_EQ(sized, node.Features().Features().size());
}

TEST(FeatureDetection, FeaturesOfOnePoseAreFoundFromTheOther) {
  const feature_test::RoomFile& a = Room(10);
  const feature_test::RoomFile& b = Room(10, true);
  FeatureImageBuilder builder;
  ASSERT_TRUE(builder.Configure(2048));
  PanoNode nodeA(a.path), nodeB(b.path);
  ASSERT_TRUE(builder.Build(nodeA, false));
  ASSERT_TRUE(builder.Build(nodeB, false));
  // FindCandidates searches this grid, so it has to be built after B's features are stored and
  // before the first query. A only supplies queries and needs none.
  nodeB.Features().BuildContrastGrid();

  // Both files show the same room and differ in pose, so A's options describe the scene for B too.
  const auto scene = testsupport::MakeRoomScene(a.options);
  const testsupport::RoomPose& poseA = a.options.pose;
  const testsupport::RoomPose& poseB = b.options.pose;
  const double pixel = nodeA.WorkingPixelAngle();
  std::vector<const PanoFeature*> candidates;
  int kept = 0, right = 0;
  // Every 16th query feature of A.
  const std::vector<PanoFeature*>& queries = nodeA.Features().Features();
  for (size_t i = 0; i < queries.size(); i += 16) {
    const PanoFeature* q = queries[i];
    if (!q->query) continue;
    nodeB.Features().FindCandidates(*q, candidates, false);
    // The ratio test below needs a rival to the best candidate.
    if (candidates.size() < 2) continue;
    const PanoFeature* best = nullptr;
    int32_t bestDistance = 0;
    for (const PanoFeature* c : candidates) {
      const int32_t d = DescriptorDistance(*q, *c);
      if (!best || d < bestDistance) best = c, bestDistance = d;
    }
    bool haveSecond = false;
    int32_t second = 0;
    for (const PanoFeature* c : candidates) {
      const double dl = c->longitude - best->longitude, dp = c->polar - best->polar;
      // 3.6e-5 is 0.006 radians squared, about two working pixels. Other shapes and scales of the
      // same keypoint lie this close with similar descriptors; counted as the second best, they
      // would make good matches look ambiguous.
      if (dl * dl + dp * dp <= 3.6e-5) continue;
      const int32_t d = DescriptorDistance(*q, *c);
      if (!haveSecond || d < second) second = d, haveSecond = true;
    }
    // Distances are squared, so 0.3 here is a ratio of about 0.55 between lengths: 200 against
    // 1000 is kept, 400 against 1000 dropped. The small term avoids a division by zero.
    if (!haveSecond || bestDistance / (second + 1e-9) >= 0.3) continue;
    ++kept;
    // Where the room point seen by A appears from B.
    double d[3];
    poseA.ToRoom(q->longitude, q->polar, d);
    const double t = testsupport::RoomTrueDistance(scene, poseA, q->longitude, q->polar);
    double v[3];
    // Going the true distance t along A's ray reaches the surface point; subtracting B's position
    // gives the vector to it from B, still in room axes.
    for (int k = 0; k < 3; ++k) v[k] = poseA.position[k] + t * d[k] - poseB.position[k];
    // Turning by minus B's yaw brings that vector into B's own frame, where its longitude and
    // polar angle can be compared with the feature's.
    const double c = std::cos(-poseB.yaw), s = std::sin(-poseB.yaw);
    const double x = c * v[0] - s * v[1], y = s * v[0] + c * v[1];
    const double lon = std::atan2(y, x), polar = std::acos(v[2] / std::sqrt(x * x + y * y + v[2] * v[2]));
    // The remainder keeps the difference within half a turn, so directions on either side of the
    // seam compare as close. The sine then turns longitude into arc length, which shrinks towards
    // the poles.
    const double dl = std::remainder(best->longitude - lon, 2 * kPi);
    const double apart = std::hypot(dl * std::sin(polar), best->polar - polar);
    if (apart < 2 * pixel) ++right;
  }
  std::printf("kept %d candidates, %d within 2 pixels of the truth (%.0f%%)\n", kept, right,
              kept ? 100.0 * right / kept : 0.0);
  // Only the number of correct matches is required; the share printed above is for information.
  EXPECT_GE(right, 30);
}
