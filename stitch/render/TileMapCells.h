// What the tile lens maps read from the panorama cell grid after the seam
// stage: per cell whether it is covered and blended, its assigned lens, the
// lens cells of the lenses that see it and its blend records. Cells are
// addressed by raw grid column and row; anything outside the grid reads as
// uncovered and without lens cells.
#pragma once

#include <cstdint>
#include <vector>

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

// The engine's cell grid after the seam stage: covered, assigned lens and
// blended are the cell's quad choice; the lens cells come from the cell's
// lens table (and the owner's cell); the blend records are the lens entries
// of the cell's seam record, copied when the reader is made.
class PanoCellGridCells : public TileMapCells {
public:
  // lensCount: the length of every cell's lens table.
  PanoCellGridCells(const PanoCellGrid* grid, int lensCount);
  bool Covered(int column, int row) const override;
  bool Blended(int column, int row) const override;
  int AssignedLens(int column, int row) const override;
  const LensCell* Cell(int column, int row, int lens) const override;
  int BlendRecords(int column, int row, const TileBlendRecord** records) const override;

private:
  const PanoCellGrid* grid_;
  int lensCount_;
  std::vector<TileBlendRecord> records_;
  std::vector<int> first_;  // per cell: index of its first record; cells + 1 entries
};
