// The working image: the working level read from the mirrored tiles equals
// the rendered panorama, with the seam columns repeated; tiles without data
// rebuilt from the finest level (or resampled from the next finer one) give
// the same picture; broken inputs are refused without touching the image.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "libs/tessaro/FeatureImageBuilder.h"
#include "libs/tessaro/PanoNode.h"
#include "libs/tessaro/tests/FeatureFixtures.h"

using namespace tessaro;
using feature_test::Room;

namespace {

FeatureImageBuilder& Builder() {
  static std::unique_ptr<FeatureImageBuilder> builder = [] {
    auto b = std::make_unique<FeatureImageBuilder>();
    EXPECT_TRUE(b->Configure(2048));
    return b;
  }();
  return *builder;
}

struct Difference {
  double mean = 0;       // mean absolute difference over every sample
  double worstBlock = 0; // largest mean absolute difference of a 16 x 16 block
};

// The picture as a finer level's blocks show it: the container's levels are
// painted with the picture's nearest pixel, so that a block of the finest
// level under working pixel (x, y) holds picture pixels x and x + 1 of rows
// y and y + 1 in equal shares.
testsupport::RoomPanorama BoxedPicture(const testsupport::RoomPanorama& p) {
  testsupport::RoomPanorama boxed = p;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      for (int ch = 0; ch < 3; ++ch) {
        int sum = 2;
        for (int dy = 0; dy < 2; ++dy)
          for (int dx = 0; dx < 2; ++dx)
            sum += p.rgb[(static_cast<size_t>(std::min(y + dy, p.height - 1)) * p.width + (x + dx) % p.width) * 3 + ch];
        boxed.rgb[(static_cast<size_t>(y) * p.width + x) * 3 + ch] = static_cast<uint8_t>(sum / 4);
      }
  return boxed;
}

// The picture as an area filter over level 7 of a top level of 11 shows it:
// level 7 (2896 wide) is painted with the picture's nearest pixel, and
// working pixel (x, y) covers level-7 pixels [x, x + 1) sqrt 2 by [y, y + 1)
// sqrt 2; the area is sampled on a 4 x 4 grid of points.
testsupport::RoomPanorama AreaOfLevel7(const testsupport::RoomPanorama& p) {
  testsupport::RoomPanorama out = p;
  const double ratio = std::sqrt(2.0), toPicture = 2048.0 / 2896.0;
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x) {
      double sum[3] = {0, 0, 0};
      for (int i = 0; i < 4; ++i)
        for (int j = 0; j < 4; ++j) {
          const int m = static_cast<int>((x + (j + 0.5) / 4) * ratio);
          const int n = static_cast<int>((y + (i + 0.5) / 4) * ratio);
          const int px = static_cast<int>(std::floor(m * toPicture + 0.5)) % p.width;
          const int py = std::min(static_cast<int>(n * toPicture + 0.5), p.height - 1);
          for (int ch = 0; ch < 3; ++ch) sum[ch] += p.rgb[(static_cast<size_t>(py) * p.width + px) * 3 + ch];
        }
      for (int ch = 0; ch < 3; ++ch)
        out.rgb[(static_cast<size_t>(y) * p.width + x) * 3 + ch] = static_cast<uint8_t>(sum[ch] / 16 + 0.5);
    }
  return out;
}

// The colour planes against the picture (RGB, 2048 wide, same rows).
Difference AgainstPicture(const FeatureImage& image, const testsupport::RoomPanorama& p) {
  Difference d;
  const int w = image.Width(), h = image.Rows();
  std::vector<double> blocks(static_cast<size_t>((w + 15) / 16) * ((h + 15) / 16), 0);
  double total = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const uint8_t* truth = &p.rgb[(static_cast<size_t>(y) * p.width + x) * 3];
      double e = 0;
      for (int ch = 0; ch < 3; ++ch)
        e += std::abs(image.Plane(1 + ch)[static_cast<size_t>(y) * image.Stride() + x] - truth[2 - ch]);
      total += e;
      blocks[static_cast<size_t>(y / 16) * ((w + 15) / 16) + x / 16] += e;
    }
  d.mean = total / (3.0 * w * h);
  for (double b : blocks) d.worstBlock = std::max(d.worstBlock, b / (3.0 * 256));
  return d;
}

// Criteria of "within JPEG error" for every comparison below.
constexpr double kMeanError = 4.0;
constexpr double kBlockError = 12.0;

}  // namespace

