/*
 * Turns wall planes given in an input frame into segments that can be tested from either of a
 * link's two cameras, then chains the segments into a closed ring. Build finds the corners and
 * each camera's view of them through a WallFrame; BoundVertical reads the wall plane that Build
 * stored and adds the horizontal limits. LinkWallSuccessors, SearchWallRing and NormaliseWallRing
 * then work in that order on one vector, using indexes into it as links, so its elements must not
 * be moved between these steps.
 */
#include "libs/tessaro/WallSegment.h"

#include <cmath>

namespace tessaro {

namespace {

double Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }

Vec3 Scaled(const Vec3& v, double s) { return {v.x * s, v.y * s, v.z * s}; }

// Unit normal of the plane through the origin and the two vectors (the
// exact great-circle fit of two points).
Vec3 GreatCircleNormal(const Vec3& a, const Vec3& b) {
  const Vec3 c(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
  const double n = std::sqrt(Dot(c, c));
  // Parallel vectors give a zero product, which is returned as it is to avoid dividing by zero.
  return n > 0 ? Scaled(c, 1 / n) : c;
}

// Makes `toward` lie on the normal's non-negative side.
Vec3 Oriented(const Vec3& normal, const Vec3& toward) { return Dot(normal, toward) < 0 ? Scaled(normal, -1) : normal; }

// Solves a1 s + b1 t = r1, a2 s + b2 t = r2.
void Solve2(double a1, double b1, double r1, double a2, double b2, double r2, double* s, double* t) {
  // Cramer's rule; det is the divisor, so the two equations must be independent.
  const double det = a1 * b2 - b1 * a2;
  *s = (r1 * b2 - b1 * r2) / det;
  *t = (a1 * r2 - r1 * a2) / det;
}

// The point at height z of the line where two planes meet.
Vec3 CornerPoint(const PlaneEquation& p, const PlaneEquation& q, double z) {
  double x, y;
  // With z known, each plane becomes a line in x and y. The planes x - 2 = 0 and y - 3 = 0 give
  // (2, 3, z).
  Solve2(p.n.x, p.n.y, -(p.n.z * z + p.d), q.n.x, q.n.y, -(q.n.z * z + q.d), &x, &y);
  return {x, y, z};
}

// The point of the line where the wall meets a plane at x = c (or y = c
// when `atY`).
Vec3 EdgePoint(const PlaneEquation& w, const PlaneEquation& h, bool atX, double c) {
  double a, z;
  if (atX) {
    Solve2(w.n.y, w.n.z, -(w.n.x * c + w.d), h.n.y, h.n.z, -(h.n.x * c + h.d), &a, &z);
    return {c, a, z};
  }
  Solve2(w.n.x, w.n.z, -(w.n.y * c + w.d), h.n.x, h.n.z, -(h.n.y * c + h.d), &a, &z);
  return {a, c, z};
}

// The plane's foot seen from camera i, in node i's frame.
NodePlane PlaneInNode(const PlaneEquation& p, int i, const WallFrame& frame) {
  const Vec3 n = frame.ToBase(p.n);
  // Going k times n from the camera lands on the plane; d stays valid because ToBase turns about
  // the origin. Untilted, x - 3 = 0 seen from (1, 0, 0) gives k = -(-3 + 1) / 1 = 2, so the offset
  // is -2. The camera must not lie on the plane, as the step is divided by its length below.
  const double k = -(p.d + Dot(n, frame.Camera(i))) / Dot(n, n);
  const Vec3 q = frame.BaseToNode(i, Scaled(n, k));
  const double length = std::sqrt(Dot(q, q));
  NodePlane out;
  out.normal = Scaled(q, 1 / length);
  out.offset = -length;
  return out;
}

}  // namespace

Vec3 WallFrame::PointInNode(int i, const Vec3& p) const { return BaseToNode(i, Vec3::Sub(ToBase(p), Camera(i))); }

BaselineWallFrame::BaselineWallFrame(Point2 up, const AngleSinCos tiltX[2], const AngleSinCos tiltY[2],
                                     const AngleSinCos rot[2])
    : up_(up), tiltX_{tiltX[0], tiltX[1]}, tiltY_{tiltY[0], tiltY[1]}, rot_{rot[0], rot[1]} {}

Vec3 BaselineWallFrame::ToBase(const Vec3& v) const { return TiltVector(v, up_); }

Vec3 BaselineWallFrame::BaseToNode(int i, const Vec3& v) const {
  // The tilts come before the yaw; rotations do not commute, so this order must hold.
  return RotateZNeg(RotateXThenYNeg(v, tiltX_[i], tiltY_[i]), rot_[i]);
}

// The sign comes from the dot product: negative when v points away from the plane. Offset -2 and a
// dot product of 0.5 give a depth of 4.
double NodePlane::DepthAlong(const Vec3& v) const { return -offset / Dot(normal, v); }

void WallSegment::Build(const PlaneEquation& wallPlane, const PlaneEquation& startPlane, const PlaneEquation& endPlane,
                        double wallSupport, const WallFrame& frame) {
  plane = wallPlane;
  for (int i = 0; i < 2; ++i) wall[i] = PlaneInNode(plane, i, frame);
  const PlaneEquation* bounds[2] = {&startPlane, &endPlane};
  Vec3 lines[2][2];  // per bounding plane: its corner line at z = 0 and z = 1
  for (int e = 0; e < 2; ++e) {
    lines[e][0] = CornerPoint(plane, *bounds[e], 0);
    lines[e][1] = CornerPoint(plane, *bounds[e], 1);
  }
  start = {lines[0][0].x, lines[0][0].y};
  end = {lines[1][0].x, lines[1][0].y};
  start_azimuth = std::atan2(start.y, start.x);
  // atan2 stays within one turn around zero, so an end below the start is raised by full turns:
  // start 3.0 and end -3.0 give an end of about 3.28.
  end_azimuth = std::atan2(end.y, end.x);
  while (end_azimuth < start_azimuth) end_azimuth += kTwoPi;
  for (int i = 0; i < 2; ++i) {
    Vec3 bottom[2];
    for (int e = 0; e < 2; ++e) {
      bottom[e] = frame.PointInNode(i, lines[e][0]);
      // Two points of the corner line, both relative to the camera, span the plane through camera
      // and line.
      edge[i][e] = GreatCircleNormal(bottom[e], frame.PointInNode(i, lines[e][1]));
    }
    // Each corner line's normal has the other corner on its inner side.
    edge[i][kStartEdge] = Oriented(edge[i][kStartEdge], bottom[1]);
    edge[i][kEndEdge] = Oriented(edge[i][kEndEdge], bottom[0]);
  }
  support = wallSupport;
  for (int32_t& s : successors) s = -1;
  successor_count = 0;
  next = -1;
  predecessor_count = 0;
  best_predecessor = -1;
  remaining = 0;
  best_path_sum = 0;
  marked = 0;
}

void WallSegment::BoundVertical(const PlaneEquation& upperPlane, const PlaneEquation& lowerPlane,
                                const WallFrame& frame) {
  // Steps along the axis the wall runs along more closely. For a wall y = 3 the normal is (0, 1,
  // 0), so x is fixed at 0 and 1; fixing y instead would leave Solve2 with a zero determinant.
  const bool atX = std::fabs(plane.n.y) > std::fabs(plane.n.x);
  const PlaneEquation* caps[2] = {&upperPlane, &lowerPlane};
  Vec3 lines[2][2];  // per cap: two points of the edge, the first at 0
  for (int c = 0; c < 2; ++c) {
    lines[c][0] = EdgePoint(plane, *caps[c], atX, 0);
    lines[c][1] = EdgePoint(plane, *caps[c], atX, 1);
  }
  for (int i = 0; i < 2; ++i) {
    upper[i] = PlaneInNode(upperPlane, i, frame);
    lower[i] = PlaneInNode(lowerPlane, i, frame);
    Vec3 first[2];
    for (int c = 0; c < 2; ++c) {
      first[c] = frame.PointInNode(i, lines[c][0]);
      // Relies on kLowerEdge directly following kUpperEdge, in the order of caps.
      edge[i][kUpperEdge + c] = GreatCircleNormal(first[c], frame.PointInNode(i, lines[c][1]));
    }
    // Each edge's normal is turned towards the other edge, so directions between the two pass both
    // tests.
    edge[i][kUpperEdge] = Oriented(edge[i][kUpperEdge], first[1]);
    edge[i][kLowerEdge] = Oriented(edge[i][kLowerEdge], first[0]);
  }
}

bool WallSegment::SamePlane(const WallSegment& t) const {
  // Compares the coefficients as given: one plane written with n and d negated counts as
  // different.
  return std::fabs(plane.n.x - t.plane.n.x) <= 1e-9 && std::fabs(plane.n.y - t.plane.n.y) <= 1e-9 &&
         std::fabs(plane.n.z - t.plane.n.z) <= 1e-9 && std::fabs(plane.d - t.plane.d) <= 1e-9;
}

bool WallSegment::AbsorbNext(const WallSegment& t) {
  if (!SamePlane(t)) return false;
  for (int i = 0; i < 2; ++i) edge[i][kEndEdge] = t.edge[i][kEndEdge];
  end = t.end;
  // The azimuth of t was raised against its own start, so it is checked again against this one.
  end_azimuth = t.end_azimuth;
  while (end_azimuth < start_azimuth) end_azimuth += kTwoPi;
  support += t.support;
  for (int k = 0; k < 3; ++k) successors[k] = t.successors[k];
  successor_count = t.successor_count;
  next = t.next;
  return true;
}

LinkWallFrame::LinkWallFrame(const Vec3& baseline, const AngleSinCos yaw[2], const Point2 levelling[2])
    : b_(baseline), yaw_{yaw[0], yaw[1]}, levelling_{levelling[0], levelling[1]} {}

Vec3 LinkWallFrame::Camera(int i) const { return i == 0 ? Scaled(b_, -1) : b_; }

// The yaw comes first and the levelling second, the reverse of BaselineWallFrame's order.
Vec3 LinkWallFrame::BaseToNode(int i, const Vec3& v) const { return TiltVector(RotateZNeg(v, yaw_[i]), levelling_[i]); }

// Expects segments fresh from Build: slots and counts are added to, not cleared, so a second run
// would count every link twice.
void LinkWallSuccessors(std::vector<WallSegment>& walls) {
  const size_t n = walls.size();
  for (size_t j = 0; j < n; ++j) {
    WallSegment& wj = walls[j];
    for (size_t i = 0; i < n; ++i) {
      if (i == j) continue;
      WallSegment& wi = walls[i];
      if (!(std::fabs(wi.start.x - wj.end.x) <= 1e-9 && std::fabs(wi.start.y - wj.end.y) <= 1e-9)) continue;
      // A fourth successor has no slot; it is not counted as a
      // predecessor either, so it blocks no path.
      if (wj.successor_count >= 3) continue;
      wj.successors[wj.successor_count++] = static_cast<int32_t>(i);
      ++wi.predecessor_count;
    }
  }
}

// A longest-path search in dependency order, run once from each marked segment. Build clears the
// marks, so they must be set after it, and they must cut every cycle: a cycle of unmarked segments
// would never bring its counts to zero.
void SearchWallRing(std::vector<WallSegment>& walls, std::vector<int32_t>& stack, int32_t* start, double* support) {
  const int n = static_cast<int>(walls.size());
  for (int j = 0; j < n; ++j) {
    if (!walls[static_cast<size_t>(j)].marked) continue;
    stack.clear();
    for (int i = 0; i < n; ++i) {
      WallSegment& w = walls[static_cast<size_t>(i)];
      w.best_predecessor = -1;
      w.remaining = w.predecessor_count;
      w.best_path_sum = 0;
    }
    // All marked segments are expanded, not just j, because their successors wait for every
    // predecessor.
    for (int i = 0; i < n; ++i)
      if (walls[static_cast<size_t>(i)].marked) stack.push_back(i);
    // A tiny seed above the 1e-9 threshold tells paths that began at j from those of the other
    // marks, which keep 0. With supports 3 (j), 4 and 5 the sums run 4, 9 and, back at j, 12.
    walls[static_cast<size_t>(j)].best_path_sum = 2e-9;
    while (!stack.empty()) {
      const int hIndex = stack.back();
      stack.pop_back();
      const WallSegment& H = walls[static_cast<size_t>(hIndex)];
      bool closed = false;
      for (int s = 0; s < H.successor_count && !closed; ++s) {
        const int kIndex = H.successors[s];
        WallSegment& K = walls[static_cast<size_t>(kIndex)];
        if ((!K.marked || kIndex == j) && H.best_path_sum > 1e-9 && H.best_path_sum + K.support > K.best_path_sum) {
          K.best_path_sum = H.best_path_sum + K.support;
          K.best_predecessor = hIndex;
        }
        // A segment goes on the stack only after its last predecessor has offered a path, so its
        // sum is final by then.
        if (--K.remaining != 0) continue;
        if (!K.marked) {
          stack.push_back(kIndex);
        } else if (kIndex == j) {
          // A tie keeps the earlier ring. Segments of a replaced ring may keep old next links, so
          // follow the ring only from *start.
          if (K.best_predecessor >= 0 && K.best_path_sum > *support) {
            *support = K.best_path_sum;
            *start = j;
            int w = j;
            for (int steps = 0; steps < n; ++steps) {
              const int p = walls[static_cast<size_t>(w)].best_predecessor;
              if (p < 0) break;
              walls[static_cast<size_t>(p)].next = w;
              w = p;
              if (w == j) break;
            }
          }
          stack.clear();
          closed = true;
        }
      }
    }
  }
}

// Needs a closed ring: *start and each next link reached from it must be valid indexes.
void NormaliseWallRing(std::vector<WallSegment>& walls, int32_t* start) {
  const int n = static_cast<int>(walls.size());
  // Start at the first wall of a line.
  auto at = [&walls](int i) -> WallSegment& { return walls[static_cast<size_t>(i)]; };
  int w = *start;
  // With planes A, B, B, A and start 0, the start moves to 1. Segment 1 then absorbs 2, and 3
  // absorbs 0, a merge across the old start that would otherwise be missed.
  for (int steps = 0; steps < n && at(w).SamePlane(at(at(w).next)); ++steps) w = at(w).next;
  *start = at(w).next;
  w = *start;
  for (int steps = 0; steps < n; ++steps) {
    WallSegment& s = at(w);
    // Stops before *start so that the last segment cannot swallow the first. Absorbed segments
    // stay in the vector but drop out of the ring.
    for (int merges = 0; merges < n && s.next != *start; ++merges) {
      if (!s.AbsorbNext(at(s.next))) break;
    }
    w = s.next;
    if (w == *start) break;
  }
}

// Only the sign counts, so v need not have unit length; a direction exactly on the edge is inside.
bool WallSegment::Inside(int i, int e, const Vec3& v) const { return Dot(edge[i][e], v) >= 0; }

}  // namespace tessaro
