#include "stitch/output/DepthClassification.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <new>

#include "stitch/core/LevelRotation.h"
#include "stitch/core/StitchContext.h"
#include "stitch/output/AngleDifference.h"
#include "stitch/output/SweepWalk.h"

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 2 * kPi;

// Angle difference wrapped into [-pi, pi).
double WrapDiff(double d) { return WrapAngleDifference(d); }

// The same for the difference of two angles in [-pi, pi), without a division.
double WrapDiffNear(double d) {
  if (d >= kPi) return d < 3 * kPi ? d - kTwoPi : WrapDiff(d);
  if (d < -kPi) return d >= -3 * kPi ? d + kTwoPi : WrapDiff(d);
  return d;
}

// Grid index of a coordinate: truncated toward zero and clamped into
// 0..count-1; NaN gives 0.
int GridIndex(double v, int count) {
  if (!(v > 0)) return 0;
  if (v >= count - 1) return count - 1;
  return static_cast<int>(v);
}

// ---------------------------------------------------------------- isolation

constexpr int kRevolutionStart = 2160;  // samples of one sweep revolution
constexpr int kRevolutionMin = 1960;
constexpr int kRevolutionMax = 2360;
constexpr int kNeighbourDistance = 199;  // millimetres
constexpr int kNeighboursNeeded = 3;
// Search steps a pass may spend per point on average before its searches are
// cut short, and the steps each search may take from then on.
constexpr int64_t kSearchStepsPerPoint = 4096;
constexpr int kShortSearchSteps = 16;

}  // namespace

void FilterDepthPoints(std::vector<DepthPoint>& points, DepthPassWork* work) {
  const int n = static_cast<int>(points.size());
  int64_t budget = kSearchStepsPerPoint * n;
  uint64_t steps = 0;
  int revolution = kRevolutionStart;
  const SweepWalk walk(points);
  for (int i = 0; i < n; ++i) {
    if (points[i].flags & kDepthInvalid) continue;
    // Neighbours (the sweep's and those the searches find) within
    // kNeighbourDistance of the point's distance; fewer than
    // kNeighboursNeeded make it isolated.
    const int distance = points[i].distance;
    int close = 0;
    auto neighbours = [&](int first, int last) {
      for (int k = first; k <= last; ++k)
        close += std::abs(static_cast<int>(points[k].distance) - distance) <= kNeighbourDistance ? 1 : 0;
    };
    auto classify = [&] {
      if (close < kNeighboursNeeded) points[i].flags |= kDepthIsolated;
    };
    if (i >= 3) neighbours(i - 3, i - 1);
    if (i <= n - 4) neighbours(i + 1, i + 3);
    const double sweep = points[i].sweepAngle;
    double step = 0;
    if (i <= n - 4)
      step = WrapDiff(points[i + 1].sweepAngle - sweep);
    else if (i >= 3)
      step = WrapDiff(sweep - points[i - 1].sweepAngle);
    const double half = step / 2;

    // The same sweep angle near candidate c: back while above, forward while below.
    // Within the budget the search runs to its end; past it, each direction
    // stops after kShortSearchSteps.
    auto search = [&](int c) {
      const int64_t limit = budget > 0 ? budget : kShortSearchSteps;
      const int back = walk.Back(c, static_cast<int>(std::max<int64_t>(3, c - limit)), sweep, half);
      const int end = walk.Forward(back, static_cast<int>(std::min<int64_t>(n - 4, back + limit)), sweep, half);
      const int64_t taken = static_cast<int64_t>(c - back) + (end - back);
      if (budget > 0) budget -= taken;
      steps += static_cast<uint64_t>(taken);
      return end;
    };
    auto take = [&](int m, bool updateRevolution) {
      if (!(std::fabs(WrapDiff(points[m].sweepAngle - sweep)) < half)) return;
      neighbours(m - 3, m + 3);
      if (updateRevolution) revolution = std::min(std::max(std::abs(m - i), kRevolutionMin), kRevolutionMax);
    };

    // A pass takes neighbours only where the angle found lies within h of
    // the point's: with a local step of zero or less none can, and the
    // searches are left out.
    if (!(half > 0)) {
      classify();
      continue;
    }
    int back = i - revolution;
    if (back > 10) {
      back = search(back);
      take(back, true);
    }
    const int back2 = back - revolution;
    if (back2 > 10) take(search(back2), false);
    int ahead = i + revolution;
    if (ahead < n - 11) {
      ahead = search(ahead);
      take(ahead, true);
    }
    const int ahead2 = ahead + revolution;
    if (ahead2 < n - 11) take(search(ahead2), false);

    classify();
  }
  if (work) work->searchSteps += steps;
}

namespace {

// Points of its 25 cells that one point is compared with at most.
constexpr int kMaxComparisons = 1024;

// What the occlusion test reads of a grid point, stored cell by cell so that
// the 25 cells around a point are read from a few contiguous runs.
struct GridSample {
  double longitude, polar, range, motorAngle;
};

}  // namespace

