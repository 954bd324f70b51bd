/*
 * Finds the row or column where strong corrections crowd beside cells that only this lens sees,
 * and repairs the corrections around it. Doubtful cells in a band next to that line lose their
 * target flag. A region of similar brightness is then grown from the line, and its cells without
 * the flag get new corrections solved from those that still have it. When no line qualifies, the
 * result is false and no cell has changed.
 */
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "stitch/core/GridSolver.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/LensCellGrid.h"

namespace {

namespace flag = lens_cell_flags;

constexpr int kStrongLuma = 2048;
constexpr int kBandLuma = 1024;
constexpr int kBand = 20;
constexpr double kBrightnessStep = 0.05;
constexpr int kWhiteCode = 16320;

// The weights add up to 65536, so three equal channels return their own value.
int Luma16(const int16_t v[3]) {
  return static_cast<int>((int64_t{v[0]} * 7209 + int64_t{v[1]} * 38666 + int64_t{v[2]} * 19661) >> 16);
}

bool Accepted(const LensCell& c) { return (c.flags & flag::kValid) && (c.flags & flag::kCorrectionTarget); }

// Valid but seen by no other lens.
bool OnlyHere(const LensCell& c) { return (c.flags & (flag::kValid | flag::kShared)) == flag::kValid; }

}  // namespace

