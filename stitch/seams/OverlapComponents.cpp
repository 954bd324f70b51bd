// The passes that split the overlap of the lens being added into components
// and free borders and choose where the seam path starts and ends.
#include <algorithm>
#include <cstdlib>
#include <limits>

#include "stitch/seams/LensWindow.h"
#include "stitch/engine/SeamCellFlags.h"
#include "stitch/seams/SeamSearch.h"

namespace {

namespace f = seam_flags;

// The first four offsets are the face neighbours and the last four the diagonals. The loops that
// stop at four and the tests of k against 4 rely on this order.
constexpr int kEight[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, 1}, {1, -1}, {-1, -1}};

} // namespace

// Shifts a column by at most one period so that it can be compared with box columns, which may run
// past the real ones. With 100 real columns and a box from 96 to 104, column 2 becomes 102. The
// result can still lie outside the box, so a caller that indexes by it has to test it first.
int SeamSearch::IntoBox(int column, const CellBox& box) const {
  const int p = grid->realColumns;
  if (p <= 0) return column;
  if (column < box.firstColumn) return column + p;
  if (column > box.lastColumn) return column - p;
  return column;
}

void SeamSearch::ClearBits(const CellBox& box, uint32_t bits) {
  ForEachBoxCell(*grid, box, [bits](PanoCell& cell, int, int, int) { cell.flags &= ~bits; });
}

// Each call fills one component, starting at the first overlap cell of the box without
// kComponentSeen. That bit has to outlast the call, because it is what moves the next call on to
// another component; false means none is left.
bool SeamSearch::NextOverlapComponent(const LensCellGrid& lens, const CellBox& box) {
  const uint32_t clear = f::kComponent | 0x0000FFC0u | f::kCurrentPath | f::kRegion | f::kFreeCorner | f::kBorderCorner;
  bool found = false;
  Position seed{0, 0};
  ForEachBoxCell(*grid, box, [&](PanoCell& cell, int, int x, int y) {
    // The clearing goes on after the seed is found, since marks of the previous component can lie
    // anywhere in the box.
    cell.flags &= ~clear;
    if (!found && (cell.flags & f::kOverlap) && !(cell.flags & f::kComponentSeen)) {
      found = true;
      seed = Position{static_cast<int16_t>(x), static_cast<int16_t>(y)};
    }
  });
  if (!found) return false;
  stack_.clear();
  stack_.reserve(static_cast<size_t>(lens.width) * static_cast<size_t>(std::max(lens.height, 0)));
  Cell(seed.column, seed.row)->flags |= f::kComponentSeen;
  stack_.push_back(seed);
  while (!stack_.empty()) {
    const Position p = stack_.back();
    stack_.pop_back();
    PanoCell& cell = *Cell(p.column, p.row);
    cell.flags |= f::kComponent | f::kRegion;
    for (int k = 0; k < 8; ++k) {
      const int x = p.column + kEight[k][0], y = p.row + kEight[k][1];
      if (y < 0 || y >= grid->rows || RightOfGrid(x)) continue;
      PanoCell* n = LeftOfGrid(x) ? nullptr : Cell(x, y);
      // An assigned neighbour closes its side. A free one among all eight makes the cell a free
      // corner; a free face also makes it kFaceFree, and the free neighbour itself becomes
      // kFreeEdge if the lens covers it, which is what NextFreeBorder starts from.
      if (n && (n->flags & f::kAssigned)) continue;
      cell.flags |= f::kFreeCorner;
      if (k >= 4) continue;
      cell.flags |= f::kFaceFree;
      if (n && CoversValidly(lens, grid->WrapColumn(x), y)) n->flags |= f::kFreeEdge;
    }
    // Growth goes through faces only, so two overlap patches that meet just at a corner become
    // separate components. The seen bit is set when a cell is pushed, which keeps it from entering
    // the stack twice.
    for (int k = 0; k < 4; ++k) {
      const int x = p.column + kEight[k][0], y = p.row + kEight[k][1];
      PanoCell* n = Cell(x, y);
      if (!n || !(n->flags & f::kOverlap) || (n->flags & f::kComponentSeen)) continue;
      n->flags |= f::kComponentSeen;
      stack_.push_back(Position{static_cast<int16_t>(x), static_cast<int16_t>(y)});
    }
  }
  return true;
}

