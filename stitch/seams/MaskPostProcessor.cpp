/*
 * Turns a solved cell mask into the data the panorama is drawn from: an inverse distance for the
 * cells, a low-resolution colour image, per-corner lens weights on the seams and one lens per 2 x
 * 2 block of cells. The work goes through the shared grid, where each pass reads the flags, seam
 * records and inverse distances that earlier passes left in the cells, so the order in Run
 * matters. Depth comes first because projecting a cell into a lens needs it. Uncovered cells and
 * seams are then extended, lens projections renewed, and blend records built from the result. The
 * block lenses are chosen last, from those records.
 */
#include "stitch/seams/MaskPostProcessor.h"

#include <algorithm>
#include <cmath>

#include "stitch/core/GridSolver.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/LensPoseRecord.h"
#include "stitch/engine/CellCandidates.h"
#include "stitch/seams/LensWindow.h"
#include "stitch/engine/StitchTables.h"

namespace {

namespace mf = mask_flags;

// The four side neighbours come before the diagonals; FillUncoveredCells relies on this with its
// test k < 4.
constexpr int kRing[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, 1}, {1, -1}, {-1, -1}};
constexpr int kBlock[9][2] = {{0, 0}, {1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, 1}, {1, -1}, {-1, -1}};
// Starts at the left neighbour and goes round by way of the one above. Entries 2k to 2k + 2,
// modulo 8, are the three cells around corner k, as BuildBlendRecords uses them.
constexpr int kClockwise[8][2] = {{-1, 0}, {-1, -1}, {0, -1}, {1, -1}, {1, 0}, {1, 1}, {0, 1}, {-1, 1}};

// A negative realColumns means a grid without wrap, where every column is its own. Otherwise the
// real columns are 1 to realColumns, and the passes leave the others to SyncWrapColumns.
int FirstColumn(const PanoCellGrid& g) { return g.realColumns < 0 ? 0 : 1; }
int EndColumn(const PanoCellGrid& g) { return g.realColumns < 0 ? g.columns : g.realColumns + 1; }

int OwnerLens(const PanoCell& cell) { return cell.owner ? cell.owner->lensIndex : -1; }

// Keeps the order in which lenses are first seen. This matters because MakeSeamRecord takes the
// first entry as the primary lens. Negative numbers, meaning no lens, are dropped.
void AddOnce(std::vector<int>* set, int lens) {
  if (lens >= 0 && std::find(set->begin(), set->end(), lens) == set->end()) set->push_back(lens);
}

// The lenses a cell names: seam record first lens and span lenses, or owner.
template <typename F> void ForNamedLenses(const PanoCell& cell, F f) {
  // A seam record takes precedence over the owner. For a cell with neither, f receives -1, so
  // callbacks must cope with it; Lens(-1) gives null.
  if (cell.seamNode) {
    f(cell.seamNode->primaryLens);
    for (int i = 0; i < cell.seamNode->SpanCount(); ++i) f(cell.seamNode->Span(i)->lensB);
  } else {
    f(OwnerLens(cell));
  }
}

// itemIndex is looked up by lens number. A negative entry or a number past its end both mean that
// the record has no item for the lens.
bool HasItem(const CellCandidates& record, int lens) {
  return lens >= 0 && static_cast<size_t>(lens) < record.itemIndex.size() &&
         record.itemIndex[static_cast<size_t>(lens)] >= 0;
}

} // namespace

// With a seam record only its indexed items count, even if the lens owns the cell, so the answer
// follows what BuildBlendRecords last indexed.
bool CellCarriesLens(const PanoCell& cell, int lens) {
  if (cell.seamNode) return HasItem(*cell.seamNode, lens);
  return cell.owner && cell.owner->lensIndex == lens;
}

// Looser than CellCarriesLens: a lens cell noted by RefreshCellLenses is enough. The array has no
// stored length, so lens must stay below the LensCount() it was allocated with.
bool CellSeesLens(const PanoCell& cell, int lens) {
  if (cell.owner && cell.owner->lensIndex == lens) return true;
  return cell.lensCells && lens >= 0 && cell.lensCells[lens] != nullptr;
}

int MaskPostProcessor::LayoutLensCount() {
  const StitchTables* tables = StitchTables::Existing();
  return tables ? tables->lensCount : 25;
}

