/*
 * Fits a smooth field to scattered samples on a grid, working from coarse to fine. SetEntry
 * collects the samples in entries_; Solve then takes values_ through the steps topStep_, half of
 * it, and so on down to 1. All levels share that one array, level b being its points at multiples
 * of b. A level starts from the coarser one by interpolation, has the samples pinned to their
 * nearest points, and is swept by Relax until the largest change is small. Mode 1 blends thin
 * plate and membrane, and SolveDamped raises the membrane share when that blend does not converge.
 */
#include "stitch/core/GridSolver.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {
// Marks a level point that no sample has reached. kPinnedBelow is about half of it, so the squared
// distance of a real sample falls below that limit and the mark does not.
constexpr double kFarDistance = 1.7976931348623137e308;
constexpr double kPinnedBelow = 8.988465674311575e307;
} // namespace

GridSolver::GridSolver(int width, int height, bool periodic, int mode, double membraneWeight, double firstAngle,
                       double angleStep)
    : width_(std::max(width, 0)),
      height_(std::max(height, 0)),
      firstAngle_(firstAngle),
      angleStep_(angleStep),
      periodic_(periodic),
      mode_(mode),
      membrane_(membraneWeight),
      thinPlate_(1.0 - membraneWeight) {
  // Coarsest step: halve the grid until it is about ten points across.
  int h = 1;
  // Doubling ends as soon as either direction is down to ten steps. A periodic grid of 100 by 50
  // goes through 1, 2 and 4 to 8, where 54 / 8 = 6 ends it although 100 / 8 is still 12.
  if (periodic_) {
    if (width_ > 10) {
      for (;;) {
        if ((height_ + 4) / h <= 10) break;
        h *= 2;
        if (width_ / h <= 10) break;
      }
    }
  } else if (width_ >= 7) {
    for (;;) {
      if ((height_ + 4) / h <= 10) break;
      h *= 2;
      if ((width_ + 4) / h <= 10) break;
    }
  }
  topStep_ = h;
  // A non-periodic level runs to the first multiple of its step beyond width_ + 2, so the coarsest
  // level is the widest and sets the array size. Width 20 with h = 4 needs 4 * (22 / 4 + 1) + 1 =
  // 25 columns, while step 1 uses 24.
  stride_ = periodic_ ? width_ : h * ((width_ + 2) / h + 1) + 1;
  rows_ = h * ((height_ + 2) / h + 1) + 1;
  levelWidth_ = periodic_ ? width_ : width_ + 4;
  levelHeight_ = height_ + 4;
  values_.assign(static_cast<size_t>(stride_) * rows_, 0.0);
  fixed_.assign(values_.size(), 0);
  if (mode_ == 1) {
    rowWeight_.resize(rows_);
    rowWeightSquared_.resize(rows_);
    for (int i = 0; i < rows_; ++i) {
      double theta = (i - 2) * angleStep_ + firstAngle_;
      // Keeps the sine above zero at and beyond the poles, because RelaxThinPlate divides by the
      // weight of the first and last rows.
      theta = std::min(std::max(theta, 1e-14), 3.141592653589783);
      const double s = std::sin(theta);
      rowWeight_[i] = s * s;
      rowWeightSquared_[i] = s * s * s * s;
    }
  }
}

// Refuses positions outside the grid and non-finite values. Stored positions are shifted past the
// two border rows and, when not periodic, the two border columns. Solve refills values_ before
// pinning, so entries_ is what carries the sample into the result.
bool GridSolver::SetEntry(int x, int y, double value) {
  if (x < 0 || x >= width_ || y < 0 || y >= height_ || !std::isfinite(value)) return false;
  const int px = periodic_ ? x : x + 2;
  const int py = y + 2;
  values_[static_cast<size_t>(py) * stride_ + px] = value;
  entries_.push_back(Entry{px, py, value});
  return true;
}

int GridSolver::LevelColumns(int b) const {
  return periodic_ ? levelWidth_ : b * ((levelWidth_ - 2) / b + 1) + 1;
}

