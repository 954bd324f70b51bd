// The plan mosaic and link picture of lidar nodes laid at placed poses, and
// the lines drawn on a canvas.
#include <gtest/gtest.h>

#include <png.h>

#include <cmath>
#include <random>

#include "libs/tessaro/PlanImages.h"
#include "libs/tessaro/PlanMosaic.h"
#include "libs/tessaro/tests/CloudFixtures.h"
#include "libs/tessaro/tests/TourFixtures.h"

namespace {

using namespace tessaro_test;

bool ReadRgba(const std::string& path, int* w, int* h, std::vector<uint8_t>* rgba) {
  const std::vector<uint8_t> bytes = ReadBytes(path);
  return tessaro::DecodeRgbaPng(bytes.data(), bytes.size(), w, h, rgba);
}

// A lidar node whose plan picture is gray and alpha, not RGBA.
std::string WriteGrayPlanNode(char letter) {
  testsupport::RoomPanoramaOptions options;
  options.paintTiles = false;
  options.identifier = NodeName(letter);
  options.topLevel = 12;
  options.depthGrid = options.pointCloud = options.plan = true;
  const testsupport::SyntheticScene scene = testsupport::MakeRoomScene(options);
  testsupport::RoomPanorama none;
  testsupport::PanoTestOptions o = testsupport::RoomContainerOptions(options, scene, none);
  const std::string png = ::testing::TempDir() + "gray-plan.png";
  // Noisy enough that the PNG passes the plan chunk's smallest size.
  std::vector<uint8_t> ga(64 * 64 * 2);
  std::mt19937 noise(5);
  for (uint8_t& v : ga) v = static_cast<uint8_t>(noise() >> 24);
  EXPECT_TRUE(tessaro::WritePlanPng(png, 64, 64, 2, ga.data()));
  o.planPng = ReadBytes(png);
  const std::string path = ::testing::TempDir() + "pm-" + letter + ".pno";
  EXPECT_TRUE(testsupport::WritePanoTestFile(path, o));
  return path;
}

class PlanMosaicTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    a_ = WriteNodeFile("pm-", 'a', Pose(0, 0, 0, 0), true);
    b_ = WriteNodeFile("pm-", 'b', Pose(1, 0, 0, 0), true);
    gray_ = WriteGrayPlanNode('g');
  }
  void SetUp() override { t_.reset(new TestManager(::testing::TempDir() + "mosaic/")); }
  tessaro::TessaroManager& M() { return *t_->manager; }
  void Load(const std::string& path, double x) {
    tessaro::NodeLocation l;
    l.position_x = x;
    ASSERT_EQ(M().LoadNode(path, l), 0) << path;
  }
  void Link(char a, char b) {
    tessaro::LinkValues v;
    ASSERT_EQ(M().LoadMatch(NodeName(a).c_str(), NodeName(b).c_str(), v), 1);
  }
  static std::string a_, b_, gray_;
  std::unique_ptr<TestManager> t_;
};
std::string PlanMosaicTest::a_, PlanMosaicTest::b_, PlanMosaicTest::gray_;

