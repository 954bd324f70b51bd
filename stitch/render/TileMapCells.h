// What the tile lens maps read from the panorama cell grid after the seam
// stage: per cell whether it is covered and blended, its assigned lens, the
// lens cells of the lenses that see it and its blend records. Cells are
// addressed by raw grid column and row; anything outside the grid reads as
// uncovered and without lens cells.
#pragma once

#include <cstdint>

struct LensCell;
class PanoCellGrid;

// One lens's share of a blended cell: weights at the cell's top-left,
// top-right, bottom-right and bottom-left corners.
struct TileBlendRecord {
  int16_t lens;
  float corner[4];
};

class TileMapCells {
public:
  virtual ~TileMapCells() = default;
  virtual bool Covered(int column, int row) const = 0;
  virtual bool Blended(int column, int row) const = 0;
  virtual int AssignedLens(int column, int row) const = 0;
  virtual const LensCell* Cell(int column, int row, int lens) const = 0;
  // The cell's blend records (count returned, none for unblended cells).
  virtual int BlendRecords(int column, int row, const TileBlendRecord** records) const = 0;
};

// The engine's cell grid: covered is flag bit 0, the assigned lens is the
// owner, the lens cells come from the cell's lens table (and the owner's
// cell). The grid carries no blend records yet, so no cell reads as blended.
class PanoCellGridCells : public TileMapCells {
public:
  // lensCount: the length of every cell's lens table.
  PanoCellGridCells(const PanoCellGrid* grid, int lensCount) : grid_(grid), lensCount_(lensCount) {}
  bool Covered(int column, int row) const override;
  bool Blended(int, int) const override { return false; }
  int AssignedLens(int column, int row) const override;
  const LensCell* Cell(int column, int row, int lens) const override;
  int BlendRecords(int, int, const TileBlendRecord** records) const override {
    *records = nullptr;
    return 0;
  }

private:
  const PanoCellGrid* grid_;
  int lensCount_;
};
