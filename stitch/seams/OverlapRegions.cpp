// After every lens is added: the seam spans become overlap regions, each
// region's seam is refined nine times with shrinking slack, and the owners of
// the assigned cells are settled by spreading and by a vote.
#include <algorithm>

#include "stitch/core/StitchStatus.h"
#include "stitch/engine/CellCandidates.h"
#include "stitch/seams/LensWindow.h"
#include "stitch/engine/SeamCellFlags.h"
#include "stitch/seams/SeamSearch.h"

namespace {

namespace f = seam_flags;

constexpr int kEight[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, 1}, {1, -1}, {-1, -1}};

// Real columns of a grid: 1 .. P, or every column when it does not wrap.
int FirstColumn(const PanoCellGrid& g) { return g.realColumns < 0 ? 0 : 1; }
// One past the last real column: with 100 real columns the loops run from 1 to 100 and this
// returns 101.
int EndColumn(const PanoCellGrid& g) { return g.realColumns < 0 ? g.columns : g.realColumns + 1; }

// Compares by address, so an equal span at another place does not count. A null record or span
// gives false.
bool Holds(const CellCandidates* record, const SeamPath* span) {
  if (!record || !span) return false;
  for (int i = 0; i < record->SpanCount(); ++i)
    if (record->Span(i) == span) return true;
  return false;
}

// The first real cell (row by row) that passes a test; false when none does.
template <typename P> bool FirstCell(const PanoCellGrid& g, P pass, int* column, int* row) {
  for (int r = 0; r < g.rows; ++r)
    for (int c = FirstColumn(g); c < EndColumn(g); ++c)
      if (pass(g.At(c, r), c, r)) {
        *column = c;
        *row = r;
        return true;
      }
  return false;
}

} // namespace

// Keeps the end cells twice: with their grid columns and with columns shifted by up to one period
// to suit the box. With 100 real columns and a box from 96 to 104, an end in column 2 is kept as 2
// and as 102. The span pointers are only borrowed.
void OverlapRegion::Init(const PanoCellGrid& grid, SeamPath* firstSpan, SeamPath* lastSpan, const CellBox& regionBox) {
  startColumn = firstSpan->column;
  startRow = firstSpan->row;
  endColumn = lastSpan->column;
  endRow = lastSpan->row;
  auto intoBox = [&](int c) {
    if (grid.realColumns >= 0) {
      if (c < regionBox.firstColumn) c += grid.realColumns;
      else if (c > regionBox.lastColumn) c -= grid.realColumns;
    }
    return static_cast<int16_t>(c);
  };
  boxStartColumn = intoBox(startColumn);
  boxStartRow = startRow;
  boxEndColumn = intoBox(endColumn);
  boxEndRow = endRow;
  first = firstSpan;
  last = lastSpan;
  box = regionBox;
}

// Gathers the spans of the seam cells, opens a corridor of depth steps around each, and then
// builds the graph and the regions. The spans are read only after SplitThroughSpans has run on
// their record, so the list holds the spans as they stand after it.
void SeamSearch::CollectOverlapRegions() {
  std::vector<SeamPath*> spans;
  spans.reserve(1000);
  for (int r = 0; r < grid->rows; ++r)
    for (int c = FirstColumn(*grid); c < EndColumn(*grid); ++c) {
      PanoCell& cell = grid->At(c, r);
      if (!(cell.flags & f::kSeamCell) || !cell.seamNode) continue;
      cell.seamNode->SplitThroughSpans();
      for (int i = 0; i < cell.seamNode->SpanCount(); ++i) spans.push_back(cell.seamNode->Span(i));
    }
  for (SeamPath* s : spans) {
    // Brings the proposed band into the span's own range: with a range of 2 to 9, a proposal of 0
    // to 12 becomes 2 to 9.
    s->bandLow = std::min(std::max(s->proposedLow, s->first), s->last);
    s->bandHigh = std::min(std::max(s->proposedHigh, s->first), s->last);
  }
  const int cellSize = StitchStatus::Instance()->samplesPerCell;
  for (SeamPath* s : spans) {
    const LensCellGrid* a = state.LensGrid(s->lensA);
    const LensCellGrid* b = state.LensGrid(s->lensB);
    if (!a || !b) continue;
    int window[4];
    RefineWindow(*s, *a, *b, cellSize, window);
    // Rows are cut off at the grid's limits, while columns may run past them and are wrapped for
    // the coverage tests. Only cells that both lenses cover validly join the corridor.
    for (int y = std::max(s->row - window[2], 0); y <= std::min(s->row + window[3], grid->rows - 1); ++y)
      for (int x = s->column - window[0]; x <= s->column + window[1]; ++x) {
        PanoCell* cell = Cell(x, y);
        const int c = grid->WrapColumn(x);
        if (!cell || !CoversValidly(*a, c, y) || !CoversValidly(*b, c, y)) continue;
        // The first span to reach a cell replaces its depth range and later ones widen it. Bands
        // of 3 to 5 and 7 to 8 leave 3 to 8, including the step between them that neither asked
        // for.
        if (cell->flags & f::kInOverlapRegion) {
          cell->depthStepLow = std::min(cell->depthStepLow, s->bandLow);
          cell->depthStepHigh = std::max(cell->depthStepHigh, s->bandHigh);
        } else {
          cell->flags |= f::kInOverlapRegion;
          cell->depthStepLow = s->bandLow;
          cell->depthStepHigh = s->bandHigh;
        }
      }
  }
  // Goes over every cell, also those outside the corridors, so that no range is left with its high
  // end below its low end.
  for (PanoCell& cell : grid->cells) cell.depthStepHigh = std::max(cell.depthStepLow, cell.depthStepHigh);
  grid->BuildGraph();
  BuildOverlapRegions(spans);
}

