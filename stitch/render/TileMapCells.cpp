#include "stitch/render/TileMapCells.h"

#include "stitch/engine/LensCellGrid.h"
#include "stitch/engine/PanoCellGrid.h"

namespace {

const PanoCell* CellAt(const PanoCellGrid* grid, int column, int row) {
  if (!grid || column < 0 || row < 0 || column >= grid->columns || row >= grid->rows) return nullptr;
  return &grid->At(column, row);
}

}  // namespace

bool PanoCellGridCells::Covered(int column, int row) const {
  const PanoCell* cell = CellAt(grid_, column, row);
  return cell && (cell->flags & 1u);
}

int PanoCellGridCells::AssignedLens(int column, int row) const {
  const PanoCell* cell = CellAt(grid_, column, row);
  return cell ? cell->ownerLens : -1;
}

const LensCell* PanoCellGridCells::Cell(int column, int row, int lens) const {
  const PanoCell* cell = CellAt(grid_, column, row);
  if (!cell || lens < 0) return nullptr;
  if (cell->lensCells && lens < lensCount_ && cell->lensCells[lens]) return cell->lensCells[lens];
  return cell->ownerLens == lens ? cell->ownerCell : nullptr;
}
