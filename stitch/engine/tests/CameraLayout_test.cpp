/*
 * Checks the nominal lens positions and the linking rule of two camera layouts, the rings of 25
 * lenses and the ten columns of three with or without a nadir image, against literal tables.
 * Positions depend on lens count and index alone. The linking rule also takes each image's current
 * yaw and polar angle, so its cases need not match the nominal positions.
 */
#include "stitch/engine/CameraLayout.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

constexpr double kDeg = M_PI / 180;
// Radians a case stays inside a limit: far above double rounding near 1, far below a degree.
constexpr double kEps = 1e-9;

// Lenses 2 and 9 each start a ring of seven at yaw 180 that steps down by 360 / 7, so lens 5 is
// three steps on, at about 25.7 degrees.
TEST(CameraLayout, RingPositions) {
  struct Case {
    int k;
    double yawDeg, polar, radius;
  } cases[] = {
      {0, 90, 0.19065555555555555 * M_PI, 0.142722},   {1, -90, 0.19065555555555555 * M_PI, 0.142722},
      {2, 180, 0.305 * M_PI, 0.180114},                 {5, 180 - 3 * 360.0 / 7, 0.305 * M_PI, 0.180114},
      {8, 180 - 6 * 360.0 / 7, 0.305 * M_PI, 0.180114}, {9, 180, 0.5 * M_PI, 0.1605},
      {15, 180 - 6 * 360.0 / 7, 0.5 * M_PI, 0.1605},    {16, 180, 0.695 * M_PI, 0.180114},
      {23, 90, 0.80934444444444453 * M_PI, 0.142722},   {24, -90, 0.80934444444444453 * M_PI, 0.142722},
  };
  for (const Case& c : cases) {
    const LensPosition p = NominalLensPosition(25, c.k);
    EXPECT_NEAR(p.yaw, c.yawDeg * kDeg, 1e-12) << c.k;
    EXPECT_DOUBLE_EQ(p.polar, c.polar) << c.k;
    EXPECT_DOUBLE_EQ(p.radius, c.radius) << c.k;
  }
}

// The column is k / 3 and the row k % 3: k = 19 is the middle row of column 6, at -216 + 360 =
// 144.
TEST(CameraLayout, ColumnPositionsTurnAcrossThePole) {
  struct Case {
    int count, k;
    double yawDeg, polarDeg, radius;
  } cases[] = {
      {30, 0, -180, 3.73, 0.06204},    // column 0, top row: yaw 0 (negative zero) goes to -180
      {30, 1, 0, 99.71, 0.01566},      // middle row keeps its yaw
      {30, 2, -180, 179.46, 0.07158},  // bottom row across the pole
      {30, 4, -36, 99.71, 0.01566},    // column 1
      {30, 3, 144, 3.73, 0.06204},     // -36 + 180
      {30, 16, -180, 99.71, 0.01566},  // column 5 stays at -180
      {30, 15, 0, 3.73, 0.06204},      // -180 + 180
      {30, 19, 144, 99.71, 0.01566},   // column 6 raised by a turn
      {30, 18, -36, 3.73, 0.06204},    // 144 - 180
      {31, 28, 36, 99.71, 0.01566},    // column 9
      {31, 30, 0, 0.99999444444444441 * 180, 0.07158},  // the nadir image
  };
  for (const Case& c : cases) {
    const LensPosition p = NominalLensPosition(c.count, c.k);
    // The tolerance also pins the sign: +180 in place of -180 is the same direction but fails
    // here.
    EXPECT_NEAR(p.yaw, c.yawDeg * kDeg, 1e-12) << c.k;
    EXPECT_NEAR(p.polar, c.polarDeg * kDeg, 1e-12) << c.k;
    EXPECT_DOUBLE_EQ(p.radius, c.radius) << c.k;
  }
  EXPECT_NEAR(ColumnYaw(5), -M_PI, 1e-15);
  EXPECT_NEAR(ColumnYaw(6), 144 * kDeg, 1e-12);
}

