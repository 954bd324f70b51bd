// The panorama cell grid: a coarse equirectangular raster of longitude x polar
// angle over the whole sphere on which the engine's stages work instead of on
// pixels. Cell (c, r) is centred on longitude originLon + c * cellSize and
// polar angle originPolar + r * cellSize. Columns 1 .. realColumns are the real
// columns; column 0 shows the same longitudes as column realColumns, and
// columns realColumns + 1 .. + 3 the same as columns 1 .. 3.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

class BlockArena;
class CellCandidates;
class LensCellGrid;
class TrigTables;
struct LensCell;
struct SearchNode;

struct PanoCell {
  LensCellGrid* owner = nullptr;    // lens that owns the cell after the seam search
  LensCell* ownerCell = nullptr;    // the owner's lens cell here
  int16_t ownerLens = -1;
  LensCell** lensCells = nullptr;   // owned table indexed by lens index
  int16_t quadLens = -1;
  uint8_t quadLensValid = 0;
  uint8_t quadOnSeam = 0;
  SearchNode* graphNode = nullptr;    // in the grid's node arena
  CellCandidates* seamNode = nullptr; // owned
  float inverseDistance = 1e-7f;
  int16_t depthStepLow = 0;
  int16_t depthStepHigh = 0;
  int16_t lensCount = 0;
  // bit 0 covered (seam stage: assigned), bit 1 usable for balancing, bit 3
  // overlap, bit 16 seam cell, bit 26 depth anchor, bit 27 line depth
  uint32_t flags = 0;
  int16_t referenceColour[3] = {0, 0, 0}; // blue, green, red
};

// First column, first row, last column, last row.
struct CellBox {
  int16_t firstColumn = 0, firstRow = 0, lastColumn = 0, lastRow = 0;
};

// Nearest cell centre of an angle pair on a raster with the given origin, cell
// size and extent. The longitude is wrapped into [-pi, pi) and its offset from
// the origin brought into [0, 2 pi); both indexes are taken as 16-bit values.
// False when either index falls outside 0 .. columns - 1 / rows - 1.
bool NearestCell(double longitude, double polar, double originLon, double originPolar, double cellSize,
                 int columns, int rows, int* column, int* row);

class PanoCellGrid {
public:
  // Empty grid: no cells, no arena, colour image size 2048 x 1024.
  PanoCellGrid();
  ~PanoCellGrid();
  PanoCellGrid(const PanoCellGrid&) = delete;
  PanoCellGrid& operator=(const PanoCellGrid&) = delete;

  // Sizes the grid from the job's StitchStatus frame and cell step and
  // allocates fresh cells (the previous array is released first).
  void Build();
  // Releases every owned object and the arrays.
  void FreeCells();
  // Release the cells' seam records, resp. their lens cell tables.
  void FreeSeamObjects();

  // Seam stage: every cell unowned, without flags, search node or seam record.
  void Reset();
  // Clears the flag bits of one lens's pass (3..15, 17..20, 24, 25) of every cell.
  void ClearPassFlags();
  // Forgets every search node (their data live in the node arena).
  void ForgetSearchNodes();
  // The seam graph over the region cells of a box (flag bit 20): one search
  // node per cell with one candidate per level, linked to the region cells to
  // the right, left, below and above. The start and end cells (bits 13 and
  // 14) come back wrapped; (-1, -1) when the box has none.
  void BuildRegionGraph(int* startColumn, int* startRow, int* endColumn, int* endRow, const CellBox& box,
                        int searchLens);
  // The same over the whole grid for the cells inside overlap regions (bit 21),
  // inactive and without lenses.
  void BuildGraph();
  void FreeCellBuffers();
  // Frees the search nodes (the seam records stay).
  void FreeCellRecords();
  // A zeroed colour image of colourImageWidth x colourImageHeight pixels.
  void AllocColourImage();
  void FreeColourImage() { colourImage.reset(); }
  // ownerLens := the owner's lens index, for every cell with an owner.
  void CopyOwnerLens();
  // Column 0 and the columns past the last real one become copies of the
  // real columns they repeat; pointers are shared, only the real columns own.
  void SyncWrapColumns();

  // Sets the depth-step scale (s steps per unit of inverse distance) and limits
  // the ranges of neighbouring cells: afterwards no cell's low exceeds a
  // neighbour's low by more than 2 and no cell's high falls short of a
  // neighbour's high by more than 2.
  void SpreadDepthSteps(double s);

  // Rejects isolated measurements, fills the real cells with a smooth inverse
  // distance field and turns the spread between measured and smoothed values
  // into depth-step ranges (s steps per unit of inverse distance); ends with
  // SpreadDepthSteps(s). is25: the 25-lens layout (the widening reaches six
  // times fewer rows than for the other layouts).
  void RefineDepth(bool is25, double s);

  // Nearest cell of a direction; false outside the grid. The column is the raw
  // raster column (0 .. columns - 1), not wrapped.
  bool CellOf(double longitude, double polar, int* column, int* row) const {
    return NearestCell(longitude, polar, originLon, originPolar, cellSize, columns, rows, column, row);
  }
  // The real column (1 .. realColumns) showing the longitudes of column c.
  int WrapColumn(int c) const {
    if (realColumns <= 0) return c;
    while (c <= 0) c += realColumns;
    while (c > realColumns) c -= realColumns;
    return c;
  }
  PanoCell& At(int column, int row) { return cells[static_cast<size_t>(row) * columns + column]; }
  const PanoCell& At(int column, int row) const { return cells[static_cast<size_t>(row) * columns + column]; }
  double ColumnLongitude(int column) const { return originLon + column * cellSize; }
  double RowPolar(int row) const { return originPolar + row * cellSize; }
  bool HasCells() const { return !cells.empty(); }

  const TrigTables* trig = nullptr;
  double originLon = 0, originPolar = 0;
  double cellSize = 0;
  int columns = 0, rows = 0;
  int realColumns = 0;
  std::vector<PanoCell> cells; // columns x rows, row after row
  double inverseDistancePerStep = 0, stepsPerInverseDistance = 0;
  CellBox fullBox, contentBox;
  std::unique_ptr<uint16_t[]> colourImage; // three channels per pixel
  int colourImageWidth = 2048, colourImageHeight = 1024;
  BlockArena* arena = nullptr; // seam-graph storage, owned by the seam search

private:
  double InvSinOfRow(int r) const;
  void RejectOutliers(const std::vector<double>& copy);
  // Copies the field and depth-step ranges of the real columns into the wrap
  // columns; true when a range changed.
  bool CopyDepthToWrapColumns();
  void Widen(bool is25, const std::vector<double>& low, const std::vector<double>& high, std::vector<double>& wideLow,
             std::vector<double>& wideHigh) const;

  // The columns whose per-cell objects are owned: the real ones, or all
  // columns when there are none.
  int FirstOwningColumn() const { return realColumns < 0 ? 0 : 1; }
  int EndOwningColumn() const { return realColumns < 0 ? columns : realColumns + 1; }
};
