// Great-circle geometry of the line detector and its two line records.
//
// A direction is (longitude in [-pi, pi), polar angle from +z); its unit
// vector is (sin p cos l, sin p sin l, cos p). Straight scene lines are great
// circles on that sphere.
#pragma once

#include <cstdint>
#include <vector>

class TrigTables;
struct TrigTableRef;

struct SphereDirection {
  double lon = 0;
  double polar = 0;
};

// Unit vector of a direction (table sines and cosines).
void SphereToVector(const TrigTables& tables, double lon, double polar, double v[3]);

// Arc length in radians between two directions.
double GreatCircleDistance(const TrigTableRef* ref, SphereDirection a, SphereDirection b);
// Initial course at `from` towards `to`: 0 towards the zenith, growing towards
// increasing longitude; in (-pi, pi].
double GreatCircleCourse(const TrigTableRef* ref, SphereDirection from, SphereDirection to);

// One accepted near-vertical line: the plane of its great circle and its ends.
struct GreatCircleLine {
  double normal[3] = {0, 0, 0};
  SphereDirection start, end;  // the ends projected onto the plane
  double startVector[3] = {0, 0, 0};
  double endVector[3] = {0, 0, 0};
  double length = 0;        // arc between the ends as given
  double lengthExcess = 0;  // max(0, length - 0.04)
  bool steep = false;       // more than 45 degrees from horizontal
  double steepExcess = 0;   // max(0, steepness - pi/4)
  double direction = 0;     // angle of the normal's horizontal part, in [0, pi)

  void Set(const TrigTableRef* ref, SphereDirection startEnd, SphereDirection endEnd, const double n[3]);
};

// One sample of the scene's inverse distance along a horizontal line, at a
// crossing of a grid column; positions in 1/64 grid cell.
struct EdgeSample {
  int16_t column = 0;
  int16_t row = 0;
  float sample = 0;
  float fitted = 0;
};

// One accepted horizontal line with its samples in increasing column order.
struct EdgeChain {
  double minColumn = 1.797693134862315e308, maxColumn = -1.797693134862315e308;
  double minRow = 1.797693134862315e308, maxRow = -1.797693134862315e308;
  std::vector<EdgeSample> samples;

  // Appends a sample at (column, row) grid units, both rounded to 1/64 and
  // saturated to 16 bits; the bounding box takes the unrounded position.
  void AddPoint(double column, double row, double value);
};
