// Where a panorama direction lands in a lens image, and back.
//
// Lens positions are normalized image units (one unit = the half diagonal d
// of the lens's LensProjection, origin at the image centre) including the
// principal-point offset. A caller converts to pixels of its own image with
// x = d * Px + (W - 1) / 2, y = d * Py + (H - 1) / 2, rows counted from the
// bottom of the picture.
#pragma once

#include <cmath>

#include "stitch/core/LensPose.h"
#include "stitch/core/LensProjection.h"
#include "stitch/core/TrigTables.h"

// Projects the direction (phi, theta) into the lens of `pose`: normalized
// position (*px, *py) and distorted image radius *radius. Directions behind
// the lens are not rejected; callers decide from the radius and the bounds.
inline void ProjectSphereToLens(const LensPose& pose, double phi, double theta, double* px, double* py,
                                double* radius) {
  LensProjection& projection = *pose.projection;
  double sinPhi, cosPhi, sinTheta, cosTheta;
  pose.tables->SinCos(phi, &sinPhi, &cosPhi);
  pose.tables->SinCos(theta, &sinTheta, &cosTheta);
  double u, v, z;
  pose.ToLensFrame(sinPhi, cosPhi, sinTheta, cosTheta, &u, &v, &z);
  const double nx = projection.focal * u / z;
  const double ny = projection.focal * v / z;
  LensDistortion& distortion = projection.distortion;
  if (!distortion.tableBuilt) distortion.BuildRadialLut();
  const double r = std::sqrt(nx * nx + ny * ny);
  const double j = r + 1e-9;
  const double imageRadius = distortion.ImageRadiusBuilt(r);
  const double scale = imageRadius / j;
  *px = projection.principal[0] + scale * nx;
  *py = projection.principal[1] + scale * ny;
  *radius = imageRadius;
}

// Viewing ray of a normalized lens position: the inverse distortion by the
// inverse polynomial, then the lens-frame rotation undone. The world ray is
// not of unit length; its z component in the lens frame is 1.
inline void LensPointToRay(const LensPose& pose, double px, double py, double ray[3]) {
  const LensProjection& projection = *pose.projection;
  const double nx = px - projection.principal[0];
  const double ny = py - projection.principal[1];
  const double m = std::sqrt(nx * nx + ny * ny) + 1e-9;
  const double k = projection.distortion.IdealRadius(m) / m;
  const double p = -nx * k / projection.focal;
  const double q = ny * k / projection.focal;
  pose.FromLensFrame(p, q, ray);
}

// Inverse of ProjectSphereToLens: the direction seen at a normalized lens
// position.
inline void ProjectLensToSphere(const LensPose& pose, double px, double py, double* phi, double* theta) {
  double ray[3];
  LensPointToRay(pose, px, py, ray);
  DirectionToSphere(pose.secondRef, ray[0], ray[1], ray[2], phi, theta);
}
