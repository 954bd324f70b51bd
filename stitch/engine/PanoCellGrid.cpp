/*
 * Sizes the coarse longitude by polar-angle raster, maps directions to its cells, releases what
 * the cells point to and limits how quickly depth-step ranges change between neighbours. Build
 * sets the dimensions that the other methods' loops rely on. SyncWrapColumns makes wrap cells
 * share pointers with real ones, so the release methods delete through the owning columns and then
 * null the pointer in the whole array. Search nodes lie in a separate arena, and their pointers
 * are dropped before it is cleared.
 */
#include "stitch/engine/PanoCellGrid.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "stitch/core/BlockArena.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/CellMath.h"
#include "stitch/engine/LensCellGrid.h"
#include "stitch/engine/CellCandidates.h"
#include "stitch/engine/SeamCellFlags.h"

bool NearestCell(double longitude, double polar, double originLon, double originPolar, double cellSize,
                 int columns, int rows, int* column, int* row) {
  double d = WrapAngle(longitude) - originLon;
  // Flooring also handles negative offsets: -0.1 has a floor of -1 turn and becomes about 6.18, so
  // a direction just before the origin lands at the far end of the raster instead of at a negative
  // column.
  d -= trig::kTwoPi * std::floor(d * trig::kInvTwoPi);
  int16_t c, r;
  // Adding a half before flooring picks the nearest centre: an offset of 2.6 cells gives 3. The
  // outputs stay untouched on failure.
  if (!TruncToInt16(std::floor(d / cellSize + 0.5), &c)) return false;
  if (!TruncToInt16(std::floor((polar - originPolar) / cellSize + 0.5), &r)) return false;
  if (c < 0 || c >= columns || r < 0 || r >= rows) return false;
  *column = c;
  *row = r;
  return true;
}

PanoCellGrid::PanoCellGrid() : trig(TrigTables::Instance()) {}

PanoCellGrid::~PanoCellGrid() { FreeCells(); }

void PanoCellGrid::Build() {
  const StitchStatus* status = StitchStatus::Instance();
  const double lonMin = status->panoFrame[0], polMin = status->panoFrame[1];
  const double lonMax = status->panoFrame[2], polMax = status->panoFrame[3];
  const double h = status->cellStep;
  const int nx = CountCells(lonMax - lonMin, h);
  const int ny = CountCells(polMax - polMin, h);

  cellSize = h;
  // One extra column lies before the frame and three after it, so 360 real columns give indexes 0
  // to 363; with the origin one step back, column 1 is centred on the frame's left edge.
  columns = nx + 4;
  rows = ny + 4;
  originLon = lonMin - h;
  originPolar = polMin - h;
  realColumns = nx;
  fullBox.firstColumn = 1;
  fullBox.firstRow = 1;
  fullBox.lastColumn = static_cast<int16_t>(nx);
  fullBox.lastRow = static_cast<int16_t>(nx / 2);
  contentBox = fullBox;

  cells.clear();
  cells.shrink_to_fit();
  cells.assign(static_cast<size_t>(std::max(columns, 0)) * static_cast<size_t>(std::max(rows, 0)), PanoCell());
}

// The release calls walk the cells, so the array may be cleared only after them.
void PanoCellGrid::FreeCells() {
  ForgetSearchNodes();
  if (arena) arena->Clear();
  FreeSeamObjects();
  FreeCellBuffers();
  cells.clear();
  cells.shrink_to_fit();
  colourImage.reset();
}

void PanoCellGrid::FreeSeamObjects() {
  // Wrap columns may share the real columns' records: only the owning
  // columns delete them.
  if (cells.empty()) return;
  for (int r = 0; r < rows; ++r)
    for (int c = FirstOwningColumn(); c < EndOwningColumn(); ++c) delete At(c, r).seamNode;
  for (PanoCell& cell : cells) cell.seamNode = nullptr;
}

void PanoCellGrid::Reset() {
  FreeSeamObjects();
  for (PanoCell& cell : cells) {
    cell.owner = nullptr;
    cell.ownerCell = nullptr;
    cell.ownerLens = -1;
    cell.lensCount = 0;
    cell.flags = 0;
    cell.graphNode = nullptr;
  }
}