// Tries the record at position index first and searches the list only if that one belongs to
// another lens, so records need not be sorted by lens number. Gives null for a lens that is not
// there.
LensCellGrid* MaskPostProcessor::Lens(int index) const {
  if (!lenses || index < 0) return nullptr;
  if (static_cast<size_t>(index) < lenses->size() && (*lenses)[static_cast<size_t>(index)]->cellGrid.lensIndex == index)
    return &(*lenses)[static_cast<size_t>(index)]->cellGrid;
  for (const auto& record : *lenses)
    if (record->cellGrid.lensIndex == index) return &record->cellGrid;
  return nullptr;
}

// Rows never wrap, so there is no neighbour beyond the first or last row; columns wrap only when
// the grid has real columns. nc and nr are written only on success, so test the result before
// using them.
PanoCell* MaskPostProcessor::Neighbour(int column, int row, int dx, int dy, int* nc, int* nr) {
  int c = column + dx;
  const int r = row + dy;
  if (r < 0 || r >= grid->rows) return nullptr;
  if (grid->realColumns >= 0) c = grid->WrapColumn(c);
  if (c < 0 || c >= grid->columns) return nullptr;
  *nc = c;
  *nr = r;
  return &grid->At(c, r);
}

// Lists the lenses named by the cell whose window also covers this position, the primary lens
// first if it qualifies. The set may end up empty.
void MaskPostProcessor::CellLenses(const PanoCell& cell, int column, int row, std::vector<int>* set) const {
  set->clear();
  ForNamedLenses(cell, [&](int lens) {
    const LensCellGrid* g = Lens(lens);
    if (g && InWindow(*g, column, row)) AddOnce(set, lens);
  });
}

// Needs a non-empty set: set[0] becomes the primary lens and the others become spans over the
// cell's whole depth range. The middle step rounds by integer division, so low 3 and high 8 give
// 5. Any earlier record is freed, while the cell's owner stays as it was.
void MaskPostProcessor::MakeSeamRecord(PanoCell& cell, int column, int row, const std::vector<int>& set) {
  delete cell.seamNode;
  cell.seamNode = new CellCandidates();
  const int low = cell.depthStepLow, high = cell.depthStepHigh, middle = (low + high) / 2;
  cell.seamNode->Init(column, row, low, high, middle, set[0], LensCount());
  for (size_t i = 1; i < set.size(); ++i) cell.seamNode->AddSpan(set[i], low, high, middle, nullptr);
  cell.flags |= mf::kSeam;
}

void MaskPostProcessor::Run() {
  // The search nodes go; the seam records stay for the depth field.
  grid->FreeCellRecords();
  SolveDepthField();
  RenderColourImage();
  const StitchContext* context = StitchContext::Existing();
  if (LayoutLensCount() != 25 || (context && context->levelAnglesSet)) LevelHorizon();
  FillUncoveredCells();
  ExtendSeams();
  RefreshCellLenses();
  BuildBlendRecords();
  grid->CopyOwnerLens();
  AssignQuadLenses();
  // The passes above work on the real columns, so the wrap copies are brought up to date once
  // those are final.
  grid->SyncWrapColumns();
}

// --- Inverse-distance field --------------------------------------------------

void MaskPostProcessor::SolveDepthField() {
  AverageCellDepth();
  SmoothCellDepth();
}

void MaskPostProcessor::AverageCellDepth() {
  const int first = FirstColumn(*grid), end = EndColumn(*grid);
  for (int r = 0; r < grid->rows; ++r)
    for (int c = first; c < end; ++c) {
      PanoCell& cell = grid->At(c, r);
      if (cell.seamNode)
        cell.inverseDistance = static_cast<float>(cell.seamNode->MeanMiddle() * grid->inverseDistancePerStep);
    }
  // The averages go to a separate buffer so that each one is made from unsmoothed neighbours,
  // whatever the scan order.
  std::vector<float> averaged(grid->cells.size(), 0.0f);
  for (int r = 0; r < grid->rows; ++r)
    for (int c = first; c < end; ++c) {
      // Only seam cells take part, with weights 4, 2 and 1 for the centre, sides and diagonals. A
      // centre of 0.2 with one side neighbour of 0.5 gives (4 x 0.2 + 2 x 0.5) / 6 = 0.3. The
      // centre itself counts, which keeps the divisor above zero.
      if (!(grid->At(c, r).flags & mf::kSeam)) continue;
      double sum = 0, weight = 0;
      for (const auto& d : kBlock) {
        int nc, nr;
        const PanoCell* n = Neighbour(c, r, d[0], d[1], &nc, &nr);
        if (!n || !(n->flags & mf::kSeam)) continue;
        const double w = d[0] == 0 && d[1] == 0 ? 4 : (d[0] == 0 || d[1] == 0) ? 2 : 1;
        sum += w * n->inverseDistance;
        weight += w;
      }
      averaged[static_cast<size_t>(r) * grid->columns + c] = static_cast<float>(sum / weight);
    }
  for (int r = 0; r < grid->rows; ++r)
    for (int c = first; c < end; ++c)
      if (grid->At(c, r).flags & mf::kSeam) grid->At(c, r).inverseDistance = averaged[static_cast<size_t>(r) * grid->columns + c];
}

