/*
 * Tests the rules a tour document keeps when panoramas and links are added: identifiers stay
 * unique, a newly added panorama must share the tour's depth flag, and a pair of panoramas is
 * linked once. Panoramas are built in memory, with paths made up from their identifiers.
 */
#include "apps/quillane/TourDocument.h"

#include <gtest/gtest.h>

#include "apps/quillane/tests/TourFixtures.h"

namespace {

std::unique_ptr<TagPanoItem> Pano(const char* id, bool lidar) {
  auto item = tourtest::Panorama(id, QString("/p/") + id + ".pno");
  item->lidar = lidar;
  return item;
}

TEST(TourDocument, PanoramasKeepUniqueIdentifiersAndOneDepthFlag) {
  TourDocument tour;
  EXPECT_TRUE(tour.AddPanorama(Pano("bbbbbbbbbbbbbb", true)));
  EXPECT_TRUE(tour.lidarMode);
  EXPECT_FALSE(tour.AddPanorama(Pano("bbbbbbbbbbbbbb", true)));   // same identifier
  EXPECT_FALSE(tour.AddPanorama(Pano("cccccccccccccc", false)));  // other depth flag
  EXPECT_TRUE(tour.AddPanorama(Pano("cccccccccccccc", true)));
  EXPECT_FALSE(tour.AppendStoredPanorama(Pano("cccccccccccccc", false)));
  // A stored panorama may differ from the tour in its depth flag, and the tour's own flag stays as
  // it was; the line above was refused for its repeated identifier.
  EXPECT_TRUE(tour.AppendStoredPanorama(Pano("dddddddddddddd", false)));
  EXPECT_TRUE(tour.lidarMode);
  ASSERT_EQ(tour.panoItems().size(), 3u);
  // The result is the position in the list, counted from 0.
  EXPECT_EQ(tour.FindPanorama(DigiFromBase26("cccccccccccccc")), 1);

  tour.linkStage = 2;
  tour.hasChanged = true;
  tour.Clear();
  EXPECT_TRUE(tour.panoItems().empty());
  EXPECT_FALSE(tour.lidarMode);
  EXPECT_EQ(tour.linkStage, 0);
  EXPECT_FALSE(tour.hasChanged);
  EXPECT_TRUE(tour.AddPanorama(Pano("bbbbbbbbbbbbbb", false)));  // an emptied tour takes any flag
  EXPECT_FALSE(tour.lidarMode);
}

TEST(TourDocument, LinksJoinTwoPanoramasOnce) {
  TourDocument tour;
  auto a = Pano("cccccccccccccc", false);
  auto b = Pano("bbbbbbbbbbbbbb", false);
  const TagPanoLink hand = MakeHandLink(*a, *b);
  EXPECT_STREQ(hand.pano_id_0, "bbbbbbbbbbbbbb");  // the lower identifier first
  EXPECT_EQ(hand.id0, b->id);
  EXPECT_EQ(hand.rot_0, 1.5707963267948966);
  EXPECT_EQ(hand.icon_y1, 2.356194490192345);
  EXPECT_EQ(hand.spacing, 2.0);
  EXPECT_EQ(hand.mode, 1);
  EXPECT_TRUE(tour.AddLink(std::make_unique<TagPanoLink>(hand)));
  // The same pair in reverse order counts as the same link, and a panorama cannot be linked to
  // itself.
  EXPECT_FALSE(tour.AddLink(std::make_unique<TagPanoLink>(MakeHandLink(*b, *a))));
  EXPECT_FALSE(tour.AddLink(std::make_unique<TagPanoLink>(MakeHandLink(*a, *a))));
  EXPECT_TRUE(tour.HasLink(a->id, b->id));
  EXPECT_EQ(tour.panoLinks().size(), 1u);
}

}  // namespace
