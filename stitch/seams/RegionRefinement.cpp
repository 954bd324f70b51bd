// Refinement of one overlap region: the old seam is taken out of the grid, a
// corridor whose width follows the uncertainty of each old cell's band is
// opened around it, and the seam is searched again between the same ends.
#include <algorithm>

#include "stitch/core/StitchStatus.h"
#include "stitch/engine/LensCellGrid.h"
#include "stitch/engine/LensPoseRecord.h"
#include "stitch/engine/CellCandidates.h"
#include "stitch/seams/LensWindow.h"
#include "stitch/engine/SeamCellFlags.h"
#include "stitch/seams/SeamSearchState.h"

namespace {

// Offset of a grid column from a window's first column, taken modulo the
// period when the grid wraps.
int WindowOffset(const LensCellGrid& lens, int column) {
  int d = column - lens.startColumn;
  if (lens.realColumns > 0) {
    d %= lens.realColumns;
    if (d < 0) d += lens.realColumns;
  }
  return d;
}

} // namespace

// Sets how many cells to open left, right, up and down of one old seam cell. Left + right and up +
// down both come to d held within 1 .. 6: a band 90 levels wide with cellSize 10 gives d = 3 and e
// = 1, and one side of each pair grows to 2.
void RefineWindow(const SeamPath& span, const LensCellGrid& lensA, const LensCellGrid& lensB, int cellSize,
                  int window[4]) {
  const int low = span.bandLow, high = span.bandHigh, level = span.middle;
  const int d = (high - low) / (3 * std::max(cellSize, 1));
  const int e = d < 2 ? 0 : d < 6 ? d / 2 : 3;
  for (int k = 0; k < 4; ++k) window[k] = e;
  if (!(d < 2 || d == 3 || d == 5)) return;
  // The extra cell goes left when the column lies at or left of the lens windows' common centre
  // and middle is at least as near bandHigh as bandLow, or when neither holds; otherwise it goes
  // right. Rows follow the same rule with up and down.
  const bool upper = level - low >= high - level;
  const int a = WindowOffset(lensA, span.column) - lensA.width / 2 + WindowOffset(lensB, span.column) - lensB.width / 2;
  if ((a <= 0) == upper) window[0] = e + 1;
  else window[1] = e + 1;
  const int b = 2 * span.row - lensA.height / 2 - lensA.startRow - lensB.startRow - lensB.height / 2;
  if ((b <= 0) == upper) window[2] = e + 1;
  else window[3] = e + 1;
}

const LensCellGrid* SeamSearchState::LensGrid(int lens) const {
  const LensPoseRecord* record = comparator.Lens(lens);
  return record ? &record->cellGrid : nullptr;
}

// Shifts the window without resizing it, trying the splits of its totals for the one that covers
// the most cells valid in both lenses. One total n serves columns and rows, so left + right must
// equal up + down, as RefineWindow leaves them.
void SeamSearchState::PlaceWindow(int window[4], const SeamPath& span, const CellBox& box) {
  const LensCellGrid* a = LensGrid(span.lensA);
  const LensCellGrid* b = LensGrid(span.lensB);
  auto score = [&](int left, int right, int up, int down) {
    int count = 0;
    for (int y = std::max<int>(box.firstRow, span.row - up); y <= std::min<int>(box.lastRow, span.row + down); ++y)
      for (int x = std::max<int>(box.firstColumn, span.column - left);
           x <= std::min<int>(box.lastColumn, span.column + right); ++x) {
        const PanoCell* cell = CellAt(*grid, x, y);
        const int c = grid->WrapColumn(x);
        if (cell && cell->graphNode && a && b && CoversValidly(*a, c, y) && CoversValidly(*b, c, y)) ++count;
      }
    return count;
  };
  int best = score(window[0], window[1], window[2], window[3]);
  const int n = window[0] + window[1];
  for (int j = 0; j <= n; ++j)
    for (int k = 0; k <= n; ++k) {
      const int s = score(j, n - j, k, n - k);
      // A tie keeps the earlier split, so the window from RefineWindow stays unless another covers
      // strictly more cells. Without both lens grids the scores are 0 and nothing moves.
      if (s > best) {
        best = s;
        window[0] = j;
        window[1] = n - j;
        window[2] = k;
        window[3] = n - k;
      }
    }
}

