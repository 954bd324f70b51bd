/*
 * Checks the lookup tables that ColourMetricTables derives from the job's tone curves, and the
 * fixed curves that do not depend on them. Both table sets are shared single instances: the tone
 * curves are built first, the metric tables are computed from them, and each test frees both so
 * that the next one starts from nothing.
 */
#include "stitch/engine/ColourMetricTables.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "stitch/core/OriRecords.h"
#include "stitch/engine/StitchTables.h"

namespace {

// Builds the job's tables for a merge mode, then the metric tables from them.
ColourMetricTables* BuildFor(int mergeMode) {
  std::vector<TagCameraVignetInfo> rec(25);
  std::memset(rec.data(), 0, sizeof(TagCameraVignetInfo) * rec.size());
  StitchTables::Instance()->BuildColourCurves(25, mergeMode, 1, rec.data(), 10, 1.0);
  // Build reads the tone curves, so it must follow BuildColourCurves; without them it would work
  // from all-zero defaults.
  ColourMetricTables* m = ColourMetricTables::Create();
  ColourMetricTables::Build(m);
  return m;
}

class ColourMetricTablesTest : public ::testing::TestWithParam<int> {
protected:
  void TearDown() override {
    ColourMetricTables::Free();
    StitchTables::Free();
  }
};

TEST_P(ColourMetricTablesTest, ToneDerivedTables) {
  const ColourMetricTables* m = BuildFor(GetParam());
  const StitchTables* t = StitchTables::Existing();
  EXPECT_EQ(m->linearOfCode[0], 0);
  // Adding 128 before the shift by 8 rounds to the nearest unit instead of down.
  EXPECT_EQ(m->linearOfCode[255], (t->toneDecode[255 * 256] + 128) >> 8);
  for (int i = 1; i < 256; ++i) ASSERT_GE(m->linearOfCode[i], m->linearOfCode[i - 1]);
  // Step 0 gives the code back (up to rounding); steps rise; a step past full
  // scale reads the last tone entry (65280, code 255).
  for (int j = 0; j < 256; ++j) {
    EXPECT_NEAR(m->shiftedCode[0][j], j, 1) << j;
    for (int s = 1; s < 256; ++s) ASSERT_GE(m->shiftedCode[s][j], m->shiftedCode[s - 1][j]);
  }
  for (int s = 1; s < 256; ++s) ASSERT_EQ(m->shiftedCode[s][255], 255) << s;
  // A step s adds s / 512 of full scale, 8 s in the 4096 units of
  // linearOfCode: the shifted code is the code nearest that light.
  for (const int j : {0, 10, 60, 120}) {
    for (const int step : {8, 32, 64, 100, 160}) {
      const int target = ((t->toneDecode[256 * j] + 128) >> 8) + 8 * step;
      // Near full scale the shifted code saturates at 255, whose light may lie below the target,
      // so the bracket below would not hold.
      if (target >= m->linearOfCode[254]) continue;
      const int code = m->shiftedCode[step][j];
      // The light of the codes on either side must enclose the target, which leaves the code one
      // step of rounding. The clamps keep the neighbours within 0 to 255.
      EXPECT_LE(m->linearOfCode[std::max(code - 1, 0)], target) << "code " << j << " step " << step;
      EXPECT_GE(m->linearOfCode[std::min(code + 1, 255)], target) << "code " << j << " step " << step;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(MergeModes, ColourMetricTablesTest, ::testing::Values(0, 1, 3, 5));

TEST(ColourMetricTables, FixedCurves) {
  ColourMetricTables* m = BuildFor(1);
  const struct {
    int d, weight;
  } weights[] = {{0, 0}, {3, 0}, {4, 30}, {9, 278}, {10, 350}, {11, 414}, {255, 1023}};
  for (const auto& w : weights) {
    // Index 256 stands for difference 0 and the curve is even: +4 and -4 both weigh 30, while
    // differences up to 3 weigh nothing.
    EXPECT_EQ(m->diffWeight[256 + w.d], w.weight) << w.d;
    EXPECT_EQ(m->diffWeight[256 - w.d], w.weight) << -w.d;
  }
  for (int d = 1; d <= 255; ++d) ASSERT_GE(m->diffWeight[256 + d], m->diffWeight[256 + d - 1]);

  EXPECT_EQ(m->lightness[0][256], 0);
  EXPECT_EQ(m->lightness[0][257], 48);
  EXPECT_EQ(m->lightness[0][255], 48);
  EXPECT_EQ(m->lightness[0][511], 561);
  EXPECT_EQ(m->lightness[0][1], 561);
  // Row 3 ignores a difference of 1, which row 0 already counts as 48.
  EXPECT_EQ(m->lightness[3][257], 0);
  EXPECT_EQ(m->lightness[3][255], 0);
  EXPECT_EQ(m->lightness[3][258], 12);
  EXPECT_EQ(m->lightness[3][511], 256);

  EXPECT_EQ(m->rootCompress[0], 0);
  // Small inputs are lifted: 1024 is 1/32 of the input range but gives about a sixth of the top
  // value 8192.
  EXPECT_EQ(m->rootCompress[1024], 1408);
  EXPECT_EQ(m->rootCompress[32767], 8192);
  for (int n = 1; n < 32768; ++n) ASSERT_GE(m->rootCompress[n], m->rootCompress[n - 1]);
  // A plain TEST has no TearDown, so the shared tables are freed by hand.
  ColourMetricTables::Free();
  StitchTables::Free();
}

TEST(ColourMetricTables, BuildCreatesDefaultToneTablesWhenMissing) {
  // Defaults are made only when no tone tables exist, so leftovers of an earlier test must go
  // first.
  StitchTables::Free();
  ColourMetricTables* m = ColourMetricTables::Create();
  EXPECT_EQ(ColourMetricTables::Create(), m);
  ColourMetricTables::Build(m);
  ASSERT_NE(StitchTables::Existing(), nullptr);
  EXPECT_EQ(StitchTables::Existing()->lensCount, 25);
  EXPECT_EQ(m->linearOfCode[200], 0);  // default tone tables are all zero
  EXPECT_EQ(m->diffWeight[256 + 9], 278);
  ColourMetricTables::Free();
  EXPECT_EQ(ColourMetricTables::Existing(), nullptr);
  StitchTables::Free();
}

}  // namespace
