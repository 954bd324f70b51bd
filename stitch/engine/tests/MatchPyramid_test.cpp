/*
 * Checks with exact pixel values how a padded 8-bit preview becomes the three levels of a match
 * image. Uniform previews go through the tone tables and the whole pyramid, while a hand-made
 * level goes through ReduceLevel alone. The remaining tests use the column layout to see which
 * images get a pyramid and where Setup finds its image count. The tone tables must be ready before
 * AddImage is called.
 */
#include "stitch/engine/MatchPyramid.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "stitch/core/LensModel.h"
#include "stitch/engine/FeatureMatcher.h"
#include "stitch/engine/tests/EngineFixtures.h"
#include "stitch/engine/StitchTables.h"

namespace {

using enginetest::ToneTables;

std::vector<uint8_t> PaddedPlane(uint8_t image, uint8_t margin) {
  const LensModel* m = LensModel::Instance();
  std::vector<uint8_t> plane(static_cast<size_t>(m->PaddedWidth()) * m->PaddedHeight(), margin);
  for (int y = 0; y < m->height; ++y)
    std::fill_n(&plane[static_cast<size_t>(y + m->marginY) * m->PaddedWidth() + m->marginX], m->width, image);
  return plane;
}

TEST(MatchPyramid, UniformPreviewGivesUniformLevels) {
  const StitchTables* t = ToneTables();
  const auto records = enginetest::NominalRingRecords();
  FeatureMatcher matcher;
  matcher.SetupLayout(records.data(), 25);
  MatchImage& image = *matcher.Image(6);
  for (int v : {0, 1, 37, 128, 200, 255}) {
    // The product is formed before the shift, so the decoded value is scaled by 1.5 and then
    // capped: 1000 gives 1500, 800000 gives 1048575.
    const int linear = std::min(3 * t->toneDecode[256 * v] >> 1, 1048575);
    // Rounds a value with 8 fractional bits to the nearest integer: 25727 gives 100, 25728 gives
    // 101.
    const int expected = (t->toneEncode[linear] + 128) >> 8;
    const auto plane = PaddedPlane(static_cast<uint8_t>(v), static_cast<uint8_t>(255 - v)); // margins never read
    ASSERT_EQ(matcher.AddImage(6, plane.data()), 0);
    for (int level = 0; level < 3; ++level) {
      const int size = image.LevelWidth(level) * image.LevelHeight(level);
      const uint8_t* px = image.Level(level);
      EXPECT_EQ(std::count(px, px + size, expected), size) << "value " << v << " level " << level;
    }
  }
  EXPECT_EQ(image.LevelWidth(0), 200);
  EXPECT_EQ(image.LevelHeight(0), 150);
  EXPECT_EQ(image.LevelWidth(2), 800);
  EXPECT_EQ(image.LevelHeight(2), 600);
}

TEST(MatchPyramid, LevelToLevelFilterKeepsPlainMeansAlongTheBorder) {
  // Impulses at (3, 2), (2, 4) and (6, 6) of an 8 x 8 level.
  uint8_t in[8 * 8] = {};
  in[2 * 8 + 3] = 160;
  in[4 * 8 + 2] = 96;
  in[6 * 8 + 6] = 255;
  uint8_t out[4 * 4];
  ReduceLevel(in, 8, 8, out);
  // Inside the border, a block's own four pixels count twice and the eight pixels sharing an edge
  // with it once, hence the division by 16. Results truncate: 255 / 4 = 63.75 becomes 63.
  const uint8_t expected[4 * 4] = {
      0, 0,  0,  0,  // first row: plain means (the cross filter would give 10 at column 1)
      0, 26, 10, 0,  // (2 x 160 + 96) / 16, 160 / 16
      0, 12, 0,  0,  // 2 x 96 / 16; (6, 6) is a corner of block (2, 2) and takes no part
      0, 0,  0,  63, // last row and column: plain mean 255 / 4
  };
  EXPECT_TRUE(std::equal(out, out + 16, expected));
}

TEST(MatchPyramid, OnlyLinkedColumnImagesGetAPyramid) {
  ToneTables();
  const auto records = enginetest::ColumnRecords(0.7, 1.57, 2.4);
  FeatureMatcher matcher;
  matcher.SetupLayout(records.data(), 31);
  const auto plane = PaddedPlane(90, 0);
  ASSERT_EQ(matcher.AddImage(29, plane.data()), 0);
  // Adding the unlinked image still returns 0; its levels simply stay zero.
  ASSERT_EQ(matcher.AddImage(30, plane.data()), 0);
  const uint8_t* linked = matcher.Image(29)->Level(1);
  const uint8_t* nadir = matcher.Image(30)->Level(1);
  EXPECT_GT(*std::min_element(linked, linked + 400 * 300), 0);
  EXPECT_EQ(*std::max_element(nadir, nadir + 400 * 300), 0);
}

TEST(MatchPyramid, SetupTakesTheImageCountOfTheJobTables) {
  StitchTables* t = StitchTables::Instance();
  const int saved = t->lensCount;
  const auto records = enginetest::ColumnRecords(0.7, 1.57, 2.4);
  t->lensCount = 31;
  FeatureMatcher matcher;
  matcher.Setup(records.data());
  EXPECT_EQ(matcher.ImageCount(), 31);
  for (double step : matcher.columnYawSteps) EXPECT_DOUBLE_EQ(step, -2 * M_PI / 10);
  // The tables are a process-wide instance, so the count is put back for later tests. The checks
  // above are EXPECTs, which let a failing run reach this line.
  t->lensCount = saved;
}

} // namespace
