// Last phase of a fusion pass: cells where image A is clipped or where the
// mapped images disagree grow into regions; regions that must be replaced
// get their rims re-routed through cells where the images agree and their
// inside marked replaced; then every cell is written: above the reference
// the new exposure everywhere except replaced cells, with a feathering ramp
// on the cells that border them; below the reference the darker exposure
// inside replaced cells only, pixel by pixel.
#include <algorithm>

#include "stitch/render/HdrFusion.h"
#include "stitch/render/HdrFusionPass.h"

namespace {

constexpr int kEdgeDistance = 9;
constexpr uint32_t kClipBit = 0x4;  // clipped, or a strong ghost mark  // regions this close to the grid's edge are replaced

inline uint32_t Pack(int cx, int cy) { return uint32_t(cx) | uint32_t(cy) << 16; }
inline int ColumnOf(uint32_t entry) { return int(entry & 0xFFFF); }
inline int RowOf(uint32_t entry) { return int(entry >> 16); }

}  // namespace

void HdrFusion::ResetPathNodes() {
  for (int i = 0; i < cells_; ++i) ResetPathNode(pathArea_[i]);
}

void HdrFusion::RepairRegions(int direction, int clipLevel) {
  if (!queue_) queue_.reset(new SeamQueue(cellsX_, cellsY_));
  ResetPathNodes();
  std::fill(Plane(kHeadingPlane), Plane(kHeadingPlane) + cells_, 0u);
  uint32_t* marks = MarkPlane();
  const int sx = cellsX_;

  // Suspect marks: cells next to a clipped (or clip-like ghost) cell.
  for (int cy = 1; cy < cellsY_ - 1; ++cy) {
    for (int cx = 1; cx < cellsX_ - 1; ++cx) {
      const uint32_t* m = marks + size_t(cy) * sx + cx;
      const uint32_t any = m[-sx - 1] | m[-sx] | m[-sx + 1] | m[-1] | m[1] | m[sx - 1] | m[sx] | m[sx + 1];
      if (any & kClipBit) marks[size_t(cy) * sx + cx] |= kSuspect | kSeedable;
    }
  }
  // Above the reference, gaps of one cell between suspect cells close.
  if (direction == 1) {
    for (int sweep = 0; sweep < 2; ++sweep) {
      for (int cy = 1; cy < cellsY_ - 1; ++cy) {
        for (int cx = 1; cx < cellsX_ - 1; ++cx) {
          uint32_t* m = marks + size_t(cy) * sx + cx;
          if (*m & kSuspect) continue;
          if (((m[-sx] & m[sx]) & kSuspect) || ((m[-1] & m[1]) & kSuspect)) *m |= kSuspect | kSeedable;
        }
      }
    }
  }
  // Seeds: cells whose whole 3 x 3 block is still seedable.
  for (int cy = 1; cy < cellsY_ - 1; ++cy) {
    for (int cx = 1; cx < cellsX_ - 1; ++cx) {
      const uint32_t* m = marks + size_t(cy) * sx + cx;
      const uint32_t all = m[-sx - 1] & m[-sx] & m[-sx + 1] & m[-1] & m[0] & m[1] & m[sx - 1] & m[sx] & m[sx + 1];
      if (all & kSeedable) GrowRegion(direction, cx, cy);
    }
  }
  // Border marks around the replaced cells.
  if (direction == 1) {
    for (int cy = 1; cy < cellsY_ - 1; ++cy) {
      for (int cx = 1; cx < cellsX_ - 1; ++cx) {
        uint32_t* m = marks + size_t(cy) * sx + cx;
        if (*m & kReplacedMark) continue;
        const uint32_t any = m[-sx - 1] | m[-sx] | m[-sx + 1] | m[-1] | m[1] | m[sx - 1] | m[sx] | m[sx + 1];
        if (any & kReplacedMark) *m |= kBorderMark;
      }
    }
  }
  if (cellsX_ >= 5 && cellsY_ >= 5) WriteCells(direction, clipLevel);
}

