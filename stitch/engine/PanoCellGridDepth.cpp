// Refinement of the measured inverse distances of the panorama cell grid into
// a smooth field and per-cell ranges of depth steps.
#include <algorithm>
#include <cmath>
#include <vector>

#include "stitch/core/GridSolver.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/CellMath.h"
#include "stitch/engine/PanoCellGrid.h"

namespace {

// The float 1e-7 as a double: the smallest inverse distance of a range.
constexpr double kNearZero = 1.0000000116860974e-7;

// Rows reached up and down at a column offset k / 12 of the half width.
constexpr int kWideningRows[13] = {12, 12, 12, 12, 11, 11, 10, 10, 9, 8, 7, 5, 3};

// Half width in columns of a window whose longitude reach grows as
// 1 / sin of the row's polar angle, capped at half the grid.
int HalfWidth(double scale, double invSin, int columns) {
  return std::min(static_cast<int>(std::trunc(std::min(scale * invSin, 1e6) + 0.5)), columns / 2);
}

} // namespace

void PanoCellGrid::RefineDepth(bool is25, double s) {
  if (cells.empty() || realColumns <= 0) {
    SpreadDepthSteps(s);
    return;
  }
  const size_t count = cells.size();
  std::vector<double> copy(count, -1.0), low(count, 1.0), high(count, kNearZero);
  std::vector<double> wideLow(count, 1.0), wideHigh(count, kNearZero);
  auto index = [this](int c, int r) { return static_cast<size_t>(r) * columns + c; };
  auto invSin = [this](int r) { return std::fabs(trig->InvSinNearest(RowPolar(r))); };

  // Copy of the measurements; each cell's range starts with its own value.
  for (int r = 0; r < rows; ++r)
    for (int c = 1; c <= realColumns; ++c) {
      const double v = At(c, r).inverseDistance;
      const size_t i = index(c, r);
      copy[i] = v;
      if (v > 0) {
        low[i] = std::min(low[i], v);
        high[i] = std::max(high[i], v);
      }
    }

  // Outlier rejection: a measurement that agrees within 0.1 with fewer than a
  // tenth of the measured cells of its window is dropped.
  std::vector<int> windowColumns;
  for (int r = 0; r < rows; ++r) {
    const int r0 = std::max(0, r - 15), r1 = std::min(r + 15, rows - 1);
    const int w = HalfWidth(15.0, invSin(r), columns);
    for (int c = 1; c <= realColumns; ++c) {
      PanoCell& cell = At(c, r);
      const double v = cell.inverseDistance;
      if (!(v > 0)) continue;
      windowColumns.clear();
      for (int dc = -w; dc <= w; ++dc) windowColumns.push_back(WrapColumn(c + dc));
      int measured = 0, agreeing = 0;
      for (int wr = r0; wr <= r1; ++wr) {
        const double* row = &copy[index(0, wr)];
        for (int wc : windowColumns) {
          const double x = row[wc];
          if (x > 0) ++measured;
          if (std::fabs(x - v) < 0.1) ++agreeing;
        }
      }
      if (0.1 * measured > agreeing) cell.inverseDistance = -1.0f;
    }
  }

  // Smooth field through the kept measurements, periodic in longitude.
  {
    GridSolver solver(realColumns, rows, true, 0, 0.0, trig::kHalfPi, 0.0);
    for (int r = 0; r < rows; ++r)
      for (int c = 1; c <= realColumns; ++c) {
        const double v = At(c, r).inverseDistance;
        if (v > 0) solver.SetEntry(c - 1, r, v);
      }
    // Without any kept measurement the solver leaves a zero field.
    solver.Solve(2, 1e-4);
    for (int r = 0; r < rows; ++r)
      for (int c = 1; c <= realColumns; ++c) At(c, r).inverseDistance = static_cast<float>(solver.GetValue(c - 1, r));
  }

  // Each range also spans the smoothed value.
  for (int r = 0; r < rows; ++r)
    for (int c = 1; c <= realColumns; ++c) {
      const double v = At(c, r).inverseDistance;
      const size_t i = index(c, r);
      if (v > 0) {
        low[i] = std::min(low[i], v);
        high[i] = std::max(high[i], v);
      }
    }

  // Widening over an ellipse around every cell: 12 rows up and down at its
  // centre column (72 for the other layouts), w columns to each side.
  const int rowScale = is25 ? 1 : 6;
  for (int r = 0; r < rows; ++r) {
    const int w = HalfWidth(12.0, invSin(r), columns);
    for (int c = 1; c <= realColumns; ++c) {
      const double l = low[index(c, r)], h = high[index(c, r)];
      for (int dc = -w; dc <= w; ++dc) {
        const int k = w > 0 ? (std::abs(dc) * 12) / w : 0;
        const int reach = kWideningRows[k] * rowScale;
        const int target = WrapColumn(c + dc);
        for (int tr = std::max(0, r - reach); tr <= std::min(r + reach, rows - 1); ++tr) {
          const size_t i = index(target, tr);
          wideLow[i] = std::min(wideLow[i], l);
          wideHigh[i] = std::max(wideHigh[i], h);
        }
      }
    }
  }

  // Margin, then integer steps.
  const double margin = StitchStatus::Instance()->depthMargin;
  for (int r = 0; r < rows; ++r)
    for (int c = 1; c <= realColumns; ++c) {
      const size_t i = index(c, r);
      const double lo = std::max(wideLow[i] - margin, kNearZero);
      const double hi = std::min(wideHigh[i] + margin, 1.0);
      PanoCell& cell = At(c, r);
      int16_t stepLow = 0, stepHigh = 0;
      if (!TruncToInt16(lo * s, &stepLow) || stepLow <= 0) stepLow = 0;
      const double highSteps = std::trunc(hi * s) + 1.0;
      if (!TruncToInt16(highSteps, &stepHigh) || stepHigh <= stepLow) stepHigh = stepLow;
      cell.depthStepLow = stepLow;
      cell.depthStepHigh = stepHigh;
    }

  SpreadDepthSteps(s);
}