namespace {

bool EntersAny(const PanoCell& cell) { return (cell.flags & mf::kSeam) != 0; }

// Takes a seam cell only if one of its spans joins two lenses below 30 with different remainders
// modulo 3: lenses 3 and 4 qualify (0 and 1), lenses 3 and 6 do not (both 0).
bool EntersBetweenRows(const PanoCell& cell) {
  if (!(cell.flags & mf::kSeam) || !cell.seamNode) return false;
  for (int i = 0; i < cell.seamNode->SpanCount(); ++i) {
    const SeamPath* s = cell.seamNode->Span(i);
    if (s->lensA < 30 && s->lensB < 30 && s->lensA % 3 != s->lensB % 3) return true;
  }
  return false;
}

bool EntersAnchored(const PanoCell& cell) { return (cell.flags & (mf::kDepthAnchor | mf::kLineDepth)) != 0; }

} // namespace

// Cells accepted by enter give the solver their inverse distance as data; afterwards every real
// cell, including those, takes the solved value. Solver columns count from 0, hence the shift by
// first.
void MaskPostProcessor::SolveInto(bool (*enter)(const PanoCell&)) {
  const bool wraps = grid->realColumns > 0;
  const int first = FirstColumn(*grid), end = EndColumn(*grid);
  const int width = end - first;
  if (width <= 0 || grid->rows <= 0) return;
  GridSolver solver(width, grid->rows, wraps, 1, 0.1, grid->originPolar, grid->cellSize);
  solver.SetValueBounds(-1.0, 2.0);
  // The anchor flags record which cells fed this solve, so that ResmoothDepthField can enter them
  // again. That later solve must not rewrite them, or cells entered for kLineDepth alone would
  // become anchors too.
  const bool anchors = enter != EntersAnchored;
  for (int r = 0; r < grid->rows; ++r)
    for (int c = first; c < end; ++c) {
      PanoCell& cell = grid->At(c, r);
      const bool in = enter(cell);
      if (in) solver.SetEntry(c - first, r, cell.inverseDistance);
      if (anchors) cell.flags = in ? cell.flags | mf::kDepthAnchor : cell.flags & ~mf::kDepthAnchor;
    }
  solver.SolveDamped(2, 1e-4);
  // The floor of 1e-7 keeps the inverse distance positive, since the solver's bounds allow values
  // down to -1.
  for (int r = 0; r < grid->rows; ++r)
    for (int c = first; c < end; ++c)
      grid->At(c, r).inverseDistance = static_cast<float>(std::max(solver.GetValue(c - first, r), 1e-7));
}

void MaskPostProcessor::SmoothCellDepth() { SolveInto(LayoutLensCount() == 25 ? EntersAny : EntersBetweenRows); }

// Relies on the anchor flags set by SmoothCellDepth and enters the values the cells hold now, so
// depths changed since then spread to their surroundings.
void MaskPostProcessor::ResmoothDepthField() { SolveInto(EntersAnchored); }

// --- Colour image ------------------------------------------------------------

