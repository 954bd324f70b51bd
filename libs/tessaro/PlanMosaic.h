// The plan mosaic of a lidar group: every member's own plan picture laid at
// its placed position and direction (100 pixels a unit, columns against
// tour y, rows against tour x) into "<first node>-color.png", the links
// drawn as lines; and the link picture "link.png" of one link.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "libs/tessaro/SphereGeometry.h"

namespace tessaro {

class PanoNode;

// Mosaic pixels per tour unit.
constexpr double kMosaicPixelsPerUnit = 100;

// One node's plan as the mosaic lays it.
struct PlacedPlan {
  int node = 0;
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;  // empty when only the size was read
  double cx = 0, cy = 0;      // the camera's pixel in the plan
  double px = 0, py = 0;      // the node's position
  AngleSinCos turn;
  double minColumn = 0, maxColumn = 0, minRow = 0, maxRow = 0;

  void Place(const PanoNode& node);
  // Mosaic column and row of plan pixel (u, v).
  void ToMosaic(double u, double v, double* column, double* row) const;
};

struct MosaicCanvas {
  int c0 = 0, r0 = 0;
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;

  // From the group extent; false when the canvas is too large.
  bool Build(double minColumn, double maxColumn, double minRow, double maxRow);
  void Paint(const PlacedPlan& plan);
  // A line between two canvas pixels, three pixels wide, clipped.
  void DrawLine(int column0, int row0, int column1, int row1);
};

}  // namespace tessaro
