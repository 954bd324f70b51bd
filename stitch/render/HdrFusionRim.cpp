// Rim re-routing of a replaced region: the rim is walked, its costly (hot)
// stretches are found and each is replaced by a least-cost path through
// cells where the two mapped images agree; fill seeds are collected along
// the cool stretches on the region's side.
#include <algorithm>
#include <cmath>
#include <vector>

#include "stitch/render/HdrFusion.h"
#include "stitch/render/HdrFusionPass.h"

namespace {

constexpr int kSegment = 16;       // columns of a minimum segment
constexpr int kBand = 16;          // rows of a minimum band
constexpr int kCutCost = 2305;     // a cut lands on the first cell below this cost
constexpr int kLongChord = 50;
// The barrier starts three steps out from its anchor cell, so even with its 3 x 3 blocks the
// anchor itself stays unmarked.
constexpr int kBarrierFirst = 3;
constexpr int kBarrierLast = 799;
// Headings: east, south, west, north (rows grow southwards); a right turn
// is the next heading.
constexpr int kDx[4] = {1, 0, -1, 0};
// With h the heading, (h + 1) & 3 turns right and (h + 3) & 3 turns left.
constexpr int kDy[4] = {0, 1, 0, -1};

inline uint32_t Pack(int cx, int cy) { return uint32_t(cx) | uint32_t(cy) << 16; }
inline int ColumnOf(uint32_t entry) { return int(entry & 0xFFFF); }
inline int RowOf(uint32_t entry) { return int(entry >> 16); }

// Signed area contribution of a step from `from` into `to`: +row of the cell
// entered eastwards, -row westwards.
inline long long StepArea(uint32_t from, uint32_t to) {
  // Vertical steps add 0. Summed over a closed loop, the sign gives the winding: clockwise round
  // the ring of rows and columns 1 to 3, the top adds 1 + 1 and the bottom -3 - 3, total -4, so
  // clockwise is negative.
  return static_cast<long long>(ColumnOf(to) - ColumnOf(from)) * RowOf(to);
}

inline double Distance(uint32_t a, uint32_t b) {
  return std::hypot(double(ColumnOf(a) - ColumnOf(b)), double(RowOf(a) - RowOf(b)));
}

}  // namespace

// Both counts round up: 40 columns make 3 segments. Members initialise in declaration order, so
// segments_ and bands_ must stay declared ahead of the arrays sized by them.
HdrFusion::SeamQueue::SeamQueue(int cols, int rows)
    : cols_(cols), rows_(rows), segments_((cols + kSegment - 1) / kSegment), bands_((rows + kBand - 1) / kBand),
      segmentMin_(new uint32_t[size_t(rows) * segments_]), segmentArg_(new uint16_t[size_t(rows) * segments_]()),
      rowMin_(new uint32_t[rows]), rowArg_(new uint16_t[rows]()), bandMin_(new uint32_t[bands_]),
      bandArg_(new uint16_t[bands_]()), touched_(new uint8_t[size_t(rows) * segments_]()),
      touchedList_(new uint32_t[size_t(rows) * segments_]) {
  std::fill(segmentMin_.get(), segmentMin_.get() + size_t(rows) * segments_, kUnreached);
  std::fill(rowMin_.get(), rowMin_.get() + rows, kUnreached);
  std::fill(bandMin_.get(), bandMin_.get() + bands_, kUnreached);
}

// Three levels of minima stand in for a heap: each segment keeps its cheapest column, each row its
// cheapest segment, each band its cheapest row. Column 37 of row 20 falls in segment 2 and band 1.
// A cost can only go down here; raising a minimum is the work of Settled.
void HdrFusion::SeamQueue::Lower(int col, int row, uint32_t cost) {
  const int segment = col / kSegment;
  const size_t s = size_t(row) * segments_ + segment;
  // The flag lets a segment enter the list once, so a list with one slot per segment cannot
  // overflow.
  if (!touched_[s]) {
    touched_[s] = 1;
    touchedList_[touchedCount_++] = uint32_t(s);
  }
  if (cost < segmentMin_[s]) {
    segmentMin_[s] = cost;
    segmentArg_[s] = uint16_t(col);
  }
  if (cost < rowMin_[row]) {
    rowMin_[row] = cost;
    rowArg_[row] = uint16_t(segment);
  }
  const int band = row / kBand;
  if (cost < bandMin_[band]) {
    bandMin_[band] = cost;
    bandArg_[band] = uint16_t(row);
  }
}

