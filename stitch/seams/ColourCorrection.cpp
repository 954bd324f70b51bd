/*
 * Takes colour casts out of the lens cells and finds the global colour gains. Run either reuses
 * the casts and gains of a stored template or measures them: a chroma histogram of the bluest
 * cells is smoothed, its peaks set the chroma maps in StitchTables, the lens cells are remapped,
 * and white balance gains are drawn from the lenses before the local tone curves run. Results pass
 * between the steps through the StitchContext and StitchTables singletons and the lens cells, so
 * the order in Run matters.
 */
#include "stitch/seams/ColourCorrection.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "stitch/core/KeyValueArray.h"
#include "stitch/core/StitchContext.h"
#include "stitch/engine/LensCellGrid.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/seams/ColourArithmetic.h"
#include "stitch/seams/LocalToneCurves.h"
#include "stitch/engine/StitchTables.h"

namespace {

constexpr int kChroma = StitchTables::kChromaSize;
constexpr uint32_t kCovered = 1u << 0;
// One bin for each value of Blueness, -100 .. 411, moved up by 100.
constexpr int kBluenessBins = 512;
constexpr int kBox = 12;  // half width of the 25 x 25 box sum
constexpr int kLumaBins = 4096;
constexpr int kMaxBalanceLenses = 30;
constexpr int kManualWhiteBalance = 2;

// The first bin, walking down from 4095, at which the running count passes
// the test; `none` when no bin does.
template <typename Reached>
int FirstBinFromTop(const int64_t histogram[kLumaBins], Reached reached, int none) {
  int64_t running = 0;
  for (int bin = kLumaBins - 1; bin >= 0; --bin) {
    running += histogram[bin];
    if (reached(running)) return bin;
  }
  return none;
}

}  // namespace

ColourCorrection::ColourCorrection(PanoCellGrid& grid, std::vector<LensCellGrid*> lenses, WorkerTeam* team)
    : grid_(grid), lenses_(std::move(lenses)), team_(team) {}

int ColourCorrection::FirstColumn() const { return grid_.realColumns > 0 ? 1 : 0; }
int ColourCorrection::EndColumn() const { return grid_.realColumns > 0 ? grid_.realColumns + 1 : grid_.columns; }

void ColourCorrection::Run() {
  StitchContext& context = *StitchContext::Instance();
  StitchTables& tables = *StitchTables::Instance();
  const StitchTemplate& stored = context.stitchTemplate;
  const bool fromTemplate = context.templateMode == 5;
  if (fromTemplate)
    tables.ApplyStoredChroma(stored.colorCastPointsA, stored.colorCastPointsB, stored.colorCastPointCount,
                             context.colorLayout);
  else
    FindColourCasts();
  // Needs the chroma maps set in either branch above, and has to come before the lenses are asked
  // for white balance sums.
  for (LensCellGrid* lens : lenses_) lens->ApplyChromaMap();
  if (fromTemplate) {
    context.SetColorGains(stored.templateLensGains[0], stored.templateLensGains[1], stored.templateLensGains[2]);
    std::memcpy(context.colorModel, stored.colorModelCopy, sizeof context.colorModel);
    grid_.FreeColourImage();
    return;
  }
  EstimateWhiteBalance();
  tone_curves::LocalToneCurves(grid_, team_).Run();
}

int ColourCorrection::Blueness(const int16_t colour[3]) {
  // Blue less two fifths of green plus red, in steps of 32: (8000, 4000, 4000) gives 4816 >> 5 =
  // 150.
  const int c = (colour[0] - (colour[1] / 5 + colour[2] / 5) * 2 + 16) >> 5;
  return std::min(std::max(c, -100), 411);
}

