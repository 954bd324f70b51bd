/*
 * Keeps one line as an arc of a great circle, with its steepness and its angle to a reference
 * direction. Init must run first: it sets the end vectors, direction and flags that the other
 * methods read. SetReference then classifies the line against a given direction, while Relevel
 * refills the levelled ends and the fitted normal.
 */
#include "libs/tessaro/LineArc.h"

#include <algorithm>
#include <cmath>

#include "libs/tessaro/LinkTables.h"
#include "stitch/seams/LineGeometry.h"

namespace tessaro {

namespace {
constexpr double kQuarterPi = 0.78539816339745;
constexpr double kNearlyVertical = 1.492256510455155;  // 85.5 degrees
constexpr double kEighthPi = 0.392699081698725;

SphereDirection AsDirection(Point2 p) { return {p.x, p.y}; }

// Angle between the horizontal and the line's course, taken at the end
// nearer the horizon towards the farther one.
double CourseFromHorizontal(TrigTableRef* ref, Point2 endA, Point2 endB) {
  const bool firstFarther = std::fabs(endA.y - kPi / 2) >= std::fabs(endB.y - kPi / 2);
  const Point2 farEnd = firstFarther ? endA : endB;
  const Point2 nearEnd = firstFarther ? endB : endA;
  const double course = WrapToPi(GreatCircleCourse(ref, AsDirection(nearEnd), AsDirection(farEnd)));
  // A course of plus or minus 90 degrees gives 0, and one of 0 or 180 degrees gives 90.
  return std::fabs(std::fabs(course) - kPi / 2);
}
}  // namespace

void LineArc::Init(const double n[3], Point2 endA, Point2 endB, int32_t lineIndex) {
  TrigTableRef* ref = LinkTables::First();
  std::copy(n, n + 3, normal);
  index = lineIndex;
  const Point2 given[2] = {endA, endB};
  for (int i = 0; i < 2; ++i) {
    const Vec3 v = SphereToVector(given[i]);
    const double d = v.x * n[0] + v.y * n[1] + v.z * n[2];
    // Removes the part along n, which must have unit length, so that both ends lie exactly in the
    // line's plane. The result is not rescaled to length 1.
    endVectors[i] = Vec3(v.x - d * n[0], v.y - d * n[1], v.z - d * n[2]);
    ends[i] = VectorToSphere(endVectors[i]);
    levelledEndVectors[i] = endVectors[i];
    levelledEnds[i] = Point2();
  }
  std::copy(n, n + 3, fitNormal);

  arc = GreatCircleDistance(ref, AsDirection(endA), AsDirection(endB));
  // An arc of 0.10 leaves 0.06; arcs up to 0.04 count as 0.
  arcExcess = std::max(0.0, arc - 0.04);
  weight = 1.0;

  const double f = CourseFromHorizontal(ref, endA, endB);
  steep = f > kQuarterPi;
  notVertical = f < kNearlyVertical;
  steepExcess = std::max(0.0, f - kQuarterPi);

  nearReference = false;
  direction = FoldToPi(std::atan2(-n[0], n[1]));
  referenceAngle = 0;
  group = -1;
}

bool LineArc::NotVerticalLevelled(Point2 up) const {
  const Point2 a = VectorToSphere(LevelVector(endVectors[0], up));
  const Point2 b = VectorToSphere(LevelVector(endVectors[1], up));
  return CourseFromHorizontal(LinkTables::First(), a, b) < kNearlyVertical;
}

void LineArc::SetReference(double x) {
  // Nearly vertical lines keep the values from Init.
  if (!notVertical) return;
  // The difference is taken modulo half a turn: 170 degrees becomes 10, which is under the
  // 22.5-degree limit.
  double a = std::fabs(direction - x);
  while (a > kPi / 2) a = std::fabs(a - kPi);
  nearReference = a < kEighthPi;
  // A line near the reference is measured against the direction a quarter turn away.
  if (nearReference) x += kPi / 2;
  referenceAngle = FoldToPi(std::atan2(-(std::sin(x) * normal[1] + std::cos(x) * normal[0]), normal[2]));
}

void LineArc::Relevel(Point2 tilt, const AngleSinCos& yaw, std::vector<LinePoint>& scratch) {
  scratch.resize(2);
  for (int i = 0; i < 2; ++i) {
    // Starts from the unlevelled vectors each time, so repeated calls do not add up.
    const Vec3 w = RotateZ(LevelVector(endVectors[i], tilt), yaw);
    levelledEndVectors[i] = w;
    levelledEnds[i] = VectorToSphere(w);
    scratch[i] = LinePoint();
    scratch[i].direction[0] = w.x;
    scratch[i].direction[1] = w.y;
    scratch[i].direction[2] = w.z;
  }
  FitGreatCirclePlane(scratch, 0, 1, 2, 3, fitNormal);
}

}  // namespace tessaro