int GridSolver::LevelRows(int b) const { return b * ((levelHeight_ - 2) / b + 1) + 1; }

// Fills level b bilinearly in place. It reads only points of the coarse level and skips those when
// writing, so the visiting order does not affect the result.
void GridSolver::InterpolateFromCoarse(int b) {
  const int coarse = 2 * b;
  const int nc = LevelColumns(b), nr = LevelRows(b);
  const int coarseColumns = LevelColumns(coarse), coarseRows = LevelRows(coarse);
  const int lastCoarseRow = coarse * ((coarseRows - 1) / coarse);
  const int lastCoarseColumn = coarse * ((coarseColumns - 1) / coarse);
  auto at = [&](int x, int y) -> double& { return values_[static_cast<size_t>(y) * stride_ + x]; };

  for (int y = 0; y < nr; y += b) {
    // Coarse rows around y; past the last coarse row the last two extrapolate.
    int y0 = coarse * (y / coarse), y1 = y0 + coarse;
    double fy = static_cast<double>(y - y0) / coarse;
    if (y1 > lastCoarseRow) {
      // When y is the last coarse row itself, say 8 with coarse = 4, the pair becomes rows 4 and 8
      // with fy = 1, which yields row 8.
      if (y0 - coarse >= 0) {
        y1 = y0;
        y0 -= coarse;
        fy = static_cast<double>(y - y0) / coarse;
      } else {
        y1 = y0;
        fy = 0;
      }
    }
    for (int x = 0; x < nc; x += b) {
      if (x % coarse == 0 && y % coarse == 0) continue; // on the coarse level
      int x0 = coarse * (x / coarse), x1 = x0 + coarse;
      double fx = static_cast<double>(x - x0) / coarse;
      if (x1 > lastCoarseColumn) {
        // The gap before the wrap can be shorter than coarse: with 102 columns and coarse = 8,
        // column 100 lies 4 / (102 - 96) of the way from column 96 to column 0.
        if (periodic_) {
          // The right neighbour of the last coarse column is column 0.
          fx = static_cast<double>(x - x0) / (nc - x0);
          x1 = 0;
        } else if (x0 - coarse >= 0) {
          x1 = x0;
          x0 -= coarse;
          fx = static_cast<double>(x - x0) / coarse;
        } else {
          x1 = x0;
          fx = 0;
        }
      }
      const double top = at(x0, y0) + (at(x1, y0) - at(x0, y0)) * fx;
      const double bottom = at(x0, y1) + (at(x1, y1) - at(x0, y1)) * fx;
      at(x, y) = top + (bottom - top) * fy;
    }
  }
}

// Gives a level point the value of the closest sample that rounds to it and marks it fixed; on
// equal distance the earlier entry stays. Marks from the coarser level are cleared first, since a
// sample may now have a nearer point. Points without a sample keep their interpolated value and
// stay free to move.
void GridSolver::PinEntries(int b, std::vector<double>& distance) {
  const int nc = LevelColumns(b), nr = LevelRows(b);
  for (int y = 0; y < nr; y += b) {
    for (int x = 0; x < nc; x += b) {
      const size_t i = static_cast<size_t>(y) * stride_ + x;
      distance[i] = kFarDistance;
      fixed_[i] = 0;
    }
  }
  const int half = b / 2;
  for (const Entry& e : entries_) {
    // Rounds to the nearest level point: with b = 4, x = 7 gives 4 * ((7 + 2) / 4) = 8 and dx =
    // -1.
    const int cx = b * ((e.x + half) / b);
    const int cy = b * ((e.y + half) / b);
    const double dx = e.x - cx, dy = e.y - cy;
    const double d = dx * dx + dy * dy;
    int column = cx;
    if (column >= nc) {
      if (!periodic_) continue;
      column = 0;
    }
    if (cy >= nr) continue;
    const size_t i = static_cast<size_t>(cy) * stride_ + column;
    if (d < distance[i]) {
      values_[i] = e.value;
      distance[i] = d;
    }
  }
  for (int y = 0; y < nr; y += b) {
    for (int x = 0; x < nc; x += b) {
      const size_t i = static_cast<size_t>(y) * stride_ + x;
      fixed_[i] = distance[i] < kPinnedBelow ? 1 : 0;
    }
  }
}

