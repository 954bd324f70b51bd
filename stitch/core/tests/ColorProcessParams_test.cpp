#include "stitch/core/ColorProcessParams.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

class ColorProcessParamsTest : public ::testing::Test {
protected:
  std::unique_ptr<ColorProcessParams> params = std::make_unique<ColorProcessParams>();
};

TEST_F(ColorProcessParamsTest, DefaultsAfterConstruction) {
  EXPECT_EQ(params->firstFactor, 0.3);
  EXPECT_EQ(params->secondFactor, 3.5);
  EXPECT_EQ(params->firstLevel, 216);
  EXPECT_EQ(params->mergeThreshold, 900);
  EXPECT_EQ(params->colorMatrix[0][1], -53);
  EXPECT_EQ(params->colorMatrix[1][1], 320);
  EXPECT_EQ(params->colorMatrix[2][0], -18);
  EXPECT_EQ(params->inverseColorMatrix[0][0], 17666);
  EXPECT_EQ(params->inverseColorMatrix[2][2], 17689);
  // One point from every few rows of the curve, its ends included.
  const struct {
    int i;
    int value;
  } points[] = {{0, 0},       {1, 172},     {16, 1373},   {47, 2293},   {48, 2313},   {100, 3046},
                {128, 3309},  {175, 3652},  {200, 3802},  {239, 4005},  {240, 4010},  {254, 4075},
                {255, 4080},  {256, 4080}};
  for (const auto& p : points) EXPECT_EQ(params->toneCurve[p.i], p.value) << "point " << p.i;
  for (int i = 1; i < ColorProcessParams::kCurvePoints; ++i)
    EXPECT_LE(params->toneCurve[i - 1], params->toneCurve[i]) << "point " << i;
}

TEST_F(ColorProcessParamsTest, InverseMatrixIsTheRoundedInverse) {
  const int32_t(*m)[3] = params->colorMatrix;
  // Inverse by cofactors; the Q8 matrix becomes a Q14 one.
  const double det = static_cast<double>(m[0][0]) * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) -
                     static_cast<double>(m[0][1]) * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
                     static_cast<double>(m[0][2]) * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 3; ++c) {
      // Element (r, c) of the inverse is cofactor (c, r) / det.
      const int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      const double cofactor = static_cast<double>(m[r1][c1]) * m[r2][c2] - static_cast<double>(m[r1][c2]) * m[r2][c1];
      const double expected = cofactor / det * 256.0 * 16384.0;
      EXPECT_EQ(params->inverseColorMatrix[r][c], std::lround(expected)) << r << "," << c;
    }
  }
}

TEST_F(ColorProcessParamsTest, InverseCurveListedEntries) {
  EXPECT_EQ(params->inverseCurve[0], 0);
  // Target 176 lies between points 1 (172) and 2 (318): (2*4 + 142*1)*16 + 73 over 146.
  EXPECT_EQ(params->inverseCurve[11], 16);
  // Target 4080 is the curve's point 255; 4096 lies above the curve.
  EXPECT_EQ(params->inverseCurve[255], 4080);
  EXPECT_EQ(params->inverseCurve[256], 4080);
}

TEST_F(ColorProcessParamsTest, InverseCurveInvertsTheToneCurve) {
  const uint16_t* t = params->toneCurve;
  for (int i = 1; i < 255; ++i) {
    const int inv = params->inverseCurve[i];
    EXPECT_LE(params->inverseCurve[i - 1], inv) << i;
    // The curve, read at the inverse position (in sixteenths of a point),
    // gives back 16 i up to the rounding to a sixteenth of its segment.
    const int k = inv >> 4;
    const double frac = (inv & 15) / 16.0;
    const double back = t[k] + frac * (t[k + 1] - t[k]);
    EXPECT_NEAR(back, 16.0 * i, (t[k + 1] - t[k]) / 32.0 + 1e-9) << "entry " << i;
  }
}

TEST_F(ColorProcessParamsTest, LookupListedEntries) {
  const uint16_t* lut = params->lookup;
  for (int n = 0; n <= 1024; ++n) ASSERT_EQ(lut[n], 0) << n;
  EXPECT_EQ(lut[5119], 4080);
  EXPECT_EQ(lut[5120], 4083);
  EXPECT_EQ(lut[5121], 4087);
  EXPECT_EQ(lut[5122], 4090);
  for (int n = 9215; n < ColorProcessParams::kLookupSize; ++n) ASSERT_EQ(lut[n], 18416) << n;
}

TEST_F(ColorProcessParamsTest, LookupInterpolatesTheInverseCurve) {
  const uint16_t* lut = params->lookup;
  // Every 16th entry from 1024 on is an inverse-curve entry (8-bit level i).
  for (int i = 0; i < 256; ++i) EXPECT_EQ(lut[16 * i + ColorProcessParams::kLookupOffset], params->inverseCurve[i]) << i;
  // In between the entries lie between their neighbours; the whole table rises.
  for (int n = 1; n < ColorProcessParams::kLookupSize; ++n) ASSERT_LE(lut[n - 1], lut[n]) << n;
  // Level 11 and a half sits halfway between entries 11 and 12.
  const int half = 16 * 11 + 8 + ColorProcessParams::kLookupOffset;
  EXPECT_EQ(lut[half], (params->inverseCurve[11] + params->inverseCurve[12] + 1) / 2);
}

}  // namespace
