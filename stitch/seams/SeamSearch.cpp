/*
 * Adds the lenses to the panorama grid one by one and settles which lens owns each cell. The steps
 * talk to each other through the cells' flags: the border search marks components, regions and
 * take seeds, the path search marks path cells, and FinishLens floods from the seeds with the path
 * cells as walls. That flood therefore has to wait until all borders of the lens are handled. In
 * the lens loop ownership changes through TakeCell, which also drops the cell's seam record. Once
 * all lenses are in, the overlap regions are collected, refined and labelled before the search
 * state is reset and the mask is post-processed.
 */
#include "stitch/seams/SeamSearch.h"

#include <algorithm>
#include <cmath>

#include "stitch/core/StitchStatus.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/LensPoseRecord.h"
#include "stitch/engine/CellCandidates.h"
#include "stitch/seams/LensWindow.h"
#include "stitch/engine/SeamCellFlags.h"
#include "stitch/seams/SeamTables.h"

namespace {

namespace f = seam_flags;

constexpr int kOrder25[25] = {23, 24, 16, 17, 18, 19, 20, 21, 22, 9, 10, 11, 12, 13, 14, 15, 0, 1, 8, 2, 3, 4, 5, 6, 7};
// Read only for n below 31, so the repeated 0 at the end is never reached.
constexpr int kOrderOther[32] = {1,  0,  2,  4,  3,  5,  7,  6,  8,  10, 9,  11, 13, 12, 14, 16,
                                 15, 17, 19, 18, 20, 22, 21, 23, 25, 24, 26, 27, 28, 29, 30, 0};
constexpr int kOrder31[32] = {1,  0,  2,  4,  3,  5,  7,  6,  8,  10, 9,  11, 13, 12, 14, 16,
                              15, 17, 19, 18, 20, 22, 21, 23, 25, 24, 26, 30, 27, 28, 29, 0};

constexpr int kFour[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};

} // namespace

std::vector<int> LensOrder(int n) {
  std::vector<int> order;
  if (n <= 0) return order;
  order.reserve(static_cast<size_t>(n + n / 2));
  const int* table = n == 25 ? kOrder25 : n < 31 ? kOrderOther : kOrder31;
  const int tableSize = n == 25 ? 25 : 32;
  std::vector<char> seen(static_cast<size_t>(n), 0);
  bool permutation = n <= tableSize;
  // The first n entries must use each of 0 .. n - 1 once. For n = 5 they are 1, 0, 2, 4, 3 and the
  // table is used; for n = 4 the fourth entry is 4, out of range, and the identity is returned.
  for (int i = 0; permutation && i < n; ++i) {
    const int v = table[i];
    if (v < 0 || v >= n || seen[static_cast<size_t>(v)]) permutation = false;
    else seen[static_cast<size_t>(v)] = 1;
  }
  for (int i = 0; i < n; ++i) order.push_back(permutation ? table[i] : i);
  return order;
}

// The post processor keeps a pointer to state.comparator, so state has to stay declared before it
// in the class.
SeamSearch::SeamSearch(PanoCellGrid* g, const LensRecordList* list, const int* lensOrder)
    : trig(TrigTables::Instance()), trigRef(TrigTableRef::First()), grid(g), lenses(list), order(lensOrder),
      state(g, list), postProcessor(g, list, &state.comparator) {
  grid->arena = &nodeArena;
  state.comparator.SetNumbers(10);
}

SeamSearch::~SeamSearch() {
  // The nodes die with the arena: the grid must not keep pointers to them.
  grid->ForgetSearchNodes();
  grid->arena = nullptr;
  nodeArena.Clear();
}

void SeamSearch::WriteStep(int value) const { StitchStatus::Instance()->WriteStatusByte(8, value); }

void SeamSearch::Run() {
  WriteStep(1);
  grid->Reset();
  // BandPass keeps levels costing up to 1.1 * best + 8, which is 118 for a best of 100. The passes
  // that feed it search further, to 1.12 * best + 9.6.
  state.relativeSlack = 0.1f;
  state.absoluteSlack = 8.0f;
  state.regionMarker = -1;
  WriteStep(2);
  const int n = lenses ? static_cast<int>(lenses->size()) : 0;
  for (int i = 0; i < n; ++i) {
    LensCellGrid& lens = (*lenses)[static_cast<size_t>(order[i])]->cellGrid;
    const LensCellGrid::Coverage coverage = lens.MeasureCoverage();
    CellBox box;
    // The box reaches one cell past the coverage on each side. Rows are cut to the grid, but
    // columns stay raw and may lie outside it, as a wrapping grid needs.
    box.firstColumn = static_cast<int16_t>(coverage.box[0] - 1);
    box.firstRow = static_cast<int16_t>(std::max(coverage.box[1] - 1, 0));
    box.lastColumn = static_cast<int16_t>(coverage.box[2] + 1);
    box.lastRow = static_cast<int16_t>(std::min(coverage.box[3] + 1, grid->rows - 1));
    if (coverage.overlaps)
      SearchLens(lens, box, i == n - 1 && n == 25);
    else
      AssignLens(lens);
    grid->ClearPassFlags();
    // Thirty lenses report 3 to 32, just under the fixed 33 that follows.
    WriteStep(i + 3);
  }
  CollectOverlapRegions();
  WriteStep(33);
  RefineOverlapRegions();
  LabelRegions();
  WriteStep(43);
  // This empties the queue, arena, region table and junctions but leaves the comparator, which the
  // post processor still uses.
  state.Reset();
  WriteStep(44);
  postProcessor.Run();
  WriteStep(45);
}