ColourCorrection::CastPoints ColourCorrection::FindColourCasts() {
  StitchContext& context = *StitchContext::Instance();
  StitchTables& tables = *StitchTables::Instance();
  std::vector<int64_t> chroma(static_cast<size_t>(kChroma) * kChroma, 0);
  const int lastRow = grid_.contentBox.lastRow;
  if (lastRow >= 20 && grid_.HasCells()) {
    // Ten rows are left out at either end; a last row of 20 leaves just row 10. With a smaller
    // last row the histogram stays empty and ChromaPeaks returns its single point at (-1, -1).
    const int firstRow = 10, endRow = std::min(lastRow - 10 + 1, grid_.rows);
    auto forEachCell = [&](auto visit) {
      for (int r = firstRow; r < endRow; ++r)
        for (int c = FirstColumn(); c < EndColumn(); ++c) {
          const PanoCell& cell = grid_.At(c, r);
          if (!(cell.flags & kCovered) || !cell.ownerCell || !(cell.ownerCell->flags & lens_cell_flags::kInside))
            continue;
          visit(*cell.ownerCell);
        }
    };
    int64_t blueness[kBluenessBins] = {};
    int64_t n = 0;
    forEachCell([&](const LensCell& cell) {
      ++blueness[Blueness(cell.colour) + 100];
      ++n;
    });
    // The bluest fifth: walk down from bin 255 until the count reaches it.
    int k = 0;
    int64_t sum = 0;
    for (int bin = 255; bin >= 0; --bin) {
      sum += blueness[bin];
      k = bin;
      if (sum >= (n + 1) / 5) break;
    }
    forEachCell([&](const LensCell& cell) {
      if (Blueness(cell.colour) + 100 < k) return;
      int64_t rgb[3];
      for (int i = 0; i < 3; ++i) rgb[i] = colour_math::CodeToLinear(tables, cell.colour[i]);
      const colour_math::Ycc ycc = colour_math::ToYcc(rgb[0], rgb[1], rgb[2]);
      if (ycc.y <= 0) return;  // no chroma without luma
      // Bin 256 stands for no chroma, and a chroma / Y of 0.25 falls in bin 320; ChromaPeaks
      // undoes this scale. Values outside the square are dropped.
      const int64_t x = (256 * ycc.cb + 256 * ycc.y + ycc.y / 2) / ycc.y;
      const int64_t y = (256 * ycc.cr + 256 * ycc.y + ycc.y / 2) / ycc.y;
      if (x >= 0 && x < kChroma && y >= 0 && y < kChroma) ++chroma[static_cast<size_t>(y) * kChroma + x];
    });
  }
  SmoothChromaHistogram(chroma);
  const CastPoints points = ChromaPeaks(chroma, context.colorLayout);
  tables.ApplyStoredChroma(points.cb, points.cr, points.count, context.colorLayout);
  context.SetColorModelArrays(points.cb, points.cr, points.count);
  return points;
}

// Replaces each bin by the sum of the 25 x 25 bins around it, cut off at the edges and not
// divided. Two passes of 25 additions per bin give the same as one of 625, but the second must
// read the row sums, not the array it fills.
void ColourCorrection::SmoothChromaHistogram(std::vector<int64_t>& histogram) {
  // Along the rows first, then along the columns.
  std::vector<int64_t> rows(histogram.size(), 0);
  for (int y = 0; y < kChroma; ++y) {
    const int64_t* in = &histogram[static_cast<size_t>(y) * kChroma];
    int64_t* out = &rows[static_cast<size_t>(y) * kChroma];
    for (int x = 0; x < kChroma; ++x)
      for (int d = std::max(x - kBox, 0); d <= std::min(x + kBox, kChroma - 1); ++d) out[x] += in[d];
  }
  std::fill(histogram.begin(), histogram.end(), 0);
  for (int y = 0; y < kChroma; ++y)
    for (int d = std::max(y - kBox, 0); d <= std::min(y + kBox, kChroma - 1); ++d)
      for (int x = 0; x < kChroma; ++x)
        histogram[static_cast<size_t>(y) * kChroma + x] += rows[static_cast<size_t>(d) * kChroma + x];
}

