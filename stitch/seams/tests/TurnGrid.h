// A hand-made panorama cell grid over the whole sphere, laid out as the
// engine builds it: nx real columns of 2 pi / nx, column 1 at longitude -pi,
// row 1 at the zenith, two extra rows and columns on each side.
#pragma once

#include "stitch/engine/PanoCellGrid.h"

inline void BuildTurnGrid(PanoCellGrid& grid, int nx) {
  const double pi = 3.14159265358979323846;
  grid.cellSize = 2 * pi / nx;
  grid.realColumns = nx;
  grid.columns = nx + 4;
  grid.rows = nx / 2 + 4;
  grid.originLon = -pi - grid.cellSize;
  grid.originPolar = -grid.cellSize;
  grid.cells.assign(static_cast<size_t>(grid.columns) * grid.rows, PanoCell());
}