TEST_F(PlanMosaicTest, NodesOneUnitApartAlongXAreAHundredRowsApart) {
  Load(a_, 0);
  Load(b_, 1);
  Load(gray_, 0.5);
  Link('a', 'b');
  Link('b', 'g');
  const std::string name = NodeName('a') + "-color.png";
  std::remove((t_->settings.work_folder + name).c_str());
  M().MergePlanPng(true);
  const tessaro::PanoNode &a = M().Node(0), &b = M().Node(1), &g = M().Node(2);
  EXPECT_EQ(a.plan_center_y - b.plan_center_y, 100);
  EXPECT_EQ(a.plan_center_x, b.plan_center_x);
  EXPECT_EQ(a.plan_src, name);
  EXPECT_EQ(b.plan_src, name);
  // The gray plan is ignored: that node keeps its centre and source.
  EXPECT_EQ(g.plan_center_x, -1);
  EXPECT_EQ(g.plan_src, "");
  int w, h;
  std::vector<uint8_t> rgba;
  ASSERT_TRUE(ReadRgba(t_->settings.work_folder + name, &w, &h, &rgba));
  // The room's plans are 550 x 500 pixels with the camera at (250, 220) and
  // (350, 220): columns -350 .. 299 and rows -320 .. 279 with the frame.
  ASSERT_EQ(w, 652);
  ASSERT_EQ(h, 602);
  EXPECT_EQ(a.plan_center_x, 351);
  EXPECT_EQ(a.plan_center_y, 321);
  // b's plan reaches the top row but one.
  EXPECT_EQ(rgba[(static_cast<size_t>(1) * w + b.plan_center_x) * 4 + 3], 255);
  EXPECT_EQ(rgba[(static_cast<size_t>(0) * w + b.plan_center_x) * 4 + 3], 0);
  // The link line between the two centres, and the plans' grey beside it.
  const uint8_t* mid = &rgba[(static_cast<size_t>(a.plan_center_y - 50) * w + a.plan_center_x) * 4];
  EXPECT_EQ(mid[0], 0);
  EXPECT_EQ(mid[1], 128);
  EXPECT_EQ(mid[2], 255);
  const uint8_t* beside = &rgba[(static_cast<size_t>(a.plan_center_y - 50) * w + a.plan_center_x + 20) * 4];
  EXPECT_EQ(beside[0], 128);
  EXPECT_EQ(beside[3], 255);

  std::remove((t_->settings.work_folder + "link.png").c_str());
  M().DrawMatchPng(NodeName('a').c_str(), NodeName('b').c_str());
  std::vector<uint8_t> link;
  int lw, lh;
  ASSERT_TRUE(ReadRgba(t_->settings.work_folder + "link.png", &lw, &lh, &link));
  EXPECT_EQ(lw, w);
  EXPECT_EQ(lh, h);
  EXPECT_EQ(link[(static_cast<size_t>(a.plan_center_y - 50) * w + a.plan_center_x) * 4 + 2], 255);
}

TEST_F(PlanMosaicTest, ASingleNodeWithAPlanMakesNoMosaic) {
  Load(a_, 0);
  Load(gray_, 1);
  Link('a', 'g');
  const std::string path = t_->settings.work_folder + NodeName('a') + "-color.png";
  std::remove(path.c_str());
  M().MergePlanPng(true);
  EXPECT_EQ(M().Node(0).plan_center_x, -1);
  EXPECT_FALSE(FileExists(path));
}

TEST(MosaicCanvas, LinesAreClippedAndAPointLineDrawsItsPixel) {
  tessaro::MosaicCanvas canvas;
  ASSERT_TRUE(canvas.Build(0, 8, 0, 8));
  ASSERT_EQ(canvas.width, 11);
  ASSERT_EQ(canvas.height, 11);
  canvas.DrawLine(4, 4, 4, 4);
  auto blue = [&](int c, int r) { return canvas.rgba[(static_cast<size_t>(r) * canvas.width + c) * 4 + 2]; };
  EXPECT_EQ(blue(4, 4), 255);
  EXPECT_EQ(blue(3, 4), 255);
  EXPECT_EQ(blue(4, 5), 255);
  EXPECT_EQ(blue(5, 5), 0);
  canvas.DrawLine(-40, -40, 60, 60);  // far outside at both ends
  EXPECT_EQ(blue(8, 8), 255);
  EXPECT_EQ(blue(0, 0), 255);
  // Poses far out give no canvas rather than a wrapped or huge one.
  tessaro::MosaicCanvas far;
  EXPECT_FALSE(far.Build(0, 1e12, 0, 8));
  EXPECT_FALSE(far.Build(0, 8, std::nan(""), 8));
  EXPECT_FALSE(far.Build(0, 70000, 0, 70000));
}

}  // namespace
