/*
 * Sorts keypoints into cells by their three signature values and reads back those near a query.
 * Build sizes the cells from the keypoints stored at that moment and chains them through their own
 * cellNext fields, so it must run again after keypoints are added. GatherCandidates only follows
 * these chains, and the pointers it hands out stay owned by keypoints_.
 */
#include "libs/zentrava/SignatureGrid.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace zentrava {

namespace {

double Signature(const LensKeypoint& k, int axis) { return axis == 0 ? k.sigH : axis == 1 ? k.sigV : k.sigD; }

constexpr int kLastShell = 3;

}  // namespace

int SignatureGrid::CellIndex(int axis, double value) const {
  return static_cast<int>(std::trunc((value - origin_[axis]) / cellSize_[axis]));
}

void SignatureGrid::Build(int target) {
  cells_.clear();
  const size_t n = keypoints_.size();
  for (int a = 0; a < 3; ++a) origin_[a] = cellSize_[a] = cellCount_[a] = 0;
  if (n == 0) return;
  const double count = static_cast<double>(n);
  for (int a = 0; a < 3; ++a) {
    double lo = Signature(*keypoints_[0], a), hi = lo, sum = 0;
    for (const auto& k : keypoints_) {
      const double v = Signature(*k, a);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      sum += v;
    }
    const double mean = sum / count;
    double var = 0;
    for (const auto& k : keypoints_) var += (Signature(*k, a) - mean) * (Signature(*k, a) - mean);
    var /= count + 1e-9;
    double spread = std::sqrt(var);
    // Equal signatures have no spread; the floor keeps the cell at least 0.02 wide, so CellIndex
    // does not divide by zero.
    if (!(spread > 0.1)) spread = 0.1;
    double g = std::sqrt(target / (count + 1e-9));
    if (!(g > 1)) g = 1;
    // With 500 keypoints and a target of 2000, g is about 2 and a spread of 1 gives cells 0.4
    // wide; from 2000 keypoints on, g is 1 and they are 0.2 wide.
    cellSize_[a] = spread * 0.2 * g;
    origin_[a] = lo - 1e-9;
    cellCount_[a] = static_cast<int>(std::trunc((hi - lo + 2e-9) / cellSize_[a])) + 1;
  }
  cells_.assign(static_cast<size_t>(cellCount_[0]) * cellCount_[1] * cellCount_[2], Cell());
  for (const auto& k : keypoints_) {
    int i[3];
    for (int a = 0; a < 3; ++a) i[a] = std::min(CellIndex(a, Signature(*k, a)), cellCount_[a] - 1);
    Cell& cell = cells_[(static_cast<size_t>(i[0]) * cellCount_[1] + i[1]) * cellCount_[2] + i[2]];
    // Drops the link of an earlier Build; appending at the tail then keeps creation order within
    // the cell.
    k->cellNext = nullptr;
    if (cell.tail)
      cell.tail->cellNext = k.get();
    else
      cell.head = k.get();
    cell.tail = k.get();
  }
}

void SignatureGrid::GatherCandidates(double sigH, double sigV, double sigD,
                                     std::vector<const LensKeypoint*>* out) const {
  out->clear();
  if (cells_.empty()) return;
  const int c[3] = {CellIndex(0, sigH), CellIndex(1, sigV), CellIndex(2, sigD)};
  for (int s = 0; s <= kLastShell; ++s) {
    for (int i0 = c[0] - s; i0 <= c[0] + s; ++i0) {
      if (i0 < 0 || i0 >= cellCount_[0]) continue;
      for (int i1 = c[1] - s; i1 <= c[1] + s; ++i1) {
        if (i1 < 0 || i1 >= cellCount_[1]) continue;
        for (int i2 = c[2] - s; i2 <= c[2] + s; ++i2) {
          if (i2 < 0 || i2 >= cellCount_[2]) continue;
          // Only the surface of the cube belongs to shell s, so no cell is read twice: shell 1
          // adds 26 cells to the centre one.
          if (std::max({std::abs(i0 - c[0]), std::abs(i1 - c[1]), std::abs(i2 - c[2])}) != s) continue;
          const Cell& cell = cells_[(static_cast<size_t>(i0) * cellCount_[1] + i1) * cellCount_[2] + i2];
          for (const LensKeypoint* k = cell.head; k; k = k->cellNext) out->push_back(k);
          if (s >= 2 && out->size() >= kEnoughCandidates) return;
        }
      }
    }
    // Shells 0 and 1 are read whole even when the centre cell alone holds 20; from shell 2 on, the
    // check above can stop after a single cell.
    if (s >= 1 && out->size() >= kEnoughCandidates) return;
  }
}

void SignatureGrid::Clear() {
  keypoints_.clear();
  keypoints_.shrink_to_fit();
  cells_.clear();
  cells_.shrink_to_fit();
  for (int a = 0; a < 3; ++a) origin_[a] = cellSize_[a] = cellCount_[a] = 0;
}

}  // namespace zentrava
