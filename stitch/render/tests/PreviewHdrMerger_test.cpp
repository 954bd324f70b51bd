/*
 * Checks the merger's reference planes, quarter image, record size and two image writers against
 * values worked out independently. The suite fills the shared job tables once with synthetic
 * shading and tone data; the writer tests then rebuild the expected linear value of sample pixels
 * and pass it through ExpectedByte for the final byte. Since the tables outlive a single test, a
 * test that changes the lens count or a grid node has to put the old value back.
 */
#include "stitch/render/PreviewHdrMerger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

#include "stitch/core/ColorProcessParams.h"
#include "stitch/engine/StitchTables.h"
#include "tests/support/PreviewOutput.h"
#include "tests/support/TestFrames.h"

namespace {

constexpr int kPreviewHdrMergerW = PreviewHdrMerger::kWidth, kPreviewHdrMergerH = PreviewHdrMerger::kHeight, kPreviewHdrMergerN = PreviewHdrMerger::kPixels;

// Job tables with every field the writers read set by the test: distinct
// shading curves and grids per lens slot and channel, a radius map and a
// tone table that starts above zero.
class PreviewHdrMergerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    StitchTables& t = *StitchTables::Instance();
    t.lensCount = 25;
    for (int c = 0; c < 3; ++c)
      for (int slot = 0; slot < StitchTables::kVignetLenses; ++slot) {
        // The curve slope repeats every 5 slots (slots 0 and 5 both rise by 1 per step in channel
        // 0), but the grid's slot * 13 term still tells them apart: node 0 is 63536 for slot 0 and
        // 63601 for slot 5.
        for (int k = 0; k < StitchTables::kVignetCurveSize; ++k)
          t.vignetCurve[c][slot][k] = (1 << 20) + k * (slot % 5 + c + 1);
        for (int p = 0; p < StitchTables::kVignetGridSize; ++p)
          t.vignetGrid[c][slot][p] = 65536 + (p * 97 + slot * 13 + c * 29) % 4001 - 2000;
      }
    // One entry per 2 x 2 output pixels. The largest value, 815 * 50 + 611 * 40 = 65190, still
    // fits 16 bits, so the clamp below does not flatten the map.
    t.radiusMapPreview.reset(new uint16_t[816 * 612]);
    for (int dy = 0; dy < 612; ++dy)
      for (int dx = 0; dx < 816; ++dx)
        t.radiusMapPreview[dy * 816 + dx] = static_cast<uint16_t>(std::min(65535, dx * 50 + dy * 40));
    // The cap of 65280 is 255 * 256: rounded by (v + 128) >> 8 it gives 255, whereas 65535 would
    // give 256 and overflow the byte.
    for (int k = 0; k < StitchTables::kLinearSize; ++k)
      t.toneEncodeBright[k] = static_cast<uint16_t>(std::min(65280, 300 + k / 16));
  }
  static void TearDownTestSuite() { StitchTables::Free(); }

  static int ExpectedByte(int lens, int l, int m, int c, int64_t y) {
    return testsupport::PreviewOutputByte(lens, l, m, c, y);
  }

  // The colour path of one BGR pixel: (B', G', R').
  static void Colour(const unsigned char* bgr, int out[3]) {
    const ColorProcessParams p;
    const int b = p.inverseCurve[bgr[0]], g = p.inverseCurve[bgr[1]], r = p.inverseCurve[bgr[2]];
    // The matrix has 14 fractional bits and 8192 is half a unit, so the shift rounds to nearest.
    // Its rows yield red first, and 2 - row turns them round to the frame's blue-first order.
    for (int row = 0; row < 3; ++row)
      out[2 - row] = (p.inverseColorMatrix[row][0] * r + p.inverseColorMatrix[row][1] * g +
                      p.inverseColorMatrix[row][2] * b + 8192) >> 14;
  }

  // The single writer's linear value of a frame's pixel and channel.
  static std::function<int64_t(int, int)> SingleY(const std::vector<unsigned char>& frame) {
    // The frame is captured by reference and must outlive the returned function.
    return [&frame](int pixel, int c) {
      int v[3];
      Colour(&frame[3 * pixel], v);
      const int j = std::min(v[c], 4095);
      // Takes off the 3.5 offset and scales to 16 fractional bits. Codes up to 56 (56 / 16 = 3.5)
      // give 0; the cap 4095 gives 252.4375 * 65536 = 16543744.
      return static_cast<int64_t>((std::max(j / 16.0, 3.5) - 3.5) * 65536 + 0.5);
    };
  }

  // Compares sample pixels on both sides of every shading block edge and of
  // the image centre.
  static void ExpectSamples(const std::vector<unsigned char>& image, int lens,
                            const std::function<int64_t(int pixel, int channel)>& yOf) {
    // Shading blocks are 102 pixels wide, hence the pairs 101/102 and 1121/1122 (11 * 102 = 1122);
    // 611/612 and 815/816 straddle the centre. The image holds three whole planes one after the
    // other. A failed ASSERT leaves this helper only, and the calling test goes on.
    for (int l : {0, 5, 611, 612, 1121, 1122, 1223})
      for (int m : {0, 101, 102, 815, 816, 1000, 1631})
        for (int c = 0; c < 3; ++c)
          ASSERT_EQ(image[c * kPreviewHdrMergerN + l * kPreviewHdrMergerW + m], ExpectedByte(lens, l, m, c, yOf(l * kPreviewHdrMergerW + m, c)))
              << "row " << l << " column " << m << " channel " << c;
  }

  static int Median(const std::vector<unsigned char>& image) {
    std::vector<unsigned char> green(image.begin() + kPreviewHdrMergerN, image.begin() + 2 * kPreviewHdrMergerN);
    // Works on a copy of the green plane, since nth_element reorders it. The pixel count is even,
    // so this picks the upper of the two middle values.
    std::nth_element(green.begin(), green.begin() + kPreviewHdrMergerN / 2, green.end());
    return green[kPreviewHdrMergerN / 2];
  }

  std::vector<unsigned char> image_ = std::vector<unsigned char>(3 * kPreviewHdrMergerN);
};

