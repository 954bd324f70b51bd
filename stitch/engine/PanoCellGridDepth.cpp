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

// Spreads across the back seam until the wrap columns agree with the real
// ones; each pass can only lower lows and raise highs, so few are needed.
constexpr int kMaxSeamPasses = 16;

// Rows reached up and down at a column offset k / 12 of the half width.
constexpr int kWideningRows[13] = {12, 12, 12, 12, 11, 11, 10, 10, 9, 8, 7, 5, 3};

// Half width in columns of a window whose longitude reach grows as
// 1 / sin of the row's polar angle, capped at half the grid.
int HalfWidth(double scale, double invSin, int columns) {
  const double reach = scale * invSin;
  if (!(reach < 1e6)) return columns / 2;  // also not a number
  return std::min(static_cast<int>(std::trunc(std::max(reach, 0.0) + 0.5)), columns / 2);
}

} // namespace

double PanoCellGrid::InvSinOfRow(int r) const { return std::fabs(trig->InvSinNearest(RowPolar(r))); }

// A measurement that agrees within 0.1 with fewer than a tenth of the measured
// cells of its window (31 rows, and 15 / sin of the polar angle columns to each
// side) is dropped. The test reads the copies, so the order of the cells does
// not matter. The measured cells of a window are counted from per-column
// counts; the agreeing ones are counted only until the measurement is safe.
void PanoCellGrid::RejectOutliers(const std::vector<double>& copy) {
  const int period = realColumns;
  std::vector<int> columnCount(period + 1), prefix(period + 1);
  std::vector<int> wrapped;
  for (int r = 0; r < rows; ++r) {
    const int r0 = std::max(0, r - 15), r1 = std::min(r + 15, rows - 1);
    const int w = HalfWidth(15.0, InvSinOfRow(r), columns);
    // Measured copies per real column over the window rows, and their
    // running sum.
    for (int c = 1; c <= period; ++c) {
      int n = 0;
      for (int wr = r0; wr <= r1; ++wr) n += copy[static_cast<size_t>(wr) * columns + c] > 0;
      columnCount[c] = n;
      prefix[c] = prefix[c - 1] + n;
    }
    // Sum of the counts of `length` consecutive real columns from `first`.
    auto runSum = [&](int first, int length) {
      const int last = first + length - 1;
      return last <= period ? prefix[last] - prefix[first - 1] : prefix[period] - prefix[first - 1] + prefix[last - period];
    };
    wrapped.resize(static_cast<size_t>(period) + 2 * w + 1);
    for (int k = 0; k < static_cast<int>(wrapped.size()); ++k) wrapped[k] = WrapColumn(k + 1 - w);

    for (int c = 1; c <= period; ++c) {
      PanoCell& cell = At(c, r);
      const double v = cell.inverseDistance;
      if (!(v > 0)) continue;
      const int span = 2 * w + 1;
      const int first = WrapColumn(c - w);
      const int measured = (span / period) * prefix[period] + (span % period ? runSum(first, span % period) : 0);
      const double needed = 0.1 * measured;
      int agreeing = 0;
      bool kept = needed <= 0;
      const int* windowColumns = &wrapped[c - 1]; // columns c - w .. c + w
      for (int wr = r0; wr <= r1 && !kept; ++wr) {
        const double* row = &copy[static_cast<size_t>(wr) * columns];
        for (int k = 0; k < span; ++k) {
          if (std::fabs(row[windowColumns[k]] - v) < 0.1 && needed <= ++agreeing) {
            kept = true;
            break;
          }
        }
      }
      if (!kept) cell.inverseDistance = -1.0f;
    }
  }
}

