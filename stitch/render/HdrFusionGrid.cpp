// Offset grid of a fusion pass: per channel the mean residual difference
// between image A in B's scale and image B in A's scale, one node per 32
// pixels, smoothed and filled by the grid solver.
#include <algorithm>
#include <cmath>
#include <vector>

#include "stitch/core/GridSolver.h"
#include "stitch/render/HdrFusion.h"

namespace {

// Measures how far two exposures still differ after tone mapping and turns that into a complete
// three-channel grid of offsets. BuildOffsetGrid drives the stages in a fixed order: row blocks
// are sampled into grid_, the nodes are smoothed, then each plane is solved. All stages share
// grid_, stored as three consecutive planes of gridPlane_ nodes, and kEmptyNode stands for a node
// without a usable measurement until the solver's values replace it.
constexpr int kMaxDifference = 127;
// An inner node's window spans 33 pixels, which at a step of 4 gives 9 x 9 = 81 samples. Nodes of
// the first row or column see at most 5 x 9 = 45, so they always start out empty.
constexpr int kMinNodeSamples = 49;

bool Present(double v) { return v > HdrFusion::kEmptyLimit; }

}  // namespace

void HdrFusion::BuildOffsetGrid() {
  // The extra node closes the last whole tile: a width of 100 has three tiles and needs nodes at
  // 0, 32, 64 and 96, since the mapping interpolates between both sides of a tile.
  gridCols_ = width_ / 32 + 1;
  gridRows_ = height_ / 32 + 1;
  gridPlane_ = gridCols_ * gridRows_;
  if (gridCapacity_ < 3 * gridPlane_) {
    FreeGrid();
    int capacity = int(3 * gridPlane_ * 1.5);
    grid_.reset(new double[capacity]);
    gridCapacity_ = capacity;
  }
  std::fill(grid_.get(), grid_.get() + 3 * gridPlane_, 0.0);
  // Every grid row writes its own nodes.
  constexpr int kGridRowsPerBlock = 2;
  ForRowBlocks(loops_, gridRows_, kGridRowsPerBlock, [&](int begin, int end) { OffsetGridRows(begin, end); });

  SmoothGrid(gridCols_, gridRows_, 2.0);
  for (int plane = 0; plane < 3; ++plane) SolveGridPlane(gridCols_, gridRows_, plane);
}

void HdrFusion::OffsetGridRows(int begin, int end) {
  double* grid = grid_.get();
  const int lc = info_.clipLevel;
  const uint16_t* inverse[3] = {toneTables_[3], toneTables_[4], toneTables_[5]};
  const uint16_t* forward[3] = {toneTables_[0], toneTables_[1], toneTables_[2]};
  for (int gy = begin; gy < end; ++gy) {
    int y0 = std::max(32 * gy - 16, 0);
    int y1 = std::min(32 * gy + 16, height_ - 1);
    // With nodes limited to height_ / 32, this holds only for a height of 0, where y1 is -1.
    if (y1 < y0) {
      for (int c = 0; c < 3; ++c) {
        std::fill(grid + c * gridPlane_ + gy * gridCols_, grid + c * gridPlane_ + (gy + 1) * gridCols_, kEmptyNode);
      }
      continue;
    }
    for (int gx = 0; gx < gridCols_; ++gx) {
      int x0 = std::max(32 * gx - 16, 0);
      int x1 = std::min(32 * gx + 16, width_ - 1);
      int64_t sum[3] = {};
      int count[3] = {};
      for (int y = y0; y <= y1; y += 4) {
        for (int x = x0; x <= x1; x += 4) {
          int a[3], b[3];
          if (!LoadBelowClip(size_t(y) * width_ + x, lc, a, b)) continue;
          for (int c = 0; c < 3; ++c) {
            int d = int(inverse[c][(a[c] + kTableOffset) & 0x3FFF]) - int(forward[c][(b[c] + kTableOffset) & 0x3FFF]);
            // Larger differences are dropped rather than clamped, per channel, so one pixel may
            // count for some channels and not for others.
            if (std::abs(d) <= kMaxDifference) {
              sum[c] += d;
              ++count[c];
            }
          }
        }
      }
      for (int c = 0; c < 3; ++c) {
        grid[c * gridPlane_ + gy * gridCols_ + gx] =
            count[c] >= kMinNodeSamples ? double(sum[c]) / count[c] : kEmptyNode;
      }
    }
  }
}

