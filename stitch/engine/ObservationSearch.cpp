// Searches of an observation's patch in the neighbouring image: along the
// whole allowed range, around one distance, as a cost profile for the joint
// estimate of a track, and around the final position to measure how distinct
// the match is. Costs are comparison scores plus penalties that grow with the
// cube root of an offset.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "stitch/engine/MatchImage.h"
#include "stitch/engine/MatchMetrics.h"
#include "stitch/engine/TrackObservation.h"

using namespace matchmetrics;

namespace {

constexpr int kValidLimit = 32766;    // profile entries above this have no valid comparison
constexpr int kEmptyProfile = 8192;   // cost of a profile without any comparison
// Lies above kValidLimit, so such entries count as invalid wherever a profile is checked.
constexpr int kNoComparison = 65535;  // profile of a band outside the window
constexpr int kMaxHalfBand = 100000;

// Nearest integer of a real value, halves rounded up, kept in a safe range.
int RoundHalfUp(double v) {
  const double r = std::floor(v + 0.5);
  // The negated comparison also catches NaN, which would make the cast to int undefined.
  if (!(r > -1e6)) return -1000000;
  return r < 1e6 ? static_cast<int>(r) : 1000000;
}

// Fills the invalid start of a profile from the first valid entry after it,
// or the invalid end from the last valid entry before it; interior gaps stay.
void FillProfileEnds(int32_t* profile, int n) {
  if (n < 1) return;
  const bool firstValid = profile[0] <= kValidLimit, lastValid = profile[n - 1] <= kValidLimit;
  // Walking back from the valid end copies each right neighbour into an invalid entry: {40000,
  // 40000, 120, 300} becomes {120, 120, 120, 300}. Gaps farther in are filled on the way as well;
  // they stay only when both ends are valid. With both ends invalid nothing changes.
  if (lastValid && !firstValid) {
    for (int k = n - 2; k >= 0; --k)
      if (profile[k] > kValidLimit) profile[k] = profile[k + 1];
  } else if (!lastValid && n > 1) {
    for (int k = 1; k < n; ++k)
      if (profile[k] > kValidLimit) profile[k] = profile[k - 1];
  }
}

}  // namespace

// Lays a band of patch positions over the projected segment between two distances. Each range
// argument holds a distance and its inverse. The segment is widened by `reach` level pixels at
// both ends, and sample k lies k pixels along the major axis.
ObservationBand TrackObservation::SampleRange(const double farRange[2], const double nearRange[2], int reach) const {
  ObservationBand band;
  double eFar[2], eNear[2];
  ProjectAtDistance(farRange[0], eFar);
  ProjectAtDistance(nearRange[0], eNear);
  const int mj = majorIsX ? 0 : 1, mn = 1 - mj;
  // The samples run towards increasing major coordinate, whichever end is far; farToNear keeps the
  // sign, so the inverse distance may rise or fall along the band.
  const bool farFirst = eFar[mj] <= eNear[mj];
  const double* lo = farFirst ? eFar : eNear;
  const double* hi = farFirst ? eNear : eFar;
  const double span = hi[mj] - lo[mj];
  const double farToNear = eNear[mj] - eFar[mj];
  // A segment without extent along the major axis, or with a non-finite end, would make the
  // divisions below meaningless, so the band is returned unfilled.
  if (!(span > 0) || !std::isfinite(span) || !std::isfinite(hi[mn] - lo[mn])) return band;

  const double w = (hi[mn] - lo[mn]) / span;
  // scale[0] turns level pixels into projected units and scale[1] turns them back.
  const double t = reach * scale[0];
  const double k = scale[1];
  const int startMajor = PatchOrigin(levelCentre[mj] + k * (lo[mj] - t));
  const int startMinor = PatchOrigin(levelCentre[mn] + k * (lo[mn] - t * w));
  const int endMajor = PatchOrigin(levelCentre[mj] + k * (hi[mj] + t));
  const int endMinor = PatchOrigin(levelCentre[mn] + k * (hi[mn] + t * w));
  // A tilted segment needs a wider band: a tilt of 0.5 with reach 4 gives (0.5 + 1) * 4 = 6 pixels
  // to either side.
  const int halfWidth = static_cast<int>(std::floor((std::fabs(w) + 1) * reach + 0.5));
  const int n = endMajor - startMajor + 1;
  if (n < 1) return band;
  // Callers keep their profiles in arrays of kMaxSamples entries, so the count must not exceed it.
  // The steps below still use the full extent, so a shortened band keeps its pitch.
  band.count = std::min(n, static_cast<int>(kMaxSamples));
  band.width = 2 * halfWidth + 1;

  // Offsets in the score window, whose rows follow the slope: the drift of the line is taken off
  // the minor offset. With a slope of 0.5 (32768 in Q16) an end 10 pixels along loses 5.
  const int as = startMajor - MajorOf(origin), ae = endMajor - MajorOf(origin);
  const int bs = static_cast<int>(startMinor - MinorOf(origin) - RoundQ16(static_cast<int64_t>(slope) * as));
  const int be = static_cast<int>(endMinor - MinorOf(origin) - RoundQ16(static_cast<int64_t>(slope) * ae));
  const bool startInside = std::abs(as) <= majorReach && std::abs(bs) + halfWidth < minorReach;
  const bool endInside = std::abs(ae) <= majorReach && std::abs(be) + halfWidth < minorReach;
  band.inside = startInside && endInside && scores;

  // Inverse distance per sample. A change of 0.5 over 0.2 projected units at 0.01 units per pixel
  // gives 0.5 * 0.01 / 0.2 = 0.025, or 20 samples for the segment.
  band.inverseStep = (nearRange[1] - farRange[1]) * scale[0] / farToNear;
  const double farPixel = levelCentre[mj] + k * eFar[mj];
  // Adding 7.5 moves from the patch origin to its centre, which is the point that projects at the
  // distance.
  band.firstInverse = farRange[1] + band.inverseStep * (startMajor + 7.5 - farPixel);

  const int extent = endMajor - startMajor;
  band.minorStep = extent > 0 ? ToQ16(static_cast<double>(endMinor - startMinor) / extent) : 0;
  if (band.inside) {
    band.firstCell = CellIndex(as, bs) - halfWidth;
    // Both ends lie in the window, so the cell index can be interpolated in Q16 from one to the
    // other.
    band.cellStep = extent > 0 ? ToQ16(static_cast<double>(CellIndex(ae, be) - CellIndex(as, bs)) / extent) : 0;
  } else {
    int x, y;
    Position(startMajor, startMinor - halfWidth, &x, &y);
    band.firstOrigin[0] = x;
    band.firstOrigin[1] = y;
  }
  return band;
}

