/*
 * Checks the spherical steps and the lens frame against plain vector arithmetic. Angles are a
 * longitude phi and a polar angle theta measured from the +z axis. Unit turns such a pair into a
 * vector, and Walk uses it to compute a great-circle step without the tables, as a reference for
 * RotateSphereAngles and its exact variant. DirectionToSphere is tested as the inverse of Unit,
 * and LensPose by going into the lens frame and back.
 */
#include "stitch/core/LensPose.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

#include "stitch/core/TrigTables.h"

namespace {

struct Vec {
  double x, y, z;
};
// Theta 0 gives (0, 0, 1) for every phi; theta pi/2 with phi 0 gives (1, 0, 0).
Vec Unit(double phi, double theta) {
  return {std::sin(theta) * std::cos(phi), std::sin(theta) * std::sin(phi), std::cos(theta)};
}
double Dot(const Vec& a, const Vec& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

// Independent geodesic step: start at (phi0, theta0), face north (toward
// theta = 0), turn by the bearing toward increasing longitude, walk `dist`.
Vec Walk(double phi0, double theta0, double bearing, double dist) {
  // p, north and east are unit vectors at right angles to each other, so the mix t below has
  // length 1 and is tangent to the sphere at p.
  const Vec p = Unit(phi0, theta0);
  const Vec north = {-std::cos(theta0) * std::cos(phi0), -std::cos(theta0) * std::sin(phi0), std::sin(theta0)};
  const Vec east = {-std::sin(phi0), std::cos(phi0), 0};
  const Vec t = {std::cos(bearing) * north.x + std::sin(bearing) * east.x,
                 std::cos(bearing) * north.y + std::sin(bearing) * east.y,
                 std::cos(bearing) * north.z + std::sin(bearing) * east.z};
  // Moves along the great circle through p and t: dist 0 gives p, dist pi/2 gives t.
  return {std::cos(dist) * p.x + std::sin(dist) * t.x, std::cos(dist) * p.y + std::sin(dist) * t.y,
          std::cos(dist) * p.z + std::sin(dist) * t.z};
}

TEST(RotateSphereAngles, SpecialPaths) {
  const TrigTableRef* ref = TrigTableRef::First();
  // The first four numbers are the input, the last two the expected result. In the last row the
  // walk goes from 2.5 by 0.9 to 3.4, past the lower pole at pi, so theta folds back to 2 * pi -
  // 3.4, about 2.88, and the longitude turns by pi.
  struct Case {
    double phi0, theta0, bearing, dist, phi, theta;
  } cases[] = {
      {0.4, 1.1, 0.8, 0.0, 0.4, 1.1},                   // distance 0: the start
      {0.3, 0.5, 0.0, 0.7, WrapAngle(0.3 + M_PI), 0.2}, // crosses the pole
      {-1.0, 1.0, M_PI, 0.5, -1.0, 1.5},                // stays on the meridian
      {2.0, 2.5, M_PI, 0.9, WrapAngle(2.0 + M_PI), 2 * M_PI - 3.4},
  };
  for (const Case& c : cases) {
    for (bool exact : {false, true}) {
      double phi, theta;
      if (exact)
        RotateSphereAnglesExact(c.phi0, c.theta0, c.bearing, c.dist, &phi, &theta);
      else
        RotateSphereAngles(ref, c.phi0, c.theta0, c.bearing, c.dist, &phi, &theta);
      EXPECT_NEAR(phi, c.phi, 1e-9) << c.theta0 << " " << c.bearing << " exact " << exact;
      EXPECT_NEAR(theta, c.theta, 1e-9) << c.theta0 << " " << c.bearing << " exact " << exact;
    }
  }
}

TEST(RotateSphereAngles, MatchesAnIndependentGeodesicStep) {
  const TrigTableRef* ref = TrigTableRef::First();
  std::mt19937 random(11);
  // The ranges stay clear of the poles and of distances near 0 and pi, where longitude or
  // direction is poorly defined.
  std::uniform_real_distribution<double> phi(-M_PI, M_PI), theta(0.05, M_PI - 0.05), bearing(-2 * M_PI, 2 * M_PI),
      dist(0.01, M_PI - 0.01);
  for (int i = 0; i < 5000; ++i) {
    const double p0 = phi(random), t0 = theta(random), a = bearing(random), b = dist(random);
    const Vec expected = Walk(p0, t0, a, b);
    double p, t, pe, te;
    RotateSphereAngles(ref, p0, t0, a, b, &p, &t);
    RotateSphereAnglesExact(p0, t0, a, b, &pe, &te);
    // The dot product of unit vectors is the cosine of the angle between them, so exceeding
    // cos(1e-7) means an error below 1e-7 radians. Comparing vectors also avoids a false jump
    // between -pi and pi. The table version is allowed 2e-6.
    ASSERT_GT(Dot(Unit(pe, te), expected), std::cos(1e-7)) << p0 << " " << t0 << " " << a << " " << b;
    ASSERT_GT(Dot(Unit(p, t), expected), std::cos(2e-6)) << p0 << " " << t0 << " " << a << " " << b;
    ASSERT_GE(p, -M_PI - 1e-12);
    ASSERT_LE(p, M_PI + 1e-12);
  }
}

TEST(DirectionToSphere, AxesAndDegenerateVectors) {
  const TrigTableRef* ref = TrigTableRef::Second();
  // With x and y both 0 the longitude is undefined, and the two rows of that kind expect -pi/2.
  // The zero vector gets theta 3 * pi/2, outside the usual 0 to pi. Inputs need not have length 1,
  // as (0, 2, 0) shows.
  struct Case {
    double x, y, z, phi, theta;
  } cases[] = {
      {0, 0, 1, -M_PI / 2, 0},            // straight up
      {0, 0, 0, -M_PI / 2, 3 * M_PI / 2}, // the zero vector
      {-1, 0, 0, M_PI, M_PI / 2},         // longitude pi, not -pi
      {0, 2, 0, M_PI / 2, M_PI / 2},      //
      {0, -1, -1, -M_PI / 2, 3 * M_PI / 4},
      {1, 1, 0, M_PI / 4, M_PI / 2},
  };
  for (const Case& c : cases) {
    double phi, theta;
    DirectionToSphere(ref, c.x, c.y, c.z, &phi, &theta);
    EXPECT_NEAR(phi, c.phi, 1e-12) << c.x << "," << c.y << "," << c.z;
    EXPECT_NEAR(theta, c.theta, 1e-12) << c.x << "," << c.y << "," << c.z;
  }
}

TEST(DirectionToSphere, InvertsTheUnitVector) {
  const TrigTableRef* ref = TrigTableRef::Second();
  std::mt19937 random(3);
  std::uniform_real_distribution<double> phi(-M_PI, M_PI), theta(0.001, M_PI - 0.001), scale(0.01, 100);
  for (int i = 0; i < 5000; ++i) {
    const double p = phi(random), t = theta(random), s = scale(random);
    const Vec v = Unit(p, t);
    double pr, tr;
    DirectionToSphere(ref, s * v.x, s * v.y, s * v.z, &pr, &tr);
    ASSERT_NEAR(tr, t, 1e-9);
    // Wrapping the difference makes -pi and pi agree. Near a pole a small displacement is a large
    // change of longitude, so the tolerance grows by 1 / sin(t), to 1e-6 at t = 0.001.
    ASSERT_NEAR(WrapAngle(pr - p), 0.0, 1e-9 / std::sin(t));
  }
}

TEST(LensPose, AxisLandsAtTheCentreAndTheFrameRoundTrips) {
  const double range[4] = {-M_PI, 0, M_PI, M_PI};
  const double position[3] = {0.1, 0.0, -0.05};
  // The projection is null, so the frame conversions used here must work from the angles alone.
  const LensPose pose(nullptr, position, 2.2, 0.7, -1.3, range);
  EXPECT_EQ(pose.position[2], -0.05);
  EXPECT_EQ(pose.range[3], M_PI);
  EXPECT_EQ(pose.orientation.sinRoll, std::sin(-1.3));
  EXPECT_EQ(pose.firstRef, TrigTableRef::First());
  EXPECT_EQ(pose.secondRef, TrigTableRef::Second());
  double u, v, z;
  // The direction equals the pose's own axis, so it lands on (0, 0, 1) whatever the roll; the
  // non-zero position has no effect on it either.
  pose.ToLensFrame(std::sin(2.2), std::cos(2.2), std::sin(0.7), std::cos(0.7), &u, &v, &z);
  EXPECT_NEAR(u, 0, 1e-15);
  EXPECT_NEAR(v, 0, 1e-15);
  EXPECT_NEAR(z, 1, 1e-15);
  // Off-axis directions come back through FromLensFrame.
  for (double off : {0.1, 0.4, 0.9}) {
    const Vec d = Unit(2.2 + off, 0.7 + off / 2);
    pose.ToLensFrame(std::sin(2.2 + off), std::cos(2.2 + off), std::sin(0.7 + off / 2), std::cos(0.7 + off / 2), &u,
                     &v, &z);
    double world[3];
    // FromLensFrame takes plane coordinates at depth 1, with the sign of the first axis opposite
    // to u. Its result is not normalised, so multiplying by z restores the unit vector d.
    pose.FromLensFrame(-u / z, v / z, world);
    EXPECT_NEAR(world[0] * z, d.x, 1e-14);
    EXPECT_NEAR(world[1] * z, d.y, 1e-14);
    EXPECT_NEAR(world[2] * z, d.z, 1e-14);
  }
}

} // namespace
