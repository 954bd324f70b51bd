/*
 * Checks what StitchContext's setters leave behind, by calling them on a new context and reading
 * its public fields. Several setters also write into the embedded stitchTemplate block, so those
 * tests look at the context and the template side by side. Two tests involve RunningJob, whose
 * values are reached through static calls and so outlive a context. They end with
 * RunningJob::Clear() so that later tests do not see their values.
 */
#include "stitch/core/StitchContext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <ostream>

#include "stitch/core/RunningJob.h"

namespace {

std::unique_ptr<StitchContext> NewContext() { return std::unique_ptr<StitchContext>(new StitchContext()); }

TEST(StitchContext, DefaultsOfANewContext) {
  auto c = NewContext();
  EXPECT_EQ(c->tileSizeLog2, 8);
  EXPECT_EQ(c->levelExponent, 28);
  EXPECT_EQ(c->colorParity, 1);
  EXPECT_EQ(c->quality, 80);
  EXPECT_EQ(c->logoAngle, -1.0);
  EXPECT_EQ(c->levelCosA, 1.0);
  EXPECT_EQ(c->contrast, 1.25);
  EXPECT_EQ(c->colorGains[1], 16384);
  EXPECT_EQ(c->reservedBlockLength, 1024);
  EXPECT_EQ(c->lensType, 10);
  EXPECT_EQ(c->colorMatrix[0][2], 379);
  EXPECT_EQ(c->LensOrderCapacity(), 0);
}

TEST(StitchContext, SettersClampIntoTheirRanges) {
  auto c = NewContext();
  c->SetQuality(50);
  EXPECT_EQ(c->quality, 70);
  c->SetQuality(101);
  EXPECT_EQ(c->quality, 100);
  // Each gain is held to 0.5 through 2.0 on its own: 0.1 rises to 0.5, 3.0 drops to 2.0 and 1.0
  // passes unchanged.
  c->SetWhiteBalance(0.1, 1.0, 3.0);
  EXPECT_EQ(c->wbGains[0], 0.5);
  EXPECT_EQ(c->wbGains[1], 1.0);
  EXPECT_EQ(c->wbGains[2], 2.0);
  c->SetLogoAngle(2.0);
  EXPECT_EQ(c->logoAngle, 1.5708);
  // Negative input ends at -1.0, the same value a new context holds. NaN has to end there too, and
  // it needs its own check because every ordered comparison with NaN is false.
  c->SetLogoAngle(-5);
  EXPECT_EQ(c->logoAngle, -1.0);
  c->SetLogoAngle(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(c->logoAngle, -1.0);
  c->SetOutputFormat(7);
  EXPECT_EQ(c->outputFormat, 3);
  c->SetExtendMode(-1);
  EXPECT_EQ(c->extendMode, 0);
  c->SetLevelExponent(40);
  EXPECT_EQ(c->levelExponent, 29);
  c->SetTileSizeLog2(12);
  EXPECT_EQ(c->tileSizeLog2, 9);
  c->SetReservedBlock(3, 2000000);
  EXPECT_EQ(c->reservedBlockLength, 1048576);
  c->SetJpgTypeFlag(5);
  EXPECT_EQ(c->jpgTypeFlag, 1);
  c->SetLensType(11);
  EXPECT_EQ(c->colorMatrix[2][0], 492);
  // One entry of the last row is 492, so another in that row must be negative. The rule that holds
  // for each row is the sum of 256.
  for (int r = 0; r < 3; ++r) EXPECT_EQ(c->colorMatrix[r][0] + c->colorMatrix[r][1] + c->colorMatrix[r][2], 256);
}

TEST(StitchContext, OutputVariantAndDepthModeArePublishedForProgress) {
  auto c = NewContext();
  // 9 is cut to 6, and RunningJob must report the clamped value rather than the argument.
  c->SetOutputVariant(9);
  EXPECT_EQ(c->outputVariant, 6);
  EXPECT_EQ(RunningJob::OutputVariant(), 6);
  c->Set3DMode(1);
  EXPECT_TRUE(RunningJob::DepthMode());
  RunningJob::Clear();
}

struct ColorModeCase {
  int mode, lensCount, parity, layout;
};

// GoogleTest finds this overload by argument-dependent lookup and uses it to describe a failing
// case instead of dumping its bytes.
void PrintTo(const ColorModeCase& c, std::ostream* os) {
  *os << "mode " << c.mode << " with " << c.lensCount << " lenses";
}

class ColorModeTable : public ::testing::TestWithParam<ColorModeCase> {};

TEST_P(ColorModeTable, ParityAndLayoutFollowTheJobsLensCount) {
  const ColorModeCase& m = GetParam();
  // SetColorMode has no parameter for the lens count, so the count must be published before the
  // call. Mode 1 shows the effect: layout 0 with 25 lenses, layout 4 with 30.
  RunningJob::PublishLensCount(m.lensCount);
  auto c = NewContext();
  c->SetColorMode(m.mode);
  EXPECT_EQ(c->colorParity, m.parity);
  EXPECT_EQ(c->colorLayout, m.layout);
  RunningJob::Clear();
}

// The expected parity equals mode % 2 in each row. The C++ remainder keeps the sign of the
// dividend, which is why mode -3 gives -1 and not 1.
INSTANTIATE_TEST_SUITE_P(Modes, ColorModeTable,
                         ::testing::Values(ColorModeCase{1, 25, 1, 0}, ColorModeCase{1, 30, 1, 4},
                                           ColorModeCase{21, 25, 1, 0}, ColorModeCase{21, 30, 1, 1},
                                           ColorModeCase{8, 25, 0, 4}, ColorModeCase{17, 31, 1, 8},
                                           ColorModeCase{40, 25, 0, 7}, ColorModeCase{-3, 25, -1, 0}));

TEST(StitchContext, LevelAnglesSetSinesCompassAndTemplate) {
  auto c = NewContext();
  c->SetLevelAngles(0, 0, 0);
  EXPECT_EQ(c->levelAnglesSet, 0);
  EXPECT_EQ(c->levelCosA, 1.0);
  EXPECT_EQ(c->levelCosB, 1.0);
  // The first two angles count in 1e-8 radian, so 10000000 is 0.1 and -20000000 is -0.2. The third
  // counts in hundredths of a degree: 9000 is 90 degrees, or pi / 2.
  c->SetLevelAngles(10000000, -20000000, 9000);
  EXPECT_EQ(c->levelAnglesSet, 1);
  EXPECT_DOUBLE_EQ(c->levelSinA, std::sin(0.1));
  EXPECT_DOUBLE_EQ(c->levelCosB, std::cos(-0.2));
  EXPECT_DOUBLE_EQ(c->compassAngle, M_PI / 2);
  EXPECT_EQ(c->stitchTemplate.levelAngles[0], 10000000);
  EXPECT_EQ(c->stitchTemplate.levelAngles[2], 9000);
  c->SetLevelAngles2(0, 30000000);  // compass and flag unchanged
  EXPECT_EQ(c->stitchTemplate.levelAngles[1], 30000000);
  EXPECT_EQ(c->stitchTemplate.levelAngles[2], 9000);
  EXPECT_EQ(c->levelAnglesSet, 1);
  EXPECT_EQ(c->levelSinA, 0.0);
  // Restoring reads levelledAngles, not levelAngles: 5000000 * 1e-8 gives 0.05. The second
  // levelled angle is still zero, so levelCosB returns to 1.0.
  c->stitchTemplate.levelledAngles[0] = 5000000;
  c->RestoreLevelAngles();
  EXPECT_DOUBLE_EQ(c->levelSinA, std::sin(0.05));
  EXPECT_EQ(c->levelCosB, 1.0);
}

TEST(StitchContext, LensOrderArrayGrowsByHalfAndIsKept) {
  auto c = NewContext();
  int order[31];
  for (int i = 0; i < 31; ++i) order[i] = 30 - i;
  c->SetLensOrder(31, order);
  // Growth adds half of the requested count in whole numbers: 31 + 31 / 2 = 31 + 15 = 46. The
  // later, shorter orders fit and leave the capacity alone.
  EXPECT_EQ(c->LensOrderCapacity(), 46);
  EXPECT_EQ(c->lensOrder[0], 30);
  EXPECT_EQ(c->lensOrder[30], 0);
  c->SetLensOrder(25, order);
  EXPECT_EQ(c->LensOrderCapacity(), 46);
  order[0] = 0x12345;  // low 16 bits are stored
  c->SetLensOrder(1, order);
  EXPECT_EQ(c->lensOrder[0], 0x2345);
}

TEST(StitchContext, TemplateWritersFillTheirRegions) {
  auto c = NewContext();
  c->SetColorTableEntry(65535, 77);
  c->SetColorTableEntry(65536, 1);  // outside the table: ignored
  // This and the next two calls use the last index of their regions (31, 35 and 9), where a wrong
  // bound or stride would show.
  c->SetBalancePair(31, 1, 2, 3);
  c->SetBalanceValue(35, 9);
  c->SetBandYawStep(9, 0.25);
  // The gains land in two places, colorGains of the context and templateLensGains of the template,
  // and both are checked below.
  c->SetColorGains(16000, 16384, 17000);
  const double cb[2] = {0.1, 0.2}, cr[2] = {-0.1, -0.2};
  c->SetColorModelArrays(cb, cr, 2);
  NadirPose pose{};
  pose.scaleX = 1.5;
  pose.markerCount = 3;
  pose.markers[15][1] = 0.75;
  c->SetTemplateNadirPose(pose);
  c->SetNadirPose(pose);

  const StitchTemplate& t = c->stitchTemplate;
  EXPECT_EQ(t.colorTable[65535], 77);
  EXPECT_EQ(t.lensGainRecords[31][2], 3);
  EXPECT_EQ(t.lensFlags[35], 9);
  EXPECT_EQ(t.bandYawSteps[9], 0.25);
  EXPECT_EQ(t.templateLensGains[2], 17000);
  EXPECT_EQ(c->colorGains[0], 16000);
  EXPECT_EQ(t.colorCastPointCount, 2);
  EXPECT_EQ(t.colorCastPointsB[1], -0.2);
  const NadirPose stored = t.GetNadirPose();
  // Comparing raw bytes also covers the pose fields that were left at zero.
  EXPECT_EQ(std::memcmp(&stored, &pose, sizeof pose), 0);
  double scaleX;
  std::memcpy(&scaleX, t.nadirPoseBlock + 8, sizeof scaleX);
  EXPECT_EQ(scaleX, 1.5);
  double lastY;
  // Markers are stored as x, y pairs of doubles, so the y of marker 15 starts at 15 * 16 + 8 =
  // 248. Copying the bytes out avoids reading a double through a byte pointer.
  std::memcpy(&lastY, t.nadirPoseValues + 248, sizeof lastY);
  EXPECT_EQ(lastY, 0.75);
  EXPECT_EQ(c->nadirPose.markerCount, 3);
}

}  // namespace
