/*
 * Checks the lookup tables for tone, shading, white balance, vignetting, radius and chroma, and
 * the curve data behind them. Most tests let Built fill a fresh StitchTables from synthetic
 * records and compare single entries with numbers worked out in the test. The lens-shading rewrite
 * changes the records in place before the grids are taken from them, so its tests keep a copy of
 * the records or compare them with fixed numbers. The chroma tests need no build, and the last
 * test covers the shared instance, which it frees before and after use.
 */
#include "stitch/engine/StitchTables.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <ostream>
#include <utility>
#include <vector>

#include "stitch/core/OriRecords.h"
#include "stitch/engine/ColourCurveData.h"

namespace {

// Full scale of the linear input in table steps: toneEncode is read up to kLin - 1, toneEncodeWide
// up to 2 * kLin - 1.
constexpr int kLin = StitchTables::kLinearSize;

// n vignetting records with every curve point at `value` (points given by
// `points`) and all grid tables zero.
std::vector<TagCameraVignetInfo> Records(int n, int points = 51, double value = 1.0) {
  std::vector<TagCameraVignetInfo> r(n);
  // Clearing the raw bytes puts every field a test does not set at zero, the lock entry 255 of
  // each grid table included. It is valid only while the record is plain data.
  std::memset(r.data(), 0, sizeof(TagCameraVignetInfo) * n);
  for (auto& rec : r) {
    rec.vignettingNum = points;
    // Fills all 64 slots, not just the first `points`: slot 63 of record 0 is also read as a
    // white-balance factor, where 1.0 is neutral.
    for (int c = 0; c < 3; ++c)
      for (int i = 0; i < 64; ++i) rec.SetCurveValue(c, i, value);
  }
  return r;
}

// Colour order of these tests: 0 blue, 1 green, 2 red. The pointer leads into the record itself,
// so writing through it changes the record.
int16_t* Table(TagCameraVignetInfo& r, int c) {
  return c == 0 ? r.vignettingTableB : c == 1 ? r.vignettingTableG : r.vignettingTableR;
}
const int16_t* Table(const TagCameraVignetInfo& r, int c) {
  return c == 0 ? r.vignettingTableB : c == 1 ? r.vignettingTableG : r.vignettingTableR;
}

// Without records it makes flat ones: 25, one per lens, for the 25-lens layout, otherwise 3.
// Records passed in may be rewritten by the build, which the trigger test relies on. The default
// ones are gone on return, so tests see only what the build put into the tables.
std::unique_ptr<StitchTables> Built(int lensCount, int mergeMode, int gammaMode, double luminance,
                                    std::vector<TagCameraVignetInfo>* records = nullptr, int lensType = 10) {
  auto t = std::make_unique<StitchTables>();
  std::vector<TagCameraVignetInfo> own;
  if (!records) {
    own = Records(lensCount == 25 ? 25 : 3);
    records = &own;
  }
  t->BuildColourCurves(lensCount, mergeMode, gammaMode, records->data(), lensType, luminance);
  return t;
}

TEST(ColourCurveData, CameraToneCurvePassesTheMeasuredPointsAndRises) {
  double p[kCameraToneCurvePoints];
  CameraToneCurve(p);
  // The first twelve points lie on a straight line, point 11 at 0.073623. Beyond it only the
  // listed points are fixed by value; the others just have to keep rising.
  for (int i = 0; i <= 11; ++i) EXPECT_DOUBLE_EQ(p[i], 0.006693 * i);
  const struct {
    int i;
    double v;
  } listed[] = {{12, 0.080252},  {16, 0.107087},  {24, 0.156554},  {32, 0.201121},  {40, 0.241525},
                {48, 0.278397},  {64, 0.343579},  {96, 0.449715},  {128, 0.534702}, {160, 0.604666},
                {192, 0.662029}, {224, 0.708386}, {256, 0.745626}, {288, 0.775989}, {320, 0.801672},
                {352, 0.824385}, {383, 0.844488}, {384, 0.84511}};
  for (const auto& l : listed) EXPECT_DOUBLE_EQ(p[l.i], l.v) << l.i;
  for (int i = 1; i < kCameraToneCurvePoints; ++i) EXPECT_GT(p[i], p[i - 1]) << i;
}

TEST(ColourCurveData, LensTypeShadingCurvesPassTheListedPointsAndRise) {
  // Column k holds curve point 5 * k, which is radius k / 10.
  const double listed[6][11] = {
      {1.0000, 1.0031, 1.0123, 1.0317, 1.0552, 1.0737, 1.0836, 1.0889, 1.0931, 1.0970, 1.0998},
      {1.0000, 1.0058, 1.0129, 1.0293, 1.0467, 1.0567, 1.0625, 1.0711, 1.0793, 1.0819, 1.0843},
      {1.0000, 1.0096, 1.0293, 1.0638, 1.1106, 1.1619, 1.2075, 1.2400, 1.2550, 1.2593, 1.2658},
      {1.0000, 1.0039, 1.0100, 1.0211, 1.0277, 1.0334, 1.0413, 1.0472, 1.0498, 1.0640, 1.0749},
      {1.0000, 1.0068, 1.0118, 1.0164, 1.0216, 1.0286, 1.0356, 1.0407, 1.0452, 1.0518, 1.0530},
      {1.0000, 1.0075, 1.0236, 1.0447, 1.0739, 1.1097, 1.1411, 1.1614, 1.1796, 1.1964, 1.1986}};
  for (int c = 0; c < 6; ++c) {
    double g[kLensTypeShadingPoints];
    LensTypeShadingCurve(c, g);
    for (int k = 0; k <= 10; ++k) EXPECT_DOUBLE_EQ(g[5 * k], listed[c][k]) << c << " " << k;
    // The curve is level over its last three points, so the loop below can ask only that it never
    // falls.
    EXPECT_EQ(g[48], g[50]);
    EXPECT_EQ(g[49], g[50]);
    for (int i = 1; i < kLensTypeShadingPoints; ++i) EXPECT_GE(g[i], g[i - 1]) << c << " " << i;
  }
}

TEST(ColourCurveData, KneeOffsetsMeetTheBranchesWithEqualSlope) {
  EXPECT_DOUBLE_EQ(KneeOffset(0), 0.4360582);
  EXPECT_DOUBLE_EQ(KneeOffset(1), 0.2115616);
  EXPECT_DOUBLE_EQ(KneeOffset(2), 0.1370197);
  EXPECT_DOUBLE_EQ(KneeOffset(49), 0.0035221);
  for (int s = 0; s < kKneeSteps; ++s) {
    // m is the gain of step s: 1.01 at step 0, 1.5 at step 49. Past input 0.85 / m the straight
    // line of slope m gives way to a 0.6-power curve running from output 0.85 to 1. The two sides
    // are equal when that curve starts with slope m, so there is no kink; 0.09 is 0.6 * 0.15. A
    // larger gain needs a smaller offset, hence the falling order checked below.
    const double m = 1 + (s + 1) / 100.0, v = KneeOffset(s);
    const double lhs = 0.09 * std::pow(v, -0.4), rhs = m * (std::pow(1 + v - 0.85 / m, 0.6) - std::pow(v, 0.6));
    EXPECT_NEAR(lhs / rhs, 1.0, 1e-5) << s;
    if (s) {
      EXPECT_LT(v, KneeOffset(s - 1));
    }
  }
}

// Tone codes of the four merge-mode families, checked against values worked
// out independently from their formulas.
struct ToneCase {
  int mode;
  std::vector<std::pair<int, int>> codes;  // (k, toneEncodeWide[k])
};

void PrintTo(const ToneCase& c, std::ostream* os) { *os << "mode " << c.mode; }

class ToneCurveOfMergeMode : public ::testing::TestWithParam<ToneCase> {};

TEST_P(ToneCurveOfMergeMode, GivesTheFormulaValues) {
  auto t = Built(25, GetParam().mode, 1, 1.0);
  for (const auto& kc : GetParam().codes) EXPECT_EQ(t->toneEncodeWide[kc.first], kc.second) << kc.first;
}

// Mode -1 is expected to share the curve of mode 1, and mode 7 that of mode 5. The code 70138 is
// above 65280 because the wide table goes on past full scale. The single-exposure family is
// checked against CameraToneCurve in a test of its own.
INSTANTIATE_TEST_SUITE_P(StitchTables, ToneCurveOfMergeMode,
                         ::testing::Values(ToneCase{1, {{1000, 2391}, {131072, 36144}, {524288, 57470}}},
                                           ToneCase{-1, {{131072, 36144}}},
                                           ToneCase{3, {{65536, 32530}, {500000, 58294}}},
                                           ToneCase{5, {{16384, 27108}, {2000000, 70138}}},
                                           ToneCase{7, {{16384, 27108}}}));

class ToneCurveShape : public ::testing::TestWithParam<int> {};

TEST_P(ToneCurveShape, EndsAndRises) {
  {
    const int mode = GetParam();
    auto t = Built(25, mode, 1, 1.0);
    EXPECT_EQ(t->toneEncode[0], 0);
    EXPECT_EQ(t->toneEncode[kLin - 1], 65280);
    EXPECT_NEAR(t->toneEncodeWide[kLin], 65280, 1);  // every tail reaches about 65280 at full scale
    EXPECT_GT(t->toneEncodeWide[2 * kLin - 1], 70000);  // the wide table is not capped
    // Luminance 1.0 calls for no knee, so the bright table has to equal the plain one byte for
    // byte.
    EXPECT_EQ(std::memcmp(t->toneEncodeBright, t->toneEncode, sizeof t->toneEncode), 0);
    // Rising within the curve and within its tail (the camera curve of single
    // exposures ends a little above the start of its tail).
    const int join = mode % 2 == 0 ? 786432 : 2 * kLin;
    // 786432 is 384 * 2048, the entry of camera curve point 384, where the tail takes over in the
    // even modes; only that one step may fall. In the odd modes join is 2 * kLin, which the loop
    // never reaches, so no step is left out.
    for (int k = 1; k < 2 * kLin; ++k) {
      if (k != join) {
        ASSERT_GE(t->toneEncodeWide[k], t->toneEncodeWide[k - 1]) << k;
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(StitchTables, ToneCurveShape, ::testing::Values(0, 1, 3, 5));

TEST(StitchTables, SingleExposureToneCurveFollowsTheCameraCurve) {
  double p[kCameraToneCurvePoints];
  CameraToneCurve(p);
  // Curve point i sits at entry 2048 * i. Point 256, for example, is entry 524288, and 72089.6 *
  // 0.745626 = 53751.9 gives the code 53752.
  auto t = Built(25, 0, 1, 1.0);
  for (int i : {0, 5, 11, 12, 16, 24, 32, 40, 48, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 383})
    EXPECT_EQ(t->toneEncodeWide[2048 * i], static_cast<int>(72089.6 * p[i] + 0.5)) << i;
}

struct KneeCase {
  int gammaMode;
  double luminance;
  std::vector<std::pair<int, int>> codes;  // (k, toneEncodeBright[k])
};

void PrintTo(const KneeCase& c, std::ostream* os) {
  *os << "gamma " << c.gammaMode << " luminance " << c.luminance;
}

class BrightnessKnee : public ::testing::TestWithParam<KneeCase> {};

// Merge mode 1: toneEncode[k] is 2391, 15045, 32002, 54120 and 65280 at the k below.
TEST_P(BrightnessKnee, FollowsTheKneeRules) {
  const KneeCase& c = GetParam();
  auto t = Built(25, 1, c.gammaMode, c.luminance);
  for (const auto& kc : c.codes) EXPECT_EQ(t->toneEncodeBright[kc.first], kc.second) << kc.first;
  EXPECT_EQ(t->toneEncode[100000], 32002);  // the knee never changes the plain curve
  for (int k = 1; k < kLin; ++k) ASSERT_GE(t->toneEncodeBright[k], t->toneEncodeBright[k - 1]) << k;
}

// The plain curve's own codes, expected wherever no knee applies.
const std::vector<std::pair<int, int>> kNoKnee = {{1000, 2391}, {100000, 32002}, {400000, 54120}};
// Codes for gain 1.5. Below the bend the curve is simply multiplied: 32002 * 1.5 is 48003, one
// less than the 48004 expected, so the gain acts on the unrounded curve. The bend lies at 0.85 *
// 65536 / 1.5 = 37137; the plain code 54120 is past it and is squeezed to 62798 instead of
// reaching 81180. The last entry stays at 65280.
const std::vector<std::pair<int, int>> kFullKnee = {
    {1000, 3586}, {20000, 22568}, {100000, 48004}, {400000, 62798}, {kLin - 1, 65280}};

// Luminance 1.004, a negative one and NaN all leave the curve alone. 1.01 multiplies, as in 32002
// * 1.01 = 32322, and 9e9 gives the same codes as 1.5, the largest gain. In gamma modes 2 and 6 a
// high luminance has no effect.
INSTANTIATE_TEST_SUITE_P(StitchTables, BrightnessKnee,
                         ::testing::Values(KneeCase{1, 1.0, kNoKnee}, KneeCase{1, 1.004, kNoKnee},
                                           KneeCase{1, -3.0, kNoKnee}, KneeCase{1, NAN, kNoKnee},
                                           KneeCase{1, 1.01, {{100000, 32322}, {400000, 54661}}},
                                           KneeCase{1, 1.5, kFullKnee}, KneeCase{1, 9e9, kFullKnee},
                                           KneeCase{2, 1.5, kNoKnee}, KneeCase{6, 2.0, kNoKnee}));

TEST(StitchTables, ToneDecodeInvertsTheCurve) {
  auto t = Built(25, 1, 1, 1.0);
  EXPECT_EQ(t->toneDecode[0], 1);
  // The plain curve ends at 65280, so higher codes have no input of their own and decode like the
  // top one.
  for (int c = 65281; c < 65536; ++c) ASSERT_EQ(t->toneDecode[c], t->toneDecode[65280]);
  // Marks the codes that some input maps to, since only these can survive decoding and encoding
  // again. Codes the curve jumps over just have to keep the order. Where several inputs share a
  // code, any of them passes.
  std::vector<bool> produced(65536, false);
  for (int k = 0; k < kLin; ++k) produced[t->toneEncode[k]] = true;
  for (int c = 1; c < 65536; ++c) {
    ASSERT_GE(t->toneDecode[c], t->toneDecode[c - 1]) << c;
    if (produced[c]) {
      ASSERT_EQ(t->toneEncode[t->toneDecode[c]], c) << c;
    }
  }
}

struct ShadingCase {
  int lensType, colour;
  double at01, at05, at10;
};

void PrintTo(const ShadingCase& c, std::ostream* os) { *os << "type " << c.lensType << " colour " << c.colour; }

class LensTypeShading : public ::testing::TestWithParam<ShadingCase> {};

TEST_P(LensTypeShading, FollowsTheFamilyCurve) {
  const ShadingCase& c = GetParam();
  std::vector<TagCameraVignetInfo> rec = Records(3);
  auto t = Built(30, 1, 1, 1.0, &rec, c.lensType);
  const uint16_t* s = t->lensTypeShading[c.colour];
  EXPECT_EQ(s[0], 0);
  // Entries hold the gain minus 1 in steps of 1 / 65536, with 32768 entries per unit of radius.
  // For type 10, colour 0, radius 0.5 is entry 16384 and holds 0.0737 * 65536 = 4830. Radius 0.1
  // falls at 3276.8, between two entries, hence the wider tolerance here.
  EXPECT_NEAR(s[3277], (c.at01 - 1) * 65536, 2);
  EXPECT_NEAR(s[16384], (c.at05 - 1) * 65536, 1);
  EXPECT_NEAR(s[32768], (c.at10 - 1) * 65536, 1);
  EXPECT_EQ(s[65535], s[32768]);  // radii above 1.0 read as 1.0
  for (int i = 1; i < StitchTables::kShadingSize; ++i) ASSERT_GE(s[i], s[i - 1]);
}

// The gains are columns 1, 5 and 10 of the curves listed in the ColourCurveData test. Types 10 and
// -5 take rows 0 to 2, one per colour, and types 11 and 12 take rows 3 to 5.
INSTANTIATE_TEST_SUITE_P(StitchTables, LensTypeShading,
                         ::testing::Values(ShadingCase{10, 0, 1.0031, 1.0737, 1.0998},
                                           ShadingCase{10, 2, 1.0096, 1.1619, 1.2658},
                                           ShadingCase{11, 1, 1.0068, 1.0286, 1.0530},
                                           ShadingCase{12, 2, 1.0075, 1.1097, 1.1986},
                                           ShadingCase{-5, 1, 1.0058, 1.0567, 1.0843}));

struct WhiteBalanceCase {
  int lensType;
  double p63[3];
  double b, g, r;
};

void PrintTo(const WhiteBalanceCase& c, std::ostream* os) {
  *os << "type " << c.lensType << " point63 " << c.p63[0] << "/" << c.p63[1] << "/" << c.p63[2];
}

class WhiteBalance : public ::testing::TestWithParam<WhiteBalanceCase> {};

TEST_P(WhiteBalance, ByLensTypeAndCameraPoint) {
  const WhiteBalanceCase& c = GetParam();
  std::vector<TagCameraVignetInfo> rec = Records(3);
  // The camera's own factors are in curve slot 63 of record 0, beyond the 51 points that make up
  // the vignetting curve here.
  for (int ch = 0; ch < 3; ++ch) rec[0].SetCurveValue(ch, 63, c.p63[ch]);
  auto t = Built(30, 1, 1, 1.0, &rec, c.lensType);
  EXPECT_DOUBLE_EQ(t->whiteBalance[0], c.b);
  EXPECT_DOUBLE_EQ(t->whiteBalance[1], c.g);
  EXPECT_DOUBLE_EQ(t->whiteBalance[2], c.r);
}

INSTANTIATE_TEST_SUITE_P(
    StitchTables, WhiteBalance,
    ::testing::Values(WhiteBalanceCase{10, {0, 0, 0}, 1, 1, 1}, WhiteBalanceCase{11, {0, 0, 0}, 1.040896, 1, 0.893688},
                      WhiteBalanceCase{12, {0, 0, 0}, 1.022314, 1, 0.97951},
                      WhiteBalanceCase{30, {0, 0, 0}, 1.022314, 1, 0.97951},
                      WhiteBalanceCase{10, {1.1, 0.9, 1.2}, 1.1, 0.9, 1.2},
                      WhiteBalanceCase{11, {1.1, 0.9, 1.2}, 1.040896 * 1.1, 0.9, 0.893688 * 1.2},
                      WhiteBalanceCase{12, {0.8, 1.25, 0.8}, 1.022314 * 0.8, 1.25, 0.97951 * 0.8},
                      // One colour outside 0.8 .. 1.25: the lens-type factors stay.
                      WhiteBalanceCase{11, {1.1, 0.9, 1.26}, 1.040896, 1, 0.893688},
                      WhiteBalanceCase{11, {0.79, 1.0, 1.0}, 1.040896, 1, 0.893688},
                      WhiteBalanceCase{11, {NAN, 1.0, 1.0}, 1.040896, 1, 0.893688}));

TEST(StitchTables, VignettingCurvesAndGrids) {
  std::vector<TagCameraVignetInfo> rec = Records(3, 3, 1.0);
  // Record 0: three points 1.0, 1.5, 2.0 in blue; calibrated grid (green probe set).
  rec[0].SetCurveValue(0, 1, 1.5);
  rec[0].SetCurveValue(0, 2, 2.0);
  rec[0].vignettingTableG[110] = 100;
  rec[0].vignettingTableB[5] = -200;
  // Record 1: grid values but all six probes zero: flat grid. Curve point 0 of 0.5.
  rec[1].vignettingTableB[5] = 300;
  rec[1].vignettingTableB[110] = 300;  // blue is not a probe colour
  rec[1].SetCurveValue(1, 0, 0.5);
  // Record 2: a point count outside 2 .. 64 gives a flat curve.
  rec[2].vignettingNum = 1000;
  rec[2].SetCurveValue(2, 0, 3.0);
  auto t = Built(30, 1, 1, 1.0, &rec);

  // Indices are colour, record, entry, and a gain of 1.0 is 1 << 20. The 65536 entries span the
  // record's points, so with three points one step takes 32768 entries: entry 16384 lies halfway
  // between 1.0 and 1.5, and entry 65535 falls 1 / 65536 short of 2.0.
  EXPECT_EQ(t->vignetCurve[0][0][0], 1 << 20);
  EXPECT_EQ(t->vignetCurve[0][0][16384], static_cast<int>(1.25 * (1 << 20) + 0.5));
  EXPECT_EQ(t->vignetCurve[0][0][32768], static_cast<int>(1.5 * (1 << 20)));
  EXPECT_EQ(t->vignetCurve[0][0][65535], static_cast<int>((2.0 - 1.0 / 65536) * (1 << 20) + 0.5));
  // A grid entry is 65536 plus the signed offset of the record, so -200 is stored as 65336.
  EXPECT_EQ(t->vignetGrid[0][0][5], 65536 - 200);
  EXPECT_EQ(t->vignetGrid[1][0][110], 65636);
  EXPECT_EQ(t->vignetGrid[0][1][5], 65536);
  EXPECT_EQ(t->vignetGrid[0][1][110], 65536);
  EXPECT_EQ(t->vignetCurve[1][1][0], 1 << 19);
  for (int i : {0, 1000, 65535}) EXPECT_EQ(t->vignetCurve[2][2][i], 1 << 20);
  // Each mean runs over the first curve point of the three records; for green that is (1.0 + 0.5 +
  // 1.0) / 3.
  EXPECT_DOUBLE_EQ(t->vignetStartMean[0], 1.0);
  EXPECT_DOUBLE_EQ(t->vignetStartMean[1], 2.5 / 3);
  EXPECT_DOUBLE_EQ(t->vignetStartMean[2], 1.0);  // the flat curve of record 2 counts as 1.0
  // The counts just outside the valid range: one point leaves no segment to interpolate, and 65 is
  // more than the 64 slots hold.
  for (int n : {1, 65}) {
    rec[2].vignettingNum = n;
    auto u = Built(30, 1, 1, 1.0, &rec);
    EXPECT_EQ(u->vignetCurve[2][2][40000], 1 << 20) << n;
  }
}

// Flat curves, zero grids: the rewrite brings centre-row knot k to 1 / target.
TEST(StitchTables, LensShadingRewriteOfFlatLenses) {
  auto rec = Records(25);
  StitchTables::BuildLensShading(rec.data());
  // Expected offsets at points 0, 8, 104, 110, 118, 220 per colour, worked out independently.
  const int expected[3][6] = {{4822, 1904, 1916, 0, 5095, 4822},
                              {5938, 2453, 2480, 0, 4392, 5938},
                              {-1265, 2635, 2673, 0, 4621, -1265}};
  // Of the 221 points, 110 is the centre and 118 lies eight knots to its right. With the blue
  // target 0.92786 for knot 8, listed in the next test, point 118 becomes 65536 / 0.92786 - 65536
  // = 5095. The target at the centre is 1, so its offset stays 0.
  const int points[6] = {0, 8, 104, 110, 118, 220};
  for (int c = 0; c < 3; ++c) {
    for (int i = 0; i < 6; ++i) {
      EXPECT_EQ(Table(rec[5], c)[points[i]], expected[c][i]) << c << " " << points[i];
      // Lens 0's grid is read rotated by half a turn.
      EXPECT_EQ(Table(rec[0], c)[220 - points[i]], expected[c][i]) << c << " " << points[i];
    }
  }
  EXPECT_EQ(rec[5].vignettingTableB[221], 0);  // entries past the grid are not touched
}

TEST(StitchTables, LensShadingRewriteAtKnotsDependsOnlyOnTheTargets) {
  auto rec = Records(25);
  // The fixed seed gives the same grid offsets on every run.
  uint32_t s = 12345;
  for (int lens = 0; lens < 25; ++lens)
    for (int c = 0; c < 3; ++c) {
      // The curves differ by 0.01 from lens to lens, so if they had a part in the values at the
      // knots, one list of targets could not fit all the lenses checked.
      for (int i = 0; i < 60; ++i) rec[lens].SetCurveValue(c, i, 1 + 0.3 * (i / 50.0) * (i / 50.0) + 0.01 * lens);
      for (int p = 0; p < 221; ++p) Table(rec[lens], c)[p] = static_cast<int16_t>(((s = s * 69069 + 1) >> 20) % 6001 - 3000);
    }
  const auto before = rec;
  // Row k is the knot k steps out from the centre; the columns are blue, green and red.
  const double target[9][3] = {{1, 1, 1},
                               {0.983201581027668, 0.983201581027668, 0.9831683168316832},
                               {0.9895138226882746, 1.001913875598086, 0.9831302717900655},
                               {0.9973498233215549, 0.9912357581069238, 0.976627712854758},
                               {0.9836734693877551, 0.9856000000000001, 0.9970282317979198},
                               {0.9741697416974171, 0.9691977077363897, 0.968629961587708},
                               {0.9715796430931923, 0.9635083226632521, 0.9607734806629835},
                               {0.9445283833369307, 0.9588658815649942, 0.9455476355437604},
                               {0.9278582688987314, 0.9371938075641779, 0.9341361065498994}};
  StitchTables::BuildLensShading(rec.data());
  for (int lens : {0, 7, 24})
    for (int c = 0; c < 3; ++c)
      for (int k = 0; k < 9; ++k) {
        const int p = 110 + k;
        // Lenses 0 and 24 hold their grid turned by half a turn, so knot 8, point 118, is stored
        // at 102. The centre, 110, maps to itself.
        const int stored = lens == 0 || lens == 24 ? 220 - p : p;
        // The new gain is the old one divided by the target. An old blue offset of 1000 at knot 1
        // is a gain of 1.015259; divided by 0.983202 it is 1.032605, an offset of about 2137.
        const double g = (1 + Table(before[lens], c)[stored] / 65536.0) / target[k][c];
        EXPECT_NEAR(Table(rec[lens], c)[stored], g * 65536 - 65536, 1.0) << lens << " " << c << " " << k;
      }
}

TEST(StitchTables, LensShadingRewriteClampsTheGain) {
  auto rec = Records(25);
  // The target at the centre is 1, so only the clamp can change these two. 32767 is a gain just
  // under 1.5 and is cut to 1.49, or 0.49 * 65536 = 32113; -32768 is 0.5 and is raised to 0.51.
  // Within these limits the offset always fits int16_t.
  rec[23].vignettingTableB[110] = 32767;
  rec[23].vignettingTableG[110] = -32768;
  StitchTables::BuildLensShading(rec.data());
  EXPECT_EQ(rec[23].vignettingTableB[110], 32113);   // 1.49
  EXPECT_EQ(rec[23].vignettingTableG[110], -32113);  // 0.51
}

struct TriggerCase {
  const char* name;
  int lensCount;
  int probe;   // grid point of lens 0's green probe, -1 for none
  int locked;  // colour whose entry 255 is set, -1 for none
  bool rewrites;
};

void PrintTo(const TriggerCase& c, std::ostream* os) { *os << c.name; }

class LensShadingTrigger : public ::testing::TestWithParam<TriggerCase> {};

TEST_P(LensShadingTrigger, RunsOnlyForCalibratedUnlocked25LensCaptures) {
  const TriggerCase& c = GetParam();
  auto rec = Records(25);
  for (auto& r : rec) r.vignettingTableB[40] = 500;  // not a probe
  if (c.probe >= 0) rec[0].vignettingTableG[c.probe] = 7;
  // Entry 255 lies past the 221 grid points and works as a lock: a value there, tried for blue and
  // for red, must keep the records as they are.
  if (c.locked >= 0) Table(rec[0], c.locked)[255] = 1;
  const auto before = rec;
  auto t = Built(c.lensCount, 1, 1, 1.0, &rec);
  // Compares all 25 records byte for byte, so a change in any lens counts as a rewrite.
  const bool changed = std::memcmp(rec.data(), before.data(), sizeof(TagCameraVignetInfo) * 25) != 0;
  EXPECT_EQ(changed, c.rewrites);
  // The grids come from the records as they stand after the rewrite.
  EXPECT_EQ(t->vignetGrid[1][0][220], 65536 + rec[0].vignettingTableG[220]);
  // Without the rewrite lens 5 has only zero probes, so its grid would be flat in spite of the 500
  // in its blue table. Only after the rewrite do its own offsets reach the grid.
  if (c.rewrites) {
    EXPECT_EQ(t->vignetGrid[0][5][40], 65536 + rec[5].vignettingTableB[40]);
  }
}

INSTANTIATE_TEST_SUITE_P(StitchTables, LensShadingTrigger,
                         ::testing::Values(TriggerCase{"calibrated", 25, 220, -1, true},
                                           TriggerCase{"probes zero", 25, -1, -1, false},
                                           TriggerCase{"locked blue", 25, 0, 0, false},
                                           TriggerCase{"locked red", 25, 110, 2, false},
                                           TriggerCase{"30 lenses", 30, 0, -1, false},
                                           TriggerCase{"31 lenses", 31, 0, -1, false}));

TEST(StitchTables, RadiusMaps) {
  auto t = Built(25, 1, 1, 1.0);
  const struct {
    const uint16_t* map;
    int w, h;
  } maps[] = {{t->radiusMapPreview.get(), 816, 612}, {t->radiusMapFull.get(), 1632, 1224}};
  for (const auto& m : maps) {
    ASSERT_NE(m.map, nullptr);
    // Distances run from the corner at entry 0 to pixel centres, and diag is that of the last
    // pixel. In the preview map diag is 1019.3, so entry 0 is 0.7071 * 65536 / 1019.3 = 45. The
    // last pixel would come to 65536, which uint16_t cannot hold, so it is stored as 65535.
    const double diag = std::hypot(m.w - 0.5, m.h - 0.5);
    EXPECT_EQ(m.map[0], static_cast<int>(std::sqrt(0.5) * 65536 / diag + 0.5));
    EXPECT_EQ(m.map[size_t(m.w) * m.h - 1], 65535);
    EXPECT_EQ(m.map[m.w / 2], static_cast<int>(std::hypot(m.w / 2 + 0.5, 0.5) * 65536 / diag + 0.5));
    EXPECT_EQ(m.map[size_t(m.h / 2) * m.w + m.w - 1],
              static_cast<int>(std::hypot(m.w - 0.5, m.h / 2 + 0.5) * 65536 / diag + 0.5));
  }
}

TEST(StitchTables, ChromaMapsIdentityForNoPoints) {
  auto tables = std::make_unique<StitchTables>();
  StitchTables& t = *tables;
  const double xs[] = {0.1}, ys[] = {-0.2};
  // The call with a point comes first, so the identity expected after the call without points
  // shows that each call starts the maps anew. With a count of 0 the arrays may be null.
  t.ApplyStoredChroma(xs, ys, 1, 3);
  t.ApplyStoredChroma(nullptr, nullptr, 0, 3);
  for (int y = 0; y < 512; y += 7) {
    for (int x = 0; x < 512; x += 5) {
      // One grid cell is 64 steps and cell 0 maps to 16384, so the last cell, 511, maps to 49088.
      ASSERT_EQ(t.chromaMapX[y][x], 64 * x + 16384);
      ASSERT_EQ(t.chromaMapY[y][x], 64 * y + 16384);
    }
  }
}

TEST(StitchTables, ChromaPointPullsCellsWithinReach) {
  auto tables = std::make_unique<StitchTables>();
  StitchTables& t = *tables;
  const double xs[] = {0.0}, ys[] = {0.0};  // grid position (256, 256)
  t.ApplyStoredChroma(xs, ys, 1, 0);        // outer radius 36, inner radius 10
  const int centre = 64 * 256 + 16384;
  EXPECT_EQ(t.chromaMapX[256][256], centre);
  EXPECT_EQ(t.chromaMapX[256][256 + 5], centre + 10);  // within the inner radius: 1/32 of the distance
  EXPECT_EQ(t.chromaMapY[256 - 8][256], centre - 16);
  // Between the radii: 10 / 32 + (35 - 10) * (36 - 10 / 32) / 26 = 34.627 steps.
  EXPECT_EQ(t.chromaMapX[256][256 + 35], centre + 2216);
  // At distance 36 the ramp gives 10 / 32 + 26 * (36 - 10 / 32) / 26 = 36, so the pull fades out
  // without a jump at the outer radius.
  EXPECT_EQ(t.chromaMapX[256][256 + 36], centre + 64 * 36);  // the outer radius maps to itself
  EXPECT_EQ(t.chromaMapX[256][256 + 37], centre + 64 * 37);
  EXPECT_EQ(t.chromaMapY[256][256 + 37], centre);
  EXPECT_EQ(t.chromaMapX[0][0], 16384);
}

TEST(StitchTables, ChromaCellsBetweenTwoPointsTakeTheMeanPull) {
  auto tables = std::make_unique<StitchTables>();
  StitchTables& t = *tables;
  const double xs[] = {-20 / 256.0, 20 / 256.0}, ys[] = {0.0, 0.0};  // grid columns 236 and 276, row 256
  t.ApplyStoredChroma(xs, ys, 2, 0);
  // Column 256 lies 20 from both: pulls of -10 and +10 columns of the same
  // size: the mean is the point midway, the identity.
  EXPECT_EQ(t.chromaMapX[256][256], 64 * 256 + 16384);
  EXPECT_EQ(t.chromaMapY[256][256], 64 * 256 + 16384);
  // Far outside both: identity; a point's own cell maps to itself only when the other is out of reach.
  EXPECT_EQ(t.chromaMapX[256][100], 64 * 100 + 16384);
  // Huge or invalid coordinates influence nothing and do not fail.
  const double bad[] = {1e300, NAN}, zero[] = {0.0, 0.0};
  t.ApplyStoredChroma(bad, zero, 2, 8);
  EXPECT_EQ(t.chromaMapX[256][256], 64 * 256 + 16384);
}

TEST(StitchTables, SingletonIsCreatedWithDefaultsAndReleased) {
  // An earlier test in the same process may have left an instance behind, and the defaults can
  // only be checked on a new one.
  StitchTables::Free();
  EXPECT_EQ(StitchTables::Existing(), nullptr);
  StitchTables* t = StitchTables::Instance();
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(StitchTables::Instance(), t);
  EXPECT_EQ(t->lensCount, 25);
  EXPECT_EQ(t->mergeMode, 1);
  EXPECT_EQ(t->gammaMode, 1);
  // A new instance has its settings but no built tables: the decode table is still zero and the
  // radius map null.
  EXPECT_EQ(t->toneDecode[1000], 0);
  EXPECT_EQ(t->radiusMapFull, nullptr);
  StitchTables::Free();
  EXPECT_EQ(StitchTables::Existing(), nullptr);
}

}  // namespace