// The seam record is deleted here, so no pointer to it may be used after the call.
void SeamSearch::TakeCell(LensCellGrid& lens, PanoCell& cell, LensCell& lensCell) {
  cell.owner = &lens;
  cell.ownerCell = &lensCell;
  cell.flags = (cell.flags & ~(f::kAssigned | f::kSeamCell)) | f::kAssigned;
  delete cell.seamNode;
  cell.seamNode = nullptr;
}

void SeamSearch::AssignLens(LensCellGrid& lens) {
  for (int j = 0; j < lens.height; ++j)
    for (int i = 0; i < lens.width; ++i) {
      LensCell& lensCell = lens.At(i, j);
      if (!(lensCell.flags & lens_cell_flags::kValid)) continue;
      PanoCell* cell = Cell(lens.startColumn + i, lens.startRow + j);
      if (cell) TakeCell(lens, *cell, lensCell);
    }
}

// A border of class 1, or a closed one that cannot be cut, gets no path. The inner loop ends only
// when NextFreeBorder finds nothing more, so that method must move on by itself.
void SeamSearch::SearchLens(LensCellGrid& lens, const CellBox& box, bool lastOf25) {
  while (NextOverlapComponent(lens, box)) {
    while (NextFreeBorder(lens, box)) {
      const int r = ClassifyBorder(lens, box, lastOf25);
      if (r == 0) {
        if (CutClosedBorder(lens, box)) state.MarkPath(lens, box);
        // Sets the region back to the whole component, so that the next border is looked for in
        // all of it.
        ForEachBoxCell(*grid, box, [](PanoCell& cell, int, int, int) {
          cell.flags = (cell.flags & ~f::kRegion) | ((cell.flags & f::kComponent) ? f::kRegion : 0u);
        });
      } else if (r == 2) {
        MarkOldSide(lens, box);
        state.MarkPath(lens, box);
      }
    }
  }
  FinishLens(lens, box);
}

void SeamSearch::FinishLens(LensCellGrid& lens, const CellBox& box) {
  const int w = lens.width, h = lens.height;
  std::vector<uint8_t> visited(static_cast<size_t>(w) * static_cast<size_t>(std::max(h, 0)), 0);
  stack_.clear();
  stack_.reserve(visited.size());
  auto valid = [&](int i, int j) { return (lens.At(i, j).flags & lens_cell_flags::kValid) != 0; };
  // Marking a cell when it is pushed, not when it is popped, lets it enter the stack once at most,
  // so the reserved size is enough.
  auto push = [&](int i, int j) {
    visited[static_cast<size_t>(j) * w + i] = 1;
    stack_.push_back(Position{static_cast<int16_t>(i), static_cast<int16_t>(j)});
  };
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      if (!valid(i, j)) continue;
      const PanoCell* cell = Cell(lens.startColumn + i, lens.startRow + j);
      if (cell && (cell->flags & f::kTakeSeed) && !(cell->flags & f::kPathCell)) push(i, j);
    }
  // Without a marked seed the flood starts from the first valid cell that is unowned or outside
  // the grid. If there is none either, the lens takes nothing.
  if (stack_.empty()) {
    for (int j = 0; j < h && stack_.empty(); ++j)
      for (int i = 0; i < w; ++i) {
        if (!valid(i, j)) continue;
        const PanoCell* cell = Cell(lens.startColumn + i, lens.startRow + j);
        if (!cell || !cell->owner) {
          push(i, j);
          break;
        }
      }
  }
  while (!stack_.empty()) {
    const Position p = stack_.back();
    stack_.pop_back();
    const int gc = lens.startColumn + p.column, gr = lens.startRow + p.row;
    PanoCell* cell = Cell(gc, gr);
    if (cell) {
      bool blocked = false;
      for (const auto& d : kFour) {
        const PanoCell* n = Cell(gc + d[0], gr + d[1]);
        // Taking this cell would put the lens directly beside an assigned cell it cannot cover,
        // with no seam between them. The cell is left as it is, but the flood still passes through
        // it.
        if (n && (n->flags & f::kAssigned) && !CoversValidly(lens, gc + d[0], gr + d[1]) && !(n->flags & f::kPathCell)) {
          blocked = true;
          break;
        }
      }
      if (!blocked) TakeCell(lens, *cell, lens.At(p.column, p.row));
    }
    // Steps go in four directions only, so the flood cannot slip diagonally between path cells
    // that touch just at their corners.
    for (const auto& d : kFour) {
      const int i = p.column + d[0], j = p.row + d[1];
      if (i < 0 || i >= w || j < 0 || j >= h || !valid(i, j) || visited[static_cast<size_t>(j) * w + i]) continue;
      const PanoCell* n = Cell(lens.startColumn + i, lens.startRow + j);
      if (n && (n->flags & f::kPathCell)) continue;
      push(i, j);
    }
  }
  CleanPathSpans(lens, box);
}

