/*
 * Maps lens pixels to longitude and polar angle for a posed lens, and finds the box of angles the
 * lens covers. SetPose must run first, as it stores the projection, the position and the sines and
 * cosines that the other methods read. A pixel becomes a ray in LensRay, is turned by LensToCamera
 * and ends as angles. ComputeFootprint follows that path along the image border.
 */
#include "stitch/engine/LensGeometry.h"

#include <cfloat>
#include <cmath>

#include "stitch/core/LensPose.h"
#include "stitch/core/TrigTables.h"

LensGeometry::LensGeometry(int32_t index)
    : trig(TrigTables::Instance()), sinCosRef(TrigTableRef::First()), atanRef(TrigTableRef::Second()),
      lensIndex(index) {
  orientation.trig = trig;
}

// Leaves the footprint as it was, so ComputeFootprint has to run again after a pose change.
void LensGeometry::SetPose(int32_t width, int32_t height, double posYaw, double posPolar, double posRadius,
                           double yaw, double pitch, double roll, double principalX, double principalY,
                           double focal) {
  projection.Init(width, height, principalX, principalY, focal);
  positionYaw = posYaw;
  positionPolar = posPolar;
  positionRadius = posRadius;
  const double sinPolar = std::sin(posPolar);
  positionX = posRadius * sinPolar * std::cos(posYaw);
  positionY = posRadius * sinPolar * std::sin(posYaw);
  positionZ = posRadius * std::cos(posPolar);
  orientation.yaw = yaw;
  orientation.pitch = pitch;
  orientation.roll = roll;
  ::sincos(yaw, &sinYaw, &cosYaw);
  ::sincos(pitch, &sinPitch, &cosPitch);
  ::sincos(roll, &sinRoll, &cosRoll);
}

void LensGeometry::LensRay(double x, double y, double ray[3]) const {
  const double lx = x - projection.principal[0];
  const double ly = y - projection.principal[1];
  // The small addend keeps rho above 0 at the principal point, where the next line would otherwise
  // divide by zero.
  const double rho = std::sqrt(lx * lx + ly * ly) + 1e-9;
  const double s = projection.distortion.IdealRadius(rho) / rho;
  ray[0] = -s * lx;
  ray[1] = s * ly;
  ray[2] = projection.focal;
}

// Applies roll, then pitch, then yaw, keeping the length. The lens axis (0, 0, 1) becomes (sin
// pitch cos yaw, sin pitch sin yaw, cos pitch), so pitch is the axis's polar angle.
void LensGeometry::LensToCamera(const double lens[3], double camera[3]) const {
  const double u = lens[0] * cosRoll + lens[1] * sinRoll;
  const double v = lens[1] * cosRoll - lens[0] * sinRoll;
  const double h = lens[2] * sinPitch - v * cosPitch;
  camera[2] = lens[2] * cosPitch + v * sinPitch;
  camera[0] = h * cosYaw - u * sinYaw;
  camera[1] = h * sinYaw + u * cosYaw;
}

void LensGeometry::DirectionToAngles(double x, double y, double z, double* lon, double* polar) const {
  DirectionToSphere(atanRef, x, y, z, lon, polar);
}

void LensGeometry::PixelToDirection(double x, double y, double distance, double* lon, double* polar) const {
  double ray[3];
  LensRay(x, y, ray);
  // Gives the ray the length `distance`, so that adding the lens position yields a scene point as
  // seen from the origin.
  const double scale = distance / std::sqrt(ray[0] * ray[0] + ray[1] * ray[1] + ray[2] * ray[2]);
  for (double& c : ray) c *= scale;
  double v[3];
  LensToCamera(ray, v);
  DirectionToAngles(v[0] + positionX, v[1] + positionY, v[2] + positionZ, lon, polar);
}

void LensGeometry::ComputeFootprint() {
  const double halfW = projection.unitDiagonal[0];
  const double halfH = projection.unitDiagonal[1];
  // The added 1 keeps the step count above 0 and the step just under 0.002: halfW = 0.8 gives 801
  // steps.
  const int n = static_cast<int>(1000 * halfW + 1);
  const int m = static_cast<int>(1000 * halfH + 1);
  const double tx = 2 * halfW / n, ty = 2 * halfH / m;

  Footprint box;
  box.minLon = box.minPolar = 1.797693134862315e308;
  box.maxLon = box.maxPolar = -1.797693134862315e308;
  const double yaw = orientation.yaw;
  auto widen = [&](double lon, double polar) {
    // Brings the longitude within half a turn of yaw, so a lens across the seam gets one unbroken
    // range: yaw 3 and longitude -3 give about 3.28.
    lon -= trig::kTwoPi * std::floor((lon - yaw + trig::kPi) * trig::kInvTwoPi);
    if (lon < box.minLon) box.minLon = lon;
    if (lon > box.maxLon) box.maxLon = lon;
    if (polar < box.minPolar) box.minPolar = polar;
    if (polar > box.maxPolar) box.maxPolar = polar;
  };
  auto visit = [&](double x, double y) {
    double ray[3];
    LensRay(x, y, ray);
    // Leaves out the lens position, giving the direction of a point infinitely far away; the
    // second half of visit adds the same pixel at distance 1, so the box covers both.
    const double far[3] = {ray[0] / projection.focal, ray[1] / projection.focal, 1.0};
    double v[3], lon, polar;
    LensToCamera(far, v);
    DirectionToAngles(v[0], v[1], v[2], &lon, &polar);
    widen(lon, polar);
    PixelToDirection(x, y, 1.0, &lon, &polar);
    widen(lon, polar);
  };
  // The border in one turn, starting at the corner (-halfW, halfH).
  for (int i = 0; i <= n; ++i) visit(-halfW + i * tx, halfH);
  // The sides leave out their end points, which the top and bottom runs already visit.
  for (int j = m - 1; j >= 1; --j) visit(halfW, j * ty - halfH);
  for (int i = n; i >= 0; --i) visit(i * tx - halfW, -halfH);
  for (int j = 1; j <= m - 1; ++j) visit(-halfW, j * ty - halfH);

  const double span = WrapAngle(box.maxLon - box.minLon);
  if (span < 0.1) {
    // The border runs round a pole: the lens sees every longitude.
    box.minLon = yaw - trig::kPi;
    box.maxLon = yaw + trig::kPi;
    // An axis at or below the horizon encloses the pole at polar angle pi, otherwise the one at 0.
    // The border cannot show this, so that limit is set by hand.
    if (orientation.pitch >= trig::kHalfPi)
      box.maxPolar = trig::kPi;
    else
      box.minPolar = 0;
  }
  footprint = box;
}