// Finds the cheapest open cell by scanning the bands, then following the stored row, segment and
// column. It removes nothing: until the caller marks the node settled and calls Settled, the same
// cell comes back. False means that no open cell is left.
bool HdrFusion::SeamQueue::Top(const FusionPathNode*, int* col, int* row) const {
  uint32_t best = kUnreached;
  int band = -1;
  for (int b = 0; b < bands_; ++b) {
    if (bandMin_[b] < best) {
      best = bandMin_[b];
      band = b;
    }
  }
  if (band < 0) return false;
  *row = bandArg_[band];
  *col = segmentArg_[size_t(*row) * segments_ + rowArg_[*row]];
  return true;
}

void HdrFusion::SeamQueue::RescanRow(int row) {
  uint32_t best = kUnreached;
  uint16_t arg = 0;
  const uint32_t* mins = segmentMin_.get() + size_t(row) * segments_;
  for (int s = 0; s < segments_; ++s) {
    if (mins[s] < best) {
      best = mins[s];
      arg = uint16_t(s);
    }
  }
  rowMin_[row] = best;
  rowArg_[row] = arg;
}

void HdrFusion::SeamQueue::RescanBand(int band) {
  uint32_t best = kUnreached;
  uint16_t arg = 0;
  const int last = std::min(rows_, (band + 1) * kBand);
  for (int r = band * kBand; r < last; ++r) {
    if (rowMin_[r] < best) {
      best = rowMin_[r];
      arg = uint16_t(r);
    }
  }
  bandMin_[band] = best;
  bandArg_[band] = arg;
}

// Takes a cell out of the minima. The node's settled flag must already be set, or the scan would
// pick the cell again. The order is segment, row, band, because each rescan reads the level below
// it.
void HdrFusion::SeamQueue::Settled(const FusionPathNode* nodes, int col, int row) {
  const int segment = col / kSegment;
  const size_t s = size_t(row) * segments_ + segment;
  uint32_t best = kUnreached;
  uint16_t arg = 0;
  const int first = segment * kSegment, last = std::min(cols_, first + kSegment);
  const FusionPathNode* line = nodes + size_t(row) * cols_;
  for (int x = first; x < last; ++x) {
    if (!line[x].settled && line[x].cost < best) {
      best = line[x].cost;
      arg = uint16_t(x);
    }
  }
  segmentMin_[s] = best;
  segmentArg_[s] = arg;
  RescanRow(row);
  RescanBand(row / kBand);
}

// Restores only the segments that Lower touched, so the cost follows the size of the search and
// not of the grid. This suffices because FindSeamPath pairs each node cost it writes with a Lower
// call on the same cell.
void HdrFusion::SeamQueue::Reset(FusionPathNode* nodes) {
  for (int t = 0; t < touchedCount_; ++t) {
    const size_t s = touchedList_[t];
    const int row = int(s / segments_), segment = int(s % segments_);
    const int first = segment * kSegment, last = std::min(cols_, first + kSegment);
    for (int x = first; x < last; ++x) ResetPathNode(nodes[size_t(row) * cols_ + x]);
    segmentMin_[s] = kUnreached;
    rowMin_[row] = kUnreached;
    bandMin_[row / kBand] = kUnreached;
    touched_[s] = 0;
  }
  touchedCount_ = 0;
}