// Makes one region for each chain, beginning at a span without a predecessor and following the
// next links.
void SeamSearch::BuildOverlapRegions(const std::vector<SeamPath*>& spans) {
  regions.clear();
  const int period = grid->realColumns;
  for (SeamPath* head : spans) {
    if (head->previous) continue;
    int x0 = head->column, x1 = head->column, y0 = head->row, y1 = head->row;
    int previous = head->column, smallest = head->column;
    SeamPath* last = head;
    size_t steps = 0;
    // The step limit ends the walk if the links run in a circle that does not come back to the
    // head.
    for (SeamPath* s = head->next; s && ++steps <= grid->cells.size() * 4; s = s->next) {
      int c = s->column;
      smallest = std::min<int>(smallest, c);
      // Unrolls the chain across the wrap so that its box stays narrow: with a period of 100,
      // columns 99, 100, 1, 2 become 99, 100, 101, 102. A jump of more than two columns is taken
      // as a crossing.
      if (period >= 0) {
        if (c < previous - 2) c += period;
        else if (c > previous + 2) c -= period;
      }
      previous = c;
      x0 = std::min(x0, c);
      x1 = std::max(x1, c);
      y0 = std::min<int>(y0, s->row);
      y1 = std::max<int>(y1, s->row);
      last = s;
      if (s == head) break;
    }
    CellBox box;
    box.firstRow = static_cast<int16_t>(std::max(y0 - 3, 0));
    box.lastRow = static_cast<int16_t>(std::min(y1 + 3, grid->rows - 1));
    // Near the left edge the margin of 3 could reach column 0 or below, so the whole box moves up
    // by one period. With a period of 100, columns 2 to 8 give a box from 99 to 111. A chain
    // already unrolled past the right edge fails the second test and stays where it is.
    if (smallest < 4 && period >= x1 + 3) {
      box.firstColumn = static_cast<int16_t>(x0 + period - 3);
      box.lastColumn = static_cast<int16_t>(x1 + period + 3);
    } else {
      box.firstColumn = static_cast<int16_t>(x0 - 3);
      box.lastColumn = static_cast<int16_t>(x1 + 3);
    }
    OverlapRegion region;
    region.Init(*grid, head, last, box);
    regions.push_back(region);
  }
}

// Both slacks halve after each pass, so the ninth runs with 1/256 of the first values: the
// absolute one falls from 8 to 0.03125. Every region is refined in a pass before the slack
// shrinks.
void SeamSearch::RefineOverlapRegions() {
  float relative = 0.1f, absolute = 8.0f;
  for (int pass = 0; pass < 9; ++pass) {
    state.relativeSlack = relative;
    state.absoluteSlack = absolute;
    state.regionMarker = -1;
    for (OverlapRegion& region : regions) {
      // A region whose end spans an earlier refinement replaced takes the
      // spans now at its end cells.
      PanoCell* start = Cell(region.boxStartColumn, region.boxStartRow);
      if (!start || !Holds(start->seamNode, region.first))
        region.first = start && start->seamNode ? start->seamNode->LastSpan() : nullptr;
      state.RefineRegion(region);
    }
    WriteStep(34 + pass);
    relative *= 0.5f;
    absolute *= 0.5f;
  }
}

