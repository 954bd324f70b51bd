/*
 * Stores the placement of a lens and does the spherical trigonometry for directions. An
 * orientation computes its sines and cosines once, at construction, and the frame rotations read
 * only those, so a changed angle needs a new orientation. RotateSphereAngles works from tables and
 * hands over to its exact twin near the poles and for bearings close to a meridian.
 */
#include "stitch/core/LensPose.h"

#include <cmath>

#include "stitch/core/TrigTables.h"

LensOrientation::LensOrientation(double yawAngle, double polarAngle, double rollAngle)
    : tables(TrigTables::Instance()), yaw(yawAngle), polar(polarAngle), roll(rollAngle) {
  ::sincos(yaw, &sinYaw, &cosYaw);
  ::sincos(polar, &sinPolar, &cosPolar);
  ::sincos(roll, &sinRoll, &cosRoll);
}

LensPose::LensPose(LensProjection* lensProjection, const double lensPosition[3], const LensOrientation& aim,
                   const double panoramaRange[4])
    : LensPose(lensProjection, lensPosition, aim.yaw, aim.polar, aim.roll, panoramaRange) {}

LensPose::LensPose(LensProjection* lensProjection, const double lensPosition[3], double yaw, double polar,
                   double roll, const double panoramaRange[4])
    : tables(TrigTables::Instance()),
      firstRef(TrigTableRef::First()),
      secondRef(TrigTableRef::Second()),
      projection(lensProjection),
      orientation(yaw, polar, roll) {
  for (int i = 0; i < 3; ++i) position[i] = lensPosition[i];
  for (int i = 0; i < 4; ++i) range[i] = panoramaRange[i];
}

void RotateSphereAnglesExact(double phi0, double theta0, double bearing, double distance, double* phi,
                             double* theta) {
  *phi = 0;
  *theta = 0;
  const double c = std::sin(distance) * std::cos(bearing) * std::sin(theta0) + std::cos(distance) * std::cos(theta0);
  // At a pole the longitude is undefined, so phi0 is kept rather than a value made of rounding
  // noise.
  if (c > 1 - 1e-10) {
    *phi = phi0;
    *theta = 0;
    return;
  }
  if (c < -1 + 1e-10) {
    *phi = phi0;
    *theta = trig::kPi;
    return;
  }
  *theta = std::acos(c);
  // m / s is the cotangent of the longitude change. From the equator, a quarter turn along bearing
  // pi / 2 gives m = 0 and s = 1, so delta is pi / 2.
  const double m = std::tan(trig::kPi / 2 - distance) * std::sin(theta0) - std::cos(theta0) * std::cos(bearing);
  const double s = std::fabs(std::sin(bearing));
  const double wrapped = WrapAngle(bearing);
  if (s >= std::fabs(m) * 1e-10 + 1e-14) {
    const double delta = trig::kPi / 2 - std::atan(m / s);
    *phi = WrapAngle(wrapped > 0 ? phi0 + delta : phi0 - delta);
    return;
  }
  // The bearing runs along the meridian: stay on it or cross a pole.
  const bool stays = (std::fabs(wrapped) < trig::kPi / 2 && theta0 - distance > 0) ||
                     (std::fabs(wrapped) >= trig::kPi / 2 && theta0 + distance < trig::kPi);
  *phi = stays ? phi0 : WrapAngle(phi0 + trig::kPi);
}

void RotateSphereAngles(const TrigTableRef* ref, double phi0, double theta0, double bearing, double distance,
                        double* phi, double* theta) {
  const TrigTables* t = ref->tables;
  double sinTheta0, cosTheta0, sinA, cosA, sinB, cosB;
  t->SinCos(theta0, &sinTheta0, &cosTheta0);
  t->SinCos(bearing, &sinA, &cosA);
  t->SinCos(distance, &sinB, &cosB);
  const double c = sinB * cosA * sinTheta0 + cosB * cosTheta0;
  // The arc cosine is steep near 1 and -1, where a table step would cost precision; 0.999 is about
  // 2.6 degrees from a pole.
  if (std::fabs(c) > 0.999) {
    RotateSphereAnglesExact(phi0, theta0, bearing, distance, phi, theta);
    return;
  }
  const double th = t->Acos(c);
  const double tn = t->Tan(trig::kHalfPi - distance);
  const double m = tn * sinTheta0 - cosA * cosTheta0;
  const double s = std::fabs(sinA);
  // A small s would make m / s huge, so bearings near a meridian take the exact path, which has
  // its own rule for them.
  if (s < std::fabs(m) * 1e-10 + 0.0005) {
    RotateSphereAnglesExact(phi0, theta0, bearing, distance, phi, theta);
    return;
  }
  const double delta = trig::kHalfPi - t->AtanRatio(m / s);
  *phi = WrapAngle(WrapAngle(bearing) > 0 ? phi0 + delta : phi0 - delta);
  *theta = th;
}

void DirectionToSphere(const TrigTableRef* ref, double x, double y, double z, double* phi, double* theta) {
  const TrigTables* t = ref->tables;
  double lon;
  if (std::fabs(x) < 1e-10) {
    lon = y > 0 ? trig::kPi / 2 : 3 * trig::kPi / 2;
  } else {
    // The arc tangent covers only half a turn, so a negative x adds pi: (-1, -1) gives pi / 4,
    // then 5 pi / 4, and WrapAngle brings it to -3 pi / 4.
    lon = t->AtanRatio(y / x);
    if (x < 0) lon += trig::kPi;
    lon -= trig::kTwoPi * std::floor(lon * trig::kInvTwoPi);
  }
  const double b = std::sqrt(x * x + y * y);
  double pol;
  if (std::fabs(z) < 1e-10) {
    // Here b is zero only when x and y vanish as well, so 3 pi / 2 comes out just for a vector
    // without direction.
    pol = b > 0 ? trig::kPi / 2 : 3 * trig::kPi / 2;
  } else {
    pol = t->AtanRatio(b / z);
    if (z < 0) pol += trig::kPi;
    pol -= trig::kTwoPi * std::floor(pol * trig::kInvTwoPi);
  }
  *phi = WrapAngle(lon);
  *theta = pol;
}