// A band centred on the patch at one distance, following the rows of the score window. It needs
// pixelsPerInverse, which SearchBest sets.
ObservationBand TrackObservation::SampleAround(const double pair[2], double halfRange, int reach) const {
  ObservationBand band;
  int32_t o[2];
  OriginAtDistance(pair[0], o);
  int ac, bc;
  CellOf(o[0], o[1], &ac, &bc);
  // With 40 pixels per unit of inverse distance, a half range of 0.1 gives 4 samples, plus
  // `reach`. A NaN or huge value becomes kMaxHalfBand, which keeps the cast to int defined.
  const double along = std::floor(std::fabs(pixelsPerInverse) * halfRange + 0.5);
  const int h = reach + (along >= 0 && along < kMaxHalfBand ? static_cast<int>(along) : kMaxHalfBand);
  band.inside = std::abs(ac) + h <= majorReach && std::abs(bc) + reach < minorReach && scores;
  band.width = 2 * reach + 1;
  band.count = std::min(2 * h + 1, static_cast<int>(kMaxSamples));
  band.firstCell = CellIndex(ac, bc) - reach - h * minorWidth;
  band.cellStep = minorWidth * 65536;
  band.minorStep = 0;
  return band;
}

// Takes the cheapest patch across the band for each sample and lets TakeProfileBest choose among
// the samples. An unusable band leaves the previous distance in place and sets distinctAlong to 0.
void TrackObservation::SearchBest(const double farRange[2], const double nearRange[2], int reach) {
  const ObservationBand band = SampleRange(farRange, nearRange, reach);
  const int n = band.count;
  if (n < 1 || !(band.inverseStep != 0) || !std::isfinite(band.inverseStep)) {
    distinctAlong = 0;
    return;
  }
  pixelsPerInverse = 1.0 / band.inverseStep;
  const int halfWidth = (band.width - 1) / 2;
  // The band was widened by `reach`, so the far end sits that many samples in: with 21 samples and
  // reach 3 it is sample 3 or 17. The penalty grows away from it, so of equal scores the farther
  // distance wins.
  const int farSample = nearAhead ? reach : n - 1 - reach;

  int32_t profile[kMaxSamples];
  for (int k = 0; k < n; ++k) {
    int best = INT_MAX;
    const int along = Penalty(metrics, level, k - farSample);
    for (int j = 0; j < band.width; ++j) {
      int score;
      if (band.inside) {
        score = CachedScore(band.firstCell + static_cast<int>(RoundQ16(static_cast<int64_t>(band.cellStep) * k)) + j);
      } else {
        const int first[2] = {band.firstOrigin[0], band.firstOrigin[1]};
        int x, y;
        Position(MajorOf(first) + k,
                 static_cast<int>(MinorOf(first) + RoundQ16(static_cast<int64_t>(band.minorStep) * k)) + j, &x, &y);
        // Outside the window there are no cached scores, so each patch is compared directly.
        score = ScoreAt(x, y);
      }
      best = std::min(best, score + Penalty(metrics, level, j - halfWidth) + along);
    }
    profile[k] = best;
  }
  FillProfileEnds(profile, n);
  TakeProfileBest(profile, n, band);
}