bool LensCellGrid::RepairBand() {
  const int w = width, h = height;
  std::vector<int> rowCount(static_cast<size_t>(h)), columnCount(static_cast<size_t>(w));
  std::vector<std::pair<int, int>> listed;
  // Border cells are left out so that the 3 x 3 neighbourhood stays inside the grid.
  for (int j = 1; j < h - 1; ++j)
    for (int i = 1; i < w - 1; ++i) {
      const LensCell& cell = At(i, j);
      if (!Accepted(cell) || std::abs(Luma16(cell.correction)) <= kStrongLuma) continue;
      bool besideOwn = false;
      for (int y = j - 1; y <= j + 1 && !besideOwn; ++y)
        for (int x = i - 1; x <= i + 1; ++x)
          if (OnlyHere(At(x, y))) {
            besideOwn = true;
            break;
          }
      if (!besideOwn) continue;
      ++rowCount[static_cast<size_t>(j)];
      ++columnCount[static_cast<size_t>(i)];
      listed.emplace_back(i, j);
    }
  // The larger adjacent count is added because a line may straddle two rows or columns: counts 4,
  // 9, 6 score 15. On ties the first peak wins.
  const auto peakOf = [](const std::vector<int>& counts, int* score) {
    int peak = 0;
    for (size_t k = 1; k < counts.size(); ++k)
      if (counts[k] > counts[static_cast<size_t>(peak)]) peak = static_cast<int>(k);
    const int before = peak > 0 ? counts[static_cast<size_t>(peak - 1)] : 0;
    const int after = peak + 1 < static_cast<int>(counts.size()) ? counts[static_cast<size_t>(peak + 1)] : 0;
    *score = counts.empty() ? 0 : counts[static_cast<size_t>(peak)] + std::max(before, after);
    return peak;
  };
  int rowScore, columnScore;
  const int peakRow = peakOf(rowCount, &rowScore), peakColumn = peakOf(columnCount, &columnScore);

  int x0 = 0, x1 = w - 1, y0 = 0, y1 = h - 1;
  bool columnBand;
  // The score must exceed 5 but stay below two thirds of the line length; with h = 60 a column
  // needs 6 to 39. A column that fails still leaves the row its chance.
  if (rowScore < columnScore && 5 < columnScore && columnScore < 2.0 * h / 3) {
    columnBand = true;
    // The band lies on the side facing the grid's middle and excludes the peak line: with w = 100,
    // peak 30 clears columns 31 to 50.
    if (peakColumn < w / 2) {
      x0 = peakColumn + 1;
      x1 = peakColumn + kBand;
    } else {
      x0 = peakColumn - kBand;
      x1 = peakColumn - 1;
    }
  } else if (5 < rowScore && rowScore < 2.0 * w / 3) {
    columnBand = false;
    if (peakRow < h / 2) {
      y0 = peakRow + 1;
      y1 = peakRow + kBand;
    } else {
      y0 = peakRow - kBand;
      y1 = peakRow - 1;
    }
  } else {
    return false;
  }
  x0 = std::max(x0, 0);
  y0 = std::max(y0, 0);
  x1 = std::min(x1, w - 1);
  y1 = std::min(y1, h - 1);
  for (int j = y0; j <= y1; ++j)
    for (int i = x0; i <= x1; ++i) {
      LensCell& cell = At(i, j);
      if (Accepted(cell) && std::abs(Luma16(cell.correction)) > kBandLuma)
        cell.flags &= static_cast<uint8_t>(~flag::kCorrectionTarget);
    }

  // The bright region along the peak line.
  const size_t count = cells.size();
  // The fourth power flattens bright values, so the fixed step of 0.05 is loose there and strict
  // in the dark: luma 12288 and 16384 differ by 0.004, but 1024 and 2048 by 0.19. Invalid cells
  // get 0 and can never join.
  std::vector<double> brightness(count);
  for (size_t n = 0; n < count; ++n)
    brightness[n] =
        (cells[n].flags & flag::kValid) ? 1 - std::pow(1 - Luma16(cells[n].colour) / 16384.0, 4) : 0.0;
  std::vector<uint8_t> marked(count);
  const auto index = [w](int i, int j) { return static_cast<size_t>(j) * w + i; };
  const auto canJoin = [&](size_t at) { return brightness[at] > 1e-9; };
  for (const auto& at : listed)
    if ((columnBand ? at.first == peakColumn : at.second == peakRow) && canJoin(index(at.first, at.second)))
      marked[index(at.first, at.second)] = 1;
  const int lineLength = columnBand ? h : w;
  const auto lineIndex = [&](int k) { return columnBand ? index(peakColumn, k) : index(k, peakRow); };
  // Repeats until a pass adds nothing, since growth towards lower k gains only one cell per pass.
  for (bool joined = true; joined;) {
    joined = false;
    for (int k = 0; k < lineLength; ++k) {
      const size_t at = lineIndex(k);
      if (marked[at] || !canJoin(at)) continue;
      for (int nb : {k - 1, k + 1}) {
        if (nb < 0 || nb >= lineLength || !marked[lineIndex(nb)]) continue;
        if (std::fabs(brightness[at] - brightness[lineIndex(nb)]) <= kBrightnessStep) {
          marked[at] = 1;
          joined = true;
          break;
        }
      }
    }
  }
  static constexpr int kEight[8][2] = {{1, 0}, {-1, 0}, {0, 1}, {0, -1}, {1, 1}, {-1, 1}, {1, -1}, {-1, -1}};
  for (int sweep = 0; sweep < 3; ++sweep) {
    // Writing to a copy limits each sweep to one ring of growth. A cell needs a marked edge
    // neighbour and must be close in brightness to all its marked neighbours, diagonals included.
    std::vector<uint8_t> next = marked;
    for (int j = 1; j < h - 1; ++j)
      for (int i = 1; i < w - 1; ++i) {
        const size_t at = index(i, j);
        if (marked[at] || !canJoin(at)) continue;
        bool edge = false, close = true;
        for (int e = 0; e < 8; ++e) {
          const size_t nb = index(i + kEight[e][0], j + kEight[e][1]);
          if (!marked[nb]) continue;
          if (e < 4) edge = true;
          if (std::fabs(brightness[at] - brightness[nb]) > kBrightnessStep) close = false;
        }
        if (edge && close) next[at] = 1;
      }
    marked.swap(next);
  }

  // Refit the region's colours from its accepted cells. A region always
  // holds some: it grows from listed cells of the peak line, which were
  // accepted when listed and lie outside the band cleared above.
  std::vector<size_t> refit;
  for (size_t n = 0; n < count; ++n)
    if (marked[n] && !(cells[n].flags & flag::kCorrectionTarget)) refit.push_back(n);
  for (int c = 0; c < 3; ++c) {
    GridSolver solver(w, h, false, 0, 0.0, trig::kHalfPi, 0.0);
    for (int j = 0; j < h; ++j)
      for (int i = 0; i < w; ++i) {
        const size_t at = index(i, j);
        if (!marked[at] || !(cells[at].flags & flag::kCorrectionTarget)) continue;
        solver.SetEntry(i, j, std::min(std::max(cells[at].colour[c] + cells[at].correction[c], 0), kWhiteCode));
      }
    solver.Solve(2, 0.5);
    for (size_t at : refit) {
      const int i = static_cast<int>(at % static_cast<size_t>(w)), j = static_cast<int>(at / static_cast<size_t>(w));
      // The solver works on corrected colours, so the cell's own colour is taken off again: 9500.4
      // solved over 9000 stores 500.
      const double v = std::trunc(solver.GetValue(i, j) + 0.5) - cells[at].colour[c];
      cells[at].correction[c] = static_cast<int16_t>(std::min(std::max(v, -32768.0), 32767.0));
    }
  }
  // The flag is set only after all three channels, because the solver loop picks its inputs by it
  // and would otherwise take refitted cells as accepted ones.
  for (size_t at : refit) cells[at].flags |= flag::kCorrectionTarget;
  return true;
}
