// The one object of the seam stage: it keeps the engine's cell grid, lens list
// and lens order, the search state the seam searches share, the overlap
// regions and the block arena in which the grid builds its seam graph. Run
// adds the lenses one at a time: a lens that overlaps nothing takes its valid
// cells; a lens that overlaps assigned cells has every connected overlap cut
// by a seam path and floods its side of it. The seams are then collected into
// overlap regions, refined, the owners settled and the mask post-processed.
#pragma once

#include <cstdint>
#include <vector>

#include "stitch/core/BlockArena.h"
#include "stitch/seams/MaskPostProcessor.h"
#include "stitch/seams/OverlapRegion.h"
#include "stitch/seams/SeamSearchState.h"
#include "stitch/seams/SeamTables.h"

class CellCandidates;
class LensCellGrid;
class SeamPath;
class TrigTables;
struct LensCell;
struct TrigTableRef;

// The order in which n lenses are added: the layout's table when its first n
// entries are a permutation of 0 .. n - 1, else the identity.
std::vector<int> LensOrder(int n);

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

  // The whole stage; progress in status byte 8 (1 .. 45).
  void Run();

  void AssignLens(LensCellGrid& lens);
  void SearchLens(LensCellGrid& lens, const CellBox& box, bool lastOf25);
  void FinishLens(LensCellGrid& lens, const CellBox& box);
  bool AssignSpanLenses(SeamPath* span);

  // Overlap components and seam ends of the lens being added.
  bool NextOverlapComponent(const LensCellGrid& lens, const CellBox& box);
  bool NextFreeBorder(const LensCellGrid& lens, const CellBox& box);
  // 0: closed border (cut it), 1: one end, 2: ends chosen and sides marked.
  int ClassifyBorder(const LensCellGrid& lens, const CellBox& box, bool lastOf25);
  int MeasureEndpoint(const LensCellGrid& lens, const CellBox& box, int column, int row, bool commit);
  void MarkOldSide(const LensCellGrid& lens, const CellBox& box);
  bool CutClosedBorder(LensCellGrid& lens, const CellBox& box);

  // Overlap regions and labelling.
  void CollectOverlapRegions();
  void BuildOverlapRegions(const std::vector<SeamPath*>& spans);
  void RefineOverlapRegions();
  void LabelRegions();
  bool SpreadOwners(std::vector<uint8_t>& seen);
  bool LabelLeftoverCells(std::vector<uint8_t>& seen, std::vector<int16_t>& labels, int label);

  const TrigTables* trig;
  TrigTableRef* trigRef;
  PanoCellGrid* grid;
  const LensRecordList* lenses;
  const int* order;
  SeamSearchState state;
  std::vector<OverlapRegion> regions;
  MaskPostProcessor postProcessor;
  BlockArena nodeArena;

private:
  struct Position {
    int16_t column, row; // raw (box) column
  };
  PanoCell* Cell(int column, int row) const { return CellAt(*grid, column, row); }
  // Whether a neighbour column lies left of / right of a grid that does not wrap.
  bool LeftOfGrid(int column) const { return grid->realColumns < 0 && column < 0; }
  bool RightOfGrid(int column) const { return grid->realColumns < 0 && column >= grid->columns; }
  // The box column of a raw column (moved by one period into x0 .. x1).
  int IntoBox(int column, const CellBox& box) const;
  bool OldSideRule(const LensCellGrid& lens, int column, int row) const;
  void ClearBits(const CellBox& box, uint32_t bits);
  void TakeCell(LensCellGrid& lens, PanoCell& cell, LensCell& lensCell);
  void CleanPathSpans(LensCellGrid& lens, const CellBox& box);
  void WriteStep(int value) const;

  std::vector<Position> stack_;
};

// Engine teardown of the stage's process-wide tables.
inline void FreeSeamTables() { seam_tables::Free(); }
