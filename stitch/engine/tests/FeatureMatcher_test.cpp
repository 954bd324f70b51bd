/*
 * Feeds FeatureMatcher calibration records built by the fixtures for layouts of 25, 30 and 31
 * images. The fixtures chain absolute aims into stored steps; loading must undo that chain, and
 * SetupLayout must give its images the same aims plus their neighbour lists. The other tests pin
 * refusals: a record out of range leaves the caller's arrays untouched, and a bad index returns -1
 * without writing outputs.
 */
#include "stitch/engine/FeatureMatcher.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "stitch/core/LensModel.h"
#include "stitch/engine/CameraLayout.h"
#include "stitch/engine/tests/EngineFixtures.h"

namespace {

using enginetest::Aim;
constexpr double kFeatureMatcherDeg = M_PI / 180;

// Keeps the order in which the matcher stores its neighbours. The tests compare whole vectors, so
// the right neighbours in any order but ascending index would fail.
std::vector<int> NeighbourIndices(const FeatureMatcher& matcher, int k) {
  std::vector<int> out;
  for (const MatchImage* n : matcher.Image(k)->neighbours) out.push_back(n->index);
  return out;
}

TEST(FeatureMatcher, RingLayoutNeighbours) {
  // Row k lists the neighbours of image k. The relation is mutual: row 2 names 15 and row 15 names
  // 2, so a changed pair has to be edited in both rows.
  const std::vector<std::vector<int>> expected = {
      {1, 2, 3, 4, 5},           {0, 2, 6, 7, 8},           {0, 1, 3, 8, 9, 10, 15},   {0, 2, 4, 9, 10, 11},
      {0, 3, 5, 10, 11, 12},     {0, 4, 6, 11, 12, 13},     {1, 5, 7, 12, 13, 14},     {1, 6, 8, 13, 14, 15},
      {1, 2, 7, 9, 14, 15},      {2, 3, 8, 10, 15, 16, 17, 22}, {2, 3, 4, 9, 11, 16, 17, 18},
      {3, 4, 5, 10, 12, 17, 18, 19}, {4, 5, 6, 11, 13, 18, 19, 20}, {5, 6, 7, 12, 14, 19, 20, 21},
      {6, 7, 8, 13, 15, 20, 21, 22}, {2, 7, 8, 9, 14, 16, 21, 22}, {9, 10, 15, 17, 22, 23, 24},
      {9, 10, 11, 16, 18, 23},   {10, 11, 12, 17, 19, 23},  {11, 12, 13, 18, 20, 23},  {12, 13, 14, 19, 21, 24},
      {13, 14, 15, 20, 22, 24},  {9, 14, 15, 16, 21, 24},   {16, 17, 18, 19, 24},      {16, 20, 21, 22, 23},
  };
  const auto records = enginetest::NominalRingRecords();
  FeatureMatcher matcher;
  matcher.SetupLayout(records.data(), 25);
  ASSERT_EQ(matcher.ImageCount(), 25);
  for (int k = 0; k < 25; ++k) {
    EXPECT_EQ(matcher.Image(k)->index, k);
    EXPECT_EQ(NeighbourIndices(matcher, k), expected[k]) << "image " << k;
  }
}

// Three rows at polar 40, 90 and 140 degrees: neighbours are the adjacent
// rows and columns, the columns wrapping from 9 back to 0 and across -180.
std::vector<int> GridNeighbours(int k) {
  std::vector<int> out;
  for (int j = 0; j < 30; ++j) {
    // j / 3 is the column and j % 3 the row. Adding 10 keeps the remainder from going negative.
    // For k = 0 and j = 28 it is (9 - 0 + 10) % 10 = 9, the column just before, and rows 1 and 0
    // touch, so 28 is a neighbour; 29 is in row 2 and is not.
    const int dc = (j / 3 - k / 3 + 10) % 10;
    if (j != k && (dc <= 1 || dc == 9) && std::abs(j % 3 - k % 3) <= 1) out.push_back(j);
  }
  return out;
}

TEST(FeatureMatcher, ColumnLayoutNeighbours) {
  const auto records = enginetest::ColumnRecords(40 * kFeatureMatcherDeg, 90 * kFeatureMatcherDeg, 140 * kFeatureMatcherDeg);
  for (int count : {30, 31}) {
    FeatureMatcher matcher;
    matcher.SetupLayout(records.data(), count);
    ASSERT_EQ(matcher.ImageCount(), count);
    // The first 30 lists must not change when image 30 is present. That link is one-way: image 30
    // names the bottom image of each column, but none of them names 30 back.
    for (int k = 0; k < 30; ++k) EXPECT_EQ(NeighbourIndices(matcher, k), GridNeighbours(k)) << count << " " << k;
    if (count == 31) {
      EXPECT_EQ(NeighbourIndices(matcher, 30), (std::vector<int>{2, 5, 8, 11, 14, 17, 20, 23, 26, 29}));
    }
  }
}

TEST(FeatureMatcher, StoredAimsAreChainedIntoAbsoluteAims) {
  std::vector<Aim> aims;
  for (int k = 0; k < 25; ++k) aims.push_back({-3.0 + 0.24 * k, 0.1 + 0.11 * k});
  auto records = enginetest::ChainedRecords(aims, layout::kRingAimChain, 1.25, 0.3);
  // Stored in units of 1e-8: a centre offset of 0.01 and -0.025 and a tilt of -1.5. Only record 7
  // gets them, to show that they are not carried along the chain.
  records[7].centerP2DX = 1000000;
  records[7].centerP2DY = -2500000;
  records[7].aimInfoTilt = -150000000;

  FeatureMatcher matcher;
  double orientations[25][3], centres[25][2], focals[25];
  ASSERT_TRUE(matcher.LoadStoredOrientations(orientations, centres, focals, records.data(), 25));
  // Yaw and polar need a tolerance because they are rebuilt from rounded steps, whose errors add
  // up along the chain. Tilt, centre and focal each come from a single stored number; the last two
  // are scaled by 1.02 on loading.
  for (int k = 0; k < 25; ++k) {
    EXPECT_NEAR(orientations[k][0], aims[k].yaw, 1e-6) << k;
    EXPECT_NEAR(orientations[k][1], aims[k].polar, 1e-6) << k;
    EXPECT_DOUBLE_EQ(orientations[k][2], k == 7 ? -1.5 : 0.3) << k;
    EXPECT_DOUBLE_EQ(focals[k], 1.02 * 1.25) << k;
  }
  EXPECT_DOUBLE_EQ(centres[7][0], 1.02 * 0.01);
  EXPECT_DOUBLE_EQ(centres[7][1], 1.02 * -0.025);
  EXPECT_EQ(centres[6][0], 0);

  // The matcher's images carry the same values.
  matcher.SetupLayout(records.data(), 25);
  double o[3], f, c[2];
  ASSERT_EQ(matcher.GetLensOrientation(7, o, &f, c), 0);
  EXPECT_NEAR(o[0], aims[7].yaw, 1e-6);
  EXPECT_DOUBLE_EQ(o[2], -1.5);
  EXPECT_DOUBLE_EQ(f, 1.02 * 1.25);
  EXPECT_DOUBLE_EQ(c[1], 1.02 * -0.025);
}

TEST(FeatureMatcher, ColumnLayoutAimsComeFromTheFirstThreeRecords) {
  auto records = enginetest::ChainedRecords({{0.5, 0.7}, {0.4, 1.6}, {0.3, 2.4}}, layout::kColumnAimChain, 1.2, 0.1);
  records[2].relaFocus = 140000000;
  records.push_back(TagCameraConfInfo{}); // record 3 and later are never read
  // This yaw is beyond the accepted range, so if the loader did look at record 3, the load would
  // fail.
  records.back().aimInfoDirX = 999999999;

  FeatureMatcher matcher;
  double o[31][3], centres[31][2], focals[31];
  ASSERT_TRUE(matcher.LoadStoredOrientations(o, centres, focals, records.data(), 31));
  const double rowYaw[3] = {0.5, 0.4, 0.3}, rowPolar[3] = {0.7, 1.6, 2.4};
  for (int k = 0; k < 30; ++k) {
    // Each column turns 36 degrees further towards negative yaw. Image 29 is row 2 of column 9:
    // 0.3 - 5.655 = -5.355, which falls below -pi and comes back as 0.928.
    double yaw = rowYaw[k % 3] - (k / 3) * 36 * kFeatureMatcherDeg;
    if (yaw < -M_PI) yaw += 2 * M_PI;
    EXPECT_NEAR(o[k][0], yaw, 1e-6) << k;
    EXPECT_NEAR(o[k][1], rowPolar[k % 3], 1e-6) << k;
    EXPECT_DOUBLE_EQ(o[k][2], 0.1) << k;
    EXPECT_DOUBLE_EQ(focals[k], 1.02 * (k % 3 == 2 ? 1.4 : 1.2)) << k;
  }
  // Image 30 has no record of its own. Its aim is fixed, a thousandth of a degree short of
  // straight down, while its focal is that of record 2, the only one with 1.4.
  EXPECT_EQ(o[30][0], 0);
  EXPECT_DOUBLE_EQ(o[30][1], 0.99999444444444441 * M_PI);
  EXPECT_NEAR(o[30][2], -M_PI / 2, 1e-12);
  EXPECT_EQ(centres[30][0], 0);
  EXPECT_DOUBLE_EQ(focals[30], 1.02 * 1.4);
}

TEST(FeatureMatcher, RecordOutOfRangeWritesNothing) {
  struct Case {
    const char* name;
    int32_t TagCameraConfInfo::*field;
    int32_t value;
    bool accepted;
  } cases[] = {
      {"yaw above", &TagCameraConfInfo::aimInfoDirX, 628318533, false},
      {"yaw at top", &TagCameraConfInfo::aimInfoDirX, 628318532, true},
      {"yaw below", &TagCameraConfInfo::aimInfoDirX, -628318533, false},
      {"polar negative", &TagCameraConfInfo::aimInfoDirY, -1, false},
      {"polar above", &TagCameraConfInfo::aimInfoDirY, 314159267, false},
      {"polar at top", &TagCameraConfInfo::aimInfoDirY, 314159266, true},
      {"tilt above", &TagCameraConfInfo::aimInfoTilt, 628318533, false},
      {"tilt below", &TagCameraConfInfo::aimInfoTilt, -628318533, false},
      {"centre x above", &TagCameraConfInfo::centerP2DX, 30000001, false},
      {"centre x at bottom", &TagCameraConfInfo::centerP2DX, -30000000, true},
      {"centre y below", &TagCameraConfInfo::centerP2DY, -30000001, false},
      {"focal below", &TagCameraConfInfo::relaFocus, 99999999, false},
      {"focal at bottom", &TagCameraConfInfo::relaFocus, 100000000, true},
      {"focal above", &TagCameraConfInfo::relaFocus, 150000001, false},
  };
  FeatureMatcher matcher;
  for (const Case& c : cases) {
    for (int count : {25, 30, 31}) {
      auto records = count == 25 ? enginetest::NominalRingRecords()
                                 : enginetest::ColumnRecords(40 * kFeatureMatcherDeg, 90 * kFeatureMatcherDeg, 140 * kFeatureMatcherDeg);
      const int last = count == 25 ? 24 : 2;
      // The changed record is the last one the layout reads, 24 or 2, so the earlier ones are all
      // good. A loader that wrote entries as it went through them would leave traces in the
      // arrays.
      records[last].*c.field = c.value;
      double o[31][3], centres[31][2], focals[31];
      // All 31 entries get the marker, also for a count of 25, so writes past the count would show
      // as well.
      for (int k = 0; k < 31; ++k) o[k][0] = o[k][1] = o[k][2] = centres[k][0] = centres[k][1] = focals[k] = 7.0;
      EXPECT_EQ(matcher.LoadStoredOrientations(o, centres, focals, records.data(), count), c.accepted)
          << c.name << " " << count;
      if (c.accepted) continue;
      for (int k = 0; k < 31; ++k) {
        EXPECT_EQ(o[k][0], 7.0);
        EXPECT_EQ(o[k][1], 7.0);
        EXPECT_EQ(o[k][2], 7.0);
        EXPECT_EQ(centres[k][0], 7.0);
        EXPECT_EQ(centres[k][1], 7.0);
        EXPECT_EQ(focals[k], 7.0);
      }
    }
  }
  double o[1][3], centres[1][2], focals[1];
  EXPECT_FALSE(matcher.LoadStoredOrientations(o, centres, focals, nullptr, 25));
}

TEST(FeatureMatcher, RejectedRecordsLeaveEveryAimZero) {
  auto records = enginetest::NominalRingRecords();
  records[0].aimInfoDirX = 628318533;
  FeatureMatcher matcher;
  // One bad record discards the aims of all the images, yet the layout still gets its 25 images.
  // Their focal is 0 too, which code dividing by it has to expect.
  matcher.SetupLayout(records.data(), 25);
  ASSERT_EQ(matcher.ImageCount(), 25);
  for (int k = 0; k < 25; ++k) {
    double o[3] = {1, 1, 1}, f = 1, c[2] = {1, 1};
    ASSERT_EQ(matcher.GetLensOrientation(k, o, &f, c), 0);
    EXPECT_EQ(o[0], 0);
    EXPECT_EQ(o[1], 0);
    EXPECT_EQ(o[2], 0);
    EXPECT_EQ(f, 0);
    EXPECT_EQ(c[0], 0);
  }
}

TEST(FeatureMatcher, BadIndicesAndImages) {
  const LensModel* model = LensModel::Instance();
  std::vector<uint8_t> plane(static_cast<size_t>(model->PaddedWidth()) * model->PaddedHeight(), 100);
  FeatureMatcher empty;
  EXPECT_EQ(empty.AddImage(0, plane.data()), -1);

  const auto records = enginetest::ColumnRecords(40 * kFeatureMatcherDeg, 90 * kFeatureMatcherDeg, 140 * kFeatureMatcherDeg);
  FeatureMatcher matcher;
  matcher.SetupLayout(records.data(), 31);
  EXPECT_EQ(matcher.AddImage(-1, plane.data()), -1);
  EXPECT_EQ(matcher.AddImage(0, nullptr), -1);
  EXPECT_EQ(matcher.AddImage(31, plane.data()), -1);
  EXPECT_EQ(matcher.AddImage(30, plane.data()), 0);

  matcher.Image(3)->points.push_back({1, 2, 0.5, 0.9});
  matcher.Image(3)->shifts.push_back({3, 4, 0.1, 0.2, 0.7});
  for (int index : {-1, 31, 1000}) {
    double a = 5, b = 5, c = 5, o[3] = {5, 5, 5}, pair[2] = {5, 5};
    EXPECT_EQ(matcher.GetLensPosition(index, &a, &b, &c), -1);
    EXPECT_EQ(matcher.GetLensOrientation(index, o, &a, pair), -1);
    EXPECT_EQ(a + b + c + o[0] + o[1] + o[2] + pair[0] + pair[1], 40);
    EXPECT_EQ(matcher.GetPointCount(index), -1);
    EXPECT_EQ(matcher.GetShiftCount(index), -1);
  }
  MatchPoint point{9, 9, 9, 9};
  MatchShift shift{9, 9, 9, 9, 9};
  // Image 3 holds one point and one shift, so -1 and 1 lie just either side of the only good
  // index.
  for (int i : {-1, 1}) {
    EXPECT_EQ(matcher.GetPoint(3, i, &point), -1);
    EXPECT_EQ(matcher.GetShift(3, i, &shift), -1);
  }
  EXPECT_EQ(matcher.GetPoint(-1, 0, &point), -1);
  // Image 2 is a good index but holds no points, so entry 0 is refused too.
  EXPECT_EQ(matcher.GetPoint(2, 0, &point), -1);
  EXPECT_EQ(point.x + point.y + point.inverseDistance + point.confidence, 36);
  EXPECT_EQ(shift.x + shift.dx + shift.confidence, 27);
  EXPECT_EQ(matcher.GetPointCount(3), 1);
  ASSERT_EQ(matcher.GetPoint(3, 0, &point), 0);
  EXPECT_EQ(point.inverseDistance, 0.5);
  ASSERT_EQ(matcher.GetShift(3, 0, &shift), 0);
  EXPECT_EQ(shift.dy, 0.2);

  double yaw, polar, radius;
  ASSERT_EQ(matcher.GetLensPosition(30, &yaw, &polar, &radius), 0);
  EXPECT_DOUBLE_EQ(polar, 0.99999444444444441 * M_PI);
  EXPECT_EQ(radius, 0.07158);
}

} // namespace
