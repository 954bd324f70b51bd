// Placing nodes from their links: the most reliable link first, the length
// of a link without metric spacing, the consistency check, the scale of a
// tour without depth data, the choice of further neighbours for a new node,
// and a saved tour restored from scrambled poses.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "libs/tessaro/Tessaro.h"
#include "libs/tessaro/TessaroManager.h"
#include "libs/tessaro/tests/TourFixtures.h"

using namespace tessaro;

namespace {

struct Spot {
  double x, y;
};

// A manager holding unreadable nodes at the given plan positions (no file
// is needed for placement); the pair matcher answers no while they come in.
class PlacementTest : public ::testing::Test {
protected:
  PlacementTest() : manager(settings) {}

  void AddNodes(const std::vector<Spot>& spots) {
    manager.Matcher().SetPairMatcher(nullptr);
    for (const Spot& s : spots) {
      auto node = std::make_unique<PanoNode>("/nonexistent/node.pno");
      node->position_x = s.x;
      node->position_y = s.y;
      manager.PlaceNewNode(std::move(node));
    }
  }
  PanoMatch* Link(size_t a, size_t b, double reliability, int mode, double spacing, double rot0 = 0) {
    PanoMatch* m = manager.Matches().Add(&manager.Node(a), &manager.Node(b));
    m->params.reliability = reliability;
    m->params.mode = mode;
    m->params.spacing = spacing;
    m->params.rot_0 = AngleSinCos(rot0);
    m->FinalizeLink();
    return m;
  }
  Vec3 Position(size_t i) { return {manager.Node(i).position_x, manager.Node(i).position_y, manager.Node(i).position_z}; }

