// Buckets of 2-D positions on a square grid, for "every other position within
// r on both axes" queries: ForNear visits a superset of those positions (the
// 3 x 3 buckets around the query), in increasing index order; callers test
// the exact condition. Positions that are not finite go into no bucket.
#pragma once

#include <algorithm>
#include <cmath>
#include <vector>

class PointBuckets {
public:
  static constexpr int kMaxSide = 256;

  void Build(const double (*positions)[2], int count, double reach) {
    double lo[2] = {INFINITY, INFINITY}, hi[2] = {-INFINITY, -INFINITY};
    for (int k = 0; k < count; ++k)
      if (Finite(positions[k]))
        for (int a = 0; a < 2; ++a) {
          lo[a] = std::min(lo[a], positions[k][a]);
          hi[a] = std::max(hi[a], positions[k][a]);
        }
    if (!(lo[0] <= hi[0])) lo[0] = hi[0] = lo[1] = hi[1] = 0;
    cell_ = std::max({reach, (hi[0] - lo[0]) / (kMaxSide - 1), (hi[1] - lo[1]) / (kMaxSide - 1), 1e-12});
    origin_[0] = lo[0];
    origin_[1] = lo[1];
    columns_ = static_cast<int>((hi[0] - lo[0]) / cell_) + 1;
    rows_ = static_cast<int>((hi[1] - lo[1]) / cell_) + 1;
    start_.assign(static_cast<size_t>(columns_) * rows_ + 1, 0);
    std::vector<int> bucket(count, -1);
    for (int k = 0; k < count; ++k)
      if (Finite(positions[k])) {
        bucket[k] = Bucket(positions[k]);
        ++start_[bucket[k] + 1];
      }
    for (size_t b = 1; b < start_.size(); ++b) start_[b] += start_[b - 1];
    items_.assign(start_.back(), 0);
    std::vector<int> fill(start_.begin(), start_.end() - 1);
    for (int k = 0; k < count; ++k)
      if (bucket[k] >= 0) items_[fill[bucket[k]]++] = k;
  }

  template <class F> void ForNear(const double p[2], F visit) const {
    if (!Finite(p) || items_.empty()) return;
    const int cx = Coordinate(p[0], origin_[0], columns_), cy = Coordinate(p[1], origin_[1], rows_);
    near_.clear();
    for (int y = std::max(cy - 1, 0); y <= std::min(cy + 1, rows_ - 1); ++y)
      for (int x = std::max(cx - 1, 0); x <= std::min(cx + 1, columns_ - 1); ++x) {
        const int b = y * columns_ + x;
        near_.insert(near_.end(), items_.begin() + start_[b], items_.begin() + start_[b + 1]);
      }
    std::sort(near_.begin(), near_.end());
    for (int k : near_) visit(k);
  }

private:
  static bool Finite(const double p[2]) { return std::isfinite(p[0]) && std::isfinite(p[1]); }
  int Coordinate(double v, double lo, int size) const {
    const double c = std::floor((v - lo) / cell_);
    return !(c > -2) ? -2 : (c > size + 1 ? size + 1 : static_cast<int>(c));
  }
  int Bucket(const double p[2]) const {
    const int x = std::min(std::max(Coordinate(p[0], origin_[0], columns_), 0), columns_ - 1);
    const int y = std::min(std::max(Coordinate(p[1], origin_[1], rows_), 0), rows_ - 1);
    return y * columns_ + x;
  }

  double cell_ = 1;
  double origin_[2] = {0, 0};
  int columns_ = 1, rows_ = 1;
  std::vector<int> start_, items_;
  mutable std::vector<int> near_;
};