TEST(FeatureImage, ConfigureSizesThePlanes) {
  FeatureImage image;
  ASSERT_TRUE(image.Configure(2048));
  EXPECT_EQ(image.Stride(), 2304);
  EXPECT_EQ(image.RowCapacity(), 1025);
  EXPECT_EQ(image.PlaneSize(), 2304 * 1025);
  ASSERT_TRUE(image.Configure(7));
  EXPECT_EQ(image.PlaneSize(), (263 * 4 + 1) & ~1);
  EXPECT_FALSE(image.Configure(0));
  EXPECT_FALSE(image.Configured());
  double sum = 0;
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) sum += image.Weight(i, j);
  EXPECT_NEAR(sum, 1.0, 1e-12);
  EXPECT_NEAR(image.Weight(7, 7) / image.Weight(0, 0), std::exp((2 * 7.5 * 7.5 - 0.5) / 128), 1e-9);
}

TEST(FeatureImage, PixelAndDirectionInvertEachOther) {
  const PanoNode node(feature_test::FlatFile("feature-flat.pno"));
  ASSERT_TRUE(node.Valid());
  const int w = node.WorkingWidth(), h = node.WorkingHeight();
  ASSERT_EQ(w, 2048);
  const double a = node.WorkingPixelAngle();
  EXPECT_NEAR(a, 2 * kPi / 2048, 1e-12);
  // Column 0 lies at longitude -pi (within half a pixel), the row 0 at the zenith.
  EXPECT_NEAR(node.PixelToDirection(0, 0).x, -kPi, a / 2);
  EXPECT_NEAR(node.PixelToDirection(0, 0).y, 0, a / 2);
  for (int y : {0, 1, 100, h / 2, h - 1})
    for (int x = 0; x < w + 256; ++x) {
      const Point2 d = node.PixelToDirection(x, y);
      ASSERT_GE(d.x, -kPi);
      ASSERT_LT(d.x, kPi);
      const tessaro::PixelPosition p = node.DirectionToPixel(d);
      ASSERT_EQ(p.column, x % w) << x << " " << y;
      ASSERT_EQ(p.row, y) << x << " " << y;
    }
  EXPECT_NEAR(node.PixelToDirection(2100, 7).x, node.PixelToDirection(52, 7).x, 1e-12);
  // Rows clamp into the image, columns wrap.
  EXPECT_EQ(node.DirectionToPixel({0, -1.0}).row, 0);
  EXPECT_EQ(node.DirectionToPixel({0, 10.0}).row, h - 1);
  EXPECT_EQ(node.DirectionToPixel({kPi - 1e-12, 1}).column, 0);
  EXPECT_EQ(node.DirectionToPixel({node.PixelToDirection(5, 0).x + 2 * kPi, 1}).column, 5);
}

TEST(FeatureImage, WorkingImageIsTheRenderedPanorama) {
  const feature_test::RoomFile& room = Room(10);
  const PanoNode node(room.path);
  ASSERT_TRUE(Builder().ReadImage(node));
  const FeatureImage& image = Builder().Image();
  ASSERT_EQ(image.Rows(), node.WorkingHeight());
  const Difference d = AgainstPicture(image, room.picture);
  EXPECT_LT(d.mean, kMeanError);
  EXPECT_LT(d.worstBlock, kBlockError);
  // Columns W .. W + 255 repeat 0 .. 255 in all four planes; grey from the colours.
  for (int k = 0; k < 4; ++k)
    for (int y = 0; y < image.Rows(); y += 7) {
      const uint8_t* row = image.Plane(k) + static_cast<size_t>(y) * image.Stride();
      ASSERT_TRUE(std::equal(row, row + 256, row + 2048)) << k << " " << y;
    }
  for (int y = 0; y < image.Rows(); y += 13)
    for (int x = 0; x < 2048; x += 11) {
      const size_t at = static_cast<size_t>(y) * image.Stride() + x;
      ASSERT_EQ(image.Plane(0)[at], (image.Plane(1)[at] + 2 * image.Plane(2)[at] + image.Plane(3)[at] + 2) >> 2);
    }
}

// The colour planes of the working image as a picture (RGB, its width).
testsupport::RoomPanorama AsPicture(const FeatureImage& image) {
  testsupport::RoomPanorama p;
  p.width = image.Width();
  p.height = image.Rows();
  p.rgb.resize(static_cast<size_t>(p.width) * p.height * 3);
  for (int y = 0; y < p.height; ++y)
    for (int x = 0; x < p.width; ++x)
      for (int ch = 0; ch < 3; ++ch)
        p.rgb[(static_cast<size_t>(y) * p.width + x) * 3 + 2 - ch] =
            image.Plane(1 + ch)[static_cast<size_t>(y) * image.Stride() + x];
  return p;
}