void TrackObservation::TakeProfileBest(const int32_t* profile, int n, const ObservationBand& band) {
  if (n < 1) {
    distinctAlong = 0;
    return;
  }
  int bestK = 0;
  for (int k = 1; k < n; ++k)
    if (profile[k] < profile[bestK]) bestK = k;
  const int f = profile[bestK];
  // Samples near the minimum belong to the same match and must not count as rivals. At level 1
  // with a step of 0.02 the radius is 0.08 / 0.02 = 4 samples.
  const double radius = std::floor(0.16 / (1 << level) / std::fabs(band.inverseStep) + 0.5);
  int f2 = INT_MAX;
  for (int k = 0; k < n; ++k)
    if (std::abs(k - bestK) > radius) f2 = std::min(f2, profile[k]);
  if (f2 == INT_MAX) f2 = f;  // nothing outside the radius: not distinct along the segment
  bestInverseDistance = band.firstInverse + bestK * band.inverseStep;
  // Relative margin of the best rival: costs 72 and 272 give 400 / 200 - 1 = 1. The added 128
  // keeps very small costs from inflating the ratio.
  distinctAlong = std::max(0.0, (f2 + 128.0) / (f + 128.0) - 1.0);
}

// Returns the refined inverse distance and stores the patch in bestOrigin. If the band leaves the
// window, the start origin and the given inverse distance are kept.
double TrackObservation::LocalSearch(const double pair[2], double halfRange, int reach, bool* inside) {
  const ObservationBand band = SampleAround(pair, halfRange, reach);
  *inside = band.inside;
  if (!band.inside) {
    bestOrigin[0] = origin[0];
    bestOrigin[1] = origin[1];
    return pair[1];
  }
  const int m = (band.count - 1) / 2;
  // Samples are penalised by their pixel offset from inverse distance zero: 0.5 at 40 pixels per
  // unit puts the middle sample at offset 20.
  const int offset = RoundHalfUp(pair[1] * pixelsPerInverse);
  int best = INT_MAX, bestK = 0, bestIndex = band.firstCell;
  for (int k = 0; k < band.count; ++k) {
    const int along = Penalty(metrics, level, offset - m + k);
    const int row = band.firstCell + k * minorWidth;
    for (int j = 0; j < band.width; ++j) {
      const int cost = CachedScore(row + j) + Penalty(metrics, level, j - reach) + along;
      if (cost < best) {
        best = cost;
        bestK = k;
        bestIndex = row + j;
      }
    }
  }
  int x, y;
  CellPosition(bestIndex, &x, &y);
  bestOrigin[0] = x;
  bestOrigin[1] = y;
  // Three samples past the middle at 40 pixels per unit add 0.075. The lower bound keeps the
  // result positive.
  return std::max(pair[1] + (bestK - m) / pixelsPerInverse, 1e-9);
}

