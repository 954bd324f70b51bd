// Automatic links of a lidar tour: ten nodes in a chain across the box room,
// the pairs made and skipped, their geometry from the poses; two-node groups
// and the line-of-sight test at exactly the depth.
#include <gtest/gtest.h>

#include <set>

#include "libs/tessaro/AutoLidarLinks.h"
#include "libs/tessaro/PanoMatch.h"
#include "libs/tessaro/tests/CloudFixtures.h"
#include "libs/tessaro/tests/TourFixtures.h"

namespace {

using namespace tessaro_test;

constexpr int kNodes = 10;

testsupport::RoomPose ChainPose(int k) { return Pose(-2.0 + 0.4 * k, 0.3, 0, 0.2 * k); }

class AutoLidarLinksTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    for (int k = 0; k < kNodes; ++k) paths_.push_back(WriteNodeFile("al-", static_cast<char>('a' + k), ChainPose(k), true));
  }
  void SetUp() override { t_.reset(new TestManager(::testing::TempDir() + "autolinks/")); }
  tessaro::TessaroManager& M() { return *t_->manager; }
  void LoadChain(int count) {
    for (int k = 0; k < count; ++k) ASSERT_EQ(M().LoadNode(paths_[static_cast<size_t>(k)], LocationOf(ChainPose(k))), 0);
    tessaro::LinkValues v;
    // Every other chain link is made from its higher node: the check finds
    // links of either direction.
    for (int k = 0; k + 1 < count; ++k) {
      const std::string low = NodeName(char('a' + k)), high = NodeName(char('a' + k + 1));
      ASSERT_EQ(k % 2 ? M().LoadMatch(high.c_str(), low.c_str(), v) : M().LoadMatch(low.c_str(), high.c_str(), v), 1);
    }
  }
  std::set<std::pair<int, int>> Pairs() {
    std::set<std::pair<int, int>> pairs;
    for (size_t i = 0; i < M().Matches().Size(); ++i) {
      const tessaro::PanoMatch* m = M().Matches().At(i);
      const int a = m->NodeA()->Name()[0] - 'a', b = m->NodeB()->Name()[0] - 'a';
      pairs.emplace(std::min(a, b), std::max(a, b));
    }
    return pairs;
  }
  static std::vector<std::string> paths_;
  std::unique_ptr<TestManager> t_;
};
std::vector<std::string> AutoLidarLinksTest::paths_;

TEST_F(AutoLidarLinksTest, EachNodeLinksItsNearestHigherNeighboursOnce) {
  LoadChain(kNodes);
  M().AutoCreateMatches();
  const std::set<std::pair<int, int>> pairs = Pairs();
  // Every pair once, lower index first, but node 9 is beyond the eight
  // nearest of nodes 0 to 4.
  EXPECT_EQ(M().Matches().Size(), 40u);
  EXPECT_EQ(pairs.size(), 40u);
  for (int i = 0; i < kNodes; ++i)
    for (int j = i + 1; j < kNodes; ++j) EXPECT_EQ(pairs.count({i, j}), (j == 9 && i <= 4) ? 0u : 1u) << i << " " << j;
  for (size_t i = 0; i < M().Matches().Size(); ++i) {
    const tessaro::PanoMatch* m = M().Matches().At(i);
    const int a = m->NodeA()->Name()[0] - 'a', b = m->NodeB()->Name()[0] - 'a';
    if (std::abs(b - a) == 1) continue;  // the loaded chain
    EXPECT_LT(a, b);
    // Pose links: metric spacing, reliability 0, and the placed poses agree.
    EXPECT_EQ(m->params.mode, 2);
    EXPECT_EQ(m->params.reliability, 0);
    EXPECT_NEAR(m->params.spacing, 0.4 * (b - a), 1e-6);
    EXPECT_LT(m->PoseDisagreement(), 1e-6) << a << " " << b;
    const double h = m->NodeA()->EstimateCameraHeight();
    EXPECT_NEAR(m->params.icon_y1, 3.14159265358979323846 - std::atan2(m->params.spacing, h), 1e-9);
    EXPECT_GT(m->params.icon_y0, 3.14159265358979323846 / 2);
  }
  // The mosaic was rebuilt with plan centres.
  EXPECT_EQ(M().Node(0).plan_src, NodeName('a') + "-color.png");
}

TEST_F(AutoLidarLinksTest, AGroupOfTwoGetsNoLink) {
  LoadChain(2);
  M().AutoCreateMatches();
  EXPECT_EQ(M().Matches().Size(), 1u);
}

TEST_F(AutoLidarLinksTest, SightIsBlockedOnlyBelowTheDepth) {
  LoadChain(2);
  tessaro::PanoNode& a = M().Node(0);
  tessaro::PanoNode& b = M().Node(1);
  // Straight along +x from a (yaw 0, level): the depth grid's value there.
  const double depth = a.DepthAt(0, 3.14159265358979323846 / 2);
  ASSERT_GT(depth, 1);
  b.position_x = a.position_x + depth;
  b.position_y = a.position_y;
  b.position_z = a.position_z;
  EXPECT_FALSE(tessaro::IsLineOfSightBlocked(a, b));
  b.position_x += 0.01;
  EXPECT_TRUE(tessaro::IsLineOfSightBlocked(a, b));
}

}  // namespace
