/*
 * Checks the lens settings and the radial geometry built on them. LensModel supplies defaults for
 * each lens type, LensDistortion converts between ideal and image radius, and LensProjection adds
 * focal length and principal point around a distortion of its own. IdealRadius evaluates a
 * polynomial directly, while ImageRadius reads a table that depends on lens type and strength, so
 * the order of setting fields and building the table matters. Radii are in units of half the image
 * diagonal.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "stitch/core/LensDistortion.h"
#include "stitch/core/LensModel.h"
#include "stitch/core/LensPose.h"
#include "stitch/core/LensProjection.h"
#include "stitch/core/TrigTables.h"

namespace {

TEST(LensModel, DefaultsAndClampedExposureLayout) {
  // Layouts are clamped to 0 to 5, so -3 is stored as 0 and 9 as 5. Types 12 and 13 share one
  // field-of-view scale, the other three types share another.
  struct Case {
    int type, layout, storedLayout;
    double scale;
  } cases[] = {
      {10, 1, 1, 1.388561737022213}, {12, -3, 0, 1.3701809807548635}, {13, 9, 5, 1.3701809807548635},
      {11, 5, 5, 1.388561737022213}, {14, 0, 0, 1.388561737022213},
  };
  for (const Case& c : cases) {
    const LensModel model(c.type, c.layout);
    EXPECT_EQ(model.exposureLayout, c.storedLayout) << c.layout;
    EXPECT_NEAR(model.fieldOfViewScale, c.scale, 1e-14) << c.type;
    // 1632 by 1224 is the 1600 by 1200 preview enlarged by 1.02.
    EXPECT_EQ(model.PaddedWidth(), 1632);
    EXPECT_EQ(model.PaddedHeight(), 1224);
    EXPECT_EQ(model.darkLimit, 110);
    EXPECT_EQ(model.brightLimit, 234);
    EXPECT_EQ(model.singleExposureLimit, 218);
    EXPECT_EQ(model.stitchSubMode, 0);
  }
}

TEST(LensModel, ProcessWideInstanceIsRebuiltInPlace) {
  // An instance left by an earlier test could hold other settings; after Release the next Instance
  // call starts from type 10, layout 1.
  LensModel::Release();
  LensModel* model = LensModel::Instance();
  EXPECT_EQ(model->lensType, 10);
  EXPECT_EQ(model->exposureLayout, 1);
  // The same address comes back, so pointers taken before a Reset stay valid but see the new
  // settings.
  EXPECT_EQ(LensModel::Reset(12, 7), model);
  EXPECT_EQ(model->lensType, 12);
  EXPECT_EQ(model->exposureLayout, 5);
  LensModel::Release();
}

TEST(LensDistortion, LensTypeSelectsTheCoefficientSet) {
  LensDistortion d;
  d.Init();
  for (int type : {12, 13}) {
    d.SetLensType(type);
    EXPECT_EQ(d.inverse[0], -0.26989802114628) << type;
    EXPECT_EQ(d.forward[7], 0.996894687062608) << type;
  }
  // The same object goes from type 13 to 10 here, so the coefficients must be replaced, not just
  // filled in once.
  for (int type : {10, 11, 14}) {
    d.SetLensType(type);
    EXPECT_EQ(d.inverse[0], -3.22271847611688) << type;
    EXPECT_EQ(d.inverse[7], 1.0224337663498) << type;
    EXPECT_EQ(d.forward[0], 3.30742050370475) << type;
  }
}

TEST(LensDistortion, RadiusZeroMapsToZeroBothWays) {
  for (int type : {10, 12}) {
    LensDistortion d;
    d.Init();
    d.SetLensType(type);
    EXPECT_EQ(d.IdealRadius(0.0), 0.0);
    // ImageRadius shifts its argument by 1e-9 before the lookup, so radius 0 gives a tiny non-zero
    // result. IdealRadius has no such shift and gives exactly 0.
    EXPECT_NEAR(d.ImageRadius(0.0), 0.0, 2e-9);
    // No build was requested in this test, so the table has been made on demand by now.
    EXPECT_TRUE(d.tableBuilt);
  }
}

TEST(LensDistortion, TableEndsAndSlopeOneContinuation) {
  LensDistortion d;
  d.Init();
  d.SetLensType(10);
  d.BuildRadialLut();
  EXPECT_EQ(d.radialTable[0], 0.0);
  // Entries are 0.001 apart, so entry 1000 belongs to radius 1.0 and the last one used here, 1100,
  // to radius 1.1.
  EXPECT_DOUBLE_EQ(d.radialTable[1000], d.ForwardPolynomial(1.0));
  // 1.1 + 1e-9 is beyond the table: slope 1 from entry 1100.
  EXPECT_DOUBLE_EQ(d.ImageRadius(1.1), d.radialTable[1100] + (1.1 - 1.099999999));
  // The 1e-9 shift is folded into the constant: 1.5 gives the last entry plus 0.400000001.
  EXPECT_DOUBLE_EQ(d.ImageRadius(1.5), d.radialTable[1100] + (1.5 - 1.099999999));
  // 1.0999 interpolates between entries 1099 and 1100.
  const double k = 1000 * (1.0999 + 1e-9);
  // k is 1099.900001, so the result lies 0.900001 of the way from entry 1099 to entry 1100.
  EXPECT_DOUBLE_EQ(d.ImageRadius(1.0999),
                   d.radialTable[1099] + (d.radialTable[1100] - d.radialTable[1099]) * (k - 1099));
}

TEST(LensDistortion, StrengthScalesTheCorrection) {
  LensDistortion d;
  d.Init();
  d.strength = 0.0;
  EXPECT_DOUBLE_EQ(d.IdealRadius(0.7), 0.7);
  // strength is a plain field, and assigning it cannot refresh a table; the build must come after
  // it.
  d.BuildRadialLut();
  EXPECT_NEAR(d.ImageRadius(0.7), 0.7 + 1e-9, 1e-12);
}

TEST(LensDistortion, InversePolynomialUndoesTheForwardTable) {
  // The two polynomials are fitted to each other: over the whole image
  // (radius up to the padded corner) they agree to a small fraction of a
  // pixel of the 1600-pixel preview (one pixel is about 0.001).
  for (int type : {10, 12}) {
    LensDistortion d;
    d.Init();
    d.SetLensType(type);
    double worst = 0;
    for (double r = 0; r <= 1.03; r += 0.0005) {
      // ImageRadius really answers for r + 1e-9, so the way back is compared with the shifted
      // radius.
      const double j = r + 1e-9;
      const double image = d.ImageRadius(r);
      worst = std::max(worst, std::fabs(d.IdealRadius(image) - j));
    }
    EXPECT_LT(worst, 2e-4) << type;
  }
}

TEST(LensProjection, InitSetsDerivedValuesOnce) {
  LensProjection p;
  EXPECT_FALSE(p.initialised);
  p.Init(1600, 1200, 0.01, -0.02, 1.4);
  ASSERT_TRUE(p.initialised);
  // The diagonal runs between outer pixel centres, hence 1599 and 1199. It is about 1998.6, which
  // makes half of it 999.3 and the unit diagonal roughly (0.8, 0.6).
  const double diagonal = std::sqrt(1599.0 * 1599.0 + 1199.0 * 1199.0);
  EXPECT_DOUBLE_EQ(p.halfDiagonal, 0.5 * diagonal);
  EXPECT_DOUBLE_EQ(p.unitDiagonal[0], 1599.0 / diagonal);
  EXPECT_DOUBLE_EQ(p.negativeUnitDiagonal[1], -1199.0 / diagonal);
  EXPECT_EQ(p.principal[0], 0.01);
  EXPECT_EQ(p.principal[1], -0.02);
  EXPECT_EQ(p.focal, 1.4);
  EXPECT_EQ(p.inverseFocal, 1.0 / 1.4);
  // The angle comes from the shared table, so an exact match needs the same lookup rather than
  // std::atan.
  EXPECT_EQ(p.halfAngle, TrigTables::Instance()->AtanRatio(1.0 / 1.4));
  EXPECT_EQ(p.inverseHalfAngle, 1.0 / p.halfAngle);
  // A second Init is ignored.
  p.Init(3264, 2448, 0.0, 0.0, 1.1);
  EXPECT_EQ(p.width, 1600);
  EXPECT_EQ(p.focal, 1.4);
}

TEST(LensProjection, UpdateFocalReturnsToTheNominalState) {
  LensProjection p;
  p.Init(1600, 1200, 0.03, 0.04, 1.3);
  p.focal = 1.35;
  p.distortion.strength = 0.5;
  p.distortion.BuildRadialLut();
  // Despite the name, the focal assigned above is discarded: the value given to Init returns, the
  // principal point becomes zero even though Init set it, and the table built for strength 0.5 is
  // dropped.
  p.UpdateFocal();
  EXPECT_EQ(p.focal, 1.3);
  EXPECT_EQ(p.inverseFocal, 1.0 / 1.3);
  EXPECT_EQ(p.principal[0], 0.0);
  EXPECT_EQ(p.principal[1], 0.0);
  EXPECT_EQ(p.distortion.strength, 1.0);
  EXPECT_FALSE(p.distortion.tableBuilt);
}

TEST(LensProjection, FieldOfViewScaleReachesThePaddedCorner) {
  // With the focal equal to the default field-of-view scale, a direction
  // 36.3 degrees off the axis lands at ideal radius 1.02.
  const double focal = LensModel(10, 1).fieldOfViewScale;
  const double range[4] = {-M_PI, 0, M_PI, M_PI};
  const double position[3] = {0, 0, 0};
  LensProjection projection;
  projection.Init(1600, 1200, 0, 0, focal);
  const LensPose pose(&projection, position, 0.3, 1.2, 0.4, range);
  double u, v, z;
  const double off = 36.3 * M_PI / 180;
  // A direction off the axis toward the zenith: polar 1.2 - off at yaw 0.3.
  pose.ToLensFrame(std::sin(0.3), std::cos(0.3), std::sin(1.2 - off), std::cos(1.2 - off), &u, &v, &z);
  // hypot(u, v) / z is the tangent of the angle off the axis, so this is 1.38856 * tan(36.3
  // degrees) = 1.38856 * 0.7346, about 1.02.
  EXPECT_NEAR(focal * std::hypot(u, v) / z, 1.02, 5e-4);
}

} // namespace

namespace {

TEST(LensDistortion, RadiiWithoutATableEntryAreNotLookedUp) {
  LensDistortion d;
  d.Init();
  d.SetLensType(10);
  // NaN and infinity have no integer value to index with, and a negative radius would index before
  // the table, so these inputs come back as they are.
  EXPECT_TRUE(std::isnan(d.ImageRadius(std::nan(""))));
  EXPECT_EQ(d.ImageRadius(HUGE_VAL), HUGE_VAL);
  EXPECT_EQ(d.ImageRadius(-0.5), -0.5);
}

}  // namespace
