// One lens image of the job on the panorama sphere: the lens intrinsics, the
// lens position on the camera body, the aim of its optical axis and the
// angular box (footprint) its image covers.
//
// Image points are normalised: origin at the image centre, one unit = the
// half diagonal, the image is [-halfW, halfW] x [-halfH, halfH]. Directions
// are (longitude in [-pi, pi), polar angle from +z in [0, pi]).
#pragma once

#include <cstdint>

#include "stitch/core/LensProjection.h"

struct TrigTableRef;
class TrigTables;

class LensGeometry {
public:
  struct Orientation {
    const TrigTables* trig = nullptr;
    double yaw = 0;   // longitude of the optical axis
    double pitch = 0; // polar angle of the axis: 0 up, pi/2 horizon, pi down
    double roll = 0;  // rotation about the axis
  };
  struct Footprint {
    double minLon = 0, minPolar = 0, maxLon = 0, maxPolar = 0;
  };

  explicit LensGeometry(int32_t index);

  // Sets the intrinsics (only on the first call), the lens position on the
  // body (yaw, polar, radius) and the orientation (yaw, pitch, roll).
  void SetPose(int32_t width, int32_t height, double posYaw, double posPolar, double posRadius, double yaw,
               double pitch, double roll, double principalX, double principalY, double focal);
  // Fills `footprint` from the image border, seen at infinity and at distance
  // 1 from the lens; a lens that sees a pole gets the full longitude circle.
  void ComputeFootprint();
  // Direction from the camera centre of the scene point at distance D along
  // the viewing ray of image point (x, y), measured from the lens position.
  void PixelToDirection(double x, double y, double distance, double* lon, double* polar) const;
  // Direction of a vector seen from the camera centre.
  void DirectionToAngles(double x, double y, double z, double* lon, double* polar) const;

  // Viewing ray of an image point in the lens frame, (-c.x, c.y, f) with the
  // image x axis mirrored (not normalised).
  void LensRay(double x, double y, double ray[3]) const;
  // Lens frame -> camera frame.
  void LensToCamera(const double lens[3], double camera[3]) const;

  const TrigTables* trig = nullptr;
  TrigTableRef* sinCosRef = nullptr;
  TrigTableRef* atanRef = nullptr;
  int32_t lensIndex = 0;
  LensProjection projection;
  double positionYaw = 0, positionPolar = 0, positionRadius = 0;
  double positionX = 0, positionY = 0, positionZ = 0;
  Orientation orientation;
  double sinYaw = 0, cosYaw = 1, sinPitch = 0, cosPitch = 1, sinRoll = 0, cosRoll = 1;
  Footprint footprint;
};