void MaskPostProcessor::RenderColourImage() {
  // Works in three steps: claims give extra lenses to blocks that no single lens covers, each lens
  // projects the cells it is named or claimed for, and each block with four projected corners is
  // warped from that lens's preview.
  grid->AllocColourImage();
  const int W = grid->colourImageWidth, H = grid->colourImageHeight;
  const int first = FirstColumn(*grid), end = EndColumn(*grid);
  const size_t n = grid->cells.size();
  auto index = [&](int c, int r) { return static_cast<size_t>(r) * grid->columns + c; };
  auto right = [&](int c) {
    const int d = c + 1;
    return grid->realColumns >= 0 ? grid->WrapColumn(d) : d;
  };

  // Coverage completion: every 2 x 2 block gets a lens that can draw all four.
  std::vector<uint8_t> claim(n, 255);
  std::vector<int> set;
  const int lensCount = LensCount();
  std::vector<int> counts(static_cast<size_t>(std::max(lensCount, 1)));
  // The blocks span rows 1 to rows - 2, so the first and last grid rows get no claims.
  for (int j = 1; j <= grid->rows - 3; ++j)
    for (int d = first; d < end; ++d) {
      const int d1 = right(d);
      if (d1 < 0 || d1 >= grid->columns) continue;
      const int cols[2] = {d, d1};
      std::vector<int> sets[4];
      std::fill(counts.begin(), counts.end(), 0);
      bool full = false;
      for (int k = 0; k < 4; ++k) {
        const int c = cols[k & 1], r = j + (k >> 1);
        CellLenses(grid->At(c, r), c, r, &sets[k]);
        // A set holds each lens once, so a count of 4 means the lens is present at all four
        // corners and the block needs no claim.
        for (int lens : sets[k])
          if (lens < lensCount && ++counts[static_cast<size_t>(lens)] == 4) full = true;
      }
      if (full) continue;
      std::vector<int> byCount;
      for (int lens = 0; lens < lensCount; ++lens)
        if (counts[static_cast<size_t>(lens)] > 0) byCount.push_back(lens);
      // Lenses already present at more corners are tried first, as they need fewer claims; the
      // stable sort leaves ties in lens order.
      std::stable_sort(byCount.begin(), byCount.end(),
                       [&](int a, int b) { return counts[static_cast<size_t>(a)] > counts[static_cast<size_t>(b)]; });
      for (int lens : byCount) {
        const LensCellGrid* g = Lens(lens);
        bool fails = false;
        for (int k = 0; k < 4; ++k) {
          const int c = cols[k & 1], r = j + (k >> 1);
          if (std::find(sets[k].begin(), sets[k].end(), lens) != sets[k].end()) continue;
          const LensCell* lc = g ? WindowCell(*g, c, r) : nullptr;
          // A cell holds one claim, so a later candidate or block replaces an earlier one. The
          // value 255 stands for no claim.
          if (lc && (lc->flags & lens_cell_flags::kValid)) claim[index(c, r)] = static_cast<uint8_t>(lens);
          else fails = true;
        }
        if (!fails) break;
      }
    }

  // Pixels per radian, used for both axes; a height of 1024 gives about 325.9.
  const double s = H / trig::kPi;
  std::vector<int> mx(n), my(n);
  // Lenses are drawn one after the other into the same image, so where two cover a pixel the later
  // one in the list stays.
  for (int li = 0; li < lensCount; ++li) {
    const LensPoseRecord& record = *(*lenses)[static_cast<size_t>(li)];
    const int L = record.cellGrid.lensIndex;
    const SeamPreview preview = PreviewOf(record);
    if (!preview.pixels) continue;
    // A negative entry marks a cell this lens does not draw; blocks with such a corner are skipped
    // below.
    std::fill(mx.begin(), mx.end(), -1);
    std::fill(my.begin(), my.end(), -1);
    for (int r = 0; r < grid->rows; ++r)
      for (int c = 0; c < grid->columns; ++c) {
        const PanoCell& cell = grid->At(c, r);
        if (!(cell.flags & mf::kValid)) continue;
        bool names = claim[index(c, r)] == L;
        if (!names) ForNamedLenses(cell, [&](int lens) { names = names || lens == L; });
        if (!names) continue;
        float x, y;
        const double inverse = std::max<double>(cell.inverseDistance, 1e-7);
        if (!comparator->ProjectCellAtInverse(L, c, r, inverse, &x, &y)) continue;
        // Positions are kept in 1/32 pixel, rounded: x = 10.25 becomes 328.
        mx[index(c, r)] = static_cast<int>(32.0 * x + 0.5);
        my[index(c, r)] = static_cast<int>(32.0 * y + 0.5);
      }
    for (int r = 0; r + 1 < grid->rows; ++r)
      for (int c = 0; c < grid->columns; ++c) {
        const int c1 = right(c);
        if (c1 < 0 || c1 >= grid->columns) continue;
        const size_t q[4] = {index(c, r), index(c1, r), index(c, r + 1), index(c1, r + 1)};
        if (mx[q[0]] < 0 || mx[q[1]] < 0 || mx[q[2]] < 0 || mx[q[3]] < 0) continue;
        const double T = grid->RowPolar(r) * s, B = grid->RowPolar(r + 1) * s;
        const double lon0 = grid->ColumnLongitude(c);
        double lon1 = grid->ColumnLongitude(c + 1);
        // At the seam of the panorama the next column's longitude can jump back by a full turn;
        // adding 2 pi keeps the right edge to the right of the left one.
        if (lon1 < lon0 - trig::kPi) lon1 += 2 * trig::kPi;
        const double Lf = (lon0 + trig::kPi) * s, Rt = (lon1 + trig::kPi) * s;
        // The first row is T rounded up and the last is the largest integer below B: from 40.0 to
        // 43.0 these are 40 and 42. Adjoining blocks thus share no pixel on their common edge. The
        // columns follow the same rule.
        const int y0 = std::max(static_cast<int>(T + 0.999999999), 0);
        const int y1 = std::min(static_cast<int>(B + 9999.999999999) - 10000, H - 1);
        const int x0 = std::max(static_cast<int>(Lf + 0.999999999), 0);
        const int x1 = std::min(static_cast<int>(Rt + 9999.999999999) - 10000, W - 1);
        for (int y = y0; y <= y1; ++y) {
          const int b = static_cast<int>((y - T) * 64 / (B - T) + 0.5);
          for (int x = x0; x <= x1; ++x) {
            const int a = static_cast<int>((x - Lf) * 64 / (Rt - Lf) + 0.5);
            const long long w[4] = {(64LL - a) * (64 - b), 1LL * a * (64 - b), (64LL - a) * b, 1LL * a * b};
            // The four weights sum to 4096, so 2048 is the rounding half. Shifting by 12 gives
            // 1/32 pixels and by 17 whole pixels: four corners at 328 give px = 10 and fx = 8,
            // which is 10.25.
            long long sx = 2048, sy = 2048;
            for (int k = 0; k < 4; ++k) {
              sx += w[k] * mx[q[k]];
              sy += w[k] * my[q[k]];
            }
            const int px = static_cast<int>(sx >> 17), fx = static_cast<int>((sx >> 12) - 32LL * px);
            const int py = static_cast<int>(sy >> 17), fy = static_cast<int>((sy >> 12) - 32LL * py);
            // The interpolation also reads the next pixel and the next row, so both must lie
            // inside the preview.
            if (px < 0 || py < 0 || px + 1 >= preview.width || py + 1 >= preview.height) continue;
            const uint8_t* p0 = preview.pixels + static_cast<size_t>(py) * preview.stride + 3 * static_cast<size_t>(px);
            const uint8_t* p1 = p0 + preview.stride;
            uint16_t* out = grid->colourImage.get() + (static_cast<size_t>(y) * W + x) * 3;
            for (int ch = 0; ch < 3; ++ch) {
              const int v = p0[ch] * (32 - fx) * (32 - fy) + p0[3 + ch] * fx * (32 - fy) + p1[ch] * (32 - fx) * fy +
                            p1[3 + ch] * fx * fy;
              // The weights sum to 1024, so v / 4 is the 8-bit tone times 256: 200 becomes 51200,
              // and 255 becomes 65280, which still fits 16 bits.
              out[ch] = static_cast<uint16_t>((v + 2) >> 2);
            }
          }
        }
      }
  }

  MirrorEmptyBottomRows(grid->colourImage.get(), W, H);
}

