/*
 * Turns vectors into directions and back, and rotates vectors about the axes. Angles taken from a
 * vector pass through DirectionAtan, which completes a table arctangent to the full circle and
 * wraps it. The level and tilt functions share TurnAbout, which brings the longitude to zero,
 * tilts about y and turns the longitude back.
 */
#include "libs/tessaro/SphereGeometry.h"

#include <cmath>

#include "libs/tessaro/LinkTables.h"
#include "stitch/seams/LineGeometry.h"

namespace tessaro {

namespace {
// floor of a quotient as the wraps take it.
double WrapFloor(double q) {
  // -0.25 truncates to 0 and becomes -1; a whole negative quotient also drops by one, -1 to -2.
  double k = std::trunc(q);
  if (q < 0) k -= 1.0;
  return k;
}
}  // namespace

double WrapToTwoPi(double a) { return a - WrapFloor(a * kInvTwoPi) * kTwoPi; }

double FoldToPi(double a) {
  // An infinity would never leave the loops below, since adding or subtracting pi does not change
  // it.
  if (!std::isfinite(a)) return a;
  while (a < 0) a += kPi;
  while (a >= kPi) a -= kPi;
  return a;
}

double DirectionAtan(double num, double den) {
  if (std::fabs(den) < 1e-10) return num > 0 ? kPi / 2 : 3 * kPi / 2;
  double angle = LinkTables::Tables()->AtanRatio(num / den);
  // For num 1 and den -1 the arctangent is -pi/4, and adding pi gives 3pi/4.
  if (den < 0) angle += kPi;
  return WrapToTwoPi(angle);
}

Point2 VectorToSphere(const Vec3& v) {
  const double r = std::sqrt(v.x * v.x + v.y * v.y);
  return {DirectionAtan(v.y, v.x), DirectionAtan(r, v.z)};
}

Vec3 SphereToVector(Point2 direction) {
  double v[3];
  ::SphereToVector(*LinkTables::Tables(), direction.x, direction.y, v);
  return {v[0], v[1], v[2]};
}

Vec3 RotateZ(const Vec3& v, const AngleSinCos& a) {
  return {v.x * a.cosine - v.y * a.sine, v.x * a.sine + v.y * a.cosine, v.z};
}

Vec3 RotateZNeg(const Vec3& v, const AngleSinCos& a) {
  return {v.x * a.cosine + v.y * a.sine, v.y * a.cosine - v.x * a.sine, v.z};
}

Vec3 RotateY(const Vec3& v, const AngleSinCos& a) {
  return {v.x * a.cosine + v.z * a.sine, v.y, v.z * a.cosine - v.x * a.sine};
}

Vec3 RotateXNeg(const Vec3& v, const AngleSinCos& a) {
  return {v.x, v.y * a.cosine + v.z * a.sine, v.z * a.cosine - v.y * a.sine};
}

Vec3 RotateYThenXNeg(const Vec3& v, const AngleSinCos& a, const AngleSinCos& b) {
  return RotateXNeg(RotateY(v, a), b);
}

Vec3 RotateXThenYNeg(const Vec3& v, const AngleSinCos& a, const AngleSinCos& b) {
  // b is undone before a, the reverse of the order in RotateYThenXNeg.
  const Vec3 t{v.x, v.y * b.cosine - v.z * b.sine, v.y * b.sine + v.z * b.cosine};
  return {t.x * a.cosine - t.z * a.sine, t.y, t.z * a.cosine + t.x * a.sine};
}

Point2 Rotate2D(Point2 p, const AngleSinCos& a) {
  return {p.x * a.cosine - p.y * a.sine, p.x * a.sine + p.y * a.cosine};
}

Point2 Rotate2DNeg(Point2 p, const AngleSinCos& a) {
  return {p.x * a.cosine + p.y * a.sine, p.y * a.cosine - p.x * a.sine};
}

namespace {
// Rz(lon) Ry(tilt) Rz(-lon) v.
Vec3 TurnAbout(const Vec3& v, double lon, double tilt) {
  LinkTables::Tables();
  const AngleSinCos azimuth(lon);
  // With lon 0 and tilt p the zenith (0, 0, 1) goes to (sin p, 0, cos p).
  return RotateZ(RotateY(RotateZNeg(v, azimuth), AngleSinCos(tilt)), azimuth);
}
}  // namespace

Vec3 LevelVector(const Vec3& v, Point2 d) { return TurnAbout(v, d.x, -d.y); }
Vec3 TiltVector(const Vec3& v, Point2 d) { return TurnAbout(v, d.x, d.y); }
Vec3 TiltVectorOpposite(const Vec3& v, Point2 d) { return TurnAbout(v, WrapToPi(d.x + kPi), -d.y); }
Vec3 LevelVectorOpposite(const Vec3& v, Point2 d) { return TurnAbout(v, WrapToPi(d.x + kPi), d.y); }

}  // namespace tessaro