// Dijkstra search over the four neighbours, where entering a cell costs its CostAt value and the
// start is free. Returns 0 when the path has been walled, -1 when it would close the loop with the
// wrong winding, and -2 when the end cannot be reached. Walls are written only for result 0.
int HdrFusion::FindSeamPath(int startColumn, int startRow, int endColumn, int endRow, int box[4], long long rimArea,
                            long long restArea) {
  if (!queue_) queue_.reset(new SeamQueue(cellsX_, cellsY_));
  SeamQueue& queue = *queue_;
  NodeAt(startColumn, startRow).cost = 0;
  queue.Lower(startColumn, startRow, 0);
  bool reached = false;
  int x = 0, y = 0;
  while (queue.Top(pathArea_, &x, &y)) {
    FusionPathNode& node = NodeAt(x, y);
    node.settled = 1;
    queue.Settled(pathArea_, x, y);
    // The end is tested when it is settled, not when first reached, since only then is its cost
    // final.
    if (x == endColumn && y == endRow) {
      reached = true;
      break;
    }
    const int nx[4] = {x, x - 1, x + 1, x}, ny[4] = {y - 1, y, y, y + 1};
    for (int k = 0; k < 4; ++k) {
      if (!Inside(nx[k], ny[k]) || (MarkAt(nx[k], ny[k]) & kImpassable)) continue;
      FusionPathNode& next = NodeAt(nx[k], ny[k]);
      if (next.settled) continue;
      const uint32_t cost = node.cost + uint32_t(CostAt(nx[k], ny[k]));
      if (cost < next.cost) {
        next.cost = cost;
        next.fromColumn = uint16_t(x);
        next.fromRow = uint16_t(y);
        queue.Lower(nx[k], ny[k], cost);
      }
    }
  }

  int result = -2;  // the end was not reached
  if (reached) {
    // The loop: the rest of the rim, then the path from start to end.
    long long area = restArea;
    int cx = endColumn, cy = endRow;
    for (int steps = 0; steps <= cells_; ++steps) {
      // The box grows to span the path, because GrowRegion clears its working marks only inside
      // this box. It grows even if the winding test below then rejects the path.
      box[0] = std::min(box[0], cx);
      box[1] = std::min(box[1], cy);
      box[2] = std::max(box[2], cx);
      box[3] = std::max(box[3], cy);
      if (cx == startColumn && cy == startRow) break;
      const FusionPathNode& node = NodeAt(cx, cy);
      // The path is followed backwards, but each step is measured from its predecessor, so the sum
      // runs from start to end and joins up with restArea.
      area += StepArea(Pack(node.fromColumn, node.fromRow), Pack(cx, cy));
      cx = node.fromColumn;
      cy = node.fromRow;
    }
    // The new loop must wind like the old rim, otherwise the region would end up on the other side
    // of it. An area of 0 on either side is rejected.
    if ((area > 0 && rimArea > 0) || (area < 0 && rimArea < 0)) {
      cx = endColumn;
      cy = endRow;
      for (int steps = 0; steps <= cells_; ++steps) {
        MarkAt(cx, cy) |= kWall;
        if (cx == startColumn && cy == startRow) break;
        const FusionPathNode& node = NodeAt(cx, cy);
        cx = node.fromColumn;
        cy = node.fromRow;
      }
      result = 0;
    } else {
      result = -1;
    }
  }
  // Must come after the path has been read back, as it wipes the predecessors, and must run for
  // every result, since the next search expects fresh nodes.
  queue.Reset(pathArea_);
  return result;
}

