/*
 * Flags the panorama cells that several lenses see, samples them into solver blocks and turns the
 * solved result into Q14 gains for the lens cells and seam previews. Run fixes the order: the
 * usable flags steer the gathering, the gathered blocks feed the solver, and the gains must be on
 * the lens cells before the smoothing and in the lens records before the previews are corrected.
 * The grid cell flags and the per-pair counters are the state that the gathering steps share.
 * Template mode 5 still gathers and solves, but takes gains and offset flags from the stored
 * template.
 */
#include "stitch/seams/ExposureBalance.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "stitch/core/StatusBlock.h"
#include "stitch/core/StitchContext.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/core/WorkerTeam.h"
#include "stitch/engine/LensPoseRecord.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/seams/LensGainSolver.h"
#include "stitch/seams/LensWindow.h"
#include "stitch/engine/StitchTables.h"

namespace {

constexpr int kLensCount25 = 25;
constexpr int kWithNadirImage = 31;
constexpr int kNadirImage = 30;
constexpr int kBrightLuma = 251;       // a lens cell this bright makes its cell unusable
constexpr int kLastRowsUnusable = 7;
constexpr int kCoarseContrast = 50;
constexpr int kMinPairOverlap = 20;
// Share of a pair's overlap count that has to be gathered. Overlap is counted on every second row
// and column (1/4 of the cells) and the first pass samples every fourth (1/16), so a fully usable,
// low-contrast overlap reaches about 0.25 and needs no more.
constexpr double kPairRatio = 0.16;

// Sampling order within an 8 x 8 block: the even offsets coarse to fine,
// then the odd ones row by row.
struct Offset {
  int dx, dy;
};
const std::vector<Offset>& SamplingOrder() {
  static const std::vector<Offset> order = [] {
    std::vector<Offset> o = {{0, 0}, {4, 0}, {0, 4}, {4, 4}, {2, 0}, {6, 0}, {0, 2}, {2, 2},
                             {4, 2}, {6, 2}, {2, 4}, {6, 4}, {0, 6}, {2, 6}, {4, 6}, {6, 6}};
    for (int dy = 0; dy < 8; ++dy)
      for (int dx = 0; dx < 8; ++dx)
        if ((dx | dy) & 1) o.push_back({dx, dy});
    return o;
  }();
  return order;
}

int Luma8(const int16_t colour[3]) {
  // The weights add up to 65536, so the shift by 22 removes 16 weight bits and 6 more, taking
  // 14-bit colours to 0 .. 255: a grey of 16064 gives 251.
  const int64_t luma = (int64_t{colour[0]} * 7209 + int64_t{colour[1]} * 38666 + int64_t{colour[2]} * 19661) >> 22;
  return static_cast<int>(std::min<int64_t>(std::max<int64_t>(luma, 0), 255));
}

int32_t Q14(double gain) { return static_cast<int32_t>(std::trunc(gain * 16384 + 0.5)); }

void WriteStage(int stage) { StitchStatus::Instance()->WriteStatusByte(kStatusStage, stage); }

}  // namespace

ExposureBalance::PairCounters::PairCounters(int n)
    : lensCount(n),
      overlap(static_cast<size_t>(n) * n),
      usable(static_cast<size_t>(n) * n),
      gathered(static_cast<size_t>(n) * n) {}

ExposureBalance::ExposureBalance(PanoCellGrid& grid, std::vector<std::unique_ptr<LensPoseRecord>>& lenses,
                                 LensGainSolver& solver, WorkerTeam* team)
    : grid_(grid), lenses_(lenses), solver_(solver), team_(team) {}

LensCell* ExposureBalance::Covering(int k, int column, int row) const {
  LensCell* cell = WindowCell(lenses_[static_cast<size_t>(k)]->cellGrid, column, row);
  return cell && (cell->flags & lens_cell_flags::kValid) ? cell : nullptr;
}

int ExposureBalance::FirstColumn() const { return grid_.realColumns > 0 ? 1 : 0; }
int ExposureBalance::EndColumn() const { return grid_.realColumns > 0 ? grid_.realColumns + 1 : grid_.columns; }

int ExposureBalance::Wrap(int column) const {
  if (grid_.realColumns > 0) return grid_.WrapColumn(column);
  return column >= 0 && column < grid_.columns ? column : -1;
}

int ExposureBalance::SolverColumn(int column) const { return grid_.realColumns > 0 ? column - 1 : column; }

