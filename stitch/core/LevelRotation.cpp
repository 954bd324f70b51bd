/*
 * Turns a panorama direction into a unit vector, applies the job's two levelling rotations and
 * converts it back to angles. Both conversions use table trigonometry.
 */
#include "stitch/core/LevelRotation.h"

#include <cmath>

#include "stitch/core/StitchContext.h"
#include "stitch/core/TrigTables.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2 * kPi;

// Exact negative integers also drop by one: -1 gives -2. LevelWrapLongitude therefore turns -3 pi
// into pi, not -pi.
double LevelFloor(double q) {
  double k = std::trunc(q);
  if (q < 0) k -= 1.0;
  return k;
}

// Angle of (numerator over denominator) brought into 0..2pi; the degenerate
// rule when the denominator vanishes.
double HalfPlaneAngle(const TrigTables& tables, double numerator, double denominator) {
  if (std::fabs(denominator) < 1e-10) return numerator > 0 ? kPi / 2 : 3 * kPi / 2;
  double a = tables.AtanRatio(numerator / denominator);
  if (denominator < 0) a += kPi;
  return a - kTwoPi * LevelFloor(a / kTwoPi);
}

}  // namespace

double LevelWrapLongitude(double angle) { return angle - kTwoPi * LevelFloor((angle + kPi) / kTwoPi); }

void ApplyLevelRotation(const TrigTables& tables, const StitchContext& context, double lon, double lat,
                        double* outLon, double* outLat) {
  if (!context.levelAnglesSet) {
    *outLon = lon;
    *outLat = lat;
    return;
  }
  const double sr = context.levelSinA, cr = context.levelCosA;
  const double sp = context.levelSinB, cp = context.levelCosB;
  double sinLon, cosLon, sinLat, cosLat;
  tables.SinCos(lon, &sinLon, &cosLon);
  tables.SinCos(lat, &sinLat, &cosLat);
  const double x = sinLat * cosLon, y = sinLat * sinLon, z = cosLat;
  // The rotation about y comes first and the one about x works on its z1; swapping them would give
  // another direction.
  const double x1 = x * cr - z * sr;
  const double z1 = x * sr + z * cr;
  const double y2 = z1 * sp + y * cp;
  const double z2 = z1 * cp - y * sp;
  *outLon = LevelWrapLongitude(HalfPlaneAngle(tables, y2, x1));
  *outLat = HalfPlaneAngle(tables, std::sqrt(x1 * x1 + y2 * y2), z2);
}
