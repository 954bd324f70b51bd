/*
 * Estimates how far away a track's scene point lies from where neighbouring images show it. Init
 * and SetRange fix the allowed inverse distances and AddObservation collects the views;
 * EstimateDepth then searches that range for the lowest matching cost and records each view's best
 * patch origin. RefineDepth reads that estimate and those origins, so they must be set by then,
 * and leaves a geometric estimate with one residual per view. InverseDepth converts the result to
 * the body's centre.
 */
#include "stitch/engine/FeatureTrack.h"

#include <algorithm>
#include <climits>
#include <cmath>

#include "stitch/engine/CameraLayout.h"
#include "stitch/engine/MatchImage.h"
#include "stitch/engine/TrackObservation.h"

namespace {

constexpr int kMaxSweepSteps = 4096;
constexpr double kSweepHalfRange = 0.128;
constexpr double kSweepStep = 0.002;
// The two clips keep the sweep in RefineDepth from being empty: at the lowest, its end is about
// 0.002, still above the first trial at 1e-9; at the highest, it starts at 0.998, still below its
// end of 1.0.
constexpr double kLowestClip = -0.125999999;
constexpr double kHighestClip = 1.126;

double Cosine(const double ideal[2], double focal) {
  // Cosine of the angle between the ray and the optical axis: point (3, 0) with focal 4 gives 4 /
  // 5 = 0.8.
  return focal / std::sqrt(ideal[0] * ideal[0] + ideal[1] * ideal[1] + focal * focal);
}

// Ideal point of the centre of the patch at level-pixel origin (x, y).
void PatchCentreIdeal(const MatchImage& image, int level, int x, int y, double ideal[2]) {
  double n[2];
  image.LevelToImage(level, x + 7.5, y + 7.5, n);
  image.ImageToIdeal(n, ideal);
}

}  // namespace

void FeatureTrack::Init(int levelIndex, int column, int row, MatchImage* ownerImage) {
  level = levelIndex;
  cell[0] = column;
  cell[1] = row;
  owner = ownerImage;
  for (TrackObservation*& o : observations) o = nullptr;
  observationCount = 0;
  ResetRange();
  // With a single observation RefineDepth adds the previous residuals, so its first run needs
  // zeros here.
  for (auto& r : residuals) r[0] = r[1] = 0;
  inverseDistance = kFarInverse;
  neighbourMask = 0;
  active = 1;
}

void FeatureTrack::SetRange(double inverseMin, double inverseMax) {
  farPair[0] = 1.0 / inverseMin;
  farPair[1] = inverseMin;
  nearPair[0] = 1.0 / inverseMax;
  nearPair[1] = inverseMax;
  // The middle is the mean of the inverses, not of the distances: ends 0.1 and 0.5 give 0.3, a
  // distance of about 3.33, where the mean distance would be 6.
  middlePair[0] = 2.0 / (inverseMin + inverseMax);
  middlePair[1] = (inverseMin + inverseMax) / 2.0;
}

void FeatureTrack::ResetRange() { SetRange(kFarInverse, 1.0); }

bool FeatureTrack::AddObservation(TrackObservation* observation) {
  if (observationCount >= kMaxObservations) return false;
  observations[observationCount++] = observation;
  return true;
}

TrackObservation* FeatureTrack::FindObservation(const MatchImage* image) const {
  const int k = ObservationIndex(image);
  return k < 0 ? nullptr : observations[k];
}

int FeatureTrack::ObservationIndex(const MatchImage* image) const {
  for (int k = 0; k < observationCount; ++k)
    if (observations[k]->target == image) return k;
  return -1;
}

void FeatureTrack::EstimateDepth(int reach) {
  if (observationCount < 1) return;
  const double h = middlePair[1] - farPair[1];
  if (observationCount == 1) {
    bool inside = false;
    const double v = observations[0]->LocalSearch(middlePair, h, reach, &inside);
    // When the search does not report its result as inside, the previous estimate is kept.
    if (inside) inverseDistance = v;
    return;
  }

  int32_t cost[kMaxObservations][TrackObservation::kMaxSamples];
  int32_t xs[kMaxObservations][TrackObservation::kMaxSamples];
  int32_t ys[kMaxObservations][TrackObservation::kMaxSamples];
  int count[kMaxObservations], centre[kMaxObservations], chosen[kMaxObservations] = {};
  double nu[kMaxObservations];
  double nuMax = 0;
  for (int j = 0; j < observationCount; ++j) {
    TrackObservation& o = *observations[j];
    const ObservationBand band = o.SampleAround(middlePair, h, reach);
    o.BuildProfile(middlePair, band, reach, cost[j], xs[j], ys[j]);
    count[j] = band.count;
    centre[j] = (band.count - 1) / 2;
    nu[j] = o.pixelsPerInverse;
    nuMax = std::max(nuMax, std::fabs(nu[j]));
  }

  // Sweep the inverse distance about one pixel of the fastest observation at a time.
  double steps = std::floor(nuMax * h + 0.99);
  steps = std::min(std::max(steps, 1.0), static_cast<double>(kMaxSweepSteps));
  // With nuMax 40 and h 0.1 there are 4 steps either way of 0.025, each one pixel in the fastest
  // view. Taking off 1e-9 keeps the last trial within the loop's end.
  double dg = h / steps - 1e-9;
  if (!(dg > 0)) dg = std::max(h, 1e-9);
  double estimate = middlePair[1];
  bool found = false;
  int64_t best = INT64_MAX;
  int index[kMaxObservations];
  for (double g = 1e-9 - h; g < h + 1e-9; g += dg) {
    int64_t total = 0;
    for (int j = 0; j < observationCount; ++j) {
      const double at = std::floor(g * nu[j] + centre[j] + 0.5);
      // The sample nearest to offset g: nu 40, centre 5 and g 0.05 give index 7. Beyond its
      // profile a view keeps charging its end sample.
      index[j] = !(at > 0) ? 0 : (at > count[j] - 1 ? count[j] - 1 : static_cast<int>(at));
      total += cost[j][index[j]];
    }
    if (total < best) {
      best = total;
      std::copy(index, index + observationCount, chosen);
      estimate = middlePair[1] + g;
      found = true;
    }
  }
  // A range of zero width runs no trial; the middle then stands as the estimate and no origin is
  // copied.
  if (found) {
    for (int j = 0; j < observationCount; ++j) {
      observations[j]->bestOrigin[0] = xs[j][chosen[j]];
      observations[j]->bestOrigin[1] = ys[j][chosen[j]];
    }
  }
  inverseDistance = estimate;
}