void ExposureBalance::Run() {
  const int n = LensTotal();
  CountUsableCells();
  CollectLensPairs();
  solver_.Solve(team_);
  WriteStage(11);

  StitchContext& context = *StitchContext::Instance();
  const bool stored = context.templateMode == 5;
  std::vector<std::array<int32_t, 3>> gains(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    LensCellGrid& cells = lenses_[static_cast<size_t>(i)]->cellGrid;
    int32_t* g = gains[static_cast<size_t>(i)].data();
    if (stored) {
      cells.offsetFlag = i < StitchTemplate::kMaxFlagLenses && context.stitchTemplate.lensFlags[i] != 0;
      for (int c = 0; c < 3; ++c)
        g[c] = i < StitchTemplate::kMaxGainLenses ? context.stitchTemplate.lensGainRecords[i][c] : 16384;
    } else {
      // The solver may hold fewer lenses than the stage, or an empty entry; such a lens gets gain
      // 1.0 (16384) and no offset flag.
      const LensBalance* solved = i < static_cast<int>(solver_.lenses.size()) ? solver_.lenses[i].get() : nullptr;
      cells.offsetFlag = solved ? solved->offsetFlag : 0;
      for (int c = 0; c < 3; ++c) g[c] = solved ? Q14(solved->gains[c]) : 16384;
      context.SetBalanceValue(i, cells.offsetFlag);
      context.SetBalancePair(i, g[0], g[1], g[2]);
    }
    cells.ApplyGains(g);
  }

  // The local gains array carries the values past the smoothing, because gainQ14 is filled only
  // afterwards; CorrectPreviews reads gainQ14, so the copy has to come before it.
  SmoothLensGains();
  for (int i = 0; i < n; ++i)
    std::copy_n(gains[static_cast<size_t>(i)].data(), 3, lenses_[static_cast<size_t>(i)]->gainQ14);
  solver_.Reset();
  WriteStage(12);

  CorrectPreviews();
  WriteStage(13);
}

void ExposureBalance::CorrectPreviews() {
  auto correct = [this](int i) {
    LensPoseRecord& lens = *lenses_[static_cast<size_t>(i)];
    lens.cellStats.CorrectPreview(lens.gainQ14);
  };
  ForOnTeam(team_, static_cast<int>(lenses_.size()), correct);
}

void ExposureBalance::CountUsableCells() {
  const int n = LensTotal();
  // Earlier rows are never usable: 0 .. 4 with 25 lenses, 0 .. 2 otherwise. With the last 7 also
  // out, a 64-row grid keeps rows 5 .. 56 or 3 .. 56.
  const int first = n == kLensCount25 ? 5 : 3;
  std::vector<LensCell*> covering(static_cast<size_t>(n));
  for (int r = 0; r < grid_.rows; ++r) {
    for (int c = 0; c < grid_.columns; ++c) {
      PanoCell& cell = grid_.At(c, r);
      bool usable = first <= r && r < grid_.rows - kLastRowsUnusable;
      int count = 0;
      for (int k = 0; k < n; ++k) {
        LensCell* lensCell = Covering(k, c, r);
        if (!lensCell) continue;
        // One nearly white lens rules the cell out, yet the loop goes on: lensCount and the shared
        // flags below need every covering lens.
        if (Luma8(lensCell->colour) >= kBrightLuma) usable = false;
        covering[static_cast<size_t>(count++)] = lensCell;
      }
      cell.lensCount = static_cast<int16_t>(count);
      if (count < 2) usable = false;
      for (int k = 0; k < count; ++k) {
        LensCell& lensCell = *covering[static_cast<size_t>(k)];
        if (count >= 2)
          lensCell.flags |= lens_cell_flags::kShared;
        else
          lensCell.flags &= static_cast<uint8_t>(~lens_cell_flags::kShared);
      }
      cell.flags = (cell.flags & ~(balance_cell_flags::kCovered | balance_cell_flags::kUsable)) |
                   (usable ? balance_cell_flags::kUsable : 0u) | (count > 0 ? balance_cell_flags::kCovered : 0u);
    }
  }
}

