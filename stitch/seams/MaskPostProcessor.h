// The last step of the seam stage: turns the search's result into what the
// colour stage and the renderer read. It solves the scene-distance field from
// the seam cells' depth hypotheses, draws a small colour image of the
// panorama, gives uncovered cells a lens, widens seams where a lens cannot
// see its seam cell at the solved depth, records which lenses see each cell,
// builds the blend records of seam cells, picks one lens per cell quad and
// copies the wrap columns.
#pragma once

#include <cstdint>
#include <vector>

#include "stitch/engine/PanoCellGrid.h"
#include "stitch/seams/SeamCosts.h"

class CellCandidates;
class LensCellGrid;

namespace mask_flags {
constexpr uint32_t kValid = 1u << 0;      // some lens sees the cell at its distance
constexpr uint32_t kDrawable = 1u << 2;   // the cell has an owner; later: a valid cell in its 3 x 3 block
constexpr uint32_t kSeam = 1u << 16;      // the cell lies on a seam
constexpr uint32_t kDepthAnchor = 1u << 26;
constexpr uint32_t kLineDepth = 1u << 27;
} // namespace mask_flags

// Whether a cell carries a lens: its seam record lists the lens, or, without
// one, the lens owns it.
bool CellCarriesLens(const PanoCell& cell, int lens);
// Whether a cell sees a lens: the lens owns it, or its lens-cell table has
// an entry for the lens.
bool CellSeesLens(const PanoCell& cell, int lens);

// Bottom fill of a colour image (three channels per pixel): per column, the
// empty pixels at the bottom (first channel 0) take the rows above the
// lowest non-empty pixel in mirror order, as far as such rows exist; a column
// without any non-empty pixel stays empty.
void MirrorEmptyBottomRows(uint16_t* image, int width, int height);

class MaskPostProcessor {
public:
  MaskPostProcessor(PanoCellGrid* grid, const LensRecordList* lenses, const PatchComparator* comparator)
      : grid(grid), lenses(lenses), comparator(comparator) {}

  void Run();

  void SolveDepthField();
  void AverageCellDepth();
  void SmoothCellDepth();
  void ResmoothDepthField();
  void RenderColourImage();
  // Straight lines in the colour image: the inverse distance straightened
  // along horizontal ones (layouts other than 25 lenses) and, when levelling
  // or depth output is wanted, the zenith from the near-vertical ones stored
  // as the job's level angles.
  void LevelHorizon();
  void FillUncoveredCells();
  void ExtendSeams();
  void RefreshCellLenses();
  void BuildBlendRecords();
  void AssignQuadLenses();

  PanoCellGrid* grid;
  const LensRecordList* lenses;
  const PatchComparator* comparator;

private:
  LensCellGrid* Lens(int index) const;
  int LensCount() const { return lenses ? static_cast<int>(lenses->size()) : 0; }
  // The lenses of a cell: its seam record's primary lens and its spans'
  // second lenses, or its owner; only lenses whose window holds (column, row).
  void CellLenses(const PanoCell& cell, int column, int row, std::vector<int>* set) const;
  // A new seam record with one span for every lens after the first.
  void MakeSeamRecord(PanoCell& cell, int column, int row, const std::vector<int>& set);
  PanoCell* Neighbour(int column, int row, int dx, int dy, int* nc, int* nr);
  // Lens count of the job's layout (25 without tables).
  static int LayoutLensCount();
  void SolveInto(bool (*enter)(const PanoCell&));
};