// Widening over an ellipse around every cell: 12 rows up and down at its
// centre column (72 for the other layouts), w = 12 / sin of the polar angle
// columns to each side, fewer rows further out. A target row at distance d
// from the source row is reached by the source columns within D(d) of its
// column; the lows and highs of one source row are therefore spread as
// running minima and maxima over windows of growing half width.
void PanoCellGrid::Widen(bool is25, const std::vector<double>& low, const std::vector<double>& high,
                         std::vector<double>& wideLow, std::vector<double>& wideHigh) const {
  const int period = realColumns;
  const int rowScale = is25 ? 1 : 6;
  const int maxReach = kWideningRows[0] * rowScale;
  std::vector<int> halfWidthAt(maxReach + 1);
  std::vector<double> runLow(period + 1), runHigh(period + 1);
  for (int r = 0; r < rows; ++r) {
    const int w = HalfWidth(12.0, InvSinOfRow(r), columns);
    // D(d): the largest column offset whose reach covers row distance d.
    for (int d = 0; d <= maxReach; ++d) {
      int D = -1;
      for (int dc = 0; dc <= w; ++dc) {
        const int k = w > 0 ? (dc * 12) / w : 0;
        if (kWideningRows[k] * rowScale >= d) D = dc;
      }
      halfWidthAt[d] = D;
    }
    const double* lowRow = &low[static_cast<size_t>(r) * columns];
    const double* highRow = &high[static_cast<size_t>(r) * columns];
    for (int c = 1; c <= period; ++c) {
      runLow[c] = lowRow[c];
      runHigh[c] = highRow[c];
    }
    // Grow the window one column at a time; at each half width that some
    // row distances use, spread the running values into those rows.
    for (int D = 0; D <= w; ++D) {
      if (D > 0) {
        for (int c = 1; c <= period; ++c) {
          const int a = WrapColumn(c - D), b = WrapColumn(c + D);
          runLow[c] = std::min(runLow[c], std::min(lowRow[a], lowRow[b]));
          runHigh[c] = std::max(runHigh[c], std::max(highRow[a], highRow[b]));
        }
      }
      for (int d = 0; d <= maxReach; ++d) {
        if (halfWidthAt[d] != D) continue;
        for (int tr : {r - d, r + d}) {
          if (tr < 0 || tr >= rows || (d == 0 && tr != r)) continue;
          double* targetLow = &wideLow[static_cast<size_t>(tr) * columns];
          double* targetHigh = &wideHigh[static_cast<size_t>(tr) * columns];
          for (int c = 1; c <= period; ++c) {
            targetLow[c] = std::min(targetLow[c], runLow[c]);
            targetHigh[c] = std::max(targetHigh[c], runHigh[c]);
          }
        }
      }
    }
  }
}

void PanoCellGrid::RefineDepth(bool is25, double s) {
  if (cells.empty() || realColumns <= 0) {
    SpreadDepthSteps(s);
    return;
  }
  const size_t count = cells.size();
  std::vector<double> copy(count, -1.0), low(count, 1.0), high(count, kNearZero);
  std::vector<double> wideLow(count, 1.0), wideHigh(count, kNearZero);
  auto index = [this](int c, int r) { return static_cast<size_t>(r) * columns + c; };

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

  RejectOutliers(copy);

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

  Widen(is25, low, high, wideLow, wideHigh);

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

  // The wrap columns show real longitudes: they take the real columns' field
  // and ranges, so that the spread reads across the back seam what lies
  // there; it is repeated until a spread leaves the copies as they are.
  CopyDepthToWrapColumns();
  for (int pass = 0; pass < kMaxSeamPasses; ++pass) {
    SpreadDepthSteps(s);
    if (!CopyDepthToWrapColumns()) break;
  }
}

bool PanoCellGrid::CopyDepthToWrapColumns() {
  bool changed = false;
  for (int r = 0; r < rows; ++r)
    for (int c = 0; c < columns; ++c) {
      const int real = WrapColumn(c);
      if (real == c) continue;
      const PanoCell& from = At(real, r);
      PanoCell& to = At(c, r);
      changed = changed || to.depthStepLow != from.depthStepLow || to.depthStepHigh != from.depthStepHigh;
      to.inverseDistance = from.inverseDistance;
      to.depthStepLow = from.depthStepLow;
      to.depthStepHigh = from.depthStepHigh;
    }
  return changed;
}
