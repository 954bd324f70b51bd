/*
 * Answers cell queries from two sources: the grid itself, read at each call, and the blend
 * records, copied into one flat array at construction. The grid must therefore outlive the reader,
 * and seam records changed after construction are not seen. A null grid is allowed and reads as
 * empty.
 */
#include "stitch/render/TileMapCells.h"

#include "stitch/engine/LensCellGrid.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/engine/CellCandidates.h"

namespace {

const PanoCell* CellAt(const PanoCellGrid* grid, int column, int row) {
  if (!grid || column < 0 || row < 0 || column >= grid->columns || row >= grid->rows) return nullptr;
  return &grid->At(column, row);
}

}  // namespace

PanoCellGridCells::PanoCellGridCells(const PanoCellGrid* grid, int lensCount) : grid_(grid), lensCount_(lensCount) {
  const int cells = grid ? grid->columns * grid->rows : 0;
  // Cells are visited row by row, the order in which BlendRecords indexes them, and one extra
  // entry closes the last cell's range. Three cells with 2, 0 and 3 records give 0, 2, 2, 5.
  first_.assign(static_cast<size_t>(cells) + 1, 0);
  for (int i = 0; i < cells; ++i) {
    first_[static_cast<size_t>(i)] = static_cast<int>(records_.size());
    const CellCandidates* seam = grid->At(i % grid->columns, i / grid->columns).seamNode;
    if (!seam) continue;
    for (const CellCandidates::Item& item : seam->items) {
      TileBlendRecord record;
      record.lens = item.lens;
      for (int k = 0; k < 4; ++k) record.corner[k] = item.value[k];
      records_.push_back(record);
    }
  }
  first_[static_cast<size_t>(cells)] = static_cast<int>(records_.size());
}

bool PanoCellGridCells::Covered(int column, int row) const {
  const PanoCell* cell = CellAt(grid_, column, row);
  return cell && cell->quadLensValid;
}

bool PanoCellGridCells::Blended(int column, int row) const {
  const PanoCell* cell = CellAt(grid_, column, row);
  return cell && cell->quadLensValid && cell->quadOnSeam;
}

int PanoCellGridCells::AssignedLens(int column, int row) const {
  const PanoCell* cell = CellAt(grid_, column, row);
  return cell && cell->quadLensValid ? cell->quadLens : -1;
}

const LensCell* PanoCellGridCells::Cell(int column, int row, int lens) const {
  const PanoCell* cell = CellAt(grid_, column, row);
  if (!cell || lens < 0) return nullptr;
  // The cell's own table wins when it has an entry. Otherwise the owner's cell stands in, but for
  // the owner lens alone; another lens gets null.
  if (cell->lensCells && lens < lensCount_ && cell->lensCells[lens]) return cell->lensCells[lens];
  return cell->ownerLens == lens ? cell->ownerCell : nullptr;
}

int PanoCellGridCells::BlendRecords(int column, int row, const TileBlendRecord** records) const {
  *records = nullptr;
  if (!CellAt(grid_, column, row)) return 0;
  const size_t i = static_cast<size_t>(row) * grid_->columns + column;
  const int n = first_[i + 1] - first_[i];
  if (n > 0) *records = records_.data() + first_[i];
  return n;
}
