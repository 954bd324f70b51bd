// A link point: a 3-D point triangulated from the two rays of a matched pair
// in the link's model frame (node A at (-1, 0, 0), node B at (1, 0, 0)),
// with the two points of slightly turned rays that tell how well the pair
// fixes it. The link model builder scales, levels and turns them to draw
// the link's plan and side views.
#pragma once

#include "libs/tessaro/SphereGeometry.h"

namespace tessaro {

struct LinkPoint {
  LinkPoint(const Vec3& p, const Vec3& pA, const Vec3& pB);

  Vec3 pos;
  Vec3 pos_a;  // with A's ray turned away from the baseline
  Vec3 pos_b;  // with B's ray turned towards it
  Vec3 levelled[3];
  Vec3 turned[3];
  double turned_x[3] = {0, 0, 0};
  double distance = 0;  // |pos| from the middle of the baseline
  double scale = 1.0;   // the scale last applied
  double view_angle = 0;
  double view_spread = 0;
  double near_tolerance = 0;  // 0.003 times the distance to the nearer node
};

}  // namespace tessaro