void HdrFusion::GrowRegion(int direction, int column, int row) {
  uint32_t* stack = Plane(kStackPlane);
  uint32_t* candidates = Plane(kCandidatePlane);
  const int capacity = cells_;
  int candidateCount = 0;
  auto makeCandidate = [&](int cx, int cy) {
    uint32_t& m = MarkAt(cx, cy);
    if (m & kCandidate) return;
    m = (m & ~(kSeedable | kCandidate)) | kCandidate;
    if (candidateCount < capacity) candidates[candidateCount++] = Pack(cx, cy);
  };

  MarkAt(column, row) |= kCore;
  for (int dy = -1; dy <= 1; ++dy)
    for (int dx = -1; dx <= 1; ++dx) makeCandidate(column + dx, row + dy);

  // Growth: a neighbour joins the core when the whole line of three cells
  // beyond it is suspect (cells outside the grid are not).
  auto lineSuspect = [&](int x0, int y0, int stepX, int stepY) {
    for (int k = -1; k <= 1; ++k) {
      const int x = x0 + k * stepX, y = y0 + k * stepY;
      if (!Inside(x, y) || !(MarkAt(x, y) & kSuspect)) return false;
    }
    return true;
  };
  // Tries the neighbour (x + dx, y + dy); the line beyond it runs across
  // the direction of the step.
  auto take = [&](int x, int y, int dx, int dy) {
    const int nx = x + dx, ny = y + dy;
    if (!Inside(nx, ny) || (MarkAt(nx, ny) & kCore)) return false;
    const int lx = x + 2 * dx, ly = y + 2 * dy;
    if (!lineSuspect(lx, ly, dy != 0 ? 1 : 0, dx != 0 ? 1 : 0)) return false;
    MarkAt(nx, ny) |= kCore;
    for (int k = -1; k <= 1; ++k) makeCandidate(lx + k * (dy != 0 ? 1 : 0), ly + k * (dx != 0 ? 1 : 0));
    return true;
  };
  int top = 0;
  stack[top++] = Pack(column, row);
  while (top > 0) {
    const int x = ColumnOf(stack[top - 1]), y = RowOf(stack[top - 1]);
    if (take(x, y, 0, -1))
      stack[top - 1] = Pack(x, y - 1);
    else
      --top;
    // Every push belongs to a newly taken cell, so the stack stays within
    // its plane.
    if (take(x, y, -1, 0) && top < capacity) stack[top++] = Pack(x - 1, y);
    if (take(x, y, 1, 0) && top < capacity) stack[top++] = Pack(x + 1, y);
    if (take(x, y, 0, 1) && top < capacity) stack[top++] = Pack(x, y + 1);
  }

  // The rim: candidates that did not join the core.
  uint32_t* rim = Plane(kStackPlane);
  int rimCount = 0, clipped = 0;
  int box[4] = {1000, 1000, 0, 0};
  for (int i = 0; i < candidateCount; ++i) {
    const int cx = ColumnOf(candidates[i]), cy = RowOf(candidates[i]);
    uint32_t& m = MarkAt(cx, cy);
    if (m & kClipped) ++clipped;
    if (m & kCore) continue;
    m |= kRim | kUntraced | kWall;
    rim[rimCount++] = candidates[i];
    box[0] = std::min(box[0], cx);
    box[1] = std::min(box[1], cy);
    box[2] = std::max(box[2], cx);
    box[3] = std::max(box[3], cy);
  }

  if (direction == 1) {
    const bool nearEdge = box[0] < kEdgeDistance || box[1] < kEdgeDistance || box[2] >= cellsX_ - kEdgeDistance ||
                          box[3] >= cellsY_ - kEdgeDistance;
    if (clipped > 0 || nearEdge) {
      int seedCount = 0;
      auto untraced = [&](int x, int y) { return Inside(x, y) && (MarkAt(x, y) & kUntraced); };
      for (int i = 0; i < rimCount; ++i) {
        const int cx = ColumnOf(rim[i]), cy = RowOf(rim[i]);
        if (!(MarkAt(cx, cy) & kUntraced)) continue;
        const int n = untraced(cx, cy - 1) + untraced(cx - 1, cy) + untraced(cx + 1, cy) + untraced(cx, cy + 1);
        if (n == 2) TraceRegionRim(cx, cy, box, &seedCount);
      }
      // The inside is replaced: a flood from the seeds, stopped by walls.
      const uint32_t* seeds = Plane(kSeedPlane);
      uint32_t* flood = Plane(kFloodPlane);
      for (int s = 0; s < seedCount; ++s) {
        const int sxc = ColumnOf(seeds[s]), syc = RowOf(seeds[s]);
        if (!Inside(sxc, syc) || (MarkAt(sxc, syc) & (kWall | kReplacedMark))) continue;
        MarkAt(sxc, syc) |= kReplacedMark;
        int fill = 0;
        flood[fill++] = seeds[s];
        while (fill > 0) {
          const int x = ColumnOf(flood[fill - 1]), y = RowOf(flood[fill - 1]);
          --fill;
          const int nx[4] = {x, x - 1, x + 1, x}, ny[4] = {y - 1, y, y, y + 1};
          for (int k = 0; k < 4; ++k) {
            if (!Inside(nx[k], ny[k])) continue;
            uint32_t& m = MarkAt(nx[k], ny[k]);
            if (m & (kWall | kReplacedMark)) continue;
            m |= kReplacedMark;
            // A cell is pushed once, when it is marked.
            flood[fill++] = Pack(nx[k], ny[k]);
          }
        }
      }
    }
  } else if (clipped >= 2) {
    for (int i = 0; i < candidateCount; ++i) MarkAt(ColumnOf(candidates[i]), RowOf(candidates[i])) |= kReplacedMark;
  }

  if (box[3] >= box[1]) {
    const int x0 = std::max(box[0], 0), x1 = std::min(box[2], cellsX_ - 1);
    const int y0 = std::max(box[1], 0), y1 = std::min(box[3], cellsY_ - 1);
    for (int cy = y0; cy <= y1; ++cy)
      for (int cx = x0; cx <= x1; ++cx) MarkAt(cx, cy) &= ~kWorkingMarks;
  }
}