// The order of the stages matters: the old spans are read for bands and lens votes before they are
// removed, the corridor is flooded after the removal so that the freed cells can be entered, and
// the search runs last, on the nodes marked active.
void SeamSearchState::RefineRegion(OverlapRegion& region) {
  if (!region.first) return;
  const CellBox& box = region.box;
  const int bw = box.lastColumn - box.firstColumn + 1, bh = box.lastRow - box.firstRow + 1;
  if (bw <= 0 || bh <= 0) return;
  std::vector<uint8_t> bitmap(static_cast<size_t>(bw) * bh, 0);
  auto bit = [&](int x, int y) -> uint8_t& {
    return bitmap[static_cast<size_t>(y - box.firstRow) * bw + (x - box.firstColumn)];
  };
  const int n = LensCount();
  std::vector<int16_t> firstCount(static_cast<size_t>(n), 0), secondCount(static_cast<size_t>(n), 0);
  std::vector<std::pair<int, int>> seeds;
  seeds.reserve(100);
  std::vector<OldPathEntry> oldPath;
  oldPath.reserve(1000);
  int firstLens = region.first->lensA, secondLens = region.first->lensB;
  const int period = grid->realColumns;
  const int cellSize = StitchStatus::Instance()->samplesPerCell;

  // A chain never holds more spans than the grid has cells per lens pair;
  // the bound only guards the walks.
  const size_t bound = grid->cells.size() * 4 + 1;
  size_t steps = 0;
  for (SeamPath* s = region.first; s && ++steps < bound; s = s->next) {
    // A span stored one period away is moved into the box's columns, since the bitmap and the
    // flood work with plain box columns.
    if (period > 0 && (s->column < box.firstColumn || s->column > box.lastColumn))
      s->column = static_cast<int16_t>(s->column < box.firstColumn ? s->column + period : s->column - period);
    PanoCell* cell = CellAt(*grid, s->column, s->row);
    // A cell that holds further spans neither votes for the lenses nor starts the flood.
    if (s->record && s->record->SpanCount() == 1) {
      if (s->lensA >= 0 && s->lensA < n) ++firstCount[static_cast<size_t>(s->lensA)];
      if (s->lensB >= 0 && s->lensB < n) ++secondCount[static_cast<size_t>(s->lensB)];
      seeds.emplace_back(s->column, s->row);
      if (cell && cell->graphNode) cell->graphNode->active = 1;
    }
    const LensCellGrid* a = LensGrid(s->lensA);
    const LensCellGrid* b = LensGrid(s->lensB);
    if (!a || !b) continue;
    int window[4];
    RefineWindow(*s, *a, *b, cellSize, window);
    PlaceWindow(window, *s, box);
    for (int y = std::max<int>(box.firstRow, s->row - window[2]); y <= std::min<int>(box.lastRow, s->row + window[3]);
         ++y)
      for (int x = std::max<int>(box.firstColumn, s->column - window[0]);
           x <= std::min<int>(box.lastColumn, s->column + window[1]); ++x) {
        PanoCell* c = CellAt(*grid, x, y);
        const int wc = grid->WrapColumn(x);
        if (!c || !c->graphNode || !CoversValidly(*a, wc, y) || !CoversValidly(*b, wc, y)) continue;
        SearchNode& node = *c->graphNode;
        const int lo = std::max<int>(s->bandLow, node.initialLow), hi = std::min<int>(s->bandHigh, node.initialHigh);
        // The first span to reach a cell replaces the node's old range; later ones widen it within
        // the initial range. With initial 0 .. 100, the bands 20 .. 40 and 35 .. 60 leave 20 ..
        // 60.
        if (!bit(x, y)) {
          bit(x, y) = 1;
          node.low = static_cast<int16_t>(lo);
          node.high = static_cast<int16_t>(hi);
        } else {
          node.low = static_cast<int16_t>(std::max<int>(std::min<int>(node.low, lo), node.initialLow));
          node.high = static_cast<int16_t>(std::min<int>(std::max<int>(node.high, hi), node.initialHigh));
        }
      }
  }
  if (seeds.empty()) seeds.emplace_back(region.boxStartColumn, region.boxStartRow);

  steps = 0;
  for (SeamPath* s = region.first; s && ++steps < bound;) {
    // The link and the position are read before RemoveSpan, and the span is not read after it.
    SeamPath* next = s->next;
    oldPath.push_back(OldPathEntry{s->column, s->row, s->middle, 0});
    CellCandidates* record = s->record;
    const int column = s->column, row = s->row;
    record->RemoveSpan(s);
    if (record->SpanCount() == 0) {
      PanoCell* cell = CellAt(*grid, column, row);
      // A record that still holds other spans stays on its cell. An emptied one goes together with
      // the cell's pointer and path flags, as the flood below stops at cells with a record.
      if (cell && cell->seamNode == record) {
        delete record;
        cell->seamNode = nullptr;
        cell->flags &= ~(seam_flags::kCurrentPath | seam_flags::kSeamCell);
      }
    }
    s = next;
  }
  region.first = region.last = nullptr;

  // The lens named most often wins, the lower index on a tie: counts of 0, 4, 4, 6 pick lens 1 and
  // then lens 3. Without votes the first span's lenses stay.
  for (int i = 0; i < n; ++i) {
    if (firstCount[static_cast<size_t>(i)] > 0 &&
        (i == 0 || firstCount[static_cast<size_t>(i)] > *std::max_element(firstCount.begin(), firstCount.begin() + i)))
      firstLens = i;
    if (secondCount[static_cast<size_t>(i)] > 0 &&
        (i == 0 || secondCount[static_cast<size_t>(i)] > *std::max_element(secondCount.begin(), secondCount.begin() + i)))
      secondLens = i;
  }

  auto inBox = [&](int x, int y) {
    return x >= box.firstColumn && x <= box.lastColumn && y >= box.firstRow && y <= box.lastRow;
  };
  static constexpr int kFour[4][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}};
  while (!seeds.empty()) {
    const std::pair<int, int> p = seeds.back();
    seeds.pop_back();
    for (const auto& d : kFour) {
      const int x = p.first + d[0], y = p.second + d[1];
      if (!inBox(x, y) || !bit(x, y)) continue;
      PanoCell* c = CellAt(*grid, x, y);
      // The active mark doubles as the visited mark. Cells that still hold a record stop the
      // flood.
      if (!c || !c->graphNode || c->graphNode->active || c->seamNode) continue;
      c->graphNode->active = 1;
      seeds.emplace_back(x, y);
    }
  }

  const LensCellGrid* chosenFirst = LensGrid(firstLens);
  ForEachBoxCell(*grid, box, [&](PanoCell& cell, int c, int x, int y) {
    SearchNode* node = cell.graphNode;
    if (!node) return;
    // A corridor cell with a remaining record was passed over by the flood and joins the search
    // here.
    if (!node->active) {
      if (!bit(x, y) || !cell.seamNode) return;
      node->active = 1;
    }
    int lens;
    // The first lens comes from the record if there is one, then from the vote if that lens covers
    // the cell, then from the cell's owner.
    if (cell.seamNode) lens = cell.seamNode->primaryLens;
    else if (chosenFirst && CoversValidly(*chosenFirst, c, y)) lens = firstLens;
    else lens = cell.owner ? cell.owner->lensIndex : firstLens;
    node->ResetForRefine(x, y, lens, secondLens, cell.seamNode);
  });

  PrepareBox(box);
  SearchBands(box, region.boxStartColumn, region.boxStartRow, region.boxEndColumn, region.boxEndRow, true, oldPath);

  // Marks left set would make the flood of a later region skip these cells.
  ForEachBoxCell(*grid, box, [&](PanoCell& cell, int, int, int) {
    if (cell.graphNode && cell.graphNode->active) {
      cell.graphNode->active = 0;
      cell.flags &= ~seam_flags::kCurrentPath;
    }
  });
  const PanoCell* start = CellAt(*grid, region.boxStartColumn, region.boxStartRow);
  const PanoCell* end = CellAt(*grid, region.boxEndColumn, region.boxEndRow);
  // Without a record at the start cell, first becomes null and another RefineRegion call returns
  // at once.
  region.first = start && start->seamNode ? start->seamNode->LastSpan() : nullptr;
  region.last = end && end->seamNode ? end->seamNode->LastSpan() : nullptr;
}