void ExposureBalance::CollectLensPairs() {
  const int n = LensTotal();
  const int rows = grid_.rows, columns = grid_.columns;
  PairCounters counters(n);
  blocksGathered_ = 0;
  std::vector<uint8_t> done(static_cast<size_t>(rows) * columns);
  std::vector<int> contrast(static_cast<size_t>(rows) * columns);
  std::vector<int> covering;
  auto index = [&](int c, int r) { return static_cast<size_t>(r) * columns + c; };
  auto usable = [&](int c, int r) { return (grid_.At(c, r).flags & balance_cell_flags::kUsable) != 0; };

  if (rows > 4 && columns > 4) {
    for (int r = 1; r < rows - 3; r += 2)
      for (int c = 1; c < columns - 3; c += 2) {
        if (grid_.At(c, r).lensCount < 2) continue;
        covering.clear();
        for (int k = 0; k < n; ++k)
          if (Covering(k, c, r)) covering.push_back(k);
        const bool isUsable = usable(c, r);
        for (size_t j = 1; j < covering.size(); ++j)
          for (size_t i = 0; i < j; ++i) {
            const size_t ab = static_cast<size_t>(covering[i]) * n + covering[j];
            const size_t ba = static_cast<size_t>(covering[j]) * n + covering[i];
            ++counters.overlap[ab];
            ++counters.overlap[ba];
            if (isUsable) counters.usable[ab] = counters.usable[ba] = 1;
          }
      }
  }

  solver_.Reserve(n);
  // Room for three quarters of the coarse lattice, which takes one cell in 16: 64 x 128 cells give
  // 384 blocks.
  solver_.ReserveBlocks(static_cast<size_t>(rows) * columns * 3 / 64);

  if (rows >= 5) {
    for (int r = 1; r < rows - 3; r += 4)
      for (int c = 1; c < columns - 3; c += 4) {
        if (!usable(c, r) || done[index(c, r)]) continue;
        int largest = 0;
        // The largest luma range is kept even when the cell is turned down here, because the pair
        // loop compares it with a limit that rises later.
        for (int k = 0; k < n; ++k)
          if (const LensCell* cell = Covering(k, c, r)) largest = std::max<int>(largest, cell->lumaRange);
        contrast[index(c, r)] = largest;
        if (largest < kCoarseContrast) {
          done[index(c, r)] = 1;
          GatherPairSamples(c, r, counters);
        }
      }
  }

  const std::vector<Offset>& order = SamplingOrder();
  for (int a = 0; a < n; ++a)
    for (int b = a + 1; b < n; ++b) {
      const size_t ab = static_cast<size_t>(a) * n + b;
      const int overlap = counters.overlap[ab];
      if (!counters.usable[ab] || overlap <= kMinPairOverlap || counters.gathered[ab] >= kPairRatio * overlap)
        continue;
      // Each round tries more offsets (5, 6, 8, 10, 13, 17, 22, 29, 38, 50, 64), allows more
      // contrast (50, 56, then 63) and asks for 15 % less than the round before. The first four
      // offsets repeat the coarse lattice, so round one adds only offset (2, 0), while round two
      // can also admit lattice cells of contrast 50 to 55.
      int offsets = 5, limit = kCoarseContrast;
      double ratio = kPairRatio;
      do {
        for (int o = 0; o < offsets; ++o) {
          const Offset& at = order[static_cast<size_t>(o)];
          for (int r = at.dy + 1; r < rows - 3; r += 8)
            for (int c = at.dx + 1; c < columns - 3; c += 8) {
              // Contrast was measured only on the coarse lattice; elsewhere it is still 0 and the
              // limit does not hold the cell back.
              if (done[index(c, r)] || !usable(c, r) || contrast[index(c, r)] >= limit) continue;
              if (!Covering(a, c, r) || !Covering(b, c, r)) continue;
              // The done marks are shared by all pairs, so no cell is sampled twice, and one
              // gathering raises the count of each pair that covers the cell.
              done[index(c, r)] = 1;
              GatherPairSamples(c, r, counters);
            }
        }
        // 50 * 4 / 3 would be 66 and end the loop before the last offsets are tried, hence the
        // step to 64. After 64 the next value, 85, ends it.
        offsets = offsets == 50 ? 64 : offsets * 4 / 3;
        if (limit < 60) limit = limit * 9 / 8;
        ratio *= 0.85;
      } while (ratio * overlap > counters.gathered[ab] && offsets <= 64);
    }
}

void ExposureBalance::GatherPairSamples(int column, int row, PairCounters& counters) {
  const int n = LensTotal();
  const StitchTables& tables = *StitchTables::Instance();
  LensCell* cells[GainSampleBlock::kSlots] = {};
  int firstThirty = 0;
  for (int k = 0; k < n && k < GainSampleBlock::kSlots; ++k) {
    cells[k] = Covering(k, column, row);
    if (!cells[k]) continue;
    if (k < kNadirImage) ++firstThirty;
  }
  // With 31 lenses slot 30 is never sampled, so a cell seen by lens 30 and one other would give a
  // single sample with nothing to compare; no block is taken for it. The pair counts below still
  // rise.
  if (!(n == kWithNadirImage && firstThirty < 2)) {
    if (GainSampleBlock* block = solver_.NewPairBlock()) {
      ++blocksGathered_;
      for (int k = 0; k < n && k < kNadirImage; ++k) {
        const LensCell* cell = cells[k];
        if (!cell) continue;
        GainSample& s = block->samples[k];
        s.present = 1;
        // With 25 lenses each has its own curve index; otherwise three curves repeat, so lens 7
        // uses curve 1.
        const int table = n == kLensCount25 ? k : k % 3;
        const int radiusIndex = std::min(2 * static_cast<int>(cell->radius), 65535);
        for (int c = 0; c < 3; ++c) {
          // Four times a 14-bit colour is a 16-bit table index (16383 gives 65532); the clamp
          // keeps negative or larger colours within 0 .. 65535.
          const int code = std::min(std::max(4 * static_cast<int>(cell->colour[c]), 0), 65535);
          s.raw[c] = s.model[c] = tables.toneDecode[code];
          s.offsetCoef[c] = table < StitchTables::kVignetLenses ? tables.vignetCurve[c][table][radiusIndex] : 0;
        }
      }
    }
  }
  for (int j = 0; j < n && j < GainSampleBlock::kSlots; ++j) {
    if (!cells[j]) continue;
    for (int i = 0; i < j; ++i) {
      if (!cells[i]) continue;
      ++counters.gathered[static_cast<size_t>(i) * n + j];
      ++counters.gathered[static_cast<size_t>(j) * n + i];
    }
  }
}
