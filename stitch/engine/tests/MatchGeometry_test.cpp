// Geometry of the match images: pyramid pixels, normalised and ideal image
// points, world directions and world points, and the agreement with the
// projection kernel and the lens geometry of the other stages.
#include <gtest/gtest.h>

#include <cmath>

#include "stitch/core/LensModel.h"
#include "stitch/core/SphereProjection.h"
#include "stitch/engine/FeatureMatcher.h"
#include "stitch/engine/LensGeometry.h"
#include "stitch/engine/tests/EngineFixtures.h"

namespace {

using enginetest::ForImageGrid;

class MatchGeometry : public ::testing::Test {
protected:
  void SetUp() override {
    auto records = enginetest::NominalRingRecords();
    for (size_t k = 0; k < records.size(); ++k) {
      records[k].aimInfoTilt = enginetest::Stored(0.05 * k - 0.6);
      records[k].centerP2DX = static_cast<int32_t>(200000 * k) - 2000000;
      records[k].centerP2DY = 1500000 - static_cast<int32_t>(100000 * k);
    }
    matcher.SetupLayout(records.data(), 25);
  }
  FeatureMatcher matcher;
};

TEST_F(MatchGeometry, ImageIdealAndWorldInvertEachOtherOverTheWholeImage) {
  for (int k = 0; k < 25; ++k) enginetest::ExpectProjectionsInvert(*matcher.Image(k));
}

TEST_F(MatchGeometry, AxisAndRadialTableEnds) {
  MatchImage& image = *matcher.Image(11);
  const LensOrientation& o = image.orientation;
  const double aim[3] = {o.sinPolar * o.cosYaw, o.sinPolar * o.sinYaw, o.cosPolar};
  const double zero[2] = {0, 0};
  double world[3], ideal[2];
  image.RayToWorld(zero, world);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(world[i], aim[i], 1e-15);
  image.WorldToIdeal(aim, ideal);
  EXPECT_NEAR(ideal[0], 0, 1e-15);
  EXPECT_NEAR(ideal[1], 0, 1e-15);

  // Beyond the table the radius continues with slope one from entry 1100.
  const double far[2] = {0, 1.2};
  double n[2];
  image.IdealToImage(far, n);
  const double* table = image.projection.distortion.radialTable;
  EXPECT_NEAR(n[1] - image.projection.principal[1], (table[1100] + 0.100000001) * 1.2 / (1.2 + 1e-9), 1e-12);
  EXPECT_NEAR(n[0], image.projection.principal[0], 1e-15);

  // Level pixels: the image centre and the corners.
  double c[2];
  image.LevelToImage(2, 399.5, 299.5, c);
  EXPECT_EQ(c[0], 0);
  EXPECT_EQ(c[1], 0);
  image.LevelToImage(0, 0, 0, c);
  EXPECT_NEAR(c[0], -199 * 4.0 / (0.5 * std::hypot(1599, 1199)), 1e-12);
  EXPECT_NEAR(c[1], -149 * 4.0 / (0.5 * std::hypot(1599, 1199)), 1e-12);
}

// The match images, the projection kernel of the later stages and the lens
// geometry agree on where a scene direction lands.
TEST_F(MatchGeometry, AgreesWithTheProjectionKernelAndTheLensGeometry) {
  const LensModel* model = LensModel::Instance();
  for (int k : {0, 5, 12, 20, 24}) {
    MatchImage& image = *matcher.Image(k);
    const LensOrientation& o = image.orientation;
    LensProjection projection;
    projection.Init(model->width, model->height, image.projection.principal[0], image.projection.principal[1],
                    image.projection.focal);
    const double zero[3] = {0, 0, 0}, range[4] = {-M_PI, 0, M_PI, M_PI};
    const LensPose pose(&projection, zero, o.yaw, o.polar, o.roll, range);
    LensGeometry geometry(k);
    geometry.SetPose(model->width, model->height, image.position.yaw, image.position.polar, image.position.radius,
                     o.yaw, o.polar, o.roll, image.projection.principal[0], image.projection.principal[1],
                     image.projection.focal);
    ForImageGrid(image, 1, [&](double x, double y) {
      double n[2], ideal[2], world[3];
      image.LevelToImage(1, x, y, n);
      image.ImageToIdeal(n, ideal);
      image.RayToWorld(ideal, world);
      double phi, theta, px, py, radius;
      DirectionToSphere(TrigTableRef::Second(), world[0], world[1], world[2], &phi, &theta);
      ProjectSphereToLens(pose, phi, theta, &px, &py, &radius);
      EXPECT_NEAR(px, n[0], 3e-4) << k;
      EXPECT_NEAR(py, n[1], 3e-4) << k;

      double lon, polar;
      geometry.PixelToDirection(n[0], n[1], 1e12, &lon, &polar);
      EXPECT_NEAR(std::fabs(WrapAngle(lon - phi)) * std::sin(theta), 0, 1e-6) << k;
      EXPECT_NEAR(polar, theta, 1e-6) << k;
    });
  }
}

} // namespace