  TessaroSettings settings;
  TessaroManager manager;
};

TEST_F(PlacementTest, RelocationFollowsTheMostReliableLinks) {
  const struct {
    const char* what;
    double reliabilityFirst, reliabilitySecond;
    int mode;
    Vec3 expected;  // node 2
  } cases[] = {
      // Node 2 linked to node 0 (spacing 2) and then to node 1 (spacing 3),
      // node 1 sits at (1, 0, 0) from node 0.
      {"first of equal reliabilities", 5, 5, 2, {2, 0, 0}},
      {"higher reliability", 5, 6, 2, {4, 0, 0}},
      {"no metric spacing: 0.1 along the link", 5, 0, 0, {0.1, 0, 0}},
      {"reliability 0 never places", 0, 0, 2, {7, 7, 0}},
  };
  for (const auto& c : cases) {
    manager.Reset();
    AddNodes({{0, 0}, {5, 5}, {7, 7}});
    Link(0, 1, 10, 2, 1);
    Link(0, 2, c.reliabilityFirst, c.mode, 2);
    Link(1, 2, c.reliabilitySecond, c.mode, 3);
    manager.RelocateAll(false);
    const Vec3 p = Position(2);
    EXPECT_NEAR(p.x, c.expected.x, 1e-9) << c.what;
    EXPECT_NEAR(p.y, c.expected.y, 1e-9) << c.what;
    EXPECT_NEAR(p.z, c.expected.z, 1e-9) << c.what;
    EXPECT_TRUE(manager.Node(2).placed) << c.what;
  }
}

TEST_F(PlacementTest, LinkWithoutMetricSpacingPlacesAlongItsYaw) {
  AddNodes({{0, 0}, {3, 3}});
  Link(0, 1, 256, 0, 2.0, 0.3);
  manager.RelocateAll(false);
  const Vec3 p = Position(1);
  EXPECT_NEAR(p.x, 0.1 * std::cos(0.3), 1e-9);
  EXPECT_NEAR(p.y, -0.1 * std::sin(0.3), 1e-9);
  EXPECT_NEAR(manager.Node(1).direction, -0.3, 1e-9);
}

TEST_F(PlacementTest, CheckDropsDisagreeingLinksOnly) {
  const struct {
    int placingMode;
    double checkedSpacing;
    bool dropped;
  } cases[] = {
      // Node 2 lands at (2, 0, 0), node 1 at (1, 0, 0): f 8192 / pi against 20.
      {2, 5.0, true}, {2, 1.00001, false}, {2, 1.0002, true},
      // Node 2 lands 0.1 from node 0 while its placing link says 2: kept.
      {0, 0.9, false},
  };
  for (const auto& c : cases) {
    manager.Reset();
    AddNodes({{0, 0}, {0, 0}, {0, 0}});
    Link(0, 1, 10, 2, 1);
    PanoMatch* placing = Link(0, 2, 9, c.placingMode, 2);
    // The checked link runs along +x from its first node to its second.
    if (c.placingMode == 2)
      Link(1, 2, 1, 2, c.checkedSpacing);
    else
      Link(2, 1, 1, 2, c.checkedSpacing);
    manager.RelocateAll(true);
    ASSERT_EQ(manager.Matches().Size(), c.dropped ? 2u : 3u) << c.checkedSpacing;
    EXPECT_EQ(manager.Node(2).links.size(), c.dropped ? 1u : 2u);
    EXPECT_EQ(manager.Node(2).links[0].match, placing);
  }
}

TEST_F(PlacementTest, NormalisedScaleGivesMeanPlanLengthOne) {
  AddNodes({{0, 0}, {3, 4}, {6, 0}});
  manager.Node(2).position_z = 2;
  Link(0, 1, 1, 0, 1);
  Link(1, 2, 1, 0, 1);
  manager.NormaliseScale();
  EXPECT_NEAR(manager.Node(1).position_x, 0.6, 1e-12);
  EXPECT_NEAR(manager.Node(2).position_z, 0.4, 1e-12);
  const double mean = (std::hypot(manager.Node(1).position_x, manager.Node(1).position_y) +
                       std::hypot(manager.Node(2).position_x - manager.Node(1).position_x,
                                  manager.Node(2).position_y - manager.Node(1).position_y)) / 2;
  EXPECT_NEAR(mean, 1.0, 1e-12);
}

// The further neighbours a new node at the origin tries, with a matcher that
// records the order and answers from a script.
TEST_F(PlacementTest, FurtherNeighboursByGapAndNearness) {
  auto at = [](double degrees, double distance) {
    const double a = degrees * M_PI / 180;
    return Spot{distance * std::cos(a), distance * std::sin(a)};
  };
  const struct {
    const char* what;
    bool lidar;
    std::vector<Spot> spots;
    std::vector<size_t> matched;   // already matched (tried = 1)
    size_t succeeds;               // the candidate that matches (none: size)
    std::vector<size_t> order;     // candidates tried, in order
  } cases[] = {
      {"one neighbour leaves all but 20 degrees each side open", false,
       {at(0, 1), at(10, 1.1), at(30, 1.2), at(180, 3), at(345, 1.3)}, {0}, 99, {2, 3}},
      {"success stops the search", false, {at(0, 1), at(30, 1.2), at(180, 3)}, {0}, 1, {1}},
      {"gaps below 60 degrees are closed", false,
       {at(0, 1), at(50, 1), at(100, 1), at(150, 1), at(200, 1), at(250, 1), at(300, 1), at(25, 2)},
       {0, 1, 2, 3, 4, 5, 6}, 99, {}},
      {"largest gap first", false, {at(0, 1), at(90, 1), at(45, 1.5), at(200, 2)}, {0, 1}, 99, {3, 2}},
      {"depth data: the nine nearest untried in order", true,
       {at(0, 12), at(10, 1), at(20, 2), at(30, 3), at(40, 4), at(50, 5), at(60, 6), at(70, 7), at(80, 8),
        at(90, 9), at(100, 10), at(110, 11)},
       {}, 99, {1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"depth data: ties of the ninth are tried", true,
       {at(10, 1), at(20, 2), at(30, 3), at(40, 4), at(50, 5), at(60, 6), at(70, 7), at(80, 8), at(90, 9),
        at(200, 9), at(100, 10)},
       {}, 99, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    manager.Reset();
    AddNodes(c.spots);
    PanoNode added("/nonexistent/added.pno");
    std::vector<uint8_t> tried(c.spots.size(), kUntried);
    for (size_t i : c.matched) tried[i] = kMatched;
    std::vector<size_t> order;
    manager.Matcher().SetPairMatcher([&](PanoNode& existing, PanoNode&) {
      for (size_t i = 0; i < manager.NodeCount(); ++i)
        if (&manager.Node(i) == &existing) order.push_back(i);
      return order.back() == c.succeeds;
    });
    const bool found = manager.MatchMoreNeighbours(added, tried, c.lidar);
    EXPECT_EQ(order, c.order) << c.what;
    EXPECT_EQ(found, c.succeeds < c.spots.size()) << c.what;
    for (size_t i : order) EXPECT_EQ(tried[i], i == c.succeeds ? kMatched : kTriedFailed) << c.what;
  }
}

TEST(TourRestore, RelocationRecoversEveryPoseFromTheLinks) {
  testsupport::RoomPose truth[5];
  const double poses[5][6] = {{0, 0, 0, 0, 0, 0.2},          {1.2, 0.4, 0.05, 1.0, 0.03, -0.7},
                              {2.0, -0.8, -0.1, 2.0, 0.06, 2.5}, {-1.0, 1.1, 0.0, 4.0, 0.02, 1.1},
                              {-0.5, -1.2, 0.2, 5.5, 0.08, -2.0}};
  std::vector<std::string> paths;
  for (int i = 0; i < 5; ++i) {
    truth[i].position[0] = poses[i][0];
    truth[i].position[1] = poses[i][1];
    truth[i].position[2] = poses[i][2];
    paths.push_back(tessaro_test::WriteNodeFile("restore-", static_cast<char>('a' + i), {}));
  }
  auto name = [](int i) { return tessaro_test::NodeName(static_cast<char>('a' + i)); };
  // The links as a saved tour holds them: from the true poses.
  // Reliabilities grow along the list: node 2 is placed from node 4, its
  // link's second node.
  const int links[5][2] = {{0, 1}, {2, 1}, {0, 3}, {3, 4}, {2, 4}};
  LinkValues values[5];
  std::vector<std::vector<double>> matrices(5, std::vector<double>(9));
  {
    TessaroSettings settings;
    TessaroManager truthManager(settings);
    for (int i = 0; i < 5; ++i) {
      NodeLocation at{poses[i][0], poses[i][1], poses[i][2], poses[i][3], poses[i][4], poses[i][5], -1, -1, ""};
      ASSERT_EQ(truthManager.LoadNode(paths[i], at), 0);
      truthManager.Node(i).GetRotationMatrix(matrices[i].data());
    }
    for (int k = 0; k < 5; ++k) {
      ASSERT_TRUE(truthManager.AddMatchByName(name(links[k][0]).c_str(), name(links[k][1]).c_str()));
      PanoMatch* m = truthManager.FindMatch(name(links[k][0]).c_str(), name(links[k][1]).c_str());
      m->SetFromNodePoses();
      const PanoLinkParams& p = m->params;
      values[k] = {p.rot_0.angle, p.rot_1.angle, p.tilt_x0.angle, p.tilt_x1.angle, p.tilt_y0.angle,
                   1.5, 1.6, p.spacing, 2, 10.0 + k};
    }
  }

  ASSERT_EQ(TessaroInit(::testing::TempDir().c_str(), 0), 0);
  for (int i = 0; i < 5; ++i) {
    const double* p = poses[i];
    if (i == 0)
      ASSERT_EQ(TessaroLoadPanoNode(paths[i].c_str(), p[0], p[1], p[2], p[3], p[4], p[5], -1, -1, ""), 0);
    else
      ASSERT_EQ(TessaroLoadPanoNode(paths[i].c_str(), 9 * i, -3, 1, 0.7 * i, 0.3, 1.0 - i, -1, -1, ""), 0);
  }
  for (int k = 0; k < 5; ++k) {
    const LinkValues& v = values[k];
    EXPECT_EQ(TessaroLoadPanoMatch(name(links[k][0]).c_str(), name(links[k][1]).c_str(), v.rot_0, v.rot_1, v.tilt_x0,
                                   v.tilt_x1, v.tilt_y0, v.icon_y0, v.icon_y1, v.spacing, v.mode, v.reliability),
              1);
  }
  EXPECT_EQ(TessaroRelocateAll(), 0);
  for (int i = 0; i < 5; ++i) {
    double x, y, z, m[9];
    ASSERT_EQ(TessaroGetPanoNodeParasB(nullptr, &x, &y, &z, m, nullptr, nullptr, nullptr, i), 0);
    EXPECT_NEAR(x, poses[i][0], 1e-6) << i;
    EXPECT_NEAR(y, poses[i][1], 1e-6) << i;
    EXPECT_NEAR(z, poses[i][2], 1e-6) << i;
    for (int j = 0; j < 9; ++j) EXPECT_NEAR(m[j], matrices[i][j], 1e-6) << i << " " << j;
  }
  EXPECT_EQ(TessaroGetPanoGroupNum(), 1);
  TessaroClean();
}

}  // namespace

namespace {

// A new node matched by a scripted matcher: tried from the last node down,
// placed from its link and, without depth data, scaled to mean link length 1;
// a node that matches nothing keeps its pose.
TEST_F(PlacementTest, NewNodeIsMatchedFromTheLastAndPlaced) {
  AddNodes({{0, 0}, {4, 0}, {8, 0}});
  std::vector<PanoNode*> asked;
  manager.Matcher().SetPairMatcher([&](PanoNode& existing, PanoNode& added) {
    asked.push_back(&existing);
    if (&existing != &manager.Node(1)) return false;
    manager.Matches().Add(&existing, &added)->params.reliability = 5;
    return true;
  });
  auto node = std::make_unique<PanoNode>("/nonexistent/new.pno");
  node->position_x = 50;
  manager.PlaceNewNode(std::move(node));
  ASSERT_EQ(manager.NodeCount(), 4u);
  ASSERT_GE(asked.size(), 2u);
  EXPECT_EQ(asked[0], &manager.Node(2));
  EXPECT_EQ(asked[1], &manager.Node(1));
  // Placed 0.1 along the link from node 1, then the one link scaled to 1.
  const double dx = manager.Node(3).position_x - manager.Node(1).position_x;
  EXPECT_NEAR(dx, 1.0, 1e-9);
  EXPECT_TRUE(manager.Node(3).placed);

  manager.Matcher().SetPairMatcher(nullptr);
  auto lone = std::make_unique<PanoNode>("/nonexistent/lone.pno");
  lone->position_y = 7;
  manager.PlaceNewNode(std::move(lone));
  EXPECT_EQ(manager.Node(4).position_y, 7.0);
  EXPECT_TRUE(manager.Node(4).placed);
  std::vector<int> groups;
  EXPECT_EQ(manager.FindGroups(groups), 1);
  EXPECT_EQ(groups, (std::vector<int>{-1, 0, -1, 0, -1}));
}

}  // namespace
