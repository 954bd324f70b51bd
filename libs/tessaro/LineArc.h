// A straight scene edge on the sphere: the great circle through its two end
// directions, with the measures the line pass sorts lines by.
#pragma once

#include <cstdint>
#include <vector>

#include "libs/tessaro/SphereGeometry.h"
#include "stitch/seams/LineDetector.h"

namespace tessaro {

struct LineArc {
  double normal[3] = {0, 0, 0};
  Point2 ends[2];
  Vec3 endVectors[2];          // end unit vectors projected into the plane
  double fitNormal[3] = {0, 0, 0};
  Point2 levelledEnds[2];
  Vec3 levelledEndVectors[2];
  int32_t index = 0;
  double arc = 0;              // great-circle distance between the given ends
  double arcExcess = 0;        // max(0, arc - 0.04)
  double weight = 1.0;
  bool steep = false;          // more than pi/4 from horizontal
  bool notVertical = false;    // less than 85.5 degrees from horizontal
  double steepExcess = 0;      // max(0, angle from horizontal - pi/4)
  bool nearReference = false;
  double direction = 0;        // atan2(-n.x, n.y) folded to [0, pi)
  double referenceAngle = 0;
  int32_t group = -1;

  // Fills the record from the plane normal n and the two end directions.
  void Init(const double n[3], Point2 endA, Point2 endB, int32_t lineIndex);
  // The not-vertical test on the ends levelled by the vertical `up` (a
  // sphere direction): in a tilted panorama a true vertical edge leans past
  // the raw test's limit, the levelled one still sees it upright.
  bool NotVerticalLevelled(Point2 up) const;
  // Measures the line's plane against the reference azimuth x; lines whose
  // not-vertical flag is clear are left alone.
  void SetReference(double x);
  // Levels the end vectors by the tilt direction, turns them by yaw and
  // refits the normal through the two results (scratch: two entries).
  void Relevel(Point2 tilt, const AngleSinCos& yaw, std::vector<LinePoint>& scratch);
};

}  // namespace tessaro