void HdrFusion::SmoothGrid(int cols, int rows, double sigma) {
  // A sigma of 2.0 gives r = 6, hence 13 kernel weights, minCount 3 and minArea 9.
  const int r = int(std::trunc(3.0 * sigma + 0.9999));
  std::vector<double> kernel(2 * r + 1);
  double total = 0.0;
  for (int k = -r; k <= r; ++k) total += kernel[k + r] = std::exp(-0.5 * k * k / (sigma * sigma));
  for (double& g : kernel) g /= total;
  const double* g = kernel.data() + r;
  const int minCount = r / 2;
  const int minArea = r * r / 4;

  // Reused by all planes without clearing: an entry is read only where the node is still present,
  // and the current plane's horizontal pass has written each of those.
  std::vector<double> temp(size_t(rows) * cols, 0.0);
  for (int plane = 0; plane < 3; ++plane) {
    double* v = grid_.get() + size_t(plane) * gridPlane_;
    auto at = [&](int x, int y) -> double& { return v[y * gridCols_ + x]; };
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < cols; ++x) {
        if (!Present(at(x, y))) continue;
        double sum = 0.0, weight = 0.0;
        for (int k = -std::min(r, x); k <= std::min(r, cols - 1 - x); ++k) {
          if (!Present(at(x + k, y))) continue;
          sum += g[k] * at(x + k, y);
          weight += g[k];
        }
        // Dividing by the weight actually gathered keeps empty neighbours and the grid's border
        // from pulling the mean towards zero.
        temp[size_t(y) * cols + x] = sum / (weight + 1e-9);
      }
    }
    for (int x = 0; x < cols; ++x) {
      int left = -std::min(r, x), right = std::min(r, cols - 1 - x);
      for (int y = 0; y < rows; ++y) {
        // Nodes are rewritten in place, so the counts and the two-dimensional sum below see
        // finished results from the columns to the left; another loop order would give another
        // grid.
        if (!Present(at(x, y))) continue;
        int up = -std::min(r, y), down = std::min(r, rows - 1 - y);
        int rowCount = 0, columnCount = 0;
        for (int k = left; k <= right; ++k) rowCount += Present(at(x + k, y));
        for (int k = up; k <= down; ++k) columnCount += Present(at(x, y + k));
        double sum = 0.0, weight = 0.0;
        if (rowCount >= minCount && columnCount >= minCount) {
          for (int k = up; k <= down; ++k) {
            if (!Present(at(x, y + k))) continue;
            sum += g[k] * temp[size_t(y + k) * cols + x];
            weight += g[k];
          }
          at(x, y) = sum / (weight + 1e-9);
          continue;
        }
        int contributing = 0;
        for (int dy = up; dy <= down; ++dy) {
          for (int dx = left; dx <= right; ++dx) {
            double value = at(x + dx, y + dy);
            if (!Present(value)) continue;
            sum += g[dx] * g[dy] * value;
            weight += g[dx] * g[dy];
            ++contributing;
          }
        }
        // A sparsely surrounded node survives only with at least 10 present nodes in its window,
        // itself included; otherwise it is emptied and left to the solver.
        at(x, y) = contributing > minArea ? sum / (weight + 1e-9) : kEmptyNode;
      }
    }
  }
}

void HdrFusion::SolveGridPlane(int cols, int rows, int plane) {
  double* v = grid_.get() + size_t(plane) * gridPlane_;
  GridSolver solver(cols, rows, false, 0, 0.0, 1.5707963267949, 0.0);
  for (int y = 0; y < rows; ++y) {
    for (int x = 0; x < cols; ++x) {
      double value = v[y * gridCols_ + x];
      // Only present nodes become entries, so the empty marker never enters the solution as a
      // value.
      if (Present(value)) solver.SetEntry(x, y, value);
    }
  }
  solver.Solve(2, 0.125);
  for (int y = 0; y < rows; ++y) {
    // Every node is overwritten, measured ones too; the mapping reads the grid without testing for
    // empty nodes.
    for (int x = 0; x < cols; ++x) v[y * gridCols_ + x] = solver.GetValue(x, y);
  }
  solver.Free();
}
