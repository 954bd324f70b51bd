// Samples of single point-cloud tiles against hand-made bytes, and the colour
// correction field's cells and finishing.
#include <gtest/gtest.h>

#include <cstdio>
#include <vector>

#include "libs/tessaro/ColourField.h"
#include "libs/tessaro/PanoNode.h"
#include "libs/tessaro/PointSamples.h"
#include "libs/tessaro/tests/TourFixtures.h"

namespace {

using tessaro::CloudPoint;
using tessaro::ColourField;
using tessaro::DecodeCloudTile;

constexpr double kPi = 3.14159265358979323846;

struct Tiles {
  Tiles() : pixels(4, std::vector<uint8_t>(256 * 768, 50)) {
    for (int k = 0; k < 4; ++k) colour[k] = pixels[static_cast<size_t>(k)].data();
  }
  uint8_t* Pixel(int tile, int row, int column) { return &pixels[static_cast<size_t>(tile)][row * 768 + column * 3]; }
  std::vector<std::vector<uint8_t>> pixels;
  const uint8_t* colour[4];
};

TEST(PointSamples, CompactRecordCarriesParityBitsAndFourteenBitDepth) {
  Tiles tiles;
  const uint8_t record[4] = {7, 9, 3, 5};
  std::vector<CloudPoint> out;
  DecodeCloudTile(record, 4, 2, 3, tiles.colour, &out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].x, (256 * 3 + 7) * 2 + 1);
  EXPECT_EQ(out[0].y, (256 * 2 + 9) * 2 + 1);
  EXPECT_EQ(out[0].depth, 257);
  EXPECT_EQ(out[0].next, -1);
}

TEST(PointSamples, WideRecordsFollowTheirMarkAndAMarkAloneYieldsNothing) {
  Tiles tiles;
  std::vector<CloudPoint> out;
  const uint8_t mark[4] = {0xFC, 0xFC, 0xFC, 0xFC};
  DecodeCloudTile(mark, 4, 0, 0, tiles.colour, &out);
  EXPECT_TRUE(out.empty());
  // u = 200, v = 130, depth 0x1234; a partial record at the end is ignored.
  const uint8_t wide[10] = {0xFC, 0xFC, 0xFC, 0xFC, 200, 130, 0x34, 0x12, 1, 2};
  DecodeCloudTile(wide, 10, 1, 1, tiles.colour, &out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].x, (256 + 200) * 2);
  EXPECT_EQ(out[0].y, (256 + 130) * 2);
  EXPECT_EQ(out[0].depth, 0x1234);
}

TEST(PointSamples, ColourComesFromTheMirroredPixelOfTheRightTileAndBlackIsDropped) {
  Tiles tiles;
  // x = 2 * (256 * 0 + 150) + 1 = 301: bit 8 set (second column tile), pixel
  // column 255 - (301 mod 256) = 210; y = 2 * 5 = 10: first row tile, row 10.
  uint8_t* p = tiles.Pixel(1, 10, 210);
  p[0] = 11, p[1] = 22, p[2] = 33;
  // A second sample on a black pixel of the lower-left tile: y = 2 * 140 = 280.
  uint8_t* black = tiles.Pixel(2, 280 - 256, 255 - 20);
  black[0] = black[1] = black[2] = 0;
  const uint8_t records[8] = {150, 5, 1, 0, 10, 140, 0, 0};
  std::vector<CloudPoint> out;
  DecodeCloudTile(records, 8, 0, 0, tiles.colour, &out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].x, 301);
  EXPECT_EQ(out[0].blue, 11);
  EXPECT_EQ(out[0].green, 22);
  EXPECT_EQ(out[0].red, 33);
}

TEST(ColourField, SamplesLandInTheirCells) {
  ColourField field;
  field.Init();
  const float v[3] = {1, 2, 3};
  field.AddSample(kPi, kPi, v, 2);  // row 64, and longitude pi wraps to column 0
  EXPECT_FLOAT_EQ(field.Weight(64, 0), 2);
  EXPECT_FLOAT_EQ(field.Value(64, 0, 2), 6);
  field.AddSample(-kPi + 2 * kPi * 10.4 / 128, kPi * 20.6 / 64, v, 1);
  EXPECT_FLOAT_EQ(field.Weight(21, 10), 1);
}

TEST(ColourField, FinishingFillsEveryCellAndKeepsAnEvenOffset) {
  ColourField field;
  field.Init();
  // An even +6 in green from a band of the sphere, and one wild cell.
  const float even[3] = {0, 6, 0}, wild[3] = {0, 90, 0};
  for (int c = 0; c < 128; c += 3)
    for (int r = 20; r <= 44; r += 4) field.AddSample(-kPi + (c + 0.2) * kPi / 64, r * kPi / 64, even, 5);
  field.AddSample(-kPi + 61.2 * kPi / 64, 32 * kPi / 64, wild, 5);  // a cell of its own
  field.Finish();
  for (int r = 0; r < ColourField::kRows; ++r)
    for (int c = 0; c < ColourField::kColumns; ++c) ASSERT_GT(field.Weight(r, c), 1e-7f) << r << " " << c;
  int16_t at[3];
  field.CorrectionAt(0.3, 1.2, at);
  EXPECT_EQ(at[0], 0);
  EXPECT_EQ(at[1], 6);
  field.CorrectionAt(-kPi + 61 * kPi / 64, kPi / 2, at);  // the outlier was dropped
  EXPECT_NEAR(at[1], 6, 1);
  field.CorrectionAt(0.1, 0.05, at);  // filled towards the zenith
  EXPECT_NEAR(at[1], 6, 1);
}

// Marker tiles do not decode: every sample is black and dropped. A file
// gone since the node was read leaves the node as it was.
TEST(PointSamples, UndecodableTilesAndAMissingFileLeaveNoSamplesAndTheNodeWhole) {
  const std::string path = tessaro_test::WriteNodeFile("ps-", 'p', testsupport::RoomPose(), true);
  tessaro::PanoNode node(path);
  ASSERT_TRUE(node.Valid());
  node.DecodeCloudPoints();
  EXPECT_TRUE(node.cloudPoints.empty());
  ASSERT_EQ(std::remove(path.c_str()), 0);
  node.DecodeCloudPoints();
  EXPECT_TRUE(node.cloudPoints.empty());
  EXPECT_EQ(node.Name(), tessaro_test::NodeName('p'));
  EXPECT_EQ(node.Reader().fileInfo.max_zoom_level, 12);
}

}  // namespace