// Fills the three points at each corner that RelaxThinPlate never writes, continuing the plane
// through their inner neighbours. The sweeps do not read them, but InterpolateFromCoarse does on
// the next level, so this runs once the level is done.
void GridSolver::ExtrapolateCorners(int nc, int nr, int b) {
  const int columns = (nc - 1) / b + 1, rows = (nr - 1) / b + 1;
  if (columns < 3 || rows < 3) return;
  // V(row, column) in level steps, both axes optionally mirrored to reach
  // every corner.
  for (int corner = 0; corner < 4; ++corner) {
    const bool mirrorX = corner & 1, mirrorY = corner & 2;
    auto v = [&](int r, int c) -> double& {
      const int row = mirrorY ? rows - 1 - r : r;
      const int column = mirrorX ? columns - 1 - c : c;
      return values_[static_cast<size_t>(row) * b * stride_ + static_cast<size_t>(column) * b];
    };
    v(1, 0) = v(2, 0) + (v(1, 1) - v(2, 1));
    v(0, 1) = v(0, 2) + (v(1, 1) - v(1, 2));
    // Comes last because it uses the two points just set.
    v(0, 0) = v(1, 0) + (v(0, 1) - v(1, 1));
  }
}

double GridSolver::Relax(int nc, int nr, int b) {
  return mode_ == 1 ? RelaxThinPlate(nc, nr, b) : RelaxLaplace(nc, nr, b);
}

// One in-place sweep. Returns the largest gap between a free point and the mean of its neighbours,
// taken before the 1.63 factor, so pinned points never hold up convergence.
double GridSolver::RelaxLaplace(int nc, int nr, int b) {
  static const double kMeanFactor[5] = {0.0, 1.0, 0.5, 0.333333333333333, 0.25};
  const int lastColumn = b * ((nc - 1) / b);
  // One level row: its values, the rows above and below (null when absent)
  // and its pinned marks.
  struct Row {
    double* values;
    const double* above;
    const double* below;
    const uint8_t* fixed;
  };
  auto rowAt = [&](int y) {
    double* values = &values_[static_cast<size_t>(y) * stride_];
    return Row{values, y - b >= 0 ? values - static_cast<size_t>(b) * stride_ : nullptr,
               y + b < nr ? values + static_cast<size_t>(b) * stride_ : nullptr,
               &fixed_[static_cast<size_t>(y) * stride_]};
  };
  // One point: the mean of its level neighbours, over-relaxed; its change
  // joins `largest`.
  auto point = [&](const Row& row, int x, double& largest) {
    if (row.fixed[x]) return;
    double sum = 0;
    int count = 0;
    if (row.above) sum += row.above[x], ++count;
    if (row.below) sum += row.below[x], ++count;
    if (periodic_) {
      sum += row.values[x - b >= 0 ? x - b : lastColumn];
      sum += row.values[x + b <= lastColumn ? x + b : 0];
      count += 2;
    } else {
      // Outside a non-periodic grid there is no neighbour; the mean is then taken over those
      // present, for example two at a corner.
      if (x - b >= 0) sum += row.values[x - b], ++count;
      if (x + b < nc) sum += row.values[x + b], ++count;
    }
    if (count == 0) return;
    const double mean = sum * kMeanFactor[count];
    const double old = row.values[x];
    row.values[x] = old + 1.63 * (mean - old);
    largest = std::max(largest, std::fabs(mean - old));
  };
  // Four level rows at once, each a point behind the one above: every point
  // still reads its upper and left neighbours of this sweep and its lower and
  // right neighbours of the last one, as in a sweep row by row, while the
  // rows' chains of dependent operations run side by side. (Row by row when
  // asked: rowSweeps_.)
  constexpr int kRows = 4;
  const int columns = lastColumn / b + 1;
  const int group = rowSweeps_ ? 1 : kRows;
  double largest[kRows] = {};
  for (int y = 0; y < nr; y += group * b) {
    const int rows = std::min(group, (nr - 1 - y) / b + 1);
    Row row[kRows];
    for (int r = 0; r < rows; ++r) row[r] = rowAt(y + r * b);
    auto step = [&](int s) {
      for (int r = 0; r < rows; ++r)
        if (s - r >= 0 && s - r < columns) point(row[r], (s - r) * b, largest[r]);
    };
    // The checked steps lead the rows in and out, and the middle loop runs while all four are
    // inside. With 10 columns and 4 rows, steps 0 to 2 lead in, 3 to 9 are full and 10 to 12 lead
    // out.
    int s = 0;
    for (; s < rows - 1; ++s) step(s);
    if (rows == kRows)
      for (; s < columns; ++s) {
        point(row[0], s * b, largest[0]);
        point(row[1], (s - 1) * b, largest[1]);
        point(row[2], (s - 2) * b, largest[2]);
        point(row[3], (s - 3) * b, largest[3]);
      }
    for (; s < columns + rows - 1; ++s) step(s);
  }
  return std::max(std::max(largest[0], largest[1]), std::max(largest[2], largest[3]));
}

