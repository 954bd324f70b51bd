// The reference colour of every usable panorama cell, the evening-out of its
// steps where the reference lens changes, and the per-lens targets.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "stitch/core/GridSolver.h"
#include "stitch/core/KeyValueArray.h"
#include "stitch/core/TrigTables.h"
#include "stitch/core/WorkerTeam.h"
#include "stitch/engine/LensPoseRecord.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/seams/ExposureBalance.h"
#include "stitch/seams/LensWindow.h"

namespace {

constexpr int kNadirImage = 30;
constexpr int kHighContrast = 100;
constexpr int kPlaceholder = 32767;                         // "no colour found"
constexpr double kNearRadius = 0.85;                        // Q15 radius as a fraction of the half diagonal
constexpr float kBorderWeightScale = 0.0030517578125f;      // 100 / 32768
constexpr int kHistogramBins = 1024;
constexpr int kMaxSpread = 4096;
constexpr int kBlockDistance = 9;
constexpr int kMinFirstCells = 2;

// (dx, dy): the 4-neighbours first, then the rest of the 5 x 5 diamond, the
// cell itself last.
constexpr int kNeighbourhood[21][2] = {{1, 0},   {-1, 0}, {0, 1},  {0, -1}, {1, 1},   {-1, 1}, {1, -1},
                                       {-1, -1}, {2, 0},  {-2, 0}, {0, 2},  {0, -2},  {2, 1},  {2, -1},
                                       {-2, 1},  {-2, -1}, {1, 2}, {-1, 2}, {1, -2},  {-1, -2}, {0, 0}};

// The weights add up to 65536, so a grey keeps its value: three times 32767 gives 32767.
int64_t Luma16(const int16_t colour[3]) {
  return (int64_t{colour[0]} * 7209 + int64_t{colour[1]} * 38666 + int64_t{colour[2]} * 19661) >> 16;
}

double Radius(const LensCell& cell) { return cell.radius / 32768.0; }

// Keeps the low 16 bits, so a value out of range wraps round instead of being clamped: 32768
// becomes -32768.
int16_t Wrap16(int64_t v) { return static_cast<int16_t>(static_cast<uint16_t>(static_cast<uint64_t>(v) & 0xFFFFu)); }

int RoundHalfUp(double x) { return static_cast<int>(std::trunc(x + 0.5)); }

}  // namespace

void ExposureBalance::BoundaryRecord::Free() {
  firstCells.clear();
  firstCells.shrink_to_fit();
  secondCells.clear();
  secondCells.shrink_to_fit();
}

// The order matters: the boundary passes even out the colours that ReferenceColours has set, and
// Targets must read the result before the lens grids are solved. The single-lens pass comes before
// the blended one, which then pulls the single-lens cells towards the blended cells. Records of
// the first pass stay in the list for the second but are settled by then.
void ExposureBalance::SmoothLensGains() {
  for (auto& lens : lenses_) lens->cellGrid.ClearAccumulators();
  ReferenceColours();
  BoundaryList records;
  BoundaryPass(records, true);
  BoundaryPass(records, false);
  for (auto& record : records) record->Free();
  records.clear();
  Targets();
  auto solve = [this](int i) { lenses_[static_cast<size_t>(i)]->cellGrid.SolveCellCorrections(); };
  ForOnTeam(team_, static_cast<int>(lenses_.size()), solve);
}