ColourCorrection::CastPoints ColourCorrection::ChromaPeaks(const std::vector<int64_t>& histogram, int layout) {
  // The margin grows by 4 bins a side with each layout step: 36 .. 475 for layout 0, 44 .. 467 for
  // layout 2.
  const int low = 36 + 4 * layout, high = 475 - 4 * layout;
  CastPoints points;
  int64_t first = 0;
  int fx = -1, fy = -1;
  for (int y = low; y <= high; ++y)
    for (int x = low; x <= high; ++x)
      if (histogram[static_cast<size_t>(y) * kChroma + x] > first) {
        first = histogram[static_cast<size_t>(y) * kChroma + x];
        fx = x;
        fy = y;
      }
  points.count = 1;
  if (first <= 0) {
    points.cb[0] = points.cr[0] = -1.0;
    return points;
  }
  points.cb[0] = (fx - 256) / 256.0;
  points.cr[0] = (fy - 256) / 256.0;
  int64_t second = 0;
  int sx = -1, sy = -1;
  for (int y = low; y <= high; ++y)
    for (int x = low; x <= high; ++x) {
      const int dx = x - fx, dy = y - fy;
      // Within 24 bins (24 * 24 = 576) the smoothing still spreads the first peak, which could be
      // found again as a second.
      if (dx * dx + dy * dy <= 576) continue;
      if (histogram[static_cast<size_t>(y) * kChroma + x] > second) {
        second = histogram[static_cast<size_t>(y) * kChroma + x];
        sx = x;
        sy = y;
      }
    }
  // The second peak must reach a third of the first: 300 beside 900 counts, 299 does not.
  if (second > 0 && 3 * second >= first) {
    points.cb[1] = (sx - 256) / 256.0;
    points.cr[1] = (sy - 256) / 256.0;
    points.count = 2;
  }
  return points;
}

void ColourCorrection::EstimateWhiteBalance() {
  const StitchContext& context = *StitchContext::Instance();
  const StitchTables& tables = *StitchTables::Instance();
  double gains[3];
  if (context.wbMode >= kManualWhiteBalance) {
    for (int k = 0; k < 3; ++k) gains[k] = context.wbGains[k] / (tables.vignetStartMean[k] * tables.whiteBalance[k]);
  } else {
    WhiteBalanceFromCells(context.wbMode, gains);
  }
  StoreGains(gains);
}