bool MarkOccludedDepthPoints(std::vector<DepthPoint>& points, int half, double meanStep, DepthPassWork* work) {
  for (DepthPoint& p : points) p.next = -1;
  const int n = static_cast<int>(points.size());
  if (half != 0 && half != 1) return true;
  if (n == 0 || !(meanStep > 0) || !std::isfinite(meanStep)) return true;

  // Rows: samples per half revolution; columns: revolutions. Both at least 1
  // and bounded, whatever the stream's statistics.
  constexpr double kMaxCells = 65536;
  const double samplesPerHalf = kPi / meanStep;
  const double revolutions = (n / 2) / samplesPerHalf;
  const int columns = static_cast<int>(std::min(std::max(revolutions + 0.5, 1.0), kMaxCells));
  const int rows = static_cast<int>(std::min(std::max(samplesPerHalf + 0.5, 1.0), kMaxCells));
  const size_t cells = static_cast<size_t>(columns) * rows;
  const double columnScale = columns / kTwoPi, rowScale = rows / kPi;
  auto column = [&](const DepthPoint& p) { return GridIndex((p.longitude + kPi) * columnScale, columns); };
  auto row = [&](const DepthPoint& p) { return GridIndex(p.polar * rowScale, rows); };
  const uint8_t wanted = half == 1 ? kDepthBackHalf : 0;
  auto inHalf = [&](const DepthPoint& p) { return (p.flags & kDepthBackHalf) == wanted; };

  std::vector<int> heads, tails;
  std::vector<uint32_t> cellStart;
  std::vector<GridSample> samples;
  try {
    heads.assign(cells, -1);
    tails.assign(cells, -1);
    cellStart.assign(cells + 1, 0);
    // Each point of the half that is neither invalid nor isolated goes to the
    // end of its cell's chain.
    size_t inserted = 0;
    for (int i = 0; i < n; ++i) {
      const DepthPoint& p = points[i];
      if (!inHalf(p) || (p.flags & (kDepthInvalid | kDepthIsolated))) continue;
      const size_t cell = static_cast<size_t>(row(p)) * columns + column(p);
      if (tails[cell] < 0)
        heads[cell] = i;
      else
        points[tails[cell]].next = i;
      tails[cell] = i;
      ++cellStart[cell + 1];
      ++inserted;
    }
    tails = std::vector<int>();
    for (size_t c = 0; c < cells; ++c) cellStart[c + 1] += cellStart[c];
    samples.resize(inserted);
    for (size_t c = 0; c < cells; ++c) {
      size_t at = cellStart[c];
      for (int k = heads[c]; k >= 0; k = points[k].next)
        samples[at++] = GridSample{points[k].longitude, points[k].polar, points[k].range, points[k].motorAngle};
    }
  } catch (const std::bad_alloc&) {
    return false;
  }
  heads = std::vector<int>();

  const double lonTolerance = 1.9 * kTwoPi / revolutions;
  const double polarTolerance = 1.1 * meanStep;
  uint64_t comparisons = 0;
  for (DepthPoint& p : points) {
    if (!inHalf(p)) continue;
    const int r0 = row(p), c0 = column(p);
    const double polar = p.polar, range = p.range, longitude = p.longitude, motorAngle = p.motorAngle;
    bool occluded = false;
    int near[5];
    for (int dc = -2; dc <= 2; ++dc) near[dc + 2] = ((c0 + dc) % columns + columns) % columns;
    const int rowFirst = std::max(r0 - 2, 0), rowLast = std::min(r0 + 2, rows - 1);
    // The points of the 25 cells, all of them when they are few enough.
    int compared = 0;
    for (int r = rowFirst; r <= rowLast; ++r)
      for (int dc = 0; dc < 5; ++dc) {
        const size_t cell = static_cast<size_t>(r) * columns + near[dc];
        compared += static_cast<int>(std::min<uint32_t>(cellStart[cell + 1] - cellStart[cell], kMaxComparisons));
      }
    int left = std::min(compared, kMaxComparisons);
    compared = left;
    for (int r = rowFirst; r <= rowLast && !occluded && left > 0; ++r) {
      for (int dc = 0; dc < 5 && !occluded && left > 0; ++dc) {
        const size_t cell = static_cast<size_t>(r) * columns + near[dc];
        const uint32_t begin = cellStart[cell];
        const uint32_t end = std::min<uint32_t>(cellStart[cell + 1], begin + static_cast<uint32_t>(left));
        left -= static_cast<int>(end - begin);
        for (uint32_t k = begin; k < end; ++k) {
          const GridSample& q = samples[k];
          if (std::fabs(polar - q.polar) >= polarTolerance || q.range + 0.0009 >= range) continue;
          const double d = WrapDiffNear(longitude - q.longitude);
          if (std::fabs(d) >= lonTolerance) continue;
          if (WrapDiff(motorAngle - q.motorAngle) * d < 0) {
            occluded = true;
            break;
          }
        }
      }
    }
    comparisons += static_cast<uint64_t>(compared);
    if (occluded) p.flags |= kDepthOccluded;
  }
  if (work) work->comparisons += comparisons;
  return true;
}