// Fills the empty lower end of each column by reflecting what lies above it. With height 10 and
// the last filled row at 6, rows 7, 8 and 9 copy rows 6, 5 and 4. A pixel counts as empty when its
// first channel is 0; a column with no filled pixel is left alone, and filling stops when the
// source rows run out.
void MirrorEmptyBottomRows(uint16_t* image, int width, int height) {
  const size_t W = static_cast<size_t>(std::max(width, 0));
  for (size_t x = 0; x < W; ++x) {
    int top = height - 1;
    while (top >= 0 && image[(static_cast<size_t>(top) * W + x) * 3] == 0) --top;
    if (top < 0) continue;
    for (int y = top + 1, k = 0; y < height && top - k >= 0; ++y, ++k) {
      const uint16_t* src = image + (static_cast<size_t>(top - k) * W + x) * 3;
      std::copy(src, src + 3, image + (static_cast<size_t>(y) * W + x) * 3);
    }
  }
}

// --- Cell passes -------------------------------------------------------------

void MaskPostProcessor::FillUncoveredCells() {
  // Gives each cell that is not valid the lenses of its valid neighbours whose windows reach it.
  // Filled cells become drawable but not valid, so they do not feed others and the covered area
  // grows by one cell, whatever the scan order.
  const int first = FirstColumn(*grid), end = EndColumn(*grid);
  std::vector<int> list;
  for (int r = 0; r < grid->rows; ++r)
    for (int c = first; c < end; ++c) {
      PanoCell& cell = grid->At(c, r);
      if (cell.flags & mf::kValid) {
        cell.flags |= mf::kDrawable;
        continue;
      }
      list.clear();
      for (int k = 0; k < 8; ++k) {
        int nc, nr;
        const PanoCell* n = Neighbour(c, r, kRing[k][0], kRing[k][1], &nc, &nr);
        if (!n || !(n->flags & mf::kValid)) continue;
        auto add = [&](int lens) {
          const LensCellGrid* g = Lens(lens);
          if (g && InWindow(*g, c, r)) AddOnce(&list, lens);
        };
        // Side neighbours pass on every lens of their seam record; diagonal ones only their owner.
        if (k < 4 && n->seamNode) ForNamedLenses(*n, add);
        else add(OwnerLens(*n));
      }
      if (list.empty()) continue;
      cell.flags |= mf::kDrawable;
      // Only lenses found by Lens() enter the list, so this is not null. The first one found
      // becomes the owner, and two or more also make the cell a seam.
      LensCellGrid* owner = Lens(list[0]);
      cell.owner = owner;
      cell.ownerCell = WindowCell(*owner, c, r);
      if (list.size() >= 2) MakeSeamRecord(cell, c, r, list);
    }
}