// Settles owners in three steps that share the seen array: cells outside the corridors spread
// their owner, the assigned cells left over are grouped into labelled patches, and each patch
// takes the lens with the most votes from the seam cells around it.
void SeamSearch::LabelRegions() {
  const size_t count = grid->cells.size();
  std::vector<uint8_t> seen(count, 0);
  // Each successful call marks at least its seed as seen, so the loop comes to an end.
  while (SpreadOwners(seen)) {
  }
  std::vector<int16_t> labels(count, -1);
  int used = 0;
  while (used < 32767 && LabelLeftoverCells(seen, labels, used)) ++used;
  const int n = lenses ? static_cast<int>(lenses->size()) : 0;
  if (used == 0 || n == 0) return;
  std::vector<int> votes(static_cast<size_t>(used) * n, 0);
  auto vote = [&](int label, int lens) {
    if (lens >= 0 && lens < n) ++votes[static_cast<size_t>(label) * n + lens];
  };
  for (int r = 0; r < grid->rows; ++r)
    for (int c = FirstColumn(*grid); c < EndColumn(*grid); ++c) {
      const int label = labels[static_cast<size_t>(r) * grid->columns + c];
      if (label < 0) continue;
      // A seam cell votes once for every patch cell it touches, so a lens with a longer shared
      // border gains more weight.
      for (const auto& d : kEight) {
        const PanoCell* nb = Cell(c + d[0], r + d[1]);
        if (!nb || !nb->seamNode) continue;
        vote(label, nb->seamNode->primaryLens);
        for (int i = 0; i < nb->seamNode->SpanCount(); ++i) vote(label, nb->seamNode->Span(i)->lensB);
      }
    }
  std::vector<int> winner(static_cast<size_t>(used), -1);
  // Only a strictly larger count wins, so a tie goes to the lower lens index: votes of 3, 5, 5
  // choose lens 1. A patch without votes keeps -1, and its cells keep their owners.
  for (int l = 0; l < used; ++l) {
    int best = 0;
    for (int k = 0; k < n; ++k)
      if (votes[static_cast<size_t>(l) * n + k] > best) {
        best = votes[static_cast<size_t>(l) * n + k];
        winner[static_cast<size_t>(l)] = k;
      }
  }
  for (int r = 0; r < grid->rows; ++r)
    for (int c = FirstColumn(*grid); c < EndColumn(*grid); ++c) {
      const int label = labels[static_cast<size_t>(r) * grid->columns + c];
      if (label < 0 || winner[static_cast<size_t>(label)] < 0) continue;
      LensCellGrid* lens = const_cast<LensCellGrid*>(state.LensGrid(winner[static_cast<size_t>(label)]));
      if (!lens) continue;
      PanoCell& cell = grid->At(c, r);
      cell.owner = lens;
      cell.ownerCell = WindowCell(*lens, c, r);
    }
}

// Fills from one unseen assigned cell outside the corridors and gives its owner to the cells it
// reaches. The fill may enter a corridor, but it stops at seam cells and where the owner has no
// valid coverage.
bool SeamSearch::SpreadOwners(std::vector<uint8_t>& seen) {
  auto bit = [&](int c, int r) -> uint8_t& { return seen[static_cast<size_t>(r) * grid->columns + c]; };
  int sc, sr;
  if (!FirstCell(*grid, [&](const PanoCell& cell, int c, int r) {
        return (cell.flags & f::kAssigned) && !(cell.flags & f::kInOverlapRegion) && !bit(c, r);
      }, &sc, &sr))
    return false;
  LensCellGrid* owner = grid->At(sc, sr).owner;
  bit(sc, sr) = 1;
  std::vector<std::pair<int, int>> stack;
  stack.reserve(10000);
  stack.emplace_back(sc, sr);
  while (!stack.empty()) {
    const std::pair<int, int> p = stack.back();
    stack.pop_back();
    PanoCell& cell = grid->At(p.first, p.second);
    cell.owner = owner;
    cell.ownerCell = owner ? WindowCell(*owner, p.first, p.second) : nullptr;
    for (int k = 0; k < 4; ++k) {
      const int x = p.first + kEight[k][0], y = p.second + kEight[k][1];
      const PanoCell* n = Cell(x, y);
      if (!n || RightOfGrid(x) || LeftOfGrid(x)) continue;
      const int c = grid->WrapColumn(x);
      if (!(n->flags & f::kAssigned) || (n->flags & f::kSeamCell) || bit(c, y)) continue;
      // A seed without an owner spreads no further; it has been marked as seen and is not tried
      // again.
      if (!owner || !CoversValidly(*owner, c, y)) continue;
      bit(c, y) = 1;
      stack.emplace_back(c, y);
    }
  }
  return true;
}

// Has to run after SpreadOwners has found no more seeds, since it takes whatever assigned cells
// are still unseen. Seam cells bound the patch, and coverage plays no part because no lens has
// been chosen yet.
bool SeamSearch::LabelLeftoverCells(std::vector<uint8_t>& seen, std::vector<int16_t>& labels, int label) {
  auto index = [&](int c, int r) { return static_cast<size_t>(r) * grid->columns + c; };
  int sc, sr;
  if (!FirstCell(*grid, [&](const PanoCell& cell, int c, int r) {
        return (cell.flags & f::kAssigned) && !(cell.flags & f::kSeamCell) && !seen[index(c, r)];
      }, &sc, &sr))
    return false;
  seen[index(sc, sr)] = 1;
  labels[index(sc, sr)] = static_cast<int16_t>(label);
  std::vector<std::pair<int, int>> stack;
  stack.reserve(10000);
  stack.emplace_back(sc, sr);
  while (!stack.empty()) {
    const std::pair<int, int> p = stack.back();
    stack.pop_back();
    for (int k = 0; k < 4; ++k) {
      const int x = p.first + kEight[k][0], y = p.second + kEight[k][1];
      const PanoCell* n = Cell(x, y);
      if (!n) continue;
      const int c = grid->WrapColumn(x);
      if (!(n->flags & f::kAssigned) || (n->flags & f::kSeamCell) || seen[index(c, y)]) continue;
      // The wrapped column is used for both arrays, so a cell reached across the wrap is labelled
      // once, under its real column.
      seen[index(c, y)] = 1;
      labels[index(c, y)] = static_cast<int16_t>(label);
      stack.emplace_back(c, y);
    }
  }
  return true;
}
