// A seam chain of the grid after the search, with the box around it, and the
// corridor a refinement opens around one of its cells.
#pragma once

#include <cstdint>

#include "stitch/engine/PanoCellGrid.h"

class LensCellGrid;
class SeamPath;

// One seam chain of the grid with the box around it.
struct OverlapRegion {
  int16_t startColumn, startRow, endColumn, endRow;
  int16_t boxStartColumn, boxStartRow, boxEndColumn, boxEndRow; // ends with columns brought into the box
  SeamPath* first;
  SeamPath* last;
  CellBox box;

  void Init(const PanoCellGrid& grid, SeamPath* firstSpan, SeamPath* lastSpan, const CellBox& regionBox);
};

// Corridor extents (left, right, up, down) around one seam span, from the
// uncertainty of its band: none, one cell on one side, up to 3 cells on
// every side. cellSize: the job's cell-size number (10).
void RefineWindow(const SeamPath& span, const LensCellGrid& lensA, const LensCellGrid& lensB, int cellSize,
                  int window[4]);
