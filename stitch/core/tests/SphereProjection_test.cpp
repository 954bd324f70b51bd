#include "stitch/core/SphereProjection.h"

#include <gtest/gtest.h>

#include <cmath>

#include "stitch/core/LensModel.h"

namespace {

const double kRange[4] = {-M_PI, 0, M_PI, M_PI};

struct PoseCase {
  int lensType;
  double yaw, polar, roll;
  double principalX, principalY;
  double focal;
  double position[3];
};

const PoseCase kPoses[] = {
    {10, 0.0, M_PI / 2, 0.0, 0.0, 0.0, 1.3886, {0, 0, 0}},
    {10, 2.9, 0.6, M_PI, 0.012, -0.02, 1.04, {0.1, 0.05, 0.1}},
    {10, -1.7, 2.7, -0.4, -0.03, 0.025, 1.5, {0, 0, -0.14}},
    {12, 1.0, 0.01, 1.2, 0.0, 0.01, 1.0, {0, 0, 0.14}},
    {13, -3.0, M_PI - 0.02, 2.5, 0.02, 0.0, 1.2, {0, 0, 0}},
};

// One pixel of the preview in normalized units.
double PixelUnits(const LensProjection& p) { return 1.0 / p.halfDiagonal; }

TEST(SphereProjection, LensToSphereToLensOverTheWholeImage) {
  // Every pixel position of the padded preview (1632 x 1224 around the
  // 1600 x 1200 image) comes back within 0.2 pixel: the inverse polynomial
  // and the forward table agree that closely.
  const double tolerancePixels = 0.2;
  for (const PoseCase& c : kPoses) {
    LensModel::Reset(c.lensType, 1);
    LensProjection projection;
    projection.Init(1600, 1200, c.principalX, c.principalY, c.focal);
    const LensPose pose(&projection, c.position, c.yaw, c.polar, c.roll, kRange);
    const double d = projection.halfDiagonal;
    double worst = 0;
    for (int y = 0; y < 1224; y += 17) {
      for (int x = 0; x < 1632; x += 17) {
        const double px = (x - 815.5) / d, py = (y - 611.5) / d;
        double phi, theta, bx, by, radius;
        ProjectLensToSphere(pose, px, py, &phi, &theta);
        ProjectSphereToLens(pose, phi, theta, &bx, &by, &radius);
        worst = std::max(worst, std::hypot(bx - px, by - py) / PixelUnits(projection));
      }
    }
    EXPECT_LT(worst, tolerancePixels) << "lens type " << c.lensType << " yaw " << c.yaw;
  }
  LensModel::Release();
}

TEST(SphereProjection, SphereToLensToSphere) {
  // Directions within the lens's view return to themselves within a tenth of
  // a pixel's angle.
  for (const PoseCase& c : kPoses) {
    LensModel::Reset(c.lensType, 1);
    LensProjection projection;
    projection.Init(1600, 1200, c.principalX, c.principalY, c.focal);
    const LensPose pose(&projection, c.position, c.yaw, c.polar, c.roll, kRange);
    const double pixelAngle = 1.0 / (c.focal * projection.halfDiagonal);
    for (double off = 0; off < 0.55; off += 0.05) {
      for (double around = 0; around < 2 * M_PI; around += 0.7) {
        double phi, theta;
        RotateSphereAnglesExact(c.yaw, c.polar, around, off, &phi, &theta);
        double px, py, radius, phi2, theta2;
        ProjectSphereToLens(pose, phi, theta, &px, &py, &radius);
        ProjectLensToSphere(pose, px, py, &phi2, &theta2);
        const double dot = std::sin(theta) * std::sin(theta2) * std::cos(phi - phi2) +
                           std::cos(theta) * std::cos(theta2);
        EXPECT_LT(std::acos(std::min(1.0, dot)), 0.1 * pixelAngle + 1e-9) << off << " " << around;
      }
    }
  }
  LensModel::Release();
}

TEST(SphereProjection, AxisLandsOnThePrincipalPoint) {
  for (const PoseCase& c : kPoses) {
    LensModel::Reset(c.lensType, 1);
    LensProjection projection;
    projection.Init(1600, 1200, c.principalX, c.principalY, c.focal);
    const LensPose pose(&projection, c.position, c.yaw, c.polar, c.roll, kRange);
    double px, py, radius;
    ProjectSphereToLens(pose, c.yaw, c.polar, &px, &py, &radius);
    EXPECT_NEAR(px, c.principalX, 1e-8);
    EXPECT_NEAR(py, c.principalY, 1e-8);
    EXPECT_NEAR(radius, 0.0, 1e-8);
    // And the principal point looks along the axis.
    double ray[3];
    LensPointToRay(pose, c.principalX, c.principalY, ray);
    const double n = std::sqrt(ray[0] * ray[0] + ray[1] * ray[1] + ray[2] * ray[2]);
    EXPECT_NEAR(ray[0] / n, std::sin(c.polar) * std::cos(c.yaw), 1e-9);
    EXPECT_NEAR(ray[1] / n, std::sin(c.polar) * std::sin(c.yaw), 1e-9);
    EXPECT_NEAR(ray[2] / n, std::cos(c.polar), 1e-9);
  }
  LensModel::Release();
}

TEST(SphereProjection, ImageAxesFollowRoll) {
  // With roll 0 a lens on the horizon sees the zenith side at positive y and
  // increasing longitude at negative x; a half turn of roll swaps both.
  LensModel::Reset(10, 1);
  LensProjection projection;
  projection.Init(1600, 1200, 0, 0, 1.3);
  const double origin[3] = {0, 0, 0};
  for (double roll : {0.0, M_PI}) {
    const LensPose pose(&projection, origin, 0.5, M_PI / 2, roll, kRange);
    const double sign = roll == 0 ? 1 : -1;
    double px, py, radius;
    ProjectSphereToLens(pose, 0.5, M_PI / 2 - 0.2, &px, &py, &radius); // above the axis
    EXPECT_NEAR(px, 0, 1e-9);
    EXPECT_GT(sign * py, 0.2);
    ProjectSphereToLens(pose, 0.7, M_PI / 2, &px, &py, &radius); // toward +longitude
    EXPECT_LT(sign * px, -0.2);
    EXPECT_NEAR(py, 0, 1e-9);
    // Radius is the distorted distance from the principal point.
    EXPECT_NEAR(radius, std::hypot(px, py), 1e-8);
  }
  LensModel::Release();
}

} // namespace