void MaskPostProcessor::ExtendSeams() {
  // Where a seam cell's lens does not project at the cell's depth, neighbours owned by that lens
  // alone are made seam cells too, with the seam's other lenses. Records are added during the
  // scan, so a new seam cell still ahead in scan order is examined in turn and the seam can grow
  // by more than one cell.
  const int first = FirstColumn(*grid), end = EndColumn(*grid);
  int lastRow = grid->rows - 1;
  if (LayoutLensCount() != 25) {
    const LensCellGrid* lens2 = Lens(2);
    // A lens 2 window starting at row 10 with height 40 limits the scan to row 46.
    if (lens2) lastRow = std::min(lastRow, lens2->startRow + lens2->height - 4);
  }
  std::vector<int> set, theirs;
  for (int r = 0; r <= lastRow; ++r)
    for (int c = first; c < end; ++c) {
      PanoCell& cell = grid->At(c, r);
      if (!cell.seamNode) continue;
      CellLenses(cell, c, r, &set);
      for (int lens : set) {
        LensCellGrid* g = Lens(lens);
        int i, j;
        if (!g || !WindowPosition(*g, c, r, &i, &j)) continue;
        // Projects the lens cell afresh at the current depth, because the flag tested next must
        // belong to that depth.
        g->ProjectCellAtDepth(i, j, cell.inverseDistance);
        if (g->At(i, j).flags & lens_cell_flags::kValid) continue;
        for (const auto& d : kRing) {
          int nc, nr;
          PanoCell* n = Neighbour(c, r, d[0], d[1], &nc, &nr);
          if (!n || !(n->flags & mf::kDrawable) || (n->flags & mf::kSeam) || OwnerLens(*n) != lens) continue;
          theirs.clear();
          // Keeps only the lenses whose windows also cover the neighbour; with fewer than two
          // there is nothing to blend and the neighbour stays as it is.
          for (int l : set) {
            const LensCellGrid* lg = Lens(l);
            if (lg && InWindow(*lg, nc, nr)) theirs.push_back(l);
          }
          if (theirs.size() >= 2) MakeSeamRecord(*n, nc, nr, theirs);
        }
      }
    }
}