// Splits the lenses over a cell by offsetFlag: the unflagged ones are averaged by border weight,
// while a dark flagged one is kept as the alternative. ownerLens then tells the later steps where
// the colour came from: -1 for no usable colour, 0 .. n - 1 for one flagged lens, n for the
// average, even when a single lens made it up.
void ExposureBalance::ReferenceColours() {
  const int n = LensTotal();
  for (int r = 0; r < grid_.rows; ++r) {
    for (int c = 0; c < grid_.columns; ++c) {
      PanoCell& cell = grid_.At(c, r);
      cell.ownerLens = -1;
      cell.referenceColour[0] = cell.referenceColour[1] = cell.referenceColour[2] = 0;
      if (!(cell.flags & balance_cell_flags::kUsable)) continue;

      struct Candidate {
        int16_t colour[3] = {kPlaceholder, kPlaceholder, kPlaceholder};
        int lens;
        // Starts at 32767, the luma of the placeholder, so a flagged lens has to be darker than
        // that to be taken; colour must be declared before luma, which is computed from it.
        int64_t luma = Luma16(colour);
      } overall, nearest;
      overall.lens = nearest.lens = n;
      bool nearFound = false, flaggedFound = false;
      int64_t sum[3] = {0, 0, 0};
      double total = 0, smallestRadius = 2.0;
      for (int k = 0; k < n; ++k) {
        const LensCell* lensCell = Covering(k, c, r);
        if (!lensCell) continue;
        // One lens with too wide a luma range rules out the cell as a whole; the loop runs on, and
        // the flag is tested again before the colour is stored.
        if (lensCell->lumaRange > kHighContrast) cell.flags &= ~balance_cell_flags::kUsable;
        if (lenses_[static_cast<size_t>(k)]->cellGrid.offsetFlag) {
          const int64_t luma = Luma16(lensCell->colour);
          if (luma < overall.luma) {
            std::copy_n(lensCell->colour, 3, overall.colour);
            overall.lens = k;
            overall.luma = luma;
            flaggedFound = true;
            if (Radius(*lensCell) <= kNearRadius && luma < nearest.luma) {
              std::copy_n(lensCell->colour, 3, nearest.colour);
              nearest.lens = k;
              nearest.luma = luma;
              nearFound = true;
            }
          }
        } else {
          float w = lensCell->borderWeight * kBorderWeightScale;
          // A border weight of 32768 gives 100, but 0.1 for this lens: it hardly shows beside
          // others of such weight, yet still yields a colour where it is alone.
          if (k == kNadirImage) w *= 0.001f;
          for (int ch = 0; ch < 3; ++ch) sum[ch] += static_cast<int64_t>(std::trunc(double{w} * lensCell->colour[ch] + 0.5));
          total += w;
          if (k < kNadirImage) smallestRadius = std::min(smallestRadius, Radius(*lensCell));
        }
      }
      const Candidate& candidate = nearFound ? nearest : overall;
      int value;
      int16_t colour[3];
      // The average wins if it has weight and either no flagged lens was taken or an unflagged one
      // below kNadirImage sees the cell within kNearRadius. With a flagged lens and a smallest
      // radius of 0.9 the flagged colour is used instead.
      if (total > 1e-9 && (!flaggedFound || smallestRadius <= kNearRadius)) {
        for (int ch = 0; ch < 3; ++ch) colour[ch] = static_cast<int16_t>(std::trunc(sum[ch] * (1 / total) + 0.5));
        value = n;
      } else {
        std::copy_n(candidate.colour, 3, colour);
        value = candidate.lens;
        // No lens gave a colour (every weight 0, no flagged lens): the
        // placeholder is no colour, and the cell is not usable.
        if (!flaggedFound) cell.flags &= ~balance_cell_flags::kUsable;
      }
      if (cell.flags & balance_cell_flags::kUsable) {
        cell.ownerLens = static_cast<int16_t>(value);
        std::copy_n(colour, 3, cell.referenceColour);
      }
    }
  }
}

void ExposureBalance::AddBoundaryPair(BoundaryList& records, int v, int u, const int s[2], const int nb[2],
                                      const int d[3]) {
  BoundaryRecord* record = nullptr;
  // The pair is ordered: a meeting of v with u and one of u with v have separate records.
  for (auto& r : records)
    if (r->first == v && r->second == u) {
      record = r.get();
      break;
    }
  if (!record) {
    records.push_back(std::make_unique<BoundaryRecord>());
    record = records.back().get();
    record->first = v;
    record->second = u;
  }
  const auto sameCell = [](const BoundaryEntry& e, const int at[2]) { return e.column == at[0] && e.row == at[1]; };
  if (std::none_of(record->firstCells.begin(), record->firstCells.end(),
                   [&](const BoundaryEntry& e) { return sameCell(e, s); }))
    record->firstCells.push_back({static_cast<int16_t>(s[0]), static_cast<int16_t>(s[1]), static_cast<int16_t>(nb[0]),
                                  static_cast<int16_t>(nb[1]), {0, 0, 0}});
  for (BoundaryEntry& e : record->secondCells)
    if (sameCell(e, nb)) {
      // A running mean in which the latest value weighs half: 10, 20, 30 gives 15, then 23. The
      // partner cell stays the one first met.
      for (int ch = 0; ch < 3; ++ch) e.difference[ch] = Wrap16((int64_t{e.difference[ch]} + d[ch] + 1) >> 1);
      return;
    }
  record->secondCells.push_back({static_cast<int16_t>(nb[0]), static_cast<int16_t>(nb[1]), static_cast<int16_t>(s[0]),
                                 static_cast<int16_t>(s[1]),
                                 {Wrap16(d[0]), Wrap16(d[1]), Wrap16(d[2])}});
}