// Groups the kFreeEdge cells that NextOverlapComponent marked into connected borders, one per
// call, so the component has to be filled first. Border cells also connect across corners, unlike
// the cells of a component.
bool SeamSearch::NextFreeBorder(const LensCellGrid& lens, const CellBox& box) {
  const uint32_t clear = f::kBorder | 0x0000FC00u | f::kCurrentPath | f::kBorderCorner;
  bool found = false;
  Position seed{0, 0};
  ForEachBoxCell(*grid, box, [&](PanoCell& cell, int, int x, int y) {
    cell.flags &= ~clear;
    if (!found && (cell.flags & f::kFreeEdge) && !(cell.flags & f::kBorderSeen)) {
      found = true;
      seed = Position{static_cast<int16_t>(x), static_cast<int16_t>(y)};
    }
  });
  if (!found) return false;
  stack_.clear();
  stack_.reserve(static_cast<size_t>(lens.width) * static_cast<size_t>(std::max(lens.height, 0)));
  Cell(seed.column, seed.row)->flags |= f::kBorderSeen;
  stack_.push_back(seed);
  while (!stack_.empty()) {
    const Position p = stack_.back();
    stack_.pop_back();
    Cell(p.column, p.row)->flags |= f::kBorder;
    for (int k = 0; k < 8; ++k) {
      const int x = p.column + kEight[k][0], y = p.row + kEight[k][1];
      PanoCell* n = Cell(x, y);
      if (!n) continue;
      // Face contact with the border marks the side cells and contact in any of the eight
      // directions marks the corner cells. Where the border bends, a cell may touch it only
      // diagonally; without the corner mark the face-wise walk in MeasureEndpoint would break off
      // there.
      if (k < 4 && (n->flags & f::kFaceFree)) n->flags |= f::kBorderSide;
      if (n->flags & f::kFreeCorner) n->flags |= f::kBorderCorner;
      if ((n->flags & f::kFreeEdge) && !(n->flags & f::kBorderSeen)) {
        n->flags |= f::kBorderSeen;
        stack_.push_back(Position{static_cast<int16_t>(x), static_cast<int16_t>(y)});
      }
    }
  }
  return true;
}