// Level-6 tiles without data, rebuilt from the finest level's tiles, in a
// container whose levels are block means of the finest one (as a stitch's
// pyramid is): the rebuilt working image is the stored one within JPEG
// error, and the picture as the finest level's blocks show it.
void ExpectRebuiltFrom(int top) {
  const feature_test::RoomFile& room = Room(top, false, true);
  const PanoNode whole(room.path);
  ASSERT_TRUE(Builder().ReadImage(whole));
  const testsupport::RoomPanorama stored = AsPicture(Builder().Image());
  const PanoNode emptied(feature_test::EmptiedCopy(room.path, "feature-emptied.pno", 6));
  ASSERT_TRUE(Builder().ReadImage(emptied));
  const Difference d = AgainstPicture(Builder().Image(), stored);
  EXPECT_LT(d.mean, kMeanError);
  EXPECT_LT(d.worstBlock, kBlockError);
  const Difference boxed = AgainstPicture(Builder().Image(), BoxedPicture(room.picture));
  EXPECT_LT(boxed.mean, kMeanError);
  EXPECT_LT(boxed.worstBlock, kBlockError);
  std::printf("top %d: rebuilt against stored %.2f (worst block %.2f), against the boxed picture %.2f (%.2f)\n", top,
              d.mean, d.worstBlock, boxed.mean, boxed.worstBlock);
}

TEST(FeatureImage, EmptyWorkingTilesAreRebuiltFromFinestLevel10) { ExpectRebuiltFrom(10); }  // 4 x 4 tiles
TEST(FeatureImage, EmptyWorkingTilesAreRebuiltFromFinestLevel12) { ExpectRebuiltFrom(12); }  // 8 x 8 tiles

TEST(FeatureImage, OddLevelDistanceResamplesTheNextFinerLevel) {
  // A top level of 11 stores no level-6 tiles at all.
  const feature_test::RoomFile& room = Room(11);
  const PanoNode node(room.path);
  ASSERT_EQ(node.WorkingWidth(), 2048);
  ASSERT_TRUE(Builder().ReadImage(node));
  const testsupport::RoomPanorama truth = AreaOfLevel7(room.picture);
  const Difference d = AgainstPicture(Builder().Image(), truth);
  EXPECT_LT(d.mean, kMeanError);
  EXPECT_LT(d.worstBlock, kBlockError);
  // The last column reaches past level 7's 2896 columns (2048 sqrt 2 is
  // 2896.3): it is the mean of what the level holds, not darkened.
  const FeatureImage& image = Builder().Image();
  double last = 0;
  for (int y = 0; y < image.Rows(); ++y)
    for (int ch = 0; ch < 3; ++ch)
      last += std::abs(image.Plane(1 + ch)[static_cast<size_t>(y) * image.Stride() + 2047] -
                       truth.rgb[(static_cast<size_t>(y) * truth.width + 2047) * 3 + 2 - ch]);
  EXPECT_LT(last / (3.0 * image.Rows()), kMeanError);
}

TEST(FeatureImage, BrokenInputsAreRefused) {
  const std::string flat = feature_test::FlatFile("feature-broken.pno");
  // Working level of another width: false, the image untouched.
  {
    FeatureImageBuilder narrow;
    ASSERT_TRUE(narrow.Configure(1024));
    std::fill(narrow.Image().Plane(0), narrow.Image().Plane(0) + narrow.Image().PlaneSize(), 77);
    narrow.Image().SetRows(5);
    PanoNode node(flat);
    EXPECT_FALSE(narrow.Build(node, false));
    EXPECT_EQ(narrow.Image().Rows(), 5);
    EXPECT_TRUE(std::all_of(narrow.Image().Plane(0), narrow.Image().Plane(0) + narrow.Image().PlaneSize(),
                            [](uint8_t v) { return v == 77; }));
    EXPECT_TRUE(node.Features().Features().empty());
  }
  // An empty working tile whose finest tiles decode: rebuilt; one finest
  // tile under it without data: false, and no feature stored.
  const std::string oneEmpty = feature_test::EmptiedCopy(flat, "feature-one-empty.pno", 6, 1, 1);
  {
    PanoNode node(oneEmpty);
    EXPECT_TRUE(Builder().ReadImage(node));
  }
  std::vector<uint8_t> bytes = feature_test::ReadBytes(oneEmpty);
  feature_test::EmptyTiles(bytes, 10, 6, 5);  // under working tile (1, 1): columns 4..7, rows 4..7
  const std::string bothEmpty = feature_test::WriteBytes("feature-both-empty.pno", bytes);
  {
    PanoNode node(bothEmpty);
    EXPECT_FALSE(Builder().Build(node, false));
    EXPECT_TRUE(node.Features().Features().empty());
  }
}
