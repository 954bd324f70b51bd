// The one object of the seam stage: it keeps the engine's cell grid, lens list
// and lens order, the search state the seam searches share, the overlap
// regions and the block arena in which the grid builds its seam graph.
#pragma once

#include <cstdint>
#include <vector>

#include "stitch/core/BlockArena.h"
#include "stitch/seams/SeamSearchState.h"
#include "stitch/seams/SeamTables.h"

class SeamPath;
class TrigTables;
struct TrigTableRef;

// One seam path of the grid with the box around it.
struct OverlapRegion {
  int16_t startColumn, startRow, endColumn, endRow;
  int16_t boxStartColumn, boxStartRow, boxEndColumn, boxEndRow; // ends with columns brought into the box
  SeamPath* first;
  SeamPath* last;
  CellBox box;
};

class SeamSearch {
public:
  // Binds the trigonometric tables (made when missing), builds the search
  // state (and the process-wide seam tables when missing) and hands the node
  // arena to the grid.
  SeamSearch(PanoCellGrid* grid, const LensRecordList* lenses, const int* order);
  // Takes the node arena back from the grid; the process-wide tables stay.
  ~SeamSearch();
  SeamSearch(const SeamSearch&) = delete;
  SeamSearch& operator=(const SeamSearch&) = delete;

  const TrigTables* trig;
  TrigTableRef* trigRef;
  PanoCellGrid* grid;
  const LensRecordList* lenses;
  const int* order;
  SeamSearchState state;
  std::vector<OverlapRegion> regions;
  BlockArena nodeArena;
};

// Engine teardown of the stage's process-wide tables.
inline void FreeSeamTables() { seam_tables::Free(); }