namespace {
// Compares pointers without reading the span, so it can be asked about one that has already been
// removed.
bool Holds(const CellCandidates* record, const SeamPath* span) {
  if (!record) return false;
  for (int i = 0; i < record->SpanCount(); ++i)
    if (record->Span(i) == span) return true;
  return false;
}
} // namespace

void SeamSearch::CleanPathSpans(LensCellGrid& lens, const CellBox& box) {
  auto onPath = [&](const SeamPath* s) {
    const PanoCell* c = Cell(s->column, s->row);
    return c && (c->flags & f::kPathCell);
  };
  // Walks from a chain end while the cells are path cells, relabelling and
  // removing the span behind; false when the start span was removed.
  auto walk = [&](SeamPath* start, bool forward) {
    // Removal trails one cell behind the walk, so the last path cell reached keeps its span. In a
    // chain A, B, C, D with only D off the path, A and B can go and C stays.
    SeamPath* behind = start;
    SeamPath* current = forward ? start->next : start->previous;
    bool removedStart = false;
    while (current && onPath(current)) {
      SeamPath* following = forward ? current->next : current->previous;
      if (!AssignSpanLenses(behind)) break;
      if (behind == start) removedStart = true;
      behind->record->RemoveSpan(behind);
      behind = current;
      current = following;
    }
    return removedStart;
  };
  ForEachBoxCell(*grid, box, [&](PanoCell& cell, int, int, int) {
    if (!(cell.flags & f::kPathCell) || !cell.seamNode || cell.seamNode->SpanCount() < 2) return;
    CellCandidates* record = cell.seamNode;
    // The walks remove spans from this record, so the loop runs over a copy of the list.
    std::vector<SeamPath*> spans;
    for (int i = 0; i < record->SpanCount(); ++i) spans.push_back(record->Span(i));
    for (SeamPath* span : spans) {
      // An earlier walk may have removed this span or replaced the record, so both are checked
      // before the span is read. Spans whose lensB is the lens being added are left alone.
      if (cell.seamNode != record || !Holds(record, span) || span->lensB == lens.lensIndex) continue;
      bool removed = false;
      if (!span->previous) removed = walk(span, true);
      if (!removed && Holds(record, span) && !span->next) walk(span, false);
    }
  });
}

// Gives the other span of a two-span record the pair of lenses that meet around the cell, so that
// this span can be removed. The owners of settled neighbours that also cover the cell must be
// exactly two different lenses. On false nothing has been changed.
bool SeamSearch::AssignSpanLenses(SeamPath* span) {
  CellCandidates* record = span->record;
  if (!record || record->SpanCount() != 2) return false;
  int found[2];
  int count = 0;
  static constexpr int kEight[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, 1}, {1, -1}, {-1, -1}};
  for (const auto& d : kEight) {
    const PanoCell* n = Cell(span->column + d[0], span->row + d[1]);
    if (!n || !(n->flags & f::kAssigned) || (n->flags & f::kPathCell) || !n->owner) continue;
    if (!CoversValidly(*n->owner, grid->WrapColumn(span->column), span->row)) continue;
    const int lens = n->owner->lensIndex;
    if ((count > 0 && found[0] == lens) || (count > 1 && found[1] == lens)) continue;
    if (count == 2) return false;
    found[count++] = lens;
  }
  if (count < 2) return false;
  int e = found[0], fl = found[1];
  const SeamPath* s0 = record->Span(0);
  const SeamPath* s1 = record->Span(1);
  // The order of the pair matters only in the last branch below. If the other span's lensA is
  // already one of the two, the remaining lens becomes its lensB: lensA 3 with 3 and 7 found gives
  // lensB 7.
  const bool keep = (e == s0->lensB && fl == s0->lensA) || (e == s1->lensB && (fl == s0->lensA || fl == s0->lensB));
  if (!keep) std::swap(e, fl);
  SeamPath* other = record->Span(0) == span ? record->Span(1) : record->Span(0);
  if (other->lensA == fl) {
    other->lensB = static_cast<int16_t>(e);
  } else if (other->lensA == e) {
    other->lensB = static_cast<int16_t>(fl);
  } else {
    other->lensA = static_cast<int16_t>(fl);
    other->lensB = static_cast<int16_t>(e);
    // CostAt prices lensA at the record's own position, so primaryLens has to change together with
    // lensA.
    record->primaryLens = static_cast<int16_t>(fl);
  }
  return true;
}
