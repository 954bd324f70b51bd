/*
 * Turns mesh directions, given as longitude and polar angle, into points and into the angles
 * between them. For angles, table lookups serve the common case; near a cosine of 1 or -1, where
 * the arc cosine magnifies small errors, library functions take over.
 */
#include "stitch/output/MeshGeometry.h"

#include <cmath>

#include "stitch/core/TrigTables.h"

namespace {
constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2 * kPi;
}  // namespace

MeshPoint SphereDirectionLookup(double longitude, double polar, double range) {
  const TrigTables& t = *TrigTables::Instance();
  double sinLon, cosLon, sinPolar, cosPolar;
  t.SinCos(longitude, &sinLon, &cosLon);
  t.SinCos(polar, &sinPolar, &cosPolar);
  return MeshPoint{range * sinPolar * cosLon, range * sinPolar * sinLon, range * cosPolar};
}

double MeshVertexAngle(const MeshVertex& a, const MeshVertex& b) {
  const TrigTables& t = *TrigTables::Instance();
  const double c = t.SinNearest(a.polar) * t.SinNearest(b.polar) * t.CosNearest(b.longitude - a.longitude) +
                   t.CosNearest(a.polar) * t.CosNearest(b.polar);
  if (std::fabs(c) <= 0.999) return t.Acos(c);
  // Wraps the longitude difference into [-pi, pi), so that vertices on both sides of the seam
  // count as neighbours: 6.25 becomes about -0.033.
  const double delta = b.longitude - a.longitude - kTwoPi * std::floor((b.longitude - a.longitude + kPi) / kTwoPi);
  if (std::fabs(delta) < 0.05) {
    const double dp = b.polar - a.polar;
    return std::sqrt(delta * delta * std::fabs(std::sin(a.polar) * std::sin(b.polar)) + dp * dp);
  }
  const double exact = std::sin(a.polar) * std::sin(b.polar) * std::cos(b.longitude - a.longitude) +
                       std::cos(a.polar) * std::cos(b.polar);
  // Rounding can push the sum past 1 or -1, where acos gives NaN.
  if (exact > 1 - 1e-10) return 0.0;
  if (exact < -1 + 1e-10) return kPi;
  return std::acos(exact);
}