TEST_F(PreviewHdrMergerTest, MergeParamsRecordSize) {
  EXPECT_EQ(PreviewHdrMerger::kFusionExportBytes, 373000);
  EXPECT_EQ(PreviewHdrMerger::MergeParamsSize(), 374520);
}

TEST_F(PreviewHdrMergerTest, QuarterImageRoundsRowByRow) {
  std::vector<uint16_t> plane(kPreviewHdrMergerN, 0), quarter(PreviewHdrMerger::kQuarterWidth * PreviewHdrMerger::kQuarterHeight);
  // Block (1, 0): row sums 6, 6, 6, 5 give 2, 2, 2, 1, then (7 + 2) >> 2 = 2;
  // a plain mean (23 / 16) would round to 1.
  const int rows[4][4] = {{2, 2, 1, 1}, {3, 1, 1, 1}, {0, 0, 6, 0}, {2, 1, 1, 1}};
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) plane[y * kPreviewHdrMergerW + 4 + x] = static_cast<uint16_t>(rows[y][x]);
  plane[kPreviewHdrMergerW * 4 * 305 + 4 * 407] = 16;  // last block: row sums 16, 0, 0, 0 give 4, 0, 0, 0, then 1
  PreviewHdrMerger::QuarterImage(plane.data(), quarter.data());
  EXPECT_EQ(quarter[1], 2);
  EXPECT_EQ(quarter[0], 0);
  EXPECT_EQ(quarter.back(), 1);
}

TEST_F(PreviewHdrMergerTest, ReferenceOfWhiteAndBlackFrames) {
  PreviewHdrMerger merger;
  std::vector<unsigned char> white(3 * kPreviewHdrMergerN, 255), black(3 * kPreviewHdrMergerN, 0);
  merger.AddReference(white.data(), 0);
  // Saturated green: coded min(code_1(216), ...) = 1903, (1903 + 4) >> 3.
  EXPECT_EQ(merger.ReferenceGreenCoded()[12345], 238);
  EXPECT_EQ(merger.ReferenceGreenLinear()[kPreviewHdrMergerN - 1], 216);
  EXPECT_EQ(merger.ReferenceQuarter()[100], 238);
  EXPECT_EQ(merger.ReferencePlane(2)[0], 3485);  // the factor-4 codes end at code_4(255.9375)

  // A second reference on the same merger must replace the planes of the first completely.
  merger.AddReference(black.data(), 0);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(merger.ReferencePlane(c)[777], 0);
  EXPECT_EQ(merger.ReferenceGreenCoded()[777], 0);
  EXPECT_EQ(merger.ReferenceGreenLinear()[777], 4);  // inv4(0) = trunc(0 * 0.25 + 3.5 + 0.5)
}

