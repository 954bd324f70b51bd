// Where a direction or scene point of a lens cell window lands in the lens
// preview, shared by the cell projection and the cell statistics.
#pragma once

#include <cmath>
#include <cstdint>

#include "stitch/core/LensPose.h"
#include "stitch/core/LensProjection.h"
#include "stitch/core/TrigTables.h"

struct LensLanding {
  double ideal[2] = {0, 0};  // undistorted image point, shift removed
  double q[2] = {0, 0};      // distorted image point, principal point included
  double radius = 0;         // distorted radius
  bool inFront = false;      // the point lies in front of the lens plane
  bool inside = false;       // in front and strictly inside the image rectangle
};

// The point at `distance` in direction (longitude, polar) from the camera
// centre, seen from the lens position (or the far direction itself when
// fromPosition is false), minus the normalised shift, through the lens's
// distortion. A point at or behind the lens plane is never inside.
inline LensLanding LandScenePoint(const LensPose& lens, const TrigTables& trig, double longitude, double polar,
                                  double distance, bool fromPosition, const double shift[2]) {
  double sinP, cosP, sinL, cosL;
  trig.SinCos(polar, &sinP, &cosP);
  trig.SinCos(longitude, &sinL, &cosL);
  double d[3] = {distance * sinP * cosL, distance * sinP * sinL, distance * cosP};
  if (fromPosition)
    for (int k = 0; k < 3; ++k) d[k] -= lens.position[k];
  const LensOrientation& o = lens.orientation;
  LensProjection& projection = *lens.projection;
  const double forward = o.sinYaw * d[1] + o.cosYaw * d[0];
  const double depth = d[2] * o.cosPolar + o.sinPolar * forward;
  LensLanding land;
  land.inFront = depth > 0;
  if (!land.inFront) return land;
  const double g = projection.focal / depth;
  const double u = o.cosYaw * d[1] - o.sinYaw * d[0];
  const double v = d[2] * o.sinPolar - forward * o.cosPolar;
  land.ideal[0] = g * (v * o.sinRoll - u * o.cosRoll) - shift[0];
  land.ideal[1] = g * (u * o.sinRoll + v * o.cosRoll) - shift[1];
  const double rho = std::sqrt(land.ideal[0] * land.ideal[0] + land.ideal[1] * land.ideal[1]);
  land.radius = projection.distortion.ImageRadius(rho);
  const double scale = land.radius / (rho + 1e-9);
  land.q[0] = projection.principal[0] + scale * land.ideal[0];
  land.q[1] = projection.principal[1] + scale * land.ideal[1];
  const double halfW = projection.unitDiagonal[0], halfH = projection.unitDiagonal[1];
  land.inside = -halfW < land.q[0] && land.q[0] < halfW && -halfH < land.q[1] && land.q[1] < halfH;
  return land;
}

// trunc(v + 0.5) into the int32 range (a value that is not a number counts
// as far below it).
inline int32_t RoundToInt32(double v) {
  const double t = std::trunc(v + 0.5);
  if (!(t > -2147483648.0)) return INT32_MIN;
  return t < 2147483647.0 ? static_cast<int32_t>(t) : INT32_MAX;
}

// Position of a landing in the preview, 1/32 pixel from the top-left corner
// of the image inside its margins. Points behind the lens land far outside.
inline void SourcePosition(const LensProjection& projection, const LensLanding& land, int32_t* x, int32_t* y) {
  if (!land.inFront) {
    *x = *y = INT32_MIN;
    return;
  }
  *x = RoundToInt32(32 * projection.halfDiagonal * (land.q[0] - projection.negativeUnitDiagonal[0]));
  *y = RoundToInt32(32 * projection.halfDiagonal * (land.q[1] - projection.negativeUnitDiagonal[1]));
}

// trunc(min(max(r, 0), 1.99) x 32768): radii and border weights in Q15.
inline uint16_t RadiusQ15(double r) {
  if (!(r > 0)) return 0;
  return static_cast<uint16_t>(std::fmin(r, 1.99) * 32768);
}

// Whether lens `lens` (with yaw lensYaw) may take the cell at (longitude,
// polar) on a 25-lens camera: each ring lens only within 45 degrees of its
// yaw, the bottom lenses each over their half of the turn or near the nadir.
inline bool LensYawRule25(int lens, double lensYaw, double longitude, double polar) {
  if (lens < 2) return true;
  if (lens <= 22) return std::fabs(WrapAngle(lensYaw - longitude)) <= 0.785398163397425;
  if (polar >= 3.126) return true;
  if (lens == 23) return std::fabs(WrapAngle(trig::kHalfPi - longitude)) <= 1.72787595947439;
  if (lens == 24) return std::fabs(WrapAngle(-trig::kHalfPi - longitude)) <= 1.88495559215382;
  return true;
}