void FeatureTrack::RefineDepth() {
  const int n = observationCount;
  if (n < 1) return;
  const bool ownerView = owner->index != layout::kNadirImage;
  double q[kMaxObservations][2], observed[kMaxObservations][2], kappa[kMaxObservations];
  for (int k = 0; k < n; ++k) {
    const TrackObservation& o = *observations[k];
    PatchCentreIdeal(*o.target, o.level, o.bestOrigin[0], o.bestOrigin[1], observed[k]);
    q[k][0] = observed[k][0];
    q[k][1] = observed[k][1];
    // A lone observation carries the previous run's correction into its ray, so repeated calls
    // build on each other; with more observations each run starts from the measured origins.
    if (n == 1) {
      q[k][0] += residuals[k][0];
      q[k][1] += residuals[k][1];
    }
    kappa[k] = Cosine(q[k], o.target->projection.focal);
  }
  const double* first = observations[0]->idealPoint;
  double ownerPoint[2] = {first[0], first[1]};
  if (n < 2) {
    ownerPoint[0] += residuals[n][0];
    ownerPoint[1] += residuals[n][1];
  }

  double c = std::min(std::max(inverseDistance, kLowestClip), kHighestClip);
  const int views = n + (ownerView ? 1 : 0);
  double positions[kMaxObservations + 1][2];
  // Pushes each observed point out along its own ray to distance 1 / d and projects it into the
  // owner's image; the better d fits, the closer the projections lie. The owner's own point is
  // added as it is, and a nadir owner adds none.
  auto transfer = [&](double d, double out[][2]) {
    for (int k = 0; k < n; ++k) {
      double point[3];
      observations[k]->target->PointOnRay(q[k], 1.0 / d, kappa[k], point);
      owner->PointToIdeal(point, out[k]);
    }
    if (ownerView) {
      out[n][0] = ownerPoint[0];
      out[n][1] = ownerPoint[1];
    }
  };

  if (views == 1) {
    transfer(std::max(c, 1e-9), positions);
  } else {
    double bestSpread = INFINITY;
    bool found = false;
    double trial[kMaxObservations + 1][2];
    const double end = std::min(c + kSweepHalfRange + 1e-9, 1.0);
    double bestD = c;
    for (double d = std::max(c - kSweepHalfRange, 1e-9); d < end; d += kSweepStep) {
      transfer(d, trial);
      double spread = 0;
      for (int a = 0; a < views; ++a)
        for (int b = a + 1; b < views; ++b) spread += std::hypot(trial[a][0] - trial[b][0], trial[a][1] - trial[b][1]);
      if (spread < bestSpread) {
        bestSpread = spread;
        bestD = d;
        std::copy(&trial[0][0], &trial[0][0] + 2 * views, &positions[0][0]);
        found = true;
      }
    }
    if (!found) {
      bestD = std::max(c, 1e-9);
      transfer(bestD, positions);
    }
    c = bestD;
  }

  double mean[2] = {0, 0};
  for (int k = 0; k < views; ++k) {
    mean[0] += positions[k][0];
    mean[1] += positions[k][1];
  }
  mean[0] /= views;
  mean[1] /= views;
  const double ownerFocal = owner->projection.focal;
  double scenePoint[3];
  // The mean position at the chosen distance serves as the common scene point. Residuals compare
  // its projections with the measured points, not with the corrected q.
  owner->PointOnRay(mean, 1.0 / std::max(c, 1e-9), Cosine(mean, ownerFocal), scenePoint);
  for (int k = 0; k < n; ++k) {
    double seen[2];
    observations[k]->target->PointToIdeal(scenePoint, seen);
    residuals[k][0] = seen[0] - observed[k][0];
    residuals[k][1] = seen[1] - observed[k][1];
  }
  residuals[n][0] = mean[0] - first[0];
  residuals[n][1] = mean[1] - first[1];
  inverseDistance = c;
}

double FeatureTrack::InverseDepth() const {
  if (observationCount < 1) return inverseDistance;
  // After clipping, a lone view's estimate can be zero or negative; such a track reports 0 instead
  // of dividing by it.
  if (!(inverseDistance > 0)) return 0;
  const TrackObservation& o = *observations[0];
  double point[3];
  owner->PointOnRay(o.idealPoint, 1.0 / inverseDistance, o.cosine, point);
  return 1.0 / std::sqrt(point[0] * point[0] + point[1] * point[1] + point[2] * point[2]);
}