TEST_F(PreviewHdrMergerTest, WriteSingleFollowsTheShadingAndToneTables) {
  const std::vector<unsigned char> frame = MakeTestFrameBgr(kPreviewHdrMergerW, kPreviewHdrMergerH, 3);
  PreviewHdrMerger merger;
  merger.WriteSingle(image_.data(), frame.data(), 4);
  ExpectSamples(image_, 4, SingleY(frame));
  EXPECT_EQ(merger.MedianTotal(), Median(image_));

  // The total accumulates over writes: the black image below has median 1, so it must grow by
  // exactly 1.
  const int first = merger.MedianTotal();
  std::vector<unsigned char> black(3 * kPreviewHdrMergerN, 0);
  merger.WriteSingle(image_.data(), black.data(), 4);
  // Black maps to code 0: every byte is the tone of zero, (300 + 128) >> 8.
  EXPECT_TRUE(std::all_of(image_.begin(), image_.end(), [](unsigned char b) { return b == 1; }));
  EXPECT_EQ(merger.MedianTotal(), first + 1);
}

TEST_F(PreviewHdrMergerTest, WriteMergedReadsTheReferencePlanes) {
  const std::vector<unsigned char> frame = MakeTestFrameBgr(kPreviewHdrMergerW, kPreviewHdrMergerH, 9);
  PreviewHdrMerger merger;
  merger.AddReference(frame.data(), 11);
  // Constants of the inverse of the coded power curve: code k stands for (k / E + K)^(1 / p). E is
  // set so that code 2040 decodes to about 255, since 2^7.99435 is about 255. The 1e-9 puts code 0
  // just under 3.5, and the max with b then makes it exactly 0.
  const double p = 0.3, b = 3.5, K = std::pow(b, p) - 1e-9, E = 2040.0 / (std::pow(2.0, 7.994353436858858 * p) - K);
  for (int mode : {0, 2, 4}) {
    // The three modes take one divisor each. Code 2040 in mode 0 gives (255 - 3.5) / 16, about
    // 15.72.
    const int d = mode < 2 ? 16 : (mode < 4 ? 32 : 128);
    merger.WriteMerged(image_.data(), mode, 11);
    ExpectSamples(image_, 11, [&](int pixel, int c) {
      const int k = merger.ReferencePlane(c)[pixel];
      const double linear = std::max(std::pow(k / E + K, 1.0 / p), b) - b;
      return static_cast<int64_t>(std::min(linear / d, 255.0) * 65536 + 0.5);
    });
  }
}

TEST_F(PreviewHdrMergerTest, ThreeLensLayoutsUseTheRowSlot) {
  StitchTables::Instance()->lensCount = 30;
  const std::vector<unsigned char> frame = MakeTestFrameBgr(kPreviewHdrMergerW, kPreviewHdrMergerH, 5);
  PreviewHdrMerger merger;
  auto written = [&](int lens) {
    // The lambda returns a copy of the image, so the next write does not change the results kept
    // earlier.
    merger.WriteSingle(image_.data(), frame.data(), lens);
    return image_;
  };
  const std::vector<unsigned char> slot1 = written(1), slot2 = written(2);
  // The two slots must differ first, or the equalities below would prove nothing.
  EXPECT_NE(slot1, slot2);
  EXPECT_EQ(written(7), slot1);
  EXPECT_EQ(written(30), slot2);
  StitchTables::Instance()->lensCount = 25;
}

// A grid node of 2^20, beyond what the vector steps take (its row blend at
// the sample in row 1121, column 1000 passes 32 bits): the writer takes the
// plain steps and still follows the tables.
TEST_F(PreviewHdrMergerTest, GridBeyondTheVectorRangeStillFollowsTheTables) {
  int32_t& node = StitchTables::Instance()->vignetGrid[1][6][26];
  const int32_t kept = node;
  node = 1 << 20;
  const std::vector<unsigned char> frame = MakeTestFrameBgr(kPreviewHdrMergerW, kPreviewHdrMergerH, 4);
  PreviewHdrMerger merger;
  merger.WriteSingle(image_.data(), frame.data(), 6);
  ExpectSamples(image_, 6, SingleY(frame));
  // Reached even when a sample differs, because the ASSERT inside ExpectSamples returns from that
  // helper alone; later tests get the original node.
  node = kept;
}

}  // namespace