// Pass over the cells of single reference lenses (singleLens) or of blended
// references: every 4-neighbour with another single reference lens gives a
// meeting with the median difference of the two sides' reference colours
// nearby; the meetings are then corrected in sweeps of records that lie
// apart from each other.
void ExposureBalance::BoundaryPass(BoundaryList& records, bool singleLens) {
  const int n = LensTotal();
  const int rows = grid_.rows;
  std::vector<int> diffs[3];
  for (int r = 0; r < rows; ++r) {
    for (int c = FirstColumn(); c < EndColumn(); ++c) {
      const PanoCell& s = grid_.At(c, r);
      const int v = s.ownerLens;
      if (singleLens ? !(v >= 0 && v < n) : v != n) continue;
      for (int e = 0; e < 4; ++e) {
        const int nc = Wrap(c + kNeighbourhood[e][0]), nr = r + kNeighbourhood[e][1];
        if (nc < 0 || nr < 0 || nr >= rows) continue;
        const PanoCell& nb = grid_.At(nc, nr);
        if (singleLens) {
          // Where lens v also covers the neighbour, the step counts only if v passes from within
          // kNearRadius to beyond it between the two cells; where v does not reach the neighbour,
          // this test is passed over.
          if (const LensCell* atNb = Covering(v, nc, nr)) {
            const LensCell* atS = Covering(v, c, r);
            if (!(atS && Radius(*atS) <= kNearRadius && Radius(*atNb) > kNearRadius)) continue;
          }
        }
        const int u = nb.ownerLens;
        if (!(u >= 0 && u < n)) continue;
        for (auto& list : diffs) list.clear();
        int lowest[3] = {INT32_MAX, INT32_MAX, INT32_MAX}, highest[3] = {INT32_MIN, INT32_MIN, INT32_MIN};
        // Collects differences, u's colour minus v's, wherever a cell of u in the diamond around
        // the neighbour touches a cell of v, so that the step does not hang on one pair of cells.
        for (const auto& d1 : kNeighbourhood) {
          const int c1 = Wrap(nc + d1[0]), r1 = nr + d1[1];
          if (c1 < 0 || r1 < 0 || r1 >= rows) continue;
          const PanoCell& cell1 = grid_.At(c1, r1);
          if (cell1.ownerLens != u) continue;
          for (int e2 = 0; e2 < 4; ++e2) {
            const int c2 = Wrap(c1 + kNeighbourhood[e2][0]), r2 = r1 + kNeighbourhood[e2][1];
            if (c2 < 0 || r2 < 0 || r2 >= rows) continue;
            const PanoCell& cell2 = grid_.At(c2, r2);
            if (cell2.ownerLens != v) continue;
            for (int ch = 0; ch < 3; ++ch) {
              const int d = cell1.referenceColour[ch] - cell2.referenceColour[ch];
              diffs[ch].push_back(d);
              lowest[ch] = std::min(lowest[ch], d);
              highest[ch] = std::max(highest[ch], d);
            }
          }
        }
        const int count = static_cast<int>(diffs[0].size());
        if (count <= 2) continue;
        int median[3];
        bool steady = true;
        for (int ch = 0; ch < 3; ++ch) {
          if (highest[ch] - lowest[ch] > kMaxSpread) steady = false;
          // The first 32-wide histogram bin at which the running count
          // reaches half the differences.
          std::vector<int> bins(diffs[ch].size());
          // Adding 16400, which is 16384 plus half a bin, rounds to the nearest multiple of 32: a
          // difference of 100 goes to bin 515 and comes back as 96, and 0 goes to bin 512 and
          // comes back as 0.
          for (size_t i = 0; i < bins.size(); ++i)
            bins[i] = std::min(std::max((diffs[ch][i] + 16400) >> 5, 0), kHistogramBins - 1);
          // Three differences pick index 1, the middle one; four also pick index 1, the lower
          // middle.
          const size_t k = static_cast<size_t>((std::max(count, 1) + 1) / 2 - 1);
          std::nth_element(bins.begin(), bins.begin() + static_cast<ptrdiff_t>(k), bins.end());
          median[ch] = -16384 + 32 * bins[k];
        }
        if (!steady) continue;
        // 65536 is one luma step in this scale, so the single-lens pass keeps a meeting only where
        // u is at least that much brighter than v. Seen from the brighter side the step is
        // negative and drops out.
        if (singleLens && int64_t{median[0]} * 7209 + int64_t{median[1]} * 38666 + int64_t{median[2]} * 19661 < 65536)
          continue;
        const int at[2] = {c, r}, other[2] = {nc, nr};
        AddBoundaryPair(records, v, u, at, other, median);
      }
    }
  }

  // Order: most current-side cells first; meetings of at most two cells are
  // never corrected.
  const int count = static_cast<int>(records.size());
  if (count == 0) return;
  // States: -1 never corrected, 0 waiting, 1 in the current sweep, 2 done.
  for (auto& record : records)
    if (static_cast<int>(record->firstCells.size()) <= kMinFirstCells) record->state = -1;
  KeyValueArray order;
  order.keys = new double[count];
  order.values = new int64_t[count];
  order.count = count;
  for (int i = 0; i < count; ++i) {
    order.keys[i] = static_cast<double>(records[static_cast<size_t>(i)]->firstCells.size());
    order.values[i] = i;
  }
  order.SortDescending();

  const int period = grid_.realColumns > 0 ? grid_.realColumns : 0;
  const auto near = [&](const BoundaryRecord& a, const BoundaryRecord& b) {
    for (const BoundaryEntry& x : a.firstCells)
      for (const BoundaryEntry& y : b.firstCells) {
        if (std::abs(x.row - y.row) > kBlockDistance) continue;
        int dc = std::abs(x.column - y.column);
        if (period > 0) {
          // Takes the shorter way round: with a period of 100, columns 2 and 98 are 96 apart one
          // way and 4 the other.
          dc %= period;
          dc = std::min(dc, period - dc);
        }
        if (dc <= kBlockDistance) return true;
      }
    return false;
  };
  // Each sweep takes the waiting records, largest first, unless one already taken starts from
  // another lens and lies near. With none taken yet nothing can block, so a sweep settles at least
  // one waiting record and the loop ends when none is left. In the blended pass the new records
  // share first == n and so go in a single sweep.
  for (;;) {
    bool accepted = false;
    for (int i = 0; i < count; ++i) {
      BoundaryRecord& record = *records[static_cast<size_t>(order.values[i])];
      if (record.state != 0) continue;
      bool blocked = false;
      for (auto& other : records)
        if (other->state == 1 && other->first != record.first && near(*other, record)) {
          blocked = true;
          break;
        }
      if (blocked) continue;
      record.state = 1;
      accepted = true;
    }
    if (!accepted) break;
    // Each channel solves its own field and writes only its own colours and
    // differences, so the channels run side by side on the team.
    ForOnTeam(team_, 3, [&](int ch) { ApplyBoundaryCorrection(records, ch); });
    for (auto& record : records)
      if (record->state == 1) record->state = 2;
  }
}