// Returns 0 when the border has no endpoint, or when the hole test below finds it closed; 1 for a
// single endpoint; and 2 when there are several, after choosing one of them to measure the path
// from.
int SeamSearch::ClassifyBorder(const LensCellGrid& lens, const CellBox& box, bool lastOf25) {
  if (lastOf25) {
    ClearBits(box, f::kHoleSeen);
    for (;;) {
      // kHole holds just the current hole while kHoleSeen gathers those already visited, so each
      // round takes another hole until the count comes out as zero.
      ClearBits(box, f::kHole);
      bool found = false;
      Position seed{0, 0};
      ForEachBoxCell(*grid, box, [&](PanoCell& cell, int, int x, int y) {
        if (!found && !(cell.flags & f::kAssigned) && !(cell.flags & f::kHoleSeen)) {
          found = true;
          seed = Position{static_cast<int16_t>(x), static_cast<int16_t>(y)};
        }
      });
      int count = 0;
      if (found) {
        std::vector<Position> holeStack;
        holeStack.reserve(10);
        Cell(seed.column, seed.row)->flags |= f::kHole | f::kHoleSeen;
        holeStack.push_back(seed);
        while (!holeStack.empty()) {
          const Position p = holeStack.back();
          holeStack.pop_back();
          ++count;
          // The fill is not confined to the box, so the count includes hole cells beyond it.
          // Columns are wrapped before they are pushed, which keeps the positions in range when a
          // hole runs round the panorama.
          for (const auto& d : kEight) {
            const int x = p.column + d[0], y = p.row + d[1];
            PanoCell* n = Cell(x, y);
            if (!n || (n->flags & f::kAssigned) || (n->flags & f::kHoleSeen)) continue;
            n->flags |= f::kHole | f::kHoleSeen;
            holeStack.push_back(Position{static_cast<int16_t>(grid->WrapColumn(x)), static_cast<int16_t>(y)});
          }
        }
      }
      if (count == 0) break;
      // A hole of 99 cells is passed over; the first one of 100 or more decides, and no further
      // hole is looked at.
      if (count < 100) continue;
      bool touched = false;
      ForEachBoxCell(*grid, box, [&](PanoCell& cell, int c, int x, int y) {
        // Looks for an assigned cell that touches the hole and that this lens does not cover. If
        // the box has none, the border is reported as closed.
        if (touched || !(cell.flags & f::kAssigned) || CoversValidly(lens, c, y)) return;
        for (const auto& d : kEight) {
          const PanoCell* n = Cell(x + d[0], y + d[1]);
          if (n && (n->flags & f::kHole)) touched = true;
        }
      });
      if (!touched) return 0;
      break;
    }
  }
  std::vector<Position> endpoints;
  ForEachBoxCell(*grid, box, [&](PanoCell& cell, int, int x, int y) {
    // An endpoint is a corner cell of the border with at least one neighbour off the grid or not
    // validly covered by the lens, so it lies where the border meets the edge of the lens's
    // coverage.
    if (!(cell.flags & f::kBorderCorner)) return;
    bool allCovered = true;
    for (const auto& d : kEight) {
      const int nx = x + d[0], ny = y + d[1];
      if (ny < 0 || ny >= grid->rows || LeftOfGrid(nx) || RightOfGrid(nx) ||
          !CoversValidly(lens, grid->WrapColumn(nx), ny)) {
        allCovered = false;
        break;
      }
    }
    if (allCovered) return;
    cell.flags |= f::kEndpoint;
    endpoints.push_back(Position{static_cast<int16_t>(x), static_cast<int16_t>(y)});
  });
  if (endpoints.empty()) return 0;
  if (endpoints.size() == 1) return 1;
  // Starts below the -1 that MeasureEndpoint returns when it reaches no other endpoint, so some
  // endpoint is chosen in any case. On a tie the earlier one stays: lengths 5, 9, 9 choose the
  // second.
  int best = -2;
  size_t chosen = 0;
  for (size_t i = 0; i < endpoints.size(); ++i) {
    const int d = MeasureEndpoint(lens, box, endpoints[i].column, endpoints[i].row, false);
    if (d > best) {
      best = d;
      chosen = i;
    }
  }
  MeasureEndpoint(lens, box, endpoints[chosen].column, endpoints[chosen].row, true);
  return 2;
}

