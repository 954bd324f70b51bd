// Pinhole view of one lens image: size, principal-point offset, focal value
// and the half angle it implies, with the lens's radial distortion. Positions
// are in normalized image units: one unit is the half diagonal of the image,
// the origin its centre; a direction at angle t from the axis lands, before
// distortion, at radius focal * tan(t) from the principal point.
#pragma once

#include "stitch/core/LensDistortion.h"

class TrigTables;

class LensProjection {
public:
  // Zeroed fields, distortion initialised, not yet initialised itself.
  LensProjection();

  // Sets size, principal point and focal once; later calls are ignored until
  // the owner clears `initialised`.
  void Init(int imageWidth, int imageHeight, double principalX, double principalY, double focalValue);
  // Back to the nominal state: nominal focal, fresh distortion, principal
  // point (0, 0).
  void UpdateFocal();

  const TrigTables* tables = nullptr;
  int width = 0;
  int height = 0;
  double negativeUnitDiagonal[2] = {};
  double unitDiagonal[2] = {};
  double principal[2] = {};
  double halfDiagonal = 0;
  double focal = 0;
  double inverseFocal = 0;
  double nominalFocal = 0;
  double halfAngle = 0;
  double inverseHalfAngle = 0;
  LensDistortion distortion;
  bool initialised = false;

private:
  void SetFocal(double focalValue);
};