int HdrFusion::FeatherCode(bool tl, bool tr, bool br, bool bl) {
  if (tl && tr && br && bl) return 12;
  if (tl && tr && br) return 8;
  if (tr && br && bl) return 9;
  if (br && bl && tl) return 10;
  if (tl && tr) return bl ? 11 : 4;
  if (tr && br) return 5;
  if (br && bl) return 6;
  if (tl && bl) return 7;
  if (tl) return 0;
  if (tr) return 1;
  if (br) return 2;
  return 3;
}

int HdrFusion::FeatherStep(int code, int x, int y) {
  int k;
  switch (code) {
    case 0: k = y + 1 + x; break;
    case 1: k = y + 4 - x; break;
    case 2: k = 7 - y - x; break;
    case 3: k = 4 - y + x; break;
    case 4: k = y + 1; break;
    case 5: k = 4 - x; break;
    case 6: k = 4 - y; break;
    case 7: k = 1 + x; break;
    case 8: k = y + 1 - x; break;
    case 9: k = 4 - y - x; break;
    case 10: k = 1 - y + x; break;
    case 11: k = y - 2 + x; break;
    default: k = 1; break;
  }
  return std::min(std::max(k, 1), 5);
}

void HdrFusion::WriteCells(int direction, int clipLevel) {
  const int threshold = owner_->mergeThreshold;
  const uint32_t* marks = MarkPlane();
  const int sx = cellsX_;
  uint16_t* a[3];
  uint16_t* b[3];
  for (int c = 0; c < 3; ++c) {
    a[c] = imageA_ + size_t(c) * pixels_;
    b[c] = imageB_ + size_t(c) * pixels_;
  }
  for (int cy = 2; cy <= cellsY_ - 3; ++cy) {
    for (int cx = 2; cx <= cellsX_ - 3; ++cx) {
      const uint32_t* m = marks + size_t(cy) * sx + cx;
      const size_t first = size_t(4 * (cy - 2)) * width_ + 4 * (cx - 2);
      if (*m & kReplacedMark) {
        if (direction == 1) continue;
        for (int y = 0; y < 4; ++y) {
          for (int x = 0; x < 4; ++x) {
            const size_t i = first + size_t(y) * width_ + x;
            const bool above = a[0][i] > clipLevel || a[1][i] > clipLevel || a[2][i] > clipLevel;
            const bool close = b[0][i] + threshold > a[0][i] && b[1][i] + threshold > a[1][i] &&
                               b[2][i] + threshold > a[2][i];
            if (above && close)
              for (int c = 0; c < 3; ++c) a[c][i] = b[c][i];
          }
        }
      } else if (direction == 0) {
        continue;
      } else if (*m & kBorderMark) {
        auto set = [&](int dx, int dy) { return (m[dy * sx + dx] & kReplacedMark) != 0; };
        const bool w = set(-1, 0), nw = set(-1, -1), n = set(0, -1), ne = set(1, -1);
        const bool e = set(1, 0), se = set(1, 1), s = set(0, 1), sw = set(-1, 1);
        const int code = FeatherCode(w || nw || n, n || ne || e, e || se || s, s || sw || w);
        for (int y = 0; y < 4; ++y) {
          for (int x = 0; x < 4; ++x) {
            const double weight = 0.2 * FeatherStep(code, x, y);
            const size_t i = first + size_t(y) * width_ + x;
            for (int c = 0; c < 3; ++c) b[c][i] = uint16_t(b[c][i] * (1.0 - weight) + a[c][i] * weight);
          }
        }
      } else {
        for (int y = 0; y < 4; ++y) {
          const size_t i = first + size_t(y) * width_;
          for (int c = 0; c < 3; ++c) std::copy(a[c] + i, a[c] + i + 4, b[c] + i);
        }
      }
    }
  }
}