void ColourCorrection::WhiteBalanceFromCells(int mode, double gains[3]) const {
  const StitchTables& tables = *StitchTables::Instance();
  const int n = std::min(static_cast<int>(lenses_.size()), kMaxBalanceLenses);
  gains[0] = gains[1] = gains[2] = 0;
  // The gains stay 0, which StoreGains turns into neutral ones.
  if (n <= 0) return;

  // The regions of the lenses, most varied chroma first; the first 4n kept.
  std::vector<double> cb(16 * n), cr(16 * n), devCb(16 * n), devCr(16 * n);
  // Lens i gets the slots 16i .. 16i + 15, so an index from the sorted order finds its region
  // again in all four arrays.
  for (int i = 0; i < n; ++i) lenses_[i]->SumCellColours(&cb[16 * i], &cr[16 * i], &devCb[16 * i], &devCr[16 * i]);
  KeyValueArray order;
  order.keys = new double[16 * n];
  order.values = new int64_t[16 * n];
  order.count = 16 * n;
  for (int i = 0; i < 16 * n; ++i) {
    order.keys[i] = devCb[i] + devCr[i];
    order.values[i] = i;
  }
  order.SortDescending();
  const int kept = 4 * n;
  double mean[4] = {};
  for (int i = 0; i < kept; ++i) {
    const int64_t r = order.values[i];
    mean[0] += cb[r];
    mean[1] += cr[r];
    mean[2] += devCb[r];
    mean[3] += devCr[r];
  }
  for (double& m : mean) m /= kept;
  LensCellGrid::ChromaBox box;
  // The box centre moves away from zero by the deviation, in proportion while the mean is within
  // -1 .. 1: with a deviation of 2, mean 3 gives centre 5 and mean 0.5 gives 1.5, both with half
  // width 4.
  box.cb = mean[0] + std::min(std::max(mean[0], -1.0), 1.0) * mean[2];
  box.cr = mean[1] + std::min(std::max(mean[1], -1.0), 1.0) * mean[3];
  box.halfCb = 2 * mean[2];
  box.halfCr = 2 * mean[3];

  // The brightest tenth of the neutral cells gives their mean colour.
  std::vector<int64_t> histogram(kLumaBins, 0);
  for (int i = 0; i < n; ++i) lenses_[i]->HistogramNeutralLumaYcc(box, histogram.data());
  int64_t total = 0;
  for (int64_t v : histogram) total += v;
  // Of 1000 cells, the bin holding the 101st from the top is the floor; with no cells the test
  // never holds and the floor is 0.
  const int floorBin = FirstBinFromTop(histogram.data(), [&](int64_t running) { return running * 10 > total; }, 0);
  double sums[3] = {0, 0, 0};
  int64_t count = 0;
  for (int i = 0; i < n; ++i) lenses_[i]->SumNeutralColoursYcc(box, floorBin, sums, &count);
  double means[3];
  for (int k = 0; k < 3; ++k) means[k] = sums[k] / (count + 1e-9);

  if (mode == 1) {
    // Refined: the cells near that colour, between the brightest fifth and
    // the brightest three fifths.
    std::fill(histogram.begin(), histogram.end(), 0);
    for (int i = 0; i < n; ++i) lenses_[i]->HistogramNeutralLumaRgb(means, histogram.data());
    int64_t t = 0;
    for (int64_t v : histogram) t += v;
    // For 100 cells upper is the bin of the 21st from the top and lower that of the 60th. With
    // none, upper is -1 and lower 4095, an empty range.
    const int upper = FirstBinFromTop(histogram.data(), [&](int64_t running) { return running > t / 5; }, -1);
    const int lower = FirstBinFromTop(histogram.data(), [&](int64_t running) { return running >= 3 * t / 5; }, 0);
    double refined[3] = {0, 0, 0};
    int64_t refinedCount = 0;
    for (int i = 0; i < n; ++i) lenses_[i]->SumNeutralColoursRgb(means, lower, upper, refined, &refinedCount);
    for (int k = 0; k < 3; ++k) refined[k] /= refinedCount + 1e-9;
    const double m = std::max({refined[0], refined[1], refined[2]});
    // The strongest channel gets about 1 and the others more: 200, 400, 300 give 2, 1, 1.33. If no
    // cell was summed, the gains come out 0 and StoreGains goes neutral.
    for (int k = 0; k < 3; ++k) gains[k] = m / (refined[k] + 1e-9);
    return;
  }

  // Mode 0: through the vignetting and lens-type factors, softened toward 1
  // when the green gain exceeds the red one.
  const double m = std::max({means[0], means[1], means[2]});
  double p[3];
  for (int k = 0; k < 3; ++k) p[k] = tables.vignetStartMean[k] * tables.whiteBalance[k];
  gains[1] = m * p[1] / (means[1] + 1e-9);
  gains[2] = m * p[2] / (means[2] + 1e-9);
  // Decided once, with the factors still in, and then used for all three channels; a gain of 1.5
  // is softened to 1.2.
  const bool soften = gains[1] / gains[2] > 1;
  if (soften) {
    gains[1] = 0.4 * gains[1] + 0.6;
    gains[2] = 0.4 * gains[2] + 0.6;
  }
  gains[0] = m * p[0] / (means[0] + 1e-9);
  if (soften) gains[0] = 0.4 * gains[0] + 0.6;
  // Takes the factors out again. Without softening they cancel, so they matter only through the
  // test and the pull toward 1.
  for (int k = 0; k < 3; ++k) gains[k] /= p[k];
}

// Scales the gains so that the smallest becomes 16384: 2, 1, 1.5 give 32768, 16384, 24576. If one
// is zero, negative or not finite, or grows too large for an int, all three fall back to 16384.
void ColourCorrection::StoreGains(const double gains[3]) {
  int q[3] = {16384, 16384, 16384};
  bool usable = true;
  for (int k = 0; k < 3; ++k) usable = usable && std::isfinite(gains[k]) && gains[k] > 0;
  if (usable) {
    const double s = 16384 / std::min({gains[0], gains[1], gains[2]});
    for (int k = 0; k < 3 && usable; ++k) {
      const double v = std::trunc(gains[k] * s + 0.5);
      // Checked before the cast, since converting a double beyond the range of int is undefined.
      usable = std::isfinite(v) && v <= 2147483647.0;
      if (usable) q[k] = static_cast<int>(v);
    }
    if (!usable) q[0] = q[1] = q[2] = 16384;
  }
  StitchContext::Instance()->SetColorGains(q[0], q[1], q[2]);
}
