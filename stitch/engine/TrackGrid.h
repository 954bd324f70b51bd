// The regular grid of feature cells over one pyramid level: cells 8.2 level
// pixels apart, centred on the level, each the reference (top-left) of a
// 16 x 16 patch whose centre lies 7.5 pixels further on both axes; and the
// mapping of a cell onto the 38 x 50 coarse depth grids of its image.
#pragma once

#include <algorithm>
#include <cmath>

struct TrackGrid {
  static constexpr double kSpacing = 8.2;
  static constexpr double kCentreOffset = 7.5;

  int level = 0;
  int width = 0, height = 0;    // level size
  int columns = 0, rows = 0;    // cell counts (0 when the level is too small)
  double offsetX = 0, offsetY = 0;

  // Grid of level L (0 .. 2) of a width x height preview.
  static TrackGrid Of(int level, int previewWidth, int previewHeight) {
    TrackGrid g;
    g.level = level;
    g.width = previewWidth >> (3 - level);
    g.height = previewHeight >> (3 - level);
    const int margin = level == 0 ? 0 : 8;
    g.columns = std::max(0, static_cast<int>(std::floor((g.width - margin + 0.001) / kSpacing)) - 1);
    g.rows = std::max(0, static_cast<int>(std::floor((g.height - margin + 0.001) / kSpacing)) - 1);
    g.offsetX = (g.width - (g.columns + 1) * kSpacing) / 2;
    g.offsetY = (g.height - (g.rows + 1) * kSpacing) / 2;
    return g;
  }

  // Reference (top-left) level pixel and centre of cell (c, r).
  void Reference(int c, int r, double* x, double* y) const {
    *x = c * kSpacing + offsetX;
    *y = r * kSpacing + offsetY;
  }
  void Centre(int c, int r, double* x, double* y) const {
    Reference(c, r, x, y);
    *x += kCentreOffset;
    *y += kCentreOffset;
  }

  // Coarse cell (row i, column j) of cell (c, r), clamped into the coarse grid.
  void CoarseCell(int c, int r, int* i, int* j) const {
    const double scale = std::ldexp(1.0, 1 - level);
    const int column = static_cast<int>(std::floor((c - (columns - 1) / 2.0) * scale + 25.5));
    const int row = static_cast<int>(std::floor((r - (rows - 1) / 2.0) * scale + 19.5));
    *j = column < 0 ? 0 : (column > kCoarseColumns - 1 ? kCoarseColumns - 1 : column);
    *i = row < 0 ? 0 : (row > kCoarseRows - 1 ? kCoarseRows - 1 : row);
  }

  static constexpr int kCoarseRows = 38;
  static constexpr int kCoarseColumns = 50;
};
