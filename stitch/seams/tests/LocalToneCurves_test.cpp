#include "stitch/seams/LocalToneCurves.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "stitch/core/StitchContext.h"
#include "stitch/core/TrigTables.h"
#include "stitch/core/WorkerTeam.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/engine/JobSingletons.h"
#include "stitch/engine/StitchTables.h"
#include "stitch/seams/tests/ColourStageTest.h"

namespace {

using namespace tone_curves;
constexpr double kLocalToneCurvesPi = 3.14159265358979323846;

class LocalToneCurvesTest : public ColourStageTest {
protected:
  void SetUp() override {
    ColourStageTest::SetUp();
    grid_.AllocColourImage();
  }

  uint16_t* Pixel(int x, int y) { return grid_.colourImage.get() + (static_cast<size_t>(y) * kImageWidth + x) * 3; }
  void Fill(uint16_t value) { std::fill(grid_.colourImage.get(), grid_.colourImage.get() + 2048 * 1024 * 3, value); }

  PanoCellGrid grid_;
};

TEST_F(LocalToneCurvesTest, OffsetOnSphereFollowsTheSphericalTriangle) {
  const TrigTables& trig = *TrigTables::Instance();
  const double thetas[] = {0.0, 0.3, kLocalToneCurvesPi / 2, 2.5, kLocalToneCurvesPi};
  const double rhos[] = {0.03, 0.5, 2.0};
  const double phis[] = {1e-5, 0.01, 0.7, kLocalToneCurvesPi / 2, 2.9, kLocalToneCurvesPi - 1e-5};
  for (double theta0 : thetas)
    for (double rho : rhos)
      for (double phi : phis) {
        const SphereOffset at =
            OffsetOnSphere(trig, TrigTableRef::First(), theta0, std::sin(theta0), std::cos(theta0), rho, std::sin(rho),
                           std::cos(rho), std::cos(rho) / std::sin(rho), phi);
        // The point from the centre toward the zenith (phi 0) and toward
        // increasing longitude (phi pi / 2).
        const double x = std::cos(rho) * std::sin(theta0) - std::sin(rho) * std::cos(phi) * std::cos(theta0);
        const double y = std::sin(rho) * std::sin(phi);
        const double z = std::cos(rho) * std::cos(theta0) + std::sin(rho) * std::cos(phi) * std::sin(theta0);
        const double polar = std::acos(z);
        EXPECT_NEAR(at.polar, polar, 2e-5) << theta0 << " " << rho << " " << phi;
        if (std::sin(polar) < 1e-3) continue;  // at a pole every longitude is the point
        const double lon = std::atan2(y, x);
        EXPECT_NEAR(std::remainder(at.longitude - lon, 2 * kLocalToneCurvesPi), 0.0, 2e-5) << theta0 << " " << rho << " " << phi;
      }
}

TEST_F(LocalToneCurvesTest, ExposureCountTargetAndRingSet) {
  struct Case {
    int mergeMode;
    double luminance;
    int exposures;
    double target;
    int ringCount, ringStep;
  } cases[] = {
      {0, 1.0, 1, 0.25, 720, 11},   // the image's own mean
      {-2, 1.0, 1, 0.25, 720, 11},
      {1, 1.0, 3, 0.31, 512, 8},
      {-1, 1.2, 3, 0.47, 512, 8},
      {3, 1.0, 6, 0.31, 180, 3},
      {5, 2.0, 6, 1.0, 180, 3},     // 1.11 clamped
      {1, 0.0, 3, 0.0, 512, 8},     // -0.49 clamped
  };
  Fill(static_cast<uint16_t>(0.25 * 65536));
  for (const Case& c : cases) {
    EXPECT_EQ(ExposureCount(c.mergeMode), c.exposures);
    tables_->mergeMode = c.mergeMode;
    tables_->luminance = c.luminance;
    LocalToneCurves curves(grid_);
    curves.ChooseTarget(static_cast<int64_t>(0.25 * 65536) * 3 * kImageWidth * kImageHeight);
    EXPECT_NEAR(curves.target, c.target, 1e-9) << c.mergeMode << " " << c.luminance;
    EXPECT_EQ(curves.ringCount, c.ringCount);
    EXPECT_EQ(curves.ringStep, c.ringStep);
  }
}

TEST_F(LocalToneCurvesTest, TheKneeStaysWithinItsBounds) {
  struct Case {
    int bin;
    double target;
    double knee;
  } cases[] = {
      {2, 0.95, 160 / 1024.0},   // far too dark: the knee bottoms out
      {254, 0.02, 640 / 1024.0}, // far too bright: the knee tops out
  };
  for (const Case& c : cases) {
    int64_t histogram[256] = {};
    histogram[c.bin] = 1000;
    histogram[0] = 1000000;  // bin 0 never counts
    EXPECT_DOUBLE_EQ(KneePoint(histogram, c.target), c.knee) << c.bin;
  }
  // A histogram whose level is the target ends one step beside 512.
  int64_t flat[256] = {};
  for (int bin = 1; bin < 256; ++bin) flat[bin] = 10;
  EXPECT_NEAR(KneePoint(flat, 0.5), 0.5, 1.01 / 1024);
}

TEST_F(LocalToneCurvesTest, TilesWithoutDataKeepTheIdentity) {
  Fill(0);
  for (int y = 0; y < 64; ++y)
    for (int x = 0; x < kImageWidth; ++x) std::fill_n(Pixel(x, y), 3, 30000);  // the top rows only
  LocalToneCurves curves(grid_);
  curves.ChooseTarget(curves.ColourPreview());
  curves.BuildKneeCurves();
  uint16_t identity[kCurveValues];
  KneeCurve(0.5, identity);
  auto isIdentity = [&](int row) {
    const uint16_t* curve = &curves.curves[static_cast<size_t>(row) * kTileColumns * kCurveValues];
    return std::equal(curve, curve + kCurveValues, identity);
  };
  EXPECT_FALSE(isIdentity(0));
  EXPECT_TRUE(isIdentity(32));  // every ring of the lower pole lies in the black
}

TEST_F(LocalToneCurvesTest, KneeCurves) {
  uint16_t curve[kCurveValues];
  for (double p : {0.5, 0.50009, 0.49991}) {
    KneeCurve(p, curve);
    for (int i = 0; i < 256; ++i) ASSERT_EQ(curve[i], i * 256) << p;
    EXPECT_EQ(curve[256], 65535);
  }
  for (double p : {0.15625, 0.3, 0.45, 0.6, 0.625}) {
    KneeCurve(p, curve);
    const double q = std::min(std::max(p, 0.25), 0.75);
    EXPECT_EQ(curve[0], 0) << p;
    EXPECT_EQ(curve[256], 65535) << p;
    for (int i = 1; i < kCurveValues; ++i) EXPECT_GE(curve[i], curve[i - 1]) << p << " " << i;
    // Straight near both ends, the arc below (p < 0.5) or above the corner.
    EXPECT_NEAR(curve[8], 8 / 256.0 * (1 - q) / q * 65536, 1.0) << p;
    EXPECT_NEAR(curve[250], (1 - 6 / 256.0 * q / (1 - q)) * 65536, 1.0) << p;
    const double corner = (1 - q) * 65536, atKnee = curve[static_cast<int>(q * 256)];
    if (q < 0.5)
      EXPECT_LT(atKnee, corner - 500) << p;
    else
      EXPECT_GT(atKnee, corner + 500) << p;
  }
}

// The curves of the four tiles around a pixel are blended by its position:
// the last 31 rows take the tile row on the lower pole, column 2047 the tile
// column 0.
TEST_F(LocalToneCurvesTest, CurvesBlendOverTheLastRowsAndAcrossColumnZero) {
  Fill(32768);
  LocalToneCurves curves(grid_);
  for (int c = 0; c < kTileColumns; ++c)
    std::fill_n(&curves.curves[(static_cast<size_t>(32) * kTileColumns + c) * kCurveValues], kCurveValues, 0);
  curves.ApplyKneeCurves();
  for (int y : {0, 991, 992, 993, 1000, 1023})
    EXPECT_EQ(Pixel(500, y)[1], y < 992 ? 32768 : 1024 * (32 - (y - 992))) << y;

  Fill(32768);
  LocalToneCurves columns(grid_);
  for (int r = 0; r < kTileRows; ++r)
    std::fill_n(&columns.curves[static_cast<size_t>(r) * kTileColumns * kCurveValues], kCurveValues, 0);
  columns.ApplyKneeCurves();
  const struct {
    int x, value;
  } expected[] = {{2047, 1024}, {2016, 32768}, {0, 0}, {16, 16384}, {40, 32768}};
  for (const auto& e : expected)
    for (int y : {0, 500, 1023}) EXPECT_EQ(Pixel(e.x, y)[0], e.value) << e.x << " " << y;
}

TEST_F(LocalToneCurvesTest, TheContrastFold) {
  uint16_t identity[kCurveValues];
  KneeCurve(0.5, identity);
  uint16_t curve[kCurveValues];
  // Black 0 and white 1: the pivot is the black point, the range is
  // compressed to slope 1, the curve stays as it was.
  std::copy(identity, identity + kCurveValues, curve);
  FoldContrast(0.0, 1.0, 0.5, 1.25, curve);
  EXPECT_TRUE(std::equal(curve, curve + kCurveValues, identity));
  // Black 0: nothing takes the branch below the black point.
  std::copy(identity, identity + kCurveValues, curve);
  FoldContrast(0.0, 0.8, 0.4, 1.25, curve);
  EXPECT_EQ(curve[0], 0);
  // Within the range the slope is the contrast, held back where the range
  // would pass 0.75: d = 0.8, A = 0.75 + 0.2 x 0.2 / 0.4 = 0.85, s = A / d - 0.001.
  std::copy(identity, identity + kCurveValues, curve);
  FoldContrast(0.1, 0.9, 0.5, 1.25, curve);
  EXPECT_NEAR((curve[160] - curve[96]) / (64.0 * 256), 0.85 / 0.8 - 0.001, 0.002);
  std::copy(identity, identity + kCurveValues, curve);
  FoldContrast(0.3, 0.6, 0.45, 1.25, curve);  // d x c = 0.375: the full contrast
  EXPECT_NEAR((curve[140] - curve[100]) / (40.0 * 256), 1.25, 0.002);
}

// The fold turns the curve about its pivot: black 0.125, white 0.875 and mean
// 0.3 give q0 = 0.5, t = 5 x 0.125 = 0.625 and the pivot q = 0.375, which
// stays where it is; slope s = 0.825 / 0.75 - 0.001 = 1.099 within the range,
// so the black point goes to 0.375 - 0.25 s and the white point to
// 0.375 + 0.5 s; the ends stay at 0 and full scale.
TEST_F(LocalToneCurvesTest, TheContrastFoldKeepsItsPivot) {
  uint16_t curve[kCurveValues];
  KneeCurve(0.5, curve);
  FoldContrast(0.125, 0.875, 0.3, 1.25, curve);
  const struct {
    int entry;
    uint16_t value;
  } expected[] = {{0, 0}, {32, 6570}, {96, 24576}, {224, 60588}, {256, 65535}};
  for (const auto& e : expected) EXPECT_EQ(curve[e.entry], e.value) << e.entry;
}

TEST_F(LocalToneCurvesTest, AContrastThatIsNotAPositiveNumberCountsAsOne) {
  StitchContext& context = *StitchContext::Instance();
  std::vector<uint16_t> expected;
  for (double contrast : {1.0, 0.0, -1.0, std::nan(""), HUGE_VAL}) {
    context.SetContrast(contrast);
    LocalToneCurves curves(grid_);
    for (int t = 0; t < kTiles; ++t) {
      curves.black[t] = 0.05;
      curves.white[t] = 0.85;
      curves.mean[t] = 0.4;
    }
    curves.FoldTiles();
    if (expected.empty())
      expected = curves.curves;
    else
      EXPECT_EQ(curves.curves, expected) << contrast;
  }
}

// A panorama with a dark half and a bright half: the knee curves bring the
// mean level (the tile statistic) of every tile that is not at the target
// already nearer to it; tiles at the target (the poles and the two borders
// between the halves, within 0.02) stay there.
TEST_F(LocalToneCurvesTest, KneeCurvesBringTheTilesTowardTheTarget) {
  for (int y = 0; y < kImageHeight; ++y)
    for (int x = 0; x < kImageWidth; ++x) {
      const double level = (x < kImageWidth / 2 ? 0.12 : 0.7) + 0.04 * (1 + TestNoise(x, y, 0));
      const uint16_t v = static_cast<uint16_t>(level * 65280);
      std::fill_n(Pixel(x, y), 3, v);
    }
  LocalToneCurves curves(grid_);
  curves.ChooseTarget(curves.ColourPreview());
  curves.MeasureTiles();
  const std::vector<double> before = curves.mean;
  curves.BuildKneeCurves();
  curves.ApplyKneeCurves();
  curves.MeasureTiles();
  const std::vector<double> after = curves.mean;
  int tiles = 0, nearer = 0, atTarget = 0;
  double sumBefore = 0, sumAfter = 0;
  for (int t = 0; t < kTiles; ++t) {
    const double b = std::fabs(before[t] - curves.target), a = std::fabs(after[t] - curves.target);
    ++tiles;
    sumBefore += b;
    sumAfter += a;
    const std::string where = "tile " + std::to_string(t / kTileColumns) + "," + std::to_string(t % kTileColumns) +
                              " level " + std::to_string(before[t]) + " -> " + std::to_string(after[t]);
    if (b <= 0.02) {
      ++atTarget;
      EXPECT_LE(a, 0.02) << where;
      continue;
    }
    if (a < b) ++nearer;
    EXPECT_LT(a, b) << where;
  }
  std::printf("target %.4f: %d of %d tiles away from the target come nearer, %d at it already; mean distance %.4f "
              "before, %.4f after\n",
              curves.target, nearer, tiles - atTarget, atTarget, sumBefore / tiles, sumAfter / tiles);
  std::printf("tile (16, 16) level %.4f -> %.4f; tile (16, 48) %.4f -> %.4f\n", before[16 * 64 + 16],
              after[16 * 64 + 16], before[16 * 64 + 48], after[16 * 64 + 48]);
}

// The rows on a team of four threads give what one thread gives: the tone
// sum, the re-toned preview, the curves and the tile statistics.
TEST_F(LocalToneCurvesTest, ATeamGivesWhatOneThreadGives) {
  for (int y = 0; y < kImageHeight; ++y)
    for (int x = 0; x < kImageWidth; ++x)
      for (int k = 0; k < 3; ++k)
        Pixel(x, y)[k] = static_cast<uint16_t>((0.3 + 0.25 * TestNoise(x, y, k) + 0.3 * x / kImageWidth) * 65280);
  PanoCellGrid other;
  other.AllocColourImage();
  std::copy(grid_.colourImage.get(), grid_.colourImage.get() + 2048 * 1024 * 3, other.colourImage.get());
  WorkerTeam team(4);
  LocalToneCurves one(grid_), four(other, &team);
  const int64_t sum = one.ColourPreview();
  EXPECT_EQ(four.ColourPreview(), sum);
  for (LocalToneCurves* curves : {&one, &four}) {
    curves->ChooseTarget(sum);
    curves->BuildKneeCurves();
    curves->ApplyKneeCurves();
    curves->MeasureTiles();
  }
  EXPECT_TRUE(std::equal(grid_.colourImage.get(), grid_.colourImage.get() + 2048 * 1024 * 3, other.colourImage.get()));
  EXPECT_TRUE(one.curves == four.curves);
  EXPECT_TRUE(one.mean == four.mean);
  EXPECT_TRUE(one.black == four.black);
  EXPECT_TRUE(one.white == four.white);
}

}  // namespace
