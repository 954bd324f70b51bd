/*
 * Turns a direction, given as longitude and polar angle, by the heading and two tilts held in the
 * context, going through a unit vector and back to angles.
 */
#include "stitch/render/LevelRotation.h"

#include <cmath>

#include "stitch/core/StitchContext.h"

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kTwoPi = 2 * kPi;

// arctan(num/den) plus pi when den < 0, brought into 0..2 pi; the axis
// cases when |den| is below 1e-10.
double TurnAngle(double num, double den) {
  double a;
  if (std::fabs(den) >= 1e-10) {
    a = std::atan(num / den);
    if (den < 0) a += kPi;
    a -= kTwoPi * std::floor(a / kTwoPi);
  } else {
    a = num > 0 ? kPi / 2 : 3 * kPi / 2;
  }
  return a;
}

}  // namespace

void ApplyRendererLevelRotation(double out[2], const StitchContext* context, const double in[2]) {
  // Without level angles the direction passes through unchanged, the heading included.
  if (!context || !context->levelAnglesSet) {
    out[0] = in[0];
    out[1] = in[1];
    return;
  }
  const double lon = in[0] + context->compassAngle, lat = in[1];
  const double x = std::sin(lat) * std::cos(lon), y = std::sin(lat) * std::sin(lon), z = std::cos(lat);
  const double sr = context->levelSinA, cr = context->levelCosA, sp = context->levelSinB, cp = context->levelCosB;
  const double x1 = x * cr - z * sr, z1 = x * sr + z * cr;
  const double y2 = z1 * sp + y * cp, z2 = z1 * cp - y * sp;
  const double d = TurnAngle(y2, x1);
  // Moves the angle from 0..2 pi to -pi..pi: 3 pi / 2 gives floor(1.25) = 1 and so -pi / 2.
  out[0] = d - kTwoPi * std::floor((d + kPi) / kTwoPi);
  // The root is never negative, so the polar angle stays in 0..pi.
  out[1] = TurnAngle(std::sqrt(x1 * x1 + y2 * y2), z2);
}
