// The library's tour XML for two loaded lidar nodes and one link, with a
// fixed clock: the exact text, the group identifier, and the appending.
#include <gtest/gtest.h>

#include "libs/tessaro/IdText.h"
#include "libs/tessaro/TourXml.h"
#include "libs/tessaro/tests/CloudFixtures.h"
#include "libs/tessaro/tests/TourFixtures.h"
#include "stitch/core/Base26.h"

namespace {

using namespace tessaro_test;

// Takes the place of the clock so that the low half of the group identifier is the same in each
// call and run.
uint64_t FixedSeconds() { return 1700000000; }

// The '@' marks where the group identifier goes. Most numbers carry sixteen decimals, which is why
// 1.4 appears as 1.3999999999999999. The plan centres follow the poses written into the files, not
// the loaded positions: from (0, 0) to (1, 0.5) they move by +100 and -50, a scale of 100 with y
// reversed.
const char kExpected[] =
    "<?xml version=\"1.0\"?>\n"
    "\t<pano_group group_id=\"@\">\n"
    "\t\t<entry_point pano_id=\"aaaaaaaaaaaaaa\" direction=\"0\" elevation=\"1.57079632675\" "
    "view_angle=\"1.5707963267949\"/>\n"
    "\t\t<panorama_list>\n"
    "\t\t\t<panorama pano_id=\"aaaaaaaaaaaaaa\">\n"
    "\t\t\t\t<image_attributes max_zoom_level=\"12\" mosaic_pixel_size=\"256\" pixel_scale=\"0.0003834951969714\" "
    "output_min_x=\"-3.1415926535897931\" output_min_y=\"0.0000000000000000\" output_max_x=\"3.1415926535897931\" "
    "output_max_y=\"3.0800000000000001\" lidar=\"1\"/>\n"
    "\t\t\t\t<location position_x=\"0.5000000000000000\" position_y=\"-0.2500000000000000\" "
    "vertex_x=\"0.0100000000000000\" vertex_y=\"0.0200000000000000\" direction=\"0.3000000000000000\" "
    "plan_center_x=\"250.0000000000000000\" plan_center_y=\"220.0000000000000000\" plan_src=\"\"/>\n"
    "\t\t\t</panorama>\n"
    "\t\t\t<panorama pano_id=\"bbbbbbbbbbbbbb\">\n"
    "\t\t\t\t<image_attributes max_zoom_level=\"12\" mosaic_pixel_size=\"256\" pixel_scale=\"0.0003834951969714\" "
    "output_min_x=\"-3.1415926535897931\" output_min_y=\"0.0000000000000000\" output_max_x=\"3.1415926535897931\" "
    "output_max_y=\"3.0800000000000001\" lidar=\"1\"/>\n"
    "\t\t\t\t<location position_x=\"1.5000000000000000\" position_y=\"0.7500000000000000\" "
    "vertex_x=\"0.0000000000000000\" vertex_y=\"0.0000000000000000\" direction=\"-0.5000000000000000\" "
    "plan_center_x=\"350.0000000000000000\" plan_center_y=\"170.0000000000000000\" plan_src=\"\"/>\n"
    "\t\t\t</panorama>\n"
    "\t\t</panorama_list>\n"
    "\t\t<pano_link_list>\n"
    "\t\t\t<pano_link pano_id_0=\"aaaaaaaaaaaaaa\" pano_id_1=\"bbbbbbbbbbbbbb\" rot_0=\"0.1000000000000000\" "
    "rot_1=\"0.2000000000000000\" tilt_x0=\"0.0300000000000000\" tilt_x1=\"0.0400000000000000\" "
    "tilt_y0=\"0.0500000000000000\" icon_y0=\"1.3999999999999999\" icon_y1=\"1.5000000000000000\" "
    "spacing=\"2.5000000000000000\" mode=\"2\"/>\n"
    "\t\t</pano_link_list>\n"
    "\t</pano_group>\n";

class TourXmlTest : public ::testing::Test {
protected:
  void SetUp() override {
    t_.reset(new TestManager(::testing::TempDir() + "tourxml/"));
    std::string a = WriteNodeFile("tx-", 'a', Pose(0, 0, 0, 0), true);
    std::string b = WriteNodeFile("tx-", 'b', Pose(1, 0.5, 0, 0), true);
    tessaro::NodeLocation la, lb;
    // The values set on one node all differ, so an attribute filled from the wrong field shows up.
    // The vertex angles that lb leaves unset must be written as zero.
    la.position_x = 0.5, la.position_y = -0.25, la.vertex_x = 0.01, la.vertex_y = 0.02, la.direction = 0.3;
    lb.position_x = 1.5, lb.position_y = 0.75, lb.direction = -0.5;
    ASSERT_EQ(t_->manager->LoadNode(a, la), 0);
    ASSERT_EQ(t_->manager->LoadNode(b, lb), 0);
  }
  void Link() {
    // The final 99 has no attribute in the expected text; the others appear there in this order,
    // from rot_0 to mode.
    tessaro::LinkValues v{0.1, 0.2, 0.03, 0.04, 0.05, 1.4, 1.5, 2.5, 2, 99};
    ASSERT_EQ(t_->manager->LoadMatch(NodeName('a').c_str(), NodeName('b').c_str(), v), 1);
  }
  std::unique_ptr<TestManager> t_;
};

TEST_F(TourXmlTest, TwoNodesGiveTheExactDocumentAppendedPerCall) {
  Link();
  const std::string id = tessaro::TourGroupId(*t_->manager, FixedSeconds);
  // Fourteen base-26 letters are enough for any 64-bit value; thirteen are not.
  ASSERT_EQ(id.size(), 14u);
  // The first node's capture time (2024-05-17 10:20:30) above the mixed clock.
  const uint64_t value = DigiFromBase26(id);
  // Packs the date with the year counted from 2000 and month and day left one-based: 24 and 5 give
  // 293, day 17 makes it 9100, and the time brings it to 786277230, which fits in 32 bits.
  EXPECT_EQ(value >> 32, ((((24u * 12 + 5) * 31 + 17) * 24 + 10) * 60 + 20) * 60 + 30);
  EXPECT_EQ(value & 0xFFFFFFFFu, tessaro::MixTimeValue(FixedSeconds) & 0xFFFFFFFFu);

  std::string expected = kExpected;
  expected.replace(expected.find('@'), 1, id);
  EXPECT_EQ(tessaro::TourXmlText(*t_->manager, id), expected);

  const std::string path = t_->settings.work_folder + id + ".xml";
  // Writing appends, so a file left by an earlier run would spoil the comparison.
  std::remove(path.c_str());
  tessaro::WriteTourXmlFile(*t_->manager, FixedSeconds);
  tessaro::WriteTourXmlFile(*t_->manager, FixedSeconds);
  const std::vector<uint8_t> bytes = ReadBytes(path);
  // Two calls leave two whole documents one after the other, each with its own XML declaration.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), expected + expected);
}

TEST_F(TourXmlTest, OneNodeWritesNothing) {
  // The fixture's manager already holds two nodes, so this case needs its own.
  TestManager single(::testing::TempDir() + "tourxml1/");
  ASSERT_EQ(single.manager->LoadNode(WriteNodeFile("tx-", 'c', Pose(0, 0, 0, 0), true), tessaro::NodeLocation()), 0);
  const std::string id = tessaro::TourGroupId(*single.manager, FixedSeconds);
  // The identifier can still be made from a single node; it is the document that stays empty.
  EXPECT_EQ(tessaro::TourXmlText(*single.manager, id), "");
  tessaro::WriteTourXmlFile(*single.manager, FixedSeconds);
  EXPECT_FALSE(FileExists(single.settings.work_folder + id + ".xml"));
}

}  // namespace
