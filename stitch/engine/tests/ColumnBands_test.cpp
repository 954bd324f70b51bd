#include "stitch/engine/ColumnBands.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "stitch/core/StitchContext.h"
#include "stitch/engine/CameraLayout.h"
#include "stitch/engine/FeatureMatcher.h"
#include "stitch/engine/tests/EngineFixtures.h"
#include "stitch/engine/tests/LensPreviewRender.h"
#include "stitch/engine/ColourMetricTables.h"

namespace {

constexpr double kColumnBandsDeg = M_PI / 180;
const double kNominalStep = -0.1 * 2 * M_PI;
const double kPixel = M_PI / 7680;

std::vector<int32_t> Weights() {
  ColourMetricTables* tables = ColourMetricTables::Create();
  ColourMetricTables::Build(tables);
  return std::vector<int32_t>(tables->diffWeight, tables->diffWeight + 512);
}

// A textured strip (values 1 .. 255), and the same strip moved right by
// `shift` pixels.
std::vector<uint8_t> Strip(int shift, uint32_t seed = 7) {
  std::mt19937 random(seed);
  std::vector<uint8_t> base(bands::kBytes + 64), out(bands::kBytes, 0);
  for (uint8_t& v : base) v = static_cast<uint8_t>(1 + random() % 255);
  for (int y = 0; y < bands::kHeight; ++y)
    for (int x = 0; x < bands::kWidth; ++x)
      if (x - shift >= 0) out[y * bands::kWidth + x] = base[y * bands::kWidth + x - shift];
  return out;
}

TEST(ColumnBands, IdenticalStripsGiveZeroAndAShiftGivesItsStep) {
  const std::vector<int32_t> weights = Weights();
  const std::vector<uint8_t> q = Strip(0);
  for (int shift : {0, 3, -2, 5}) {
    const std::vector<uint8_t> r = Strip(shift);
    int64_t cost[bands::kShifts];
    BandShiftCosts(q.data(), r.data(), weights.data(), cost);
    EXPECT_EQ(cost[shift + 5], 0) << shift;
    EXPECT_EQ(PickBandShift(cost), shift);
  }
  EXPECT_DOUBLE_EQ(BandYawStep(0, 1), kNominalStep);
  EXPECT_NEAR(BandYawStep(3, 1), -36 * kColumnBandsDeg + 3 * 30 * kColumnBandsDeg / 1280, 1e-12);
  EXPECT_NEAR(BandYawStep(3, -1), -36 * kColumnBandsDeg - 3 * 30 * kColumnBandsDeg / 1280, 1e-12);
}

TEST(ColumnBands, UnsampledPixelsAddNothing) {
  const std::vector<int32_t> weights = Weights();
  std::vector<uint8_t> q = Strip(0), r = Strip(0, 9);
  for (int y = 0; y < bands::kHeight; ++y)
    for (int x = 0; x < bands::kWidth; ++x)
      (((x / 40) % 2) ? q : r)[y * bands::kWidth + x] = 0;
  int64_t cost[bands::kShifts];
  BandShiftCosts(q.data(), r.data(), weights.data(), cost);
  EXPECT_EQ(cost[5], 0);
  EXPECT_GT(cost[6], 0);
}

TEST(ColumnBands, ShiftRules) {
  struct Case {
    int64_t cost[bands::kShifts];
    int shift;
  };
  const Case cases[] = {
      // Equal smallest costs at -1 and 0: the first wins.
      {{900, 800, 700, 600, 100, 100, 300, 600, 700, 800, 900}, -1},
      // Equal smallest costs at -1 and +1: -1 is the best, but +1 lies two
      // shifts away at the same cost, so the match is not distinct.
      {{900, 800, 700, 600, 100, 300, 100, 600, 700, 800, 900}, 0},
      // Best 10 % or more below every cost two or more away: taken.
      {{900, 800, 700, 600, 500, 300, 100, 330, 700, 800, 900}, 1},
      // Best less than 10 % below the cost two away: the nominal step.
      {{900, 800, 700, 600, 500, 300, 100, 300, 109, 800, 900}, 0},
      {{900, 800, 700, 600, 500, 300, 100, 300, 110, 800, 900}, 1},
      // A perfect match against positive costs is distinct; all costs zero
      // (strips without texture) measure nothing.
      {{90, 80, 0, 60, 50, 30, 10, 30, 11, 80, 90}, -3},
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(PickBandShift(c.cost), c.shift) << c.cost[6];
}

TEST(ColumnBands, StepsAreScaledToAFullTurn) {
  double steps[10];
  for (double& s : steps) s = -35 * kColumnBandsDeg;
  ASSERT_TRUE(NormaliseColumnSteps(steps));
  for (double s : steps) EXPECT_NEAR(s, -36 * kColumnBandsDeg, 1e-12);
  for (double& s : steps) s = -35 * kColumnBandsDeg;
  steps[0] = -70 * kColumnBandsDeg, steps[1] = 0;
  ASSERT_TRUE(NormaliseColumnSteps(steps));
  EXPECT_NEAR(steps[0], -72 * kColumnBandsDeg, 1e-12);
  // Steps that sum to zero or are not numbers stay as they are.
  double zero[10] = {};
  EXPECT_FALSE(NormaliseColumnSteps(zero));
  EXPECT_EQ(zero[0], 0.0);
  double bad[10];
  for (double& s : bad) s = -36 * kColumnBandsDeg;
  bad[4] = NAN;
  EXPECT_FALSE(NormaliseColumnSteps(bad));
  EXPECT_EQ(bad[0], -36 * kColumnBandsDeg);
}

// The bottom-row images of columns 0 and 1 rendered from a scene at
// infinity with column 1 truly turned by `delta` from its nominal yaw.
struct TwoColumns {
  FeatureMatcher matcher;
  explicit TwoColumns(double delta) {
    enginetest::ToneTables();
    Weights();
    StitchContext::Instance()->templateMode = 0;
    const auto records = enginetest::ColumnRecords(45 * kColumnBandsDeg, 90 * kColumnBandsDeg, 128 * kColumnBandsDeg);
    matcher.SetupLayout(records.data(), 30);
    for (int k : {2, 5}) {
      MatchImage& image = *matcher.Image(k);
      const double yaw = image.orientation.yaw + (k == 5 ? delta : 0);
      const auto plane = enginetest::RenderLensPreview(image, yaw, image.orientation.polar, image.orientation.roll,
                                                       [](double p, double t) { return enginetest::NoiseTexture(p, t); });
      EXPECT_EQ(matcher.AddImage(k, plane.data()), 0);
    }
  }
};

TEST(ColumnBands, KnownColumnTurnIsMeasured) {
  const int mode = StitchContext::Instance()->templateMode;
  for (int pixels : {0, 3, -4}) {
    TwoColumns cameras(pixels * kPixel);
    EXPECT_NEAR(cameras.matcher.columnYawSteps[1], kNominalStep + pixels * kPixel, 1e-12) << pixels;
    EXPECT_NEAR(StitchContext::Instance()->stitchTemplate.bandYawSteps[1], kNominalStep + pixels * kPixel, 1e-12);
    // The facing strips were freed; the far strips wait for their partners.
    EXPECT_FALSE(cameras.matcher.Image(2)->bands[0]);
    EXPECT_TRUE(cameras.matcher.Image(2)->bands[1]);
    EXPECT_FALSE(cameras.matcher.Image(5)->bands[1]);
    EXPECT_TRUE(cameras.matcher.Image(5)->bands[0]);
  }
  StitchContext::Instance()->templateMode = mode;
}

// Image 5's strip is sampled left of column 600, image 2's from column
// `first` on, with unrelated textures. Apart, every shift compares nothing;
// overlapping by four columns, the shifts -5 and -4 compare nothing (cost 0)
// while every other costs more: neither is a measurement.
TEST(ColumnBands, StripsThatDoNotOverlapKeepTheNominalStep) {
  Weights();
  StitchContext::Instance()->templateMode = 0;
  const auto records = enginetest::ColumnRecords(45 * kColumnBandsDeg, 90 * kColumnBandsDeg, 128 * kColumnBandsDeg);
  const std::vector<uint8_t> q = Strip(0), r = Strip(0, 9);
  for (int first : {600, 596}) {
    FeatureMatcher matcher;
    matcher.SetupLayout(records.data(), 30);
    matcher.Image(5)->AllocateBand(1, bands::kBytes);
    matcher.Image(2)->AllocateBand(0, bands::kBytes);
    for (int i = 0; i < bands::kBytes; ++i) {
      const int x = i % bands::kWidth;
      matcher.Image(5)->bands[1][i] = x < 600 ? q[i] : 0;
      matcher.Image(2)->bands[0][i] = x >= first ? r[i] : 0;
    }
    matcher.columnYawSteps[1] = 0.5;  // overwritten by the measurement
    matcher.MatchBands(5, 2);
    EXPECT_DOUBLE_EQ(matcher.columnYawSteps[1], kNominalStep) << first;
    EXPECT_FALSE(matcher.Image(5)->bands[1]);
  }
}

TEST(ColumnBands, StoredStepsAreChainedInTemplateMode5) {
  StitchContext& context = *StitchContext::Instance();
  context.templateMode = 5;
  double steps[10];
  for (int c = 0; c < 10; ++c) steps[c] = context.stitchTemplate.bandYawSteps[c] = -(30 + c) * kColumnBandsDeg;  // -345 in all
  const auto records = enginetest::ColumnRecords(45 * kColumnBandsDeg, 90 * kColumnBandsDeg, 128 * kColumnBandsDeg);
  FeatureMatcher matcher;
  matcher.SetupLayout(records.data(), 30);
  EXPECT_FALSE(matcher.bandLookup);
  double before[3];
  for (int k = 0; k < 3; ++k) before[k] = matcher.Image(k)->orientation.yaw;
  const std::vector<uint8_t> plane(static_cast<size_t>(1632) * 1224, 100);
  for (int k = 0; k < 30; ++k) {
    ASSERT_EQ(matcher.AddImage(k, plane.data()), 0);
    if (k % 3 == 2) {
      EXPECT_FALSE(matcher.Image(k)->bands[0]) << k;
    }
  }
  ASSERT_TRUE(NormaliseColumnSteps(steps));
  for (int k = 0; k < 3; ++k) EXPECT_EQ(matcher.Image(k)->orientation.yaw, before[k]);
  for (int k = 3; k < 30; ++k) {
    const double expected = WrapAngle(steps[k / 3] + matcher.Image(k - 3)->orientation.yaw);
    EXPECT_NEAR(matcher.Image(k)->orientation.yaw, expected, 1e-12) << k;
    EXPECT_NEAR(matcher.Image(k)->orientation.sinYaw, std::sin(expected), 1e-12) << k;
  }
  EXPECT_NEAR(matcher.Image(3)->orientation.yaw, before[0] - 31 * 360.0 / 345 * kColumnBandsDeg + 0, 1e-12);
  context.templateMode = 0;
}

}  // namespace
