// What the lens geometry, pose and parallax stages read from the feature
// matcher: per lens its estimated position and orientation and its match
// results. Every getter returns 0, or -1 for an index out of range (outputs
// untouched); the counts return -1 for a bad lens index.
#pragma once

#include "stitch/engine/MatchResults.h"

class MatchResultSource {
public:
  virtual ~MatchResultSource() = default;

  // Lens position on the camera body: yaw, polar angle, radius.
  virtual int GetLensPosition(int lens, double position[3]) const = 0;
  // Orientation (yaw, polar angle of the axis, tilt), focal value and the
  // principal-point offset pair.
  virtual int GetLensOrientation(int lens, double orientation[3], double* focal, double centre[2]) const = 0;
  virtual int GetPointCount(int lens) const = 0;
  virtual int GetPoint(int lens, int i, MatchPoint* point) const = 0;
  virtual int GetShiftCount(int lens) const = 0;
  virtual int GetShift(int lens, int i, MatchShift* shift) const = 0;
};