namespace {

constexpr int kRingRows = 256;
constexpr int kRingBins = 512;
constexpr int kLegRow = 243;
constexpr double kNearSpread = 0.2;  // metres
constexpr double kEmptyWeight = 1e-9;
constexpr int kSectorStep1 = 171, kSectorStep2 = 341;  // bins between the three sectors

double RingRow(double polar) { return polar * kRingRows / kPi; }
int RingRowIndex(double u) { return GridIndex(u + 0.5, kRingRows + 1); }
double RingColumn(double longitude) { return (longitude + kPi) * kRingBins / kTwoPi; }
int RingBin(double x) {
  const int b = GridIndex(x + 0.5, kRingBins + 1);
  return (b + kRingBins) % kRingBins;
}
int BinDistance(int a, int b) {
  const int d = std::abs(a - b) % kRingBins;
  return std::min(d, kRingBins - d);
}

constexpr uint8_t kUntrusted = kDepthInvalid | kDepthIsolated | kDepthOccluded;

}  // namespace

void MarkLegSectorPoints(std::vector<DepthPoint>& points) {
  double sum[kRingBins] = {}, weight[kRingBins] = {}, mean[kRingBins] = {};
  for (const DepthPoint& p : points) {
    if (p.flags & kUntrusted) continue;
    const double u = RingRow(p.polar);
    if (RingRowIndex(u) != kLegRow) continue;
    const double x = RingColumn(p.longitude);
    const int b = GridIndex(x + 0.5, kRingBins + 1);
    const double w = std::exp(-2 * ((x - b) * (x - b) + (u - kLegRow) * (u - kLegRow)));
    sum[(b + kRingBins) % kRingBins] += p.range * w;
    weight[(b + kRingBins) % kRingBins] += w;
  }
  for (int k = 0; k < kRingBins; ++k)
    if (weight[k] > kEmptyWeight) mean[k] = sum[k] / weight[k];

  // Empty bins take the mean of their filled neighbours, pass by pass.
  for (;;) {
    bool empty = false, filled = false;
    for (int k = 0; k < kRingBins; ++k) {
      if (weight[k] >= kEmptyWeight || weight[k] < 0) continue;
      double total = 0;
      int count = 0;
      for (int nb : {(k + kRingBins - 1) % kRingBins, (k + 1) % kRingBins}) {
        if (weight[nb] > kEmptyWeight) {
          total += mean[nb];
          ++count;
        }
      }
      if (count > 0) {
        mean[k] = total / count;
        weight[k] = -1;
        filled = true;
      } else {
        empty = true;
      }
    }
    for (double& w : weight)
      if (w < 0) w = 0.01;
    if (!empty || !filled) break;
  }

  double low = 10000, high = 0;
  for (int k = 0; k < kRingBins; ++k) {
    low = std::min(low, mean[k]);
    high = std::max(high, mean[k]);
  }
  if (!(high - low >= kNearSpread)) return;
  bool near[kRingBins];
  for (int k = 0; k < kRingBins; ++k) near[k] = mean[k] < low + kNearSpread;

  // The widest half-width whose three windows fit the near bins.
  int acceptedWidth = 0, acceptedStart = 0;
  for (int width = 64; width >= 5 && !acceptedWidth; --width) {
    int fewestHoles = 1 << 30, bestStart = 0, smallestCount = 1 << 30;
    for (int s = 0; s <= 170; ++s) {
      int count = 0;
      for (int centre : {s, s + kSectorStep1, s + kSectorStep2})
        for (int k = centre - width; k <= centre + width; ++k) count += near[(k + kRingBins) % kRingBins];
      const int holes = 6 * width + 3 - count;
      if (holes < fewestHoles) {
        fewestHoles = holes;
        bestStart = s;
      }
      smallestCount = std::min(smallestCount, count);
    }
    if (smallestCount == 0 && fewestHoles < 4) {
      acceptedWidth = width;
      acceptedStart = bestStart;
    }
  }
  if (!acceptedWidth) return;

  const int top = kLegRow - (acceptedWidth + 10) / 2;
  const int s = acceptedStart;
  for (DepthPoint& p : points) {
    if (p.flags & kUntrusted) continue;
    const int r = RingRowIndex(RingRow(p.polar));
    if (r < top) continue;
    const int halfWidth = r < kLegRow ? (acceptedWidth + 10) - 2 * (kLegRow - r) : acceptedWidth + 10;
    const int bin = RingBin(RingColumn(p.longitude));
    // Sector distances are taken around the ring, so the sector at s reaches
    // across bin 0 as the others do.
    if (BinDistance(bin, s) <= halfWidth || BinDistance(bin, s + kSectorStep1) <= halfWidth ||
        BinDistance(bin, s + kSectorStep2) <= halfWidth)
      p.flags |= kDepthLegSector;
  }
}

void AlignDepthPoints(std::vector<DepthPoint>& points, const TrigTables& tables, const StitchContext& context) {
  for (DepthPoint& p : points) {
    double lon, polar;
    ApplyLevelRotation(tables, context, p.longitude, p.polar, &lon, &polar);
    p.longitude = LevelWrapLongitude(lon - context.compassAngle);
    p.polar = polar;
  }
}