void PanoCellGrid::ClearPassFlags() {
  for (PanoCell& cell : cells) cell.flags &= ~seam_flags::kPassBits;
}

void PanoCellGrid::ForgetSearchNodes() {
  for (PanoCell& cell : cells) cell.graphNode = nullptr;
}

void PanoCellGrid::FreeCellBuffers() {
  if (cells.empty()) return;
  for (int r = 0; r < rows; ++r)
    for (int c = FirstOwningColumn(); c < EndOwningColumn(); ++c) delete[] At(c, r).lensCells;
  for (PanoCell& cell : cells) cell.lensCells = nullptr;
}

void PanoCellGrid::FreeCellRecords() {
  ForgetSearchNodes();
  if (arena) arena->Clear();
}

void PanoCellGrid::AllocColourImage() {
  colourImage.reset();
  const size_t n = static_cast<size_t>(std::max(colourImageWidth, 0)) * static_cast<size_t>(std::max(colourImageHeight, 0)) * 3;
  colourImage.reset(new uint16_t[n]());
}

void PanoCellGrid::CopyOwnerLens() {
  for (PanoCell& cell : cells)
    if (cell.owner) cell.ownerLens = cell.owner->lensIndex;
}

void PanoCellGrid::SyncWrapColumns() {
  if (realColumns < 0 || cells.empty()) return;
  // Sources are real columns, which keep their contents here, so the order is irrelevant: with 10
  // real columns, column 0 copies 10 and column 11 copies 1.
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c)
      if (c == 0 || c > realColumns) At(c, r) = At(WrapColumn(c), r);
}

// Works as a flood fill: a changed cell goes on a stack and later tests its own neighbours. Lows
// of 10, 20, 20 in a row become 10, 12, 14. Lows only fall and highs only rise, so the work ends.
void PanoCellGrid::SpreadDepthSteps(double s) {
  stepsPerInverseDistance = s;
  inverseDistancePerStep = 1.0 / s;
  if (cells.empty()) return;

  using Position = std::pair<int, int>;
  std::vector<Position> lowStack, highStack;
  lowStack.reserve(1000);
  highStack.reserve(1000);

  // Pulls the neighbours of (c, r) within 2 steps of its low / high bound.
  auto pullLows = [&](int c, int r, int low) {
    // Neighbours are clamped at the edges, not wrapped; a bound crosses the back seam only through
    // copies in the wrap columns.
    for (int nr = std::max(r - 1, 0); nr <= std::min(r + 1, rows - 1); ++nr)
      for (int nc = std::max(c - 1, 0); nc <= std::min(c + 1, columns - 1); ++nc) {
        PanoCell& n = At(nc, nr);
        if (n.depthStepLow >= low + 3) {
          n.depthStepLow = static_cast<int16_t>(low + 2);
          lowStack.emplace_back(nc, nr);
        }
      }
  };
  auto pullHighs = [&](int c, int r, int high) {
    for (int nr = std::max(r - 1, 0); nr <= std::min(r + 1, rows - 1); ++nr)
      for (int nc = std::max(c - 1, 0); nc <= std::min(c + 1, columns - 1); ++nc) {
        PanoCell& n = At(nc, nr);
        if (n.depthStepHigh <= high - 3) {
          n.depthStepHigh = static_cast<int16_t>(high - 2);
          highStack.emplace_back(nc, nr);
        }
      }
  };

  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      const int low = At(c, r).depthStepLow;
      const int high = At(c, r).depthStepHigh;
      // Low and high pulls touch different fields, so one after the other
      // gives the same result as both per neighbour.
      pullLows(c, r, low);
      pullHighs(c, r, high);
    }
  while (!lowStack.empty()) {
    const Position p = lowStack.back();
    lowStack.pop_back();
    // The bound is read again because the cell may have been lowered further since it was pushed.
    pullLows(p.first, p.second, At(p.first, p.second).depthStepLow);
  }
  while (!highStack.empty()) {
    const Position p = highStack.back();
    highStack.pop_back();
    pullHighs(p.first, p.second, At(p.first, p.second).depthStepHigh);
  }
}