void MaskPostProcessor::RefreshCellLenses() {
  // Renews the lens cells and validity of each drawable cell, then derives the content box and the
  // final drawable flags. The first loop reads kDrawable from neighbours but changes only kValid,
  // so its result does not depend on scan order.
  const int first = FirstColumn(*grid), end = EndColumn(*grid);
  const int n = LensCount();
  std::vector<int> set;
  for (int r = 0; r < grid->rows; ++r)
    for (int c = first; c < end; ++c) {
      PanoCell& cell = grid->At(c, r);
      if (!(cell.flags & mf::kDrawable)) continue;
      set.clear();
      for (const auto& d : kBlock) {
        int nc, nr;
        const PanoCell* nb = Neighbour(c, r, d[0], d[1], &nc, &nr);
        if (!nb || !(nb->flags & mf::kDrawable)) continue;
        ForNamedLenses(*nb, [&](int lens) {
          const LensCellGrid* g = Lens(lens);
          if (g && InWindow(*g, c, r)) AddOnce(&set, lens);
        });
      }
      const int owner = OwnerLens(cell);
      bool valid = false;
      const bool others = std::any_of(set.begin(), set.end(), [&](int l) { return l != owner; });
      if (others && n > 0) {
        delete[] cell.lensCells;
        // The array is zeroed, so a null entry means the lens was not found around this cell;
        // CellSeesLens depends on that.
        cell.lensCells = new LensCell*[static_cast<size_t>(n)]();
        for (int lens : set) {
          LensCellGrid* g = Lens(lens);
          int i, j;
          if (!g || lens >= n || !WindowPosition(*g, c, r, &i, &j)) continue;
          cell.lensCells[lens] = &g->At(i, j);
          g->ProjectCellAtDepth(i, j, cell.inverseDistance);
          valid = valid || (g->At(i, j).flags & lens_cell_flags::kValid);
        }
      }
      if (cell.owner) {
        int i, j;
        if (WindowPosition(*cell.owner, c, r, &i, &j)) {
          cell.owner->ProjectCellAtDepth(i, j, cell.inverseDistance);
          valid = valid || (cell.owner->At(i, j).flags & lens_cell_flags::kValid);
        }
      }
      // One lens that projects at the cell's depth, owner or not, is enough to make the cell
      // valid.
      cell.flags = valid ? cell.flags | mf::kValid : cell.flags & ~mf::kValid;
    }

  // The longest run of valid cells per row bounds the content.
  const int height = grid->rows;
  // Rows without a valid cell keep these extreme values and so can never pass as full.
  std::vector<int> runStart(static_cast<size_t>(std::max(height, 0)), 0x7FFFFFFF),
      runEnd(static_cast<size_t>(std::max(height, 0)), -2147483647);
  for (int r = 0; r < height; ++r) {
    int best = 0, start = -1;
    // The extra step at c = end counts as not valid and closes a run that reaches the last column.
    for (int c = first; c <= end; ++c) {
      const bool valid = c < end && (grid->At(c, r).flags & mf::kValid);
      if (valid && start < 0) start = c;
      if (!valid && start >= 0) {
        if (c - start > best) {
          best = c - start;
          runStart[static_cast<size_t>(r)] = start;
          runEnd[static_cast<size_t>(r)] = c - 1;
        }
        start = -1;
      }
    }
  }
  auto full = [&](int r) { return runStart[static_cast<size_t>(r)] == first && runEnd[static_cast<size_t>(r)] == end - 1; };
  // Looks for the first full row in the upper third and the last one in the lower third. With 90
  // rows these are rows 0 to 30 and 89 to 60; if none is full, rows 30 and 60 are used.
  int f = height / 3;
  for (int r = 0; r <= height / 3 && r < height; ++r)
    if (full(r)) {
      f = r;
      break;
    }
  int g = height > 0 ? 2 * height / 3 : 0;
  for (int r = height - 1; r >= 2 * height / 3 && r >= 0; --r)
    if (full(r)) {
      g = r;
      break;
    }
  CellBox& box = grid->contentBox;
  box.firstColumn = static_cast<int16_t>(grid->realColumns >= 0 ? 1 : 0);
  box.firstRow = static_cast<int16_t>(std::max(f, 1));
  box.lastColumn = static_cast<int16_t>(grid->realColumns >= 0 ? grid->realColumns : grid->columns - 1);
  // The box leaves out the first and last grid rows, and its last row is at most half its last
  // column, which must therefore be set first.
  box.lastRow = static_cast<int16_t>(std::min(std::min(g, height - 2), box.lastColumn / 2));

  std::vector<uint8_t> validMap(grid->cells.size(), 0);
  for (size_t i = 0; i < grid->cells.size(); ++i) validMap[i] = (grid->cells[i].flags & mf::kValid) ? 1 : 0;
  // A cell ends up drawable exactly when it or one of its eight neighbours is valid, which also
  // withdraws the flag from cells filled earlier without a valid one nearby.
  for (int r = 0; r < height; ++r)
    for (int c = first; c < end; ++c) {
      bool any = false;
      for (const auto& d : kBlock) {
        int nc, nr;
        if (Neighbour(c, r, d[0], d[1], &nc, &nr) && validMap[static_cast<size_t>(nr) * grid->columns + nc]) any = true;
      }
      PanoCell& cell = grid->At(c, r);
      cell.flags = any ? cell.flags | mf::kDrawable : cell.flags & ~mf::kDrawable;
    }
}