// Walks the border's corner cells depth first from one endpoint and returns the step count of the
// farthest other endpoint, or -1 without one. The count follows the walk's own tree, so it need
// not be the shortest way. kNewSide serves as the visited mark meanwhile and gets its real meaning
// only when the result is committed.
int SeamSearch::MeasureEndpoint(const LensCellGrid& lens, const CellBox& box, int ex, int ey, bool commit) {
  const int bw = box.lastColumn - box.firstColumn + 1, bh = box.lastRow - box.firstRow + 1;
  if (bw <= 0 || bh <= 0) return -1;
  std::vector<int16_t> parentColumn(static_cast<size_t>(bw) * bh, -1), parentRow(parentColumn.size(), -1),
      steps(parentColumn.size(), 0);
  auto index = [&](int x, int y) { return static_cast<size_t>(y - box.firstRow) * bw + (x - box.firstColumn); };
  auto inBox = [&](int x, int y) {
    return x >= box.firstColumn && x <= box.lastColumn && y >= box.firstRow && y <= box.lastRow;
  };
  ex = IntoBox(ex, box);
  if (!inBox(ex, ey)) return -1;
  ClearBits(box, f::kNewSide);
  std::vector<Position> stack;
  stack.reserve(static_cast<size_t>(lens.width + lens.height));
  Cell(ex, ey)->flags |= f::kNewSide;
  stack.push_back(Position{static_cast<int16_t>(ex), static_cast<int16_t>(ey)});
  int best = -1, fx = -1, fy = -1;
  while (!stack.empty()) {
    const Position c = stack.back();
    stack.pop_back();
    const PanoCell& cell = *Cell(c.column, c.row);
    const int s = steps[index(c.column, c.row)];
    if ((cell.flags & f::kEndpoint) && !(c.column == ex && c.row == ey) && s > best) {
      best = s;
      fx = c.column;
      fy = c.row;
    }
    for (int k = 0; k < 4; ++k) {
      // When the box spans the whole ring, a step past one edge comes back in at the other: with
      // 100 real columns and a box from 1 to 100, column 101 becomes 1.
      const int x = IntoBox(c.column + kEight[k][0], box), y = c.row + kEight[k][1];
      if (!inBox(x, y)) continue;
      PanoCell* n = Cell(x, y);
      if (!n || !(n->flags & f::kBorderCorner) || (n->flags & f::kNewSide)) continue;
      n->flags |= f::kNewSide;
      const size_t i = index(x, y);
      parentColumn[i] = c.column;
      parentRow[i] = c.row;
      steps[i] = static_cast<int16_t>(s + 1);
      stack.push_back(Position{static_cast<int16_t>(x), static_cast<int16_t>(y)});
    }
  }
  if (!commit || best < 0) return best;

  // The visited marks have to go before the same bit is set as the side mark. The parent links
  // then lead from the far endpoint back to the start.
  ClearBits(box, f::kNewSide);
  Cell(ex, ey)->flags |= f::kPathStart;
  Cell(fx, fy)->flags |= f::kPathEnd;
  auto near = [](int x, int y, int ax, int ay) { return std::abs(x - ax) <= 1 && std::abs(y - ay) <= 1; };
  for (int x = fx, y = fy; !(x == ex && y == ey);) {
    const size_t i = index(x, y);
    if (!(x == fx && y == fy)) {
      PanoCell& cell = *Cell(x, y);
      if (cell.flags & f::kBorderSide) {
        cell.flags |= f::kNewSide;
        // Cells within one step of either end, diagonals included, get no kTakeSeed. With an end
        // at column 10, row 5, the cell at 11, 6 is left out and the one at 12, 5 is not.
        if (!near(x, y, ex, ey) && !near(x, y, fx, fy)) cell.flags |= f::kTakeSeed;
      }
    }
    if (parentColumn[i] < 0) break;
    const int px = parentColumn[i], py = parentRow[i];
    x = px;
    y = py;
  }
  stack.clear();
  ForEachBoxCell(*grid, box, [&](PanoCell& cell, int, int x, int y) {
    if (cell.flags & f::kNewSide) stack.push_back(Position{static_cast<int16_t>(x), static_cast<int16_t>(y)});
  });
  // Spreads the new side from the path to the side cells connected to it by faces. The two path
  // ends stop the spread.
  while (!stack.empty()) {
    const Position c = stack.back();
    stack.pop_back();
    for (int k = 0; k < 4; ++k) {
      const int x = c.column + kEight[k][0], y = c.row + kEight[k][1];
      PanoCell* n = Cell(x, y);
      if (!n || !(n->flags & f::kBorderSide) || (n->flags & (f::kNewSide | f::kPathStart | f::kPathEnd))) continue;
      n->flags |= f::kNewSide;
      stack.push_back(Position{static_cast<int16_t>(x), static_cast<int16_t>(y)});
    }
  }
  return best;
}

// A cell is on the old side when one of its faces meets the left or right limit of the grid, a
// cell the lens does not cover, or an unassigned cell. Faces beyond the top or bottom row do not
// count.
bool SeamSearch::OldSideRule(const LensCellGrid& lens, int x, int y) const {
  for (int k = 0; k < 4; ++k) {
    const int nx = x + kEight[k][0], ny = y + kEight[k][1];
    if (ny < 0 || ny >= grid->rows) continue;
    if (LeftOfGrid(nx) || RightOfGrid(nx)) return true;
    const PanoCell* n = Cell(nx, ny);
    if (!CoversValidly(lens, grid->WrapColumn(nx), ny)) return true;
    if (n && !(n->flags & f::kAssigned)) return true;
  }
  return false;
}