TEST(CameraLayout, LinkingRulesAtTheirLimits) {
  // Limits of 60, 110 and 50 degrees for rings and caps, then 40 and 60 for columns. The cases at
  // a limit start from angle 0, so the difference is the limit itself, without rounding.
  const double near = M_PI / 3, cap = 0.61111111111111116 * M_PI, ringPolar = 0.27777777777777779 * M_PI;
  const double columnYaw = 0.22222222222222224 * M_PI, columnPolar = M_PI / 3;
  // A distance equal to its limit no longer links. Two lenses of one cap are exempt from the yaw
  // limit but not from the polar one. Yaw distance goes the short way round: -180 and 144 are 36
  // apart, not 324.
  struct Case {
    const char* name;
    int count, i, j;
    double yawI, polarI, yawJ, polarJ;
    // Asked of i about j, which is not symmetric: the nadir image 30 takes bottom-row images, but
    // image 29 does not take it.
    bool linked;
  } cases[] = {
      {"ring pair inside 60", 25, 2, 3, 0, 1.0, near - kEps, 1.0, true},
      {"ring pair at 60", 25, 2, 3, 0, 1.0, near, 1.0, false},
      {"ring pair 70 apart", 25, 2, 9, 0, 1.0, 70 * kDeg, 1.3, false},
      {"cap and ring 70 apart", 25, 0, 2, 0, 0.6, 70 * kDeg, 1.0, true},
      {"ring and cap 70 apart", 25, 2, 24, 0, 2.2, -70 * kDeg, 2.5, true},
      {"cap and ring inside 110", 25, 0, 2, 0, 0.6, cap - kEps, 1.0, true},
      {"cap and ring at 110", 25, 0, 2, 0, 0.6, cap, 1.0, false},
      {"same cap at 110", 25, 0, 1, 0, 0.6, cap, 0.6, true},
      {"same cap 150 apart", 25, 0, 1, 0, 0.6, 150 * kDeg, 0.6 + ringPolar - kEps, true},
      {"lower cap 180 apart", 25, 23, 24, M_PI / 2, 2.5, -M_PI / 2, 2.5, true},
      {"different caps 150 apart", 25, 0, 23, 0, 1.2, 150 * kDeg, 1.2, false},
      {"polar inside 50", 25, 9, 10, 0, 1.0, 0, 1.0 + ringPolar - kEps, true},
      {"polar at 50", 25, 9, 10, 0, 0, 0, ringPolar, false},
      {"polar at 50, same cap", 25, 0, 1, 0, 0, M_PI, ringPolar, false},
      {"column inside 40 and 60", 30, 0, 4, 0, 1.0, columnYaw - kEps, 1.0 + columnPolar - kEps, true},
      {"column at 40", 30, 0, 3, 0, 1.0, columnYaw, 1.0, false},
      {"column polar at 60", 30, 0, 1, 0, 0, 0, columnPolar, false},
      {"36 apart, 10 polar", 30, 3, 4, -36 * kDeg, 80 * kDeg, 0, 90 * kDeg, true},
      {"36 apart, 10 polar, reverse", 30, 4, 3, 0, 90 * kDeg, -36 * kDeg, 80 * kDeg, true},
      {"yaw wrap -180 / 144", 30, 15, 18, -M_PI, 1.0, 144 * kDeg, 1.0, true},
      {"yaw wrap 144 / -180", 31, 18, 15, 144 * kDeg, 1.0, -M_PI, 1.0, true},
      {"yaw wrap 179 / -179", 25, 9, 15, 179 * kDeg, 1.5, -179 * kDeg, 1.5, true},
      {"nadir takes bottom row", 31, 30, 2, 0, M_PI, 2.0, 0.2, true},
      {"nadir skips middle row", 31, 30, 4, 0, M_PI, 0, M_PI, false},
      {"nobody takes the nadir", 31, 29, 30, 0, M_PI, 0, M_PI, false},
      {"no self link", 31, 30, 30, 0, M_PI, 0, M_PI, false},
      {"no self link, ring", 25, 4, 4, 0, 1.0, 0, 1.0, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(LinkedInLayout(c.count, c.i, c.j, c.yawI, c.polarI, c.yawJ, c.polarJ), c.linked) << c.name;
}

} // namespace
