#include "stitch/render/RendererLevelRotation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>

#include "stitch/core/LevelRotation.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/TrigTables.h"

namespace {

constexpr double kRendererLevelRotationPi = 3.14159265358979323846;

// Angle between two (longitude, colatitude) directions.
double Between(const double a[2], const double b[2]) {
  const double u[3] = {std::sin(a[1]) * std::cos(a[0]), std::sin(a[1]) * std::sin(a[0]), std::cos(a[1])};
  const double v[3] = {std::sin(b[1]) * std::cos(b[0]), std::sin(b[1]) * std::sin(b[0]), std::cos(b[1])};
  return std::acos(std::min(1.0, u[0] * v[0] + u[1] * v[1] + u[2] * v[2]));
}

std::unique_ptr<StitchContext> Levelled(int a, int b, int compass) {
  std::unique_ptr<StitchContext> context(new StitchContext);
  context->SetDefaults();
  context->SetLevelAngles(a, b, compass);
  return context;
}

// Without any levelling angle or heading the direction is kept; a heading
// alone turns the longitude.
TEST(RendererLevelRotation, HeadingAloneTurnsTheLongitude) {
  const struct {
    int compass;
    double lon, colat, expectedLon;
  } cases[] = {{0, 0.7, 1.1, 0.7}, {9000, 0.7, 1.1, 0.7 + kRendererLevelRotationPi / 2}, {9000, 2.0, 0.3, 2.0 + kRendererLevelRotationPi / 2 - 2 * kRendererLevelRotationPi},
               {-4500, -3.0, 2.5, -3.0 - kRendererLevelRotationPi / 4 + 2 * kRendererLevelRotationPi}};
  for (const auto& c : cases) {
    auto context = Levelled(0, 0, c.compass);
    EXPECT_EQ(context->levelAnglesSet, c.compass != 0 ? 1 : 0);
    const double in[2] = {c.lon, c.colat};
    double out[2];
    ApplyRendererLevelRotation(out, context.get(), in);
    EXPECT_NEAR(out[0], c.expectedLon, 1e-5) << c.compass << " " << c.lon;
    EXPECT_NEAR(out[1], c.colat, 1e-5) << c.compass << " " << c.lon;
  }
}

// The heading turns the panorama about its own vertical before the tilt:
// every heading keeps the panorama's zenith on the tilted up direction, and
// a direction at longitude l comes out where the tilt alone puts l + heading
// (not where it puts l, turned by the heading about the camera's axis).
TEST(RendererLevelRotation, HeadingIsAddedBeforeTheTilt) {
  const double a = 0.08, b = -0.05;
  const int a8 = static_cast<int>(a * 1e8), b8 = static_cast<int>(b * 1e8);
  const double up[3] = {-std::sin(a), std::cos(a) * std::sin(b), std::cos(a) * std::cos(b)};
  const double upDirection[2] = {std::atan2(up[1], up[0]), std::acos(up[2])};
  auto tiltOnly = Levelled(a8, b8, 0);
  const struct {
    int compass;  // 1/100 degree
    double heading;
  } cases[] = {{9000, kRendererLevelRotationPi / 2}, {-4500, -kRendererLevelRotationPi / 4}, {17000, 170 * kRendererLevelRotationPi / 180}, {2500, 25 * kRendererLevelRotationPi / 180}};
  for (const auto& c : cases) {
    auto context = Levelled(a8, b8, c.compass);
    ASSERT_NEAR(context->compassAngle, c.heading, 1e-12);
    double zenith[2];
    const double top[2] = {0.3, 0.0};
    ApplyRendererLevelRotation(zenith, context.get(), top);
    EXPECT_LT(Between(zenith, upDirection), 1e-4) << c.compass;
    for (double lon : {-3.1, -1.0, 0.0, 0.4, 2.9})
      for (double colat : {0.4, kRendererLevelRotationPi / 2, 2.6}) {
        const double in[2] = {lon, colat}, turned[2] = {lon + c.heading, colat};
        double out[2], expected[2], afterTilt[2];
        ApplyRendererLevelRotation(out, context.get(), in);
        ApplyRendererLevelRotation(expected, tiltOnly.get(), turned);
        ApplyRendererLevelRotation(afterTilt, tiltOnly.get(), in);
        afterTilt[0] += c.heading;
        EXPECT_LT(Between(out, expected), 1e-5) << c.compass << " " << lon << " " << colat;
        EXPECT_GE(out[0], -kRendererLevelRotationPi - 1e-12);
        EXPECT_LT(out[0], kRendererLevelRotationPi + 1e-12);
        // Turning after the tilt moves the direction by a visible amount.
        EXPECT_GT(Between(out, afterTilt), 1e-3) << c.compass << " " << lon << " " << colat;
      }
  }
}

}  // namespace