// Needs the new side and the path ends to be marked already, because it leaves those cells out.
void SeamSearch::MarkOldSide(const LensCellGrid& lens, const CellBox& box) {
  ForEachBoxCell(*grid, box, [&](PanoCell& cell, int, int x, int y) {
    if (!(cell.flags & f::kComponent) || (cell.flags & (f::kNewSide | f::kPathStart | f::kPathEnd))) return;
    if (OldSideRule(lens, x, y)) cell.flags |= f::kOldSide;
  });
}

// Handles a border without endpoints: it looks for a straight cut from the new side to the old
// side, closes the region along it and puts the path's start and end on either side of the cut.
// False means that no cut was found or that the two ends are not connected.
bool SeamSearch::CutClosedBorder(LensCellGrid& lens, const CellBox& box) {
  std::vector<Position> component;
  ForEachBoxCell(*grid, box, [&](PanoCell& cell, int c, int x, int y) {
    if (!(cell.flags & f::kComponent)) return;
    if (cell.flags & f::kBorderSide)
      cell.flags |= f::kNewSide | f::kTakeSeed;
    else if (OldSideRule(lens, x, y))
      cell.flags |= f::kOldSide;
    // The last fill of this method uses kVisited, so earlier marks are removed here.
    if (LensCell* lc = WindowCell(lens, c, y)) lc->flags &= static_cast<uint8_t>(~lens_cell_flags::kVisited);
    component.push_back(Position{static_cast<int16_t>(x), static_cast<int16_t>(y)});
  });
  auto anyNeighbour = [&](const Position& p, uint32_t bit) {
    for (const auto& d : kEight) {
      const PanoCell* n = Cell(p.column + d[0], p.row + d[1]);
      if (n && (n->flags & bit)) return true;
    }
    return false;
  };
  std::vector<Position> listA, listB;
  for (const Position& p : component) {
    const uint32_t fl = Cell(p.column, p.row)->flags;
    // Cells that touch the opposite side are left out, so a cut cannot begin or end where the two
    // sides meet.
    if ((fl & f::kNewSide) && !anyNeighbour(p, f::kOldSide)) listA.push_back(p);
    if ((fl & f::kOldSide) && !anyNeighbour(p, f::kNewSide)) listB.push_back(p);
  }
  if (listA.empty()) return false;

  auto manhattan = [](const Position& a, const Position& b) {
    return std::abs(a.column - b.column) + std::abs(a.row - b.row);
  };
  auto sign = [](int v) { return (v > 0) - (v < 0); };
  // Visits an axis-aligned segment from a to b by unit steps.
  auto segment = [&](const Position& a, const Position& b, auto fn) {
    // For an axis-aligned segment the division is exact: rows 4 to 7 give n = 3 and visit 4, 5, 6,
    // 7. Equal ends give n = 0 and visit the one cell without dividing.
    const int n = manhattan(a, b);
    for (int k = 0; k <= n; ++k) {
      const int x = n ? a.column + (b.column - a.column) * k / n : a.column;
      const int y = n ? a.row + (b.row - a.row) * k / n : a.row;
      if (!fn(x, y)) return false;
    }
    return true;
  };
  auto crossesNone = [&](const Position& a, const Position& b, uint32_t bit) {
    return segment(a, b, [&](int x, int y) {
      const PanoCell* c = Cell(x, y);
      return !(c && (c->flags & bit));
    });
  };

  double bestScore = -1;
  Position bestP{0, 0}, bestQ{0, 0}, bestP2{0, 0}, bestB{0, 0};
  for (const Position& p : component) {
    int dA = std::numeric_limits<int>::max();
    for (const Position& a : listA) dA = std::min(dA, manhattan(p, a));
    const Position* q = nullptr;
    int dq = std::numeric_limits<int>::max();
    for (const Position& a : listA)
      if ((a.column == p.column || a.row == p.row) && manhattan(p, a) < dq) {
        dq = manhattan(p, a);
        q = &a;
      }
    // The nearest new-side cell has to lie in the same row or column, or be matched in distance by
    // one that does. Otherwise the straight leg would not be the shortest.
    if (!q || dq != dA || dA < 1 || dA > 32766) continue;
    Position candidates[2];
    if (q->column == p.column) {
      // The second leg begins one step farther from q and one to the side. With q at column 10,
      // row 4 and p at 10, 6, the candidates are 9, 7 and 11, 7.
      const int y = p.row + sign(p.row - q->row);
      candidates[0] = Position{static_cast<int16_t>(p.column - 1), static_cast<int16_t>(y)};
      candidates[1] = Position{static_cast<int16_t>(p.column + 1), static_cast<int16_t>(y)};
    } else {
      const int x = p.column + sign(p.column - q->column);
      candidates[0] = Position{static_cast<int16_t>(x), static_cast<int16_t>(p.row - 1)};
      candidates[1] = Position{static_cast<int16_t>(x), static_cast<int16_t>(p.row + 1)};
    }
    int dB = std::numeric_limits<int>::max(), anyB = std::numeric_limits<int>::max();
    Position pairP{0, 0}, pairB{0, 0};
    for (const Position& c : candidates) {
      if (c.row < 0) continue;
      const PanoCell* cc = Cell(c.column, c.row);
      if (!cc || !(cc->flags & f::kComponent)) continue;
      const int sx = sign(c.column - p.column), sy = sign(c.row - p.row);
      for (const Position& b : listB) {
        const int d = manhattan(c, b);
        anyB = std::min(anyB, d);
        // The old-side cell has to lie straight ahead of the candidate, in a direction that leads
        // away from p.
        const bool inColumn = b.column == c.column && sign(b.row - c.row) == sy && sy != 0;
        const bool inRow = b.row == c.row && sign(b.column - c.column) == sx && sx != 0;
        if ((inColumn || inRow) && d < dB) {
          dB = d;
          pairP = c;
          pairB = b;
        }
      }
    }
    if (dB > 32766 || dB != anyB) continue;
    // Favours cuts whose shorter leg is long and that lie near the top: legs of 6 and 4 score 0.5
    // in row 8 but 0.2 in row 20. In row 0 the score is infinite, which also avoids the division
    // by zero.
    const double score = p.row == 0 ? std::numeric_limits<double>::infinity()
                                    : static_cast<double>(std::min(dA, dB)) / static_cast<double>(p.row);
    if (!(score > bestScore)) continue;
    if (!crossesNone(*q, p, f::kOldSide) || !crossesNone(pairP, pairB, f::kNewSide)) continue;
    bestScore = score;
    bestP = p;
    bestQ = *q;
    bestP2 = pairP;
    bestB = pairB;
  }
  if (bestScore < 0) return false;
  // These are the other two cells of the 2 x 2 block around the diagonal step. With p at 10, 6 and
  // the second leg starting at 11, 7, the path starts at 10, 7 and ends at 11, 6.
  const Position start{bestP.column, bestP2.row}, end{bestP2.column, bestP.row};
  Cell(start.column, start.row)->flags |= f::kPathStart;
  Cell(end.column, end.row)->flags |= f::kPathEnd;
  auto clearRegion = [&](int x, int y) {
    if (PanoCell* c = Cell(x, y)) c->flags &= ~f::kRegion;
    return true;
  };
  segment(bestQ, bestP, clearRegion);
  segment(bestP2, bestB, clearRegion);

  // Checks that the end can be reached from the start through the cells still in the region.
  // Moving by faces only, the fill cannot slip through the diagonal step of the cut.
  std::vector<Position> stack{start};
  if (LensCell* lc = WindowCell(lens, grid->WrapColumn(start.column), start.row)) lc->flags |= lens_cell_flags::kVisited;
  while (!stack.empty()) {
    const Position c = stack.back();
    stack.pop_back();
    if (Cell(c.column, c.row)->flags & f::kPathEnd) return true;
    for (int k = 0; k < 4; ++k) {
      const int x = c.column + kEight[k][0], y = c.row + kEight[k][1];
      PanoCell* n = Cell(x, y);
      if (!n || !(n->flags & f::kRegion)) continue;
      LensCell* lc = WindowCell(lens, grid->WrapColumn(x), y);
      if (!lc || (lc->flags & lens_cell_flags::kVisited)) continue;
      lc->flags |= lens_cell_flags::kVisited;
      stack.push_back(Position{static_cast<int16_t>(x), static_cast<int16_t>(y)});
    }
  }
  return false;
}