// Walks one rim loop from a cell with exactly two untraced neighbours, marks its hot cells, then
// goes round once: cool stretches yield fill seeds, hot ones are handed to FindSeamPath. The box
// and the seed count accumulate over all rims of the region.
void HdrFusion::TraceRegionRim(int column, int row, int box[4], int* seedCount) {
  uint32_t* list = Plane(kTracePlane);
  uint32_t* headings = Plane(kHeadingPlane);
  const int capacity = cells_;
  auto has = [&](int x, int y, uint32_t bits) { return Inside(x, y) && (MarkAt(x, y) & bits) != 0; };

  // The walk.
  std::vector<uint8_t> revisited;
  int u = 0;
  MarkAt(column, row) = (MarkAt(column, row) & ~kUntraced) | kTraced;
  list[u++] = Pack(column, row);
  revisited.push_back(0);
  int heading;
  bool coreRight;
  if (has(column + 1, row, kUntraced)) {
    heading = 0;
    coreRight = has(column, row + 1, kCore) || has(column + 1, row + 1, kCore);
  } else if (has(column, row + 1, kUntraced)) {
    heading = 1;
    coreRight = has(column - 1, row, kCore) || has(column - 1, row + 1, kCore);
  } else {
    // With two untraced neighbours and neither east nor south among them, they must be west and
    // north, so west is open.
    heading = 2;
    coreRight = has(column, row - 1, kCore) || has(column - 1, row - 1, kCore);
  }
  // Turning towards the core is tried first, then straight on, then away, which keeps the walk
  // hugging the core. Reversing is not tried, so a dead end stops the walk.
  const int turns[3] = {coreRight ? 1 : 3, 0, coreRight ? 3 : 1};
  int x = column + kDx[heading], y = row + kDy[heading];
  bool moving = has(x, y, kRim);
  while (moving && u < capacity) {
    uint32_t& m = MarkAt(x, y);
    uint32_t& seen = headings[size_t(y) * cellsX_ + x];
    // Entering a cell again with the same heading repeats the walk: a
    // cycle that does not pass the start ends here.
    if (seen & (1u << heading)) break;
    seen |= 1u << heading;
    // Read before the next line sets kTraced, or every cell would count as revisited.
    revisited.push_back((m & kTraced) ? 1 : 0);
    m = (m & ~kUntraced) | kTraced;
    list[u++] = Pack(x, y);
    moving = false;
    for (int t = 0; t < 3; ++t) {
      const int h = (heading + turns[t]) & 3;
      const int nx = x + kDx[h], ny = y + kDy[h];
      if (!has(nx, ny, kRim)) continue;
      // Back at the start the loop is closed; the start is not listed twice, as the accessors
      // below wrap round.
      if (nx == column && ny == row) break;
      heading = h;
      x = nx;
      y = ny;
      moving = true;
      break;
    }
  }
  // The heading plane is shared by all walks of a pass, so the bits used here are cleared for the
  // next one.
  for (int i = 0; i < u; ++i) headings[size_t(RowOf(list[i])) * cellsX_ + ColumnOf(list[i])] = 0;

  // Indices wrap both ways: with u = 10, -1 gives 9 and 12 gives 2.
  auto cell = [&](long long p) { return list[((p % u) + u) % u]; };
  auto markOf = [&](long long p) -> uint32_t& { return MarkAt(ColumnOf(cell(p)), RowOf(cell(p))); };
  auto costOf = [&](long long p) { return CostAt(ColumnOf(cell(p)), RowOf(cell(p))); };
  auto hot = [&](long long p) { return (markOf(p) & kHot) != 0; };

  long long rimArea = 0;
  for (int i = 0; i < u; ++i) rimArea += StepArea(cell(i), cell(i + 1));

  // Hot cells, widened by two cells both ways; revisited cells never.
  for (int i = 0; i < u; ++i) {
    const int c = costOf(i);
    if (c > kHotCost || (c > kWarmCost && (costOf(i + 1) > kWarmCost || costOf(i - 1) > kWarmCost)))
      markOf(i) |= kHot;
  }
  // Running against the direction of the lookup keeps fresh marks from spreading further, except
  // across the list's wrap: a lone hot cell 10 marks 8 and 9 here, then 11 and 12 in the next
  // pass.
  for (int i = 0; i < u; ++i)
    if (!hot(i) && (hot(i + 1) || hot(i + 2))) markOf(i) |= kHot;
  for (int i = u - 1; i >= 0; --i)
    if (!hot(i) && (hot(i - 1) || hot(i - 2))) markOf(i) |= kHot;
  for (int i = 0; i < u; ++i)
    if (revisited[i]) markOf(i) &= ~kHot;

  long long start = 0;
  int hotCount = 0;
  for (int i = 0; i < u; ++i) hotCount += hot(i);
  // With no cool cell there is no natural place to begin, so the cheapest one is cooled and the
  // round starts just after it.
  if (hotCount == u) {
    int cheapest = 0;
    for (int i = 1; i < u; ++i)
      if (costOf(i) < costOf(cheapest)) cheapest = i;
    markOf(cheapest) &= ~kHot;
    start = cheapest + 1;
  } else if (hotCount > 0) {
    // Starting at a hot cell with a cool predecessor keeps the list's wrap from splitting a
    // stretch.
    for (int i = 0; i < u; ++i) {
      if (hot(i) && !hot(i - 1)) {
        start = i;
        break;
      }
    }
  }

  const double d = std::min(std::max(0.4 * u, 4.0), 6.0);
  // True when the core lies inside the loop: on the right of a clockwise walk or on the left of a
  // counterclockwise one. The rim of a hole in the core gives no seeds.
  const bool seedsHere = coreRight ? rimArea < 0 : rimArea >= 0;
  uint32_t* seeds = Plane(kSeedPlane);
  std::vector<uint32_t> barrier;
  barrier.reserve(kBarrierLast - kBarrierFirst + 1);
  const long long end = start + u;
  long long e = start;
  while (e < end) {
    long long j = e + 1;
    if (!hot(e)) {
      while (j < end && !hot(j)) ++j;
      if (seedsHere) {
        for (long long p = e; p < j; ++p) {
          const uint32_t a = cell(p), b = cell(p + 1);
          const int dx = ColumnOf(b) - ColumnOf(a), dy = RowOf(b) - RowOf(a);
          // A walk that ended without closing has a jump where the list wraps; such a step has no
          // side.
          if (std::abs(dx) + std::abs(dy) != 1) continue;
          // The core side of the step.
          const int ox = coreRight ? -dy : dy, oy = coreRight ? dx : -dx;
          // For a step east, (1, 0), the core side is (0, 1) with the core on the right and (0,
          // -1) on the left. Seeds that fall on walls are skipped by GrowRegion.
          for (uint32_t c : {a, b}) {
            const int sx = ColumnOf(c) + ox, sy = RowOf(c) + oy;
            if (Inside(sx, sy) && *seedCount < capacity) seeds[(*seedCount)++] = Pack(sx, sy);
          }
        }
      }
      e = j;
      continue;
    }

    // A hot stretch, cut where it curves away or runs long.
    for (; j < end && hot(j); ++j) {
      const double chord = Distance(cell(e), cell(j));
      // Limits the detour test to about 16 samples: a stretch of 40 cells is sampled at every
      // third.
      const long long step = (j - e) / 16 + 1;
      double detour = chord;
      long long o = e;
      for (long long s = e + step; s < j; s += step) {
        const double around = Distance(cell(e), cell(s)) + Distance(cell(s), cell(j));
        if (o == e || around > detour) {
          detour = around;
          o = s;
        }
      }
      // Adding d damps short wiggles. With d = 6, chord 10 and detour 20 give 16 < 22.1, curved;
      // detour 12 gives 16 < 15.3, not curved.
      const bool curved = chord + d < 0.85 * (detour + d);
      if (!curved && chord <= kLongChord) continue;
      long long from, to;
      if (curved) {
        // The cut is searched backwards from the farthest-out sample over a third of the way to e:
        // with e = 0 and o = 12, from 12 down to 8.
        from = o;
        to = o - (o - e) / 3;
      } else {
        const long long middle = (e + j) / 2;
        from = middle + (o - e) / 4;
        to = middle - (o - e) / 4;
      }
      from = std::min(from, j);
      // A cut beyond e guarantees that the outer loop advances.
      to = std::max(to, e + 1);
      long long cut = -1;
      for (long long k = from; k >= to; --k) {
        if (costOf(k) < kCutCost) {
          cut = k;
          break;
        }
      }
      if (cut >= 0) {
        // The cooled cell opens the next stretch as a cool one, so it keeps its wall and separates
        // the two searches. If no cell is cheap enough, the stretch grows on and the test repeats.
        markOf(cut) &= ~kHot;
        j = cut;
        break;
      }
    }

    const long long length = j - e;
    if (length >= 3) {
      // The old walls are lifted for the search and come back only if it fails.
      for (long long p = e; p < j; ++p) markOf(p) &= ~kWall;
      // The stretch's cell most central along its chord (H) and the cell
      // of the rest of the rim facing it (I).
      const uint32_t first = cell(e), last = cell(j - 1);
      const double mx = (ColumnOf(first) + ColumnOf(last) + 1) >> 1, my = (RowOf(first) + RowOf(last) + 1) >> 1;
      const double vx = ColumnOf(last) - ColumnOf(first), vy = RowOf(last) - RowOf(first);
      const double chord = std::hypot(vx, vy);
      const bool longStretch = length > u / 4.0;
      auto score = [&](uint32_t c) {
        const double px = ColumnOf(c) - mx, py = RowOf(c) - my;
        // Distance from the chord's midpoint, measured along the chord. The 0.1 keeps the score
        // above zero so that the division below still ranks cells.
        double v = (chord > 0 ? std::fabs(px * vx + py * vy) / chord : 0.0) + 0.1;
        // On a long stretch, cells within two cells of the midpoint are penalised: with no offset
        // along the chord, a cell at the midpoint scores 1e8, one two cells to the side about
        // 0.025.
        if (longStretch) v /= std::min(px * px + py * py + 1e-9, 4.0);
        return v;
      };
      long long hIndex = e, iIndex = -1;
      for (long long p = e + 1; p < j; ++p)
        if (score(cell(p)) < score(cell(hIndex))) hIndex = p;
      for (long long p = j; p < e + u; ++p)
        if (iIndex < 0 || score(cell(p)) < score(cell(iIndex))) iIndex = p;

      barrier.clear();
      if (iIndex >= 0) {
        const uint32_t h = cell(hIndex), target = cell(iIndex);
        const double bx = ColumnOf(target) - ColumnOf(h), by = RowOf(target) - RowOf(h);
        const double norm = std::hypot(bx, by);
        if (norm > 0) {
          for (int t = kBarrierFirst; t <= kBarrierLast; ++t) {
            const int px = int(std::floor(ColumnOf(h) + t * bx / norm + 0.5));
            const int py = int(std::floor(RowOf(h) + t * by / norm + 0.5));
            // Keeps the 3 x 3 block inside the grid, since MarkAt is used below without an Inside
            // test.
            if (px < 1 || py < 1 || px > cellsX_ - 2 || py > cellsY_ - 2) continue;
            barrier.push_back(Pack(px, py));
            for (int dy = -1; dy <= 1; ++dy)
              for (int dx = -1; dx <= 1; ++dx) {
                uint32_t& m = MarkAt(px + dx, py + dy);
                if (!(m & kHot)) m |= kBarrier;
              }
          }
        }
      }
      // Area of the rim from the stretch's last cell round to its first; together with the new
      // path it forms a closed loop.
      long long restArea = 0;
      for (long long p = j - 1; p < e + u; ++p) restArea += StepArea(cell(p), cell(p + 1));
      if (FindSeamPath(ColumnOf(first), RowOf(first), ColumnOf(last), RowOf(last), box, rimArea, restArea) != 0)
        for (long long p = e; p < j; ++p) markOf(p) |= kWall;
      // The barrier belongs to this one search and must be gone before the next stretch is
      // handled.
      for (uint32_t point : barrier)
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) MarkAt(ColumnOf(point) + dx, RowOf(point) + dy) &= ~kBarrier;
    }
    e = j;
  }
}