// The boundary formulas subtract values that the same sweep has just made
// equal (copied rows and columns). Differences are taken pairwise, as
// (a - b) + (c - d), so that they vanish exactly then: the first and last rows
// divide them by sin^2 of a clamped pole row (about 1e-28).
double GridSolver::RelaxThinPlate(int nc, int nr, int b) {
  const int columns = (nc - 1) / b + 1; // level columns, by index
  const int rows = (nr - 1) / b + 1;
  const double w = membrane_, t = thinPlate_;
  double largest = 0;
  auto wrap = [&](int j) { return periodic_ ? ((j % columns) + columns) % columns : j; };
  auto at = [&](int i, int j) -> double& {
    return values_[static_cast<size_t>(i) * b * stride_ + static_cast<size_t>(wrap(j)) * b];
  };
  auto update = [&](int i, int j, double value) {
    const size_t index = static_cast<size_t>(i) * b * stride_ + static_cast<size_t>(wrap(j)) * b;
    if (fixed_[index]) return;
    value = std::min(std::max(value, lowerClamp_), upperClamp_);
    largest = std::max(largest, std::fabs(value - values_[index]));
    values_[index] = value;
  };
  const int firstInner = periodic_ ? 0 : 2;
  const int lastInner = periodic_ ? columns - 1 : columns - 3;

  // 1. Interior points. Two columns and more from both ends the neighbours
  // need no wrapping: they are read at fixed offsets from the point.
  const ptrdiff_t down = static_cast<ptrdiff_t>(b) * stride_;
  for (int i = 2; i <= rows - 3; ++i) {
    const double s = rowWeight_[i * b], q = rowWeightSquared_[i * b];
    // At the equator s = q = 1. Pure membrane (w = 1, t = 0) then gives the mean of the four
    // neighbours; pure thin plate gives (8 * near - 2 * diagonal - far) / 20. The weights add up
    // to the denominator for any s with q = s * s, so a constant field stays unchanged.
    const double factor = 4 * (s + 1) * t + w;
    const double denominator = 2 * (s + 1) * w + (6 * q + 6 + 8 * s) * t;
    double* const row = &values_[static_cast<size_t>(i) * down];
    const uint8_t* const pinned = &fixed_[static_cast<size_t>(i) * down];
    for (int j = firstInner; j <= lastInner; ++j) {
      // Here a neighbour two columns away can cross the seam of a periodic grid, so at() wraps the
      // index.
      if (j < 2 || j > columns - 3) {
        const double near = s * (at(i - 1, j) + at(i + 1, j)) + (at(i, j - 1) + at(i, j + 1));
        const double diagonal = at(i - 1, j - 1) + at(i - 1, j + 1) + at(i + 1, j - 1) + at(i + 1, j + 1);
        const double far = q * (at(i - 2, j) + at(i + 2, j)) + (at(i, j - 2) + at(i, j + 2));
        update(i, j, (near * factor - t * (2 * s * diagonal + far)) / denominator);
        continue;
      }
      const ptrdiff_t x = static_cast<ptrdiff_t>(j) * b;
      if (pinned[x]) continue;
      double* const p = row + x;
      const double near = s * (p[-down] + p[down]) + (p[-b] + p[b]);
      const double diagonal = p[-down - b] + p[-down + b] + p[down - b] + p[down + b];
      const double far = q * (p[-2 * down] + p[2 * down]) + (p[-2 * b] + p[2 * b]);
      const double value =
          std::min(std::max((near * factor - t * (2 * s * diagonal + far)) / denominator, lowerClamp_), upperClamp_);
      largest = std::max(largest, std::fabs(value - *p));
      *p = value;
    }
  }
  // 2. Second and second-to-last rows copy the rows two steps further in.
  if (rows >= 4) {
    // Making row 1 equal to row 3 mirrors the field about row 2, so it has no slope there. Pinned
    // points keep their sample.
    for (int j = firstInner; j <= lastInner; ++j) {
      update(1, j, at(3, j));
      update(rows - 2, j, at(rows - 4, j));
    }
  }
  // 3. Second and second-to-last columns likewise, then their crossings.
  if (!periodic_ && columns >= 4) {
    for (int i = 2; i <= rows - 3; ++i) {
      update(i, 1, at(i, 3));
      update(i, columns - 2, at(i, columns - 4));
    }
    if (rows >= 4) {
      const int r = rows - 1, c = columns - 1;
      // Runs after the copies above, whose results it reads. If point (1, 3) was copied from (3,
      // 3), the bracket is exactly zero and the crossing equals (3, 1).
      update(1, 1, at(3, 1) + (at(1, 3) - at(3, 3)));
      update(1, c - 1, at(3, c - 1) + (at(1, c - 3) - at(3, c - 3)));
      update(r - 1, 1, at(r - 3, 1) + (at(r - 1, 3) - at(r - 3, 3)));
      update(r - 1, c - 1, at(r - 3, c - 1) + (at(r - 1, c - 3) - at(r - 3, c - 3)));
    }
  }
  // 4. First and last rows.
  if (rows >= 5) {
    for (int side = 0; side < 2; ++side) {
      const int edge = side ? rows - 1 : 0;
      const int inward = side ? -1 : 1;
      const double s0 = rowWeight_[edge * b];
      auto f = [&](int k, int j) { return at(edge + inward * k, j); };
      for (int j = firstInner; j <= lastInner; ++j) {
        // Must follow the copying steps: where row 1 equals row 3 the differences vanish and the
        // edge takes f(4, j), again a mirror about row 2. Only where a pinned point breaks that
        // equality do the 1 / s0 terms count.
        const double value = (f(1, j) - f(3, j)) * (2 / s0 + 2) +
                             ((f(3, j - 1) - f(1, j - 1)) + (f(3, j + 1) - f(1, j + 1))) / s0 + f(4, j);
        update(edge, j, value);
      }
    }
  }
  // 5. First and last columns (not periodic).
  if (!periodic_ && columns >= 5) {
    for (int side = 0; side < 2; ++side) {
      const int edge = side ? columns - 1 : 0;
      const int inward = side ? -1 : 1;
      auto f = [&](int k, int i) { return at(i, edge + inward * k); };
      for (int i = 2; i <= rows - 3; ++i) {
        const double s = rowWeight_[i * b];
        // The same rule turned by 90 degrees; the row's weight now multiplies the differences
        // along the column, so nothing is divided by it.
        const double value = (f(1, i) - f(3, i)) * (2 * s + 2) +
                             s * ((f(3, i - 1) - f(1, i - 1)) + (f(3, i + 1) - f(1, i + 1))) + f(4, i);
        update(i, edge, value);
      }
    }
  }
  return largest;
}

