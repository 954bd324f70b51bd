// Directions, vectors and rotations of the linking library.
//
// A direction is a Point2 read as (longitude, polar): longitude in the x-y
// plane from +x towards +y, polar angle from the zenith +z. Its unit vector is
// (cos lon sin p, sin lon sin p, cos p). Sines and cosines come from the
// process-wide trigonometric tables shared with the stitching library.
#pragma once

#include "stitch/core/TrigTables.h"

namespace tessaro {

// An angle with its table sine and cosine (the stitching library's type).
using AngleSinCos = CachedAngle;

struct Point2 {
  double x = 0;
  double y = 0;
};

struct Vec3 {
  double x = 0;
  double y = 0;
  double z = 0;

  Vec3() = default;
  Vec3(double ax, double ay, double az) : x(ax), y(ay), z(az) {}
  void Set(double ax, double ay, double az) { x = ax, y = ay, z = az; }
  double X() const { return x; }
  double Y() const { return y; }
  double Z() const { return z; }

  static Vec3 Add(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
  static Vec3 Sub(const Vec3& a, const Vec3& b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
};

inline Point2 Vec3ToPoint2(const Vec3& v) { return {v.x, v.y}; }
inline Point2 operator+(Point2 a, Point2 b) { return {a.x + b.x, a.y + b.y}; }
inline Point2 operator-(Point2 a, Point2 b) { return {a.x - b.x, a.y - b.y}; }

// The decimal constants every wrap uses.
constexpr double kTwoPi = trig::kTwoPi;
constexpr double kInvTwoPi = trig::kInvTwoPi;
constexpr double kPi = trig::kPi;

// a - floor((a + pi) / 2pi) 2pi, floor taken as truncation minus one for
// negative quotients.
inline double WrapToPi(double a) { return WrapAngle(a); }
// a - floor(a / 2pi) 2pi with the same floor.
double WrapToTwoPi(double a);
// Adds pi while negative, subtracts pi while pi or more.
double FoldToPi(double a);

// Angle of the ratio num / den in [0, 2pi): pi/2 or 3pi/2 for a denominator
// below 1e-10 in size (3pi/2 unless num is positive), else the table
// arctangent, plus pi for a negative denominator.
double DirectionAtan(double num, double den);
// Starts the read of the table entry DirectionAtan(num, den) interpolates
// from (nothing for the cases that take no table entry), so that the reads of
// a batch of arctangents overlap instead of waiting one after the other.
inline void PrefetchDirectionAtan(const double* atanTable, double num, double den) {
  if (!(std::fabs(den) >= 1e-10)) return;
  const double r = num / den;
  if (!(std::fabs(r) < 1.999)) return;
  __builtin_prefetch(atanTable + trig::TruncIndex(r * 131072.0 + 262144.0));
}

// Direction of a vector (longitude and polar by the direction arctangent).
Point2 VectorToSphere(const Vec3& v);
// Unit vector of a direction, table sines and cosines.
Vec3 SphereToVector(Point2 direction);

// Rotations of a vector by cached angles; the input is not changed.
Vec3 RotateZ(const Vec3& v, const AngleSinCos& a);     // about z by +a
Vec3 RotateZNeg(const Vec3& v, const AngleSinCos& a);  // about z by -a
Vec3 RotateY(const Vec3& v, const AngleSinCos& a);
Vec3 RotateXNeg(const Vec3& v, const AngleSinCos& a);
// RotateY by a, then RotateXNeg by b.
Vec3 RotateYThenXNeg(const Vec3& v, const AngleSinCos& a, const AngleSinCos& b);
// About x by +b, then about y by -a: the inverse of RotateYThenXNeg.
Vec3 RotateXThenYNeg(const Vec3& v, const AngleSinCos& a, const AngleSinCos& b);
Point2 Rotate2D(Point2 p, const AngleSinCos& a);
Point2 Rotate2DNeg(Point2 p, const AngleSinCos& a);

// Tilts by a direction d = (lon, p). LevelVector carries d onto the zenith
// (Rz(lon) Ry(-p) Rz(-lon)); TiltVector carries the zenith onto d, its
// inverse. The opposite forms use the longitude lon + pi and the other sign
// of tilt: the same rotations up to table rounding.
Vec3 LevelVector(const Vec3& v, Point2 d);
Vec3 TiltVector(const Vec3& v, Point2 d);
Vec3 TiltVectorOpposite(const Vec3& v, Point2 d);
Vec3 LevelVectorOpposite(const Vec3& v, Point2 d);

}  // namespace tessaro