// Writes for each sample the lowest cost across the band and the patch position that gave it, so
// that a sample chosen later leads back to its patch.
void TrackObservation::BuildProfile(const double pair[2], const ObservationBand& band, int reach, int32_t* cost,
                                    int32_t* xs, int32_t* ys) {
  const int n = band.count;
  if (!band.inside) {
    for (int k = 0; k < n; ++k) {
      cost[k] = kNoComparison;
      xs[k] = origin[0];
      ys[k] = origin[1];
    }
    return;
  }
  const int m = (n - 1) / 2;
  const int offset = RoundHalfUp(pair[1] * pixelsPerInverse);
  for (int k = 0; k < n; ++k) {
    const int row = band.firstCell + k * minorWidth;
    int best = INT_MAX, bestIndex = row;
    for (int j = 0; j < band.width; ++j) {
      const int c = CachedScore(row + j) + Penalty(metrics, level, j - reach);
      if (c < best) {
        best = c;
        bestIndex = row + j;
      }
    }
    cost[k] = best + Penalty(metrics, level, offset - m + k);
    int x, y;
    CellPosition(bestIndex, &x, &y);
    xs[k] = x;
    ys[k] = y;
  }

  const bool firstValid = cost[0] <= kValidLimit, lastValid = cost[n - 1] <= kValidLimit;
  if (firstValid || lastValid) {
    FillProfileEnds(cost, n);
  } else {
    // No comparison at either end: take the first valid score met walking
    // from the band towards the far end of the allowed range.
    int ac, bc;
    CellAB(band.firstCell + reach, &ac, &bc);
    const int stepA = nearAhead ? -1 : 1;
    int value = kEmptyProfile;
    // The far side lies before the band when the near end is ahead, and after it otherwise. The
    // score found becomes the cost of the whole profile, which then prefers no sample.
    for (int a = nearAhead ? ac - 1 : ac + n; std::abs(a) <= majorReach; a += stepA) {
      value = CachedScore(CellIndex(a, bc));
      if (value <= kValidLimit) break;
    }
    for (int k = 0; k < n; ++k) cost[k] = value;
  }

  // Minimum filter over +-reach samples with the offset penalty.
  if (reach >= n - reach) return;
  // The filter reads from copies, since results already written would otherwise spread into later
  // windows. The first and last `reach` samples have no full window and keep their costs.
  int32_t copy[kMaxSamples], copyX[kMaxSamples], copyY[kMaxSamples];
  std::copy(cost, cost + n, copy);
  std::copy(xs, xs + n, copyX);
  std::copy(ys, ys + n, copyY);
  for (int k = reach; k < n - reach; ++k) {
    int best = INT_MAX, at = k;
    for (int o = -reach; o <= reach; ++o) {
      const int c = copy[k + o] + Penalty(metrics, level, o);
      if (c < best) {
        best = c;
        at = k + o;
      }
    }
    cost[k] = best;
    // The position moves along with the cost taken from a neighbouring sample.
    xs[k] = copyX[at];
    ys[k] = copyY[at];
  }
}

// Measures how distinct the match at bestOrigin is by scoring a 9 x 9 neighbourhood; bestOrigin
// itself does not change, and it must be set beforehand.
void TrackObservation::RefineSubpixel() {
  const int s0 = ScoreAt(bestOrigin[0], bestOrigin[1]);
  int perAlong[9], perAcross[9];
  std::fill(perAlong, perAlong + 9, INT_MAX);
  std::fill(perAcross, perAcross + 9, INT_MAX);
  for (int i = -4; i <= 4; ++i) {
    for (int j = -4; j <= 4; ++j) {
      // These nine patches would only feed the lines within one step of the centre, which the
      // minimum below leaves out, so their comparisons are saved.
      if (std::abs(i) <= 1 && std::abs(j) <= 1) continue;
      // Turns the offsets to follow the slope: at 0.5 with x as major axis, i = 4 and j = 0 moves
      // 4 in x and 2 in y.
      const int di = static_cast<int>(RoundQ16(static_cast<int64_t>(slope) * i));
      const int dj = static_cast<int>(RoundQ16(static_cast<int64_t>(slope) * j));
      const int x = majorIsX ? bestOrigin[0] + i - dj : bestOrigin[0] + j + di;
      const int y = majorIsX ? bestOrigin[1] + j + di : bestOrigin[1] + i - dj;
      const int s = ScoreAt(x, y);
      perAlong[i + 4] = std::min(perAlong[i + 4], s);
      perAcross[j + 4] = std::min(perAcross[j + 4], s);
    }
  }
  int along = INT_MAX, across = INT_MAX;
  for (int i = -4; i <= 4; ++i) {
    if (std::abs(i) < 2) continue;
    along = std::min(along, perAlong[i + 4]);
    across = std::min(across, perAcross[i + 4]);
  }
  // The best score at least two steps away is set against the match: 172 against 72 gives 300 /
  // 200 - 1 = 0.5. A better neighbour gives 0.
  distinctAlong = std::max(0.0, (along + 128.0) / (s0 + 128.0) - 1.0);
  distinctAcross = std::max(0.0, (across + 128.0) / (s0 + 128.0) - 1.0);
}