void MaskPostProcessor::BuildBlendRecords() {
  // Replaces each record's spans with a list of items, one per lens to blend. Steps that need the
  // span lenses, such as ExtendSeams and RefreshCellLenses, must therefore run before this.
  const int first = FirstColumn(*grid), end = EndColumn(*grid);
  static constexpr int kSides[4][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}};
  for (int r = 0; r < grid->rows; ++r)
    for (int c = first; c < end; ++c) {
      PanoCell& cell = grid->At(c, r);
      if (!cell.seamNode) continue;
      cell.seamNode->ClearSpans();
      for (const auto& d : kSides) {
        int nc, nr;
        const PanoCell* n = Neighbour(c, r, d[0], d[1], &nc, &nr);
        if (n && !n->seamNode && n->owner) cell.seamNode->AddItem(n->owner->lensIndex);
      }
      cell.seamNode->IndexItems();
    }
  // Each pass hands lenses on from seam cell to seam cell by one side step, and the indexes are
  // renewed only once it is over. After two passes a lens can be listed up to three side steps
  // from a cell it owns outside the seam.
  for (int pass = 0; pass < 2; ++pass) {
    for (int r = 0; r < grid->rows; ++r)
      for (int c = first; c < end; ++c) {
        PanoCell& cell = grid->At(c, r);
        if (!cell.seamNode) continue;
        for (const auto& d : kSides) {
          int nc, nr;
          const PanoCell* n = Neighbour(c, r, d[0], d[1], &nc, &nr);
          if (!n || !n->seamNode || n->seamNode == cell.seamNode) continue;
          for (size_t lens = 0; lens < n->seamNode->itemIndex.size(); ++lens)
            if (n->seamNode->itemIndex[lens] >= 0) cell.seamNode->AddItem(static_cast<int>(lens));
        }
      }
    for (int r = 0; r < grid->rows; ++r)
      for (int c = first; c < end; ++c)
        if (grid->At(c, r).seamNode) grid->At(c, r).seamNode->IndexItems();
  }
  for (int r = 0; r < grid->rows; ++r)
    for (int c = first; c < end; ++c) {
      CellCandidates* record = grid->At(c, r).seamNode;
      if (!record) continue;
      // Sets the weights at the cell's four corners. A lens gets 1 at corner k if one of the three
      // cells around it is off the seam and carries the lens; k = 1 looks above, above right and
      // right.
      for (int k = 0; k < 4; ++k) {
        bool any = false;
        for (CellCandidates::Item& item : record->items) {
          for (int m = 2 * k; m <= 2 * k + 2; ++m) {
            int nc, nr;
            const PanoCell* n = Neighbour(c, r, kClockwise[m % 8][0], kClockwise[m % 8][1], &nc, &nr);
            if (!n || (n->flags & mf::kSeam) || !CellCarriesLens(*n, item.lens)) continue;
            item.value[k] = 1.0f;
            any = true;
            break;
          }
        }
        // When no lens qualifies at a corner, all of them get 1, so the weights there do not sum
        // to zero in a record that has items.
        if (!any)
          for (CellCandidates::Item& item : record->items) item.value[k] = 1.0f;
      }
    }
}

void MaskPostProcessor::AssignQuadLenses() {
  const int first = FirstColumn(*grid), end = EndColumn(*grid);
  const int n = LensCount();
  for (int r = 0; r + 1 < grid->rows; ++r)
    for (int c = first; c < end; ++c) {
      PanoCell& cell = grid->At(c, r);
      if (!cell.ownerCell) continue;
      int nc, nr;
      // The block runs clockwise from this cell: right, lower right, below. The positions written
      // to nc and nr are not needed here.
      PanoCell* quad[4] = {&cell, Neighbour(c, r, 1, 0, &nc, &nr), Neighbour(c, r, 1, 1, &nc, &nr),
                           Neighbour(c, r, 0, 1, &nc, &nr)};
      int winner = -1;
      if (quad[1] && quad[2] && quad[3]) {
        // The first round wants a lens that all four cells carry; only if there is none does the
        // second accept one that all four merely see.
        for (int loose = 0; loose < 2 && winner < 0; ++loose) {
          int best = -1;
          for (int lens = 0; lens < n; ++lens) {
            bool all = true;
            int score = 0;
            for (const PanoCell* q : quad) {
              all = all && (loose ? CellSeesLens(*q, lens) : CellCarriesLens(*q, lens));
              if (q->owner && q->owner->lensIndex == lens) ++score;
            }
            // Among the lenses that fit, the one owning most of the four cells wins, and the lower
            // number on a tie. With owners 2, 5, 5, 5 and both lenses fitting, lens 5 wins by 3 to
            // 1. Starting from -1 lets a lens that owns none still win.
            if (all && score > best) {
              best = score;
              winner = lens;
            }
          }
        }
      }
      // quadLens and quadOnSeam keep their former values here, so readers must check quadLensValid
      // first.
      if (winner < 0) {
        cell.quadLensValid = 0;
        continue;
      }
      cell.quadLens = static_cast<int16_t>(winner);
      cell.quadLensValid = 1;
      cell.quadOnSeam = 0;
      for (const PanoCell* q : quad)
        if (q->flags & mf::kSeam) cell.quadOnSeam = 1;
    }
}