// Solves one field over the panorama, held at 0 on v's side of the current meetings and at the
// measured difference on u's side, with GridSolver filling in the rest. Subtracting it from the
// single-lens cells brings u's colours to v's at the border.
void ExposureBalance::ApplyBoundaryCorrection(BoundaryList& records, int channel) {
  const int n = LensTotal();
  const bool wraps = grid_.realColumns > 0;
  const int width = EndColumn() - FirstColumn();
  if (width <= 0 || grid_.rows <= 0) return;
  GridSolver solver(width, grid_.rows, wraps, 0, 0.0, trig::kHalfPi, 0.0);
  for (const auto& record : records) {
    if (record->state != 1) continue;
    for (const BoundaryEntry& e : record->firstCells) solver.SetEntry(SolverColumn(e.column), e.row, 0.0);
    for (const BoundaryEntry& e : record->secondCells)
      solver.SetEntry(SolverColumn(e.column), e.row, e.difference[channel]);
  }
  solver.Solve(1, 1.0);
  const auto solved = [&](int column, int row) { return solver.GetValue(SolverColumn(column), row); };
  for (int r = 0; r < grid_.rows; ++r)
    for (int c = 0; c < grid_.columns; ++c) {
      PanoCell& cell = grid_.At(c, r);
      // Averaged cells (n) are left as they are: in the blended pass they are the fixed side.
      if (!(cell.ownerLens >= 0 && cell.ownerLens < n)) continue;
      const int wc = Wrap(c);
      if (wc < 0) continue;
      cell.referenceColour[channel] = Wrap16(int64_t{cell.referenceColour[channel]} - RoundHalfUp(solved(wc, r)));
    }
  for (auto& record : records) {
    if (record->state != 0) continue;
    // Records still waiting measured their step before this change. Both sides have now moved, so
    // the step becomes the old one plus the partner's shift minus the cell's own: 50 with shifts
    // of 10 and 30 leaves 30.
    for (BoundaryEntry& e : record->secondCells)
      e.difference[channel] = Wrap16(int64_t{e.difference[channel]} +
                                     RoundHalfUp(solved(e.otherColumn, e.otherRow) - solved(e.column, e.row)));
  }
}

// Gives each lens over a usable cell its distance to the shared reference, which is why the
// reference has to be final by now; other cells are skipped and get no new correction.
void ExposureBalance::Targets() {
  const int n = LensTotal();
  for (int r = 0; r < grid_.rows; ++r)
    for (int c = FirstColumn(); c < EndColumn(); ++c) {
      const PanoCell& cell = grid_.At(c, r);
      if (!(cell.flags & balance_cell_flags::kUsable)) continue;
      for (int k = 0; k < n; ++k) {
        LensCell* lensCell = Covering(k, c, r);
        if (!lensCell) continue;
        for (int ch = 0; ch < 3; ++ch)
          lensCell->correction[ch] = Wrap16(int64_t{cell.referenceColour[ch]} - lensCell->colour[ch]);
      }
    }
}