// Scans the field because the sweeps cannot report a NaN: std::max(largest, NaN) keeps largest.
// One bad value replaces the whole field with the mean of the samples, or with 0 if that mean is
// not finite either, and returns false.
bool GridSolver::ReplaceNonFinite() {
  for (double v : values_) {
    if (std::isfinite(v)) continue;
    double mean = 0;
    for (const Entry& e : entries_) mean += e.value;
    if (!entries_.empty()) mean /= static_cast<double>(entries_.size());
    if (!std::isfinite(mean)) mean = 0;
    std::fill(values_.begin(), values_.end(), mean);
    return false;
  }
  return true;
}

// Returns true only when the final field is finite; otherwise failure_ tells SolveDamped whether
// another try makes sense. The field is left finite on failure too.
bool GridSolver::Solve(int minimumStep, double tolerance) {
  failure_ = Failure::kNone;
  if (entries_.empty() || values_.empty()) {
    // Nothing to fit: a defined (zero) field and a failure.
    std::fill(values_.begin(), values_.end(), 0.0);
    failure_ = Failure::kNoEntries;
    return false;
  }
  std::vector<double> distance(values_.size(), kFarDistance);
  for (int b = topStep_; b >= 1; b /= 2) {
    const int nc = LevelColumns(b), nr = LevelRows(b);
    if (b == topStep_) {
      double mean = 0;
      for (const Entry& e : entries_) mean += e.value;
      mean /= static_cast<double>(entries_.size());
      for (int y = 0; y < nr; y += b)
        for (int x = 0; x < nc; x += b) values_[static_cast<size_t>(y) * stride_ + x] = mean;
    } else {
      InterpolateFromCoarse(b);
    }
    // Levels finer than minimumStep are only interpolated: they are neither pinned nor swept, so
    // samples are met no closer than the last swept level allows.
    if (b < minimumStep) continue;

    PinEntries(b, distance);
    // Coarser levels must settle further: a tolerance of 0.01 becomes 0.00125 at b = 8.
    const double levelTolerance = tolerance / b;
    int sweeps = 0;
    while (Relax(nc, nr, b) > levelTolerance) {
      if (++sweeps >= kMaxSweeps) {
        // Running out of sweeps is a failure only while the thin plate has a share. A pure
        // membrane, or another mode, goes on to the next level with what it has.
        if (mode_ == 1 && membrane_ < 0.99999999999999) {
          failure_ = Failure::kNotConverged;
          ReplaceNonFinite();
          return false;
        }
        break;
      }
    }
    if (mode_ == 1 && !periodic_) ExtrapolateCorners(nc, nr, b);
  }
  if (!ReplaceNonFinite()) {
    failure_ = Failure::kNonFinite;
    return false;
  }
  return true;
}

// Retries with 0.1 more membrane each time, for example 0.75, 0.85, 0.95, 1.0. It ends because
// Solve does not report kNotConverged at 1.0; other failures would not change with the weight and
// return at once. The raised weight stays in the object for later solves.
bool GridSolver::SolveDamped(int minimumStep, double tolerance) {
  while (!Solve(minimumStep, tolerance)) {
    if (failure_ != Failure::kNotConverged) return false;
    membrane_ = std::min(membrane_ + 0.1, 1.0);
    thinPlate_ = 1.0 - membrane_;
  }
  return true;
}

// Swapping with empty vectors gives the memory back, which clear() need not do. The samples go
// too, so a later Solve fails with kNoEntries, and SetEntry must not be called again because
// width_ and height_ still admit positions.
void GridSolver::Free() {
  std::vector<double>().swap(values_);
  std::vector<uint8_t>().swap(fixed_);
  std::vector<Entry>().swap(entries_);
  std::vector<double>().swap(rowWeight_);
  std::vector<double>().swap(rowWeightSquared_);
}
