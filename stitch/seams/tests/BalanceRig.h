// A hand-made camera for the exposure balance tests: a small cell grid near
// the horizon (no wrap) and n lenses whose windows all cover the whole grid,
// every lens cell invalid until the test sets it; each lens has a zeroed
// seam preview and corner counts of 4.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "stitch/core/LensPose.h"
#include "stitch/core/LensProjection.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/engine/LensPoseRecord.h"
#include "stitch/engine/PanoCellGrid.h"

namespace balance_rig {

// Each lens record is built with raw pointers to its projection and to grid, so both are declared
// before lenses and outlive them on destruction. Keep the Rig where it was constructed, since
// moving it would give grid a new address.
struct Rig {
  static constexpr double kCell = 0.02;

  PanoCellGrid grid;
  std::vector<std::unique_ptr<LensProjection>> projections;
  std::vector<std::unique_ptr<LensPoseRecord>> lenses;
  int columns, rows;

  Rig(int lensCount, int gridColumns, int gridRows) : columns(gridColumns), rows(gridRows) {
    // Centres the grid on longitude 0 and on polar angle pi/2: 10 columns start at longitude -0.1.
    grid.originLon = -kCell * columns / 2;
    grid.originPolar = 1.5707963267949 - kCell * rows / 2;
    grid.cellSize = kCell;
    grid.columns = columns;
    grid.rows = rows;
    grid.realColumns = -1;
    grid.cells.assign(static_cast<size_t>(columns) * rows, PanoCell());
    // Read from the status singleton, so that must hold the wanted value before a Rig is made.
    const int n = StitchStatus::Instance()->samplesPerCell;
    const double footprint[4] = {-1, 0, 1, 3.14159265358979};
    for (int i = 0; i < lensCount; ++i) {
      projections.push_back(std::make_unique<LensProjection>());
      projections.back()->Init(1600, 1200, 0, 0, 1.0);
      const double position[3] = {0, 0, 0};
      lenses.push_back(std::make_unique<LensPoseRecord>(projections.back().get(), position,
                                                        LensOrientation(0, 1.5707963267949, 0), footprint, i, &grid));
      LensCellGrid& window = lenses.back()->cellGrid;
      window.startColumn = 0;
      window.startRow = 0;
      window.width = columns;
      window.height = rows;
      window.originLon = grid.originLon;
      window.originPolar = grid.originPolar;
      window.cellSize = kCell;
      window.realColumns = -1;
      window.cells.assign(static_cast<size_t>(columns) * rows, LensCell{});
      LensCellStats& stats = lenses.back()->cellStats;
      // The preview spans the distance between the first and last cell corners, hence one interval
      // fewer than cells: 11 columns at n = 8 give 80 pixels.
      stats.imageWidth = (columns - 1) * n;
      stats.imageHeight = (rows - 1) * n;
      // Three bytes per pixel, rounded up to a multiple of 4: a width of 10 needs 30 bytes and
      // gets 32.
      stats.imageStride = (3 * stats.imageWidth + 3) & ~3;
      stats.sampleStep = kCell / n;
      stats.samplesPerRadian = n / kCell;
      stats.image.reset(new uint8_t[static_cast<size_t>(stats.imageStride) * stats.imageHeight]());
      stats.cornerCountsCapacity = columns * rows;
      // Unlike the image above, this array is allocated without zeroing, so the memset has to fill
      // it completely.
      stats.cornerCounts.reset(new uint8_t[static_cast<size_t>(columns) * rows]);
      std::memset(stats.cornerCounts.get(), 4, static_cast<size_t>(columns) * rows);
      stats.cornerCountsWidth = stats.cornerCountsStride = columns;
      stats.cornerCountsStep = 1;
    }
  }

  LensCell& Cell(int lens, int column, int row) { return lenses[static_cast<size_t>(lens)]->cellGrid.At(column, row); }

  // Makes lens `lens` cover (column, row) with a grey colour.
  LensCell& Cover(int lens, int column, int row, int grey, double radius = 0.5, double borderWeight = 1.0) {
    LensCell& c = Cell(lens, column, row);
    // Assigns rather than ors, so flags a test set earlier on this cell are lost.
    c.flags = 1;  // valid
    c.colour[0] = c.colour[1] = c.colour[2] = static_cast<int16_t>(grey);
    // Fixed point with 32768 as 1.0: the default radius 0.5 becomes 16384. The unsigned field
    // holds values below 2 only.
    c.radius = static_cast<uint16_t>(radius * 32768);
    c.borderWeight = static_cast<uint16_t>(borderWeight * 32768);
    return c;
  }
};

}  // namespace balance_rig
