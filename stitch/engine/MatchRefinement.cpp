// The matching stage of the feature matcher: a coarse pass over level 0 of
// 25-image cameras that fills every image's coarse depth grids, then level 2
// with the track ranges those grids give, ending in every image's MatchPoint
// and MatchShift lists.
#include <algorithm>
#include <cmath>
#include <vector>

#include "stitch/core/KeyValueArray.h"
#include "stitch/core/WorkerTeam.h"
#include "stitch/engine/CameraLayout.h"
#include "stitch/engine/FeatureMatcher.h"
#include "stitch/engine/FeatureTrack.h"
#include "stitch/engine/MatchMetrics.h"
#include "stitch/engine/PointBuckets.h"
#include "stitch/engine/TrackGrid.h"
#include "stitch/engine/TrackObservation.h"

namespace {

constexpr int kCoarseLevel = 0;
constexpr int kFineLevel = 2;
constexpr int kRangeReach = 8;            // coarse cells around a track that set its range
constexpr double kLightWeight = 0.4;      // coarse weights below this end the kept half
constexpr double kPointReach = 0.4;       // neighbourhood of the point filter
constexpr double kAgreement = 0.15;       // inverse distances that agree
constexpr double kShiftReach = 0.2;       // neighbourhood of the shift filter and smoothing
constexpr double kRadiusDifference = 1e-4;
constexpr double kSmoothing = 199.99999999999997;

int SearchReach(int level) { return level == 0 ? 1 : (level == 1 ? 2 : 4); }
// An image without neighbours takes no part: it gets no tracks, and its result lists are not
// touched.
bool Matched(const MatchImage& image) { return !image.neighbours.empty(); }
bool Finite2(const double v[2]) { return std::isfinite(v[0]) && std::isfinite(v[1]); }

}  // namespace

int FeatureMatcher::RefineMatches(int threads) {
  WorkerTeam team(threads);
  return RefineMatches(team);
}

// Runs the stages in a fixed order on the calling thread and uses the team only inside them. The
// coarse pass leaves its result in the coarse depth grids, which outlive its tracks; it expects
// grids that Init has cleared, because it averages into any value already there. Other cameras
// skip it, and their tracks then start with the reset range.
int FeatureMatcher::RefineMatches(WorkerTeam& team) {
  // What the images share and would otherwise build on first use.
  matchmetrics::Tables();
  // A worker also uses its neighbours' projections, so a table built on demand could be written by
  // two workers at once.
  for (auto& image : images)
    if (!image->projection.distortion.tableBuilt) image->projection.distortion.BuildRadialLut();
  if (ImageCount() == layout::kRingImages) {
    DetectFeatures(kCoarseLevel, 0, team);
    MatchNeighbours(kCoarseLevel, team);
    ScoreTracksCoarse(kCoarseLevel, false, team);
    // Rewinding hands the pool's records out again, so the track pointers of every image must be
    // dropped before the fine pass.
    scratchPool.Rewind();
    for (auto& image : images) image->tracks.clear();
  }
  DetectFeatures(kFineLevel, 1, team);
  // The ranges are set once the fine tracks exist and before their patches are cut and searched.
  PrepareTracks(kFineLevel);
  MatchNeighbours(kFineLevel, team);
  FinishTracks(kFineLevel, team);
  scratchPool.Rewind();
  for (auto& image : images) image->tracks.clear();
  return 0;
}

void FeatureMatcher::DetectFeatures(int level, int mode, WorkerTeam& team) {
  std::vector<std::vector<MatchImage::FeatureCell>> cells(images.size());
  // Workers write only to their own image's slot and take nothing from the shared pool. The loop
  // after it hands out the pool records in image order, so the result does not depend on thread
  // timing.
  team.For(static_cast<int>(images.size()), [&](int i) {
    if (Matched(*images[static_cast<size_t>(i)]))
      cells[static_cast<size_t>(i)] = images[static_cast<size_t>(i)]->FindFeatureCells(level, mode);
  });
  for (size_t i = 0; i < images.size(); ++i)
    if (Matched(*images[i])) images[i]->AddTracks(level, cells[i]);
}

void FeatureMatcher::MatchNeighbours(int level, WorkerTeam& team) {
  std::vector<std::vector<MatchImage::NeighbourPatch>> patches(images.size());
  team.For(static_cast<int>(images.size()), [&](int i) {
    if (Matched(*images[static_cast<size_t>(i)]))
      patches[static_cast<size_t>(i)] = images[static_cast<size_t>(i)]->CutNeighbourPatches(level);
  });
  // Images without neighbours pass an empty list here.
  for (size_t i = 0; i < images.size(); ++i) images[i]->AddObservations(patches[i]);
}

// Searches all observations of each track, then folds the best estimate of the track into the
// coarse cell it lies in. The searches run in parallel; the folding stays on the calling thread,
// because several tracks can share one cell and the running mean is updated in list order.
void FeatureMatcher::ScoreTracksCoarse(int level, bool wide, WorkerTeam& team) {
  const int reach = wide ? (level == 0 ? 2 : (level == 1 ? 3 : 6)) : SearchReach(level);
  std::vector<FeatureTrack*> searched;
  for (auto& image : images) {
    if (!Matched(*image)) continue;
    const TrackGrid grid = TrackGrid::Of(level, image->projection.width, image->projection.height);
    // Each track's searches touch only its own observations.
    searched.clear();
    for (FeatureTrack* track : image->tracks)
      if (track->active && track->observationCount >= 1) searched.push_back(track);
    team.For(static_cast<int>(searched.size()), [&](int i) {
      FeatureTrack& track = *searched[static_cast<size_t>(i)];
      for (int k = 0; k < track.observationCount; ++k)
        track.observations[k]->SearchBest(track.farPair, track.nearPair, reach);
    });
    for (FeatureTrack* track : searched) {
      // The start lies below -1, so an observation with a score of -1 is still taken. Of equal
      // scores the first one wins.
      double weight = -1.1, value = 0;
      for (int k = 0; k < track->observationCount; ++k) {
        const TrackObservation& o = *track->observations[k];
        if (o.distinctAlong > weight) {
          weight = o.distinctAlong;
          value = o.bestInverseDistance;
        }
      }
      int i, j;
      grid.CoarseCell(track->cell[0], track->cell[1], &i, &j);
      double& depth = image->coarseDepth[i][j];
      double& total = image->coarseWeight[i][j];
      if (depth <= MatchImage::kUnsetLimit) {
        // Weights can be negative, so the sum may cancel, as with 0.5 and -0.5. The cell then
        // returns to unset instead of being divided by zero.
        if (total + weight == 0) {
          depth = total = MatchImage::kUnset;
        } else {
          // Running weighted mean: depth 0.2 with total 0.5 and a new value 0.4 with weight 0.5
          // give 0.3 with total 1.0. The depth must be computed before the total changes.
          depth = (value * weight + depth * total) / (total + weight);
          total += weight;
        }
      } else {
        depth = value;
        total = weight;
      }
    }
  }
}

// Narrows the inverse distance range of each active track to what the coarse cells around it
// suggest. It drops light cells, takes two quantiles of the remaining depths and widens them by a
// margin that shrinks on finer levels. Tracks with no measured cell nearby, and all tracks of
// cameras without the coarse pass, get the reset range.
void FeatureMatcher::PrepareTracks(int level) {
  const double margin = level == 0 ? 0.25 : (level == 1 ? 0.2 : 0.15);
  const bool ring = ImageCount() == layout::kRingImages;
  // The window has at most 17 x 17 = 289 cells, so the buffers hold any neighbourhood and serve
  // every track in turn.
  constexpr int kMost = (2 * kRangeReach + 1) * (2 * kRangeReach + 1);
  KeyValueArray byWeight, depths;
  byWeight.keys = new double[kMost];
  byWeight.values = new int64_t[kMost];
  depths.keys = new double[kMost];
  depths.values = new int64_t[kMost];
  double collected[kMost];
  for (auto& image : images) {
    if (!Matched(*image)) continue;
    const TrackGrid grid = TrackGrid::Of(level, image->projection.width, image->projection.height);
    for (FeatureTrack* track : image->tracks) {
      if (!track->active) continue;
      int n = 0;
      if (ring) {
        int ci, cj;
        grid.CoarseCell(track->cell[0], track->cell[1], &ci, &cj);
        for (int y = std::max(ci - kRangeReach, 0); y <= std::min(ci + kRangeReach, MatchImage::kCoarseRows - 1); ++y)
          for (int x = std::max(cj - kRangeReach, 0); x <= std::min(cj + kRangeReach, MatchImage::kCoarseColumns - 1);
               ++x)
            if (image->coarseDepth[y][x] < MatchImage::kUnsetLimit) {
              byWeight.keys[n] = image->coarseWeight[y][x];
              // Sorting moves the keys, so the value remembers which collected depth belongs to
              // each weight.
              byWeight.values[n] = n;
              collected[n++] = image->coarseDepth[y][x];
            }
      }
      if (n < 1) {
        track->ResetRange();
        continue;
      }
      byWeight.count = n;
      byWeight.SortDescending();
      int kept = n;
      // The heaviest n / 2 + 1 cells stay whatever their weight; after them the first light one
      // ends the list. Of 10 cells, 6 are kept if the seventh weighs 0.3, and all 10 if none of
      // the last four is below 0.4.
      for (int k = n / 2 + 1; k < n; ++k)
        if (byWeight.keys[k] < kLightWeight) {
          kept = k;
          break;
        }
      for (int k = 0; k < kept; ++k) {
        depths.keys[k] = collected[byWeight.values[k]];
        depths.values[k] = k;
      }
      depths.count = kept;
      depths.SortAscending();
      // The bounds are the 1/8 and 3/4 quantiles. With 16 depths these are entries 2 and 12; if
      // they hold 0.30 and 0.50, the level 2 margin of 0.15 gives 0.15 to 0.65 before clamping. A
      // single depth serves as both.
      const double low = std::max(depths.keys[kept / 8] - margin, FeatureTrack::kFarInverse);
      const double high = std::min(depths.keys[6 * kept / 8] + margin, 1.0);
      track->SetRange(low, high);
    }
  }
}

// Settles depths and subpixel positions in an order the later steps rely on: tracks with several
// observations first, then the pair matches, then the single-observation tracks, and last the
// results of each image.
void FeatureMatcher::FinishTracks(int level, WorkerTeam& team) {
  const int reach = SearchReach(level);
  std::vector<FeatureTrack*> searched;
  for (auto& image : images) {
    if (!Matched(*image)) continue;
    // Each track's searches and depth touch only its own observations.
    searched.clear();
    for (FeatureTrack* track : image->tracks)
      if (track->active && track->observationCount >= 1) searched.push_back(track);
    team.For(static_cast<int>(searched.size()), [&](int i) {
      FeatureTrack& track = *searched[static_cast<size_t>(i)];
      track.EstimateDepth(reach);
      for (int k = 0; k < track.observationCount; ++k) track.observations[k]->RefineSubpixel();
      // The active flag is tested again because the list was gathered before the depth estimate
      // ran.
      if (track.active && track.observationCount >= 2) track.RefineDepth();
    });
  }
  // The pair matches read only tracks of two observations or more; the
  // depths of the single ones follow side by side.
  std::vector<FeatureTrack*> single;
  for (auto& image : images) {
    if (!Matched(*image)) continue;
    for (MatchImage* neighbour : image->neighbours) CollectPairMatches(image.get(), neighbour);
    for (FeatureTrack* track : image->tracks)
      if (track->active && track->observationCount == 1) single.push_back(track);
  }
  team.For(static_cast<int>(single.size()), [&](int i) { single[static_cast<size_t>(i)]->RefineDepth(); });
  // Starts only after every image is finished, since an image also reads its neighbours' tracks.
  // It stays serial because all calls fill the same work tables.
  for (auto& image : images)
    if (Matched(*image)) CollectImageResults(image.get());
}

// Gathers candidates from the image's own tracks and from neighbour tracks that see it, then
// filters them by agreement with their surroundings. Points carry inverse distances, shifts carry
// residual offsets; both are placed in ideal coordinates. The work tables are overwritten from
// index 0, so nothing carries over from the previous image.
void FeatureMatcher::CollectImageResults(MatchImage* image) {
  MatchWorkTables& t = *workTables;
  const bool ring = ImageCount() == layout::kRingImages;
  int points = 0, shifts = 0;

  auto consider = [&](FeatureTrack* track, bool own, bool fromNadir) {
    if (!track->active || track->observationCount < 1) return;
    int slot;
    double position[2];
    if (own) {
      // Residuals 0 to observationCount - 1 belong to the observations; the entry after them
      // belongs to the track's own image.
      slot = track->observationCount;
      position[0] = track->observations[0]->idealPoint[0];
      position[1] = track->observations[0]->idealPoint[1];
    } else {
      slot = track->ObservationIndex(image);
      // A negative index means that the neighbour's track has no observation in this image.
      if (slot < 0) return;
      const TrackObservation& o = *track->observations[slot];
      double n[2];
      // The origin is the top-left pixel of the patch, so 7.5 more is its centre: origin 100 gives
      // 107.5, the middle of pixels 100 to 115.
      image->LevelToImage(o.level, o.bestOrigin[0] + 7.5, o.bestOrigin[1] + 7.5, n);
      image->ImageToIdeal(n, position);
    }
    const double inverse = track->InverseDepth();
    const double* shift = track->residuals[slot];
    // One NaN or infinity would spread through the weighted sums below to every shift nearby.
    if (!Finite2(position) || !std::isfinite(inverse) || !Finite2(shift)) return;
    double along = 0, across = 0;
    bool parallax = ring;
    for (int k = 0; k < track->observationCount; ++k) {
      const TrackObservation& o = *track->observations[k];
      along = std::max(along, o.distinctAlong);
      across = std::max(across, o.distinctAcross);
      // Outside the ring layout a track gives a distance point only if some lens pair of it
      // differs in radius; it can still give a shift.
      if (std::fabs(o.source->position.radius - o.target->position.radius) > kRadiusDifference) parallax = true;
    }
    // The strongest observation decides for the whole track. Once the table is full, further
    // candidates are dropped, and the image's own tracks come first in line.
    if (points < MatchWorkTables::kCandidates && along > 0.2 && parallax) {
      t.pointPositions[points][0] = position[0];
      t.pointPositions[points][1] = position[1];
      t.pointInverseDistances[points] = inverse;
      t.pointConfidences[points++] = along;
    }
    if (shifts < MatchWorkTables::kCandidates && across > 0.3 && !(fromNadir && !ring)) {
      t.shiftPositions[shifts][0] = position[0];
      t.shiftPositions[shifts][1] = position[1];
      t.shifts[shifts][0] = shift[0];
      t.shifts[shifts][1] = shift[1];
      t.shiftConfidences[shifts++] = across;
    }
  };
  for (FeatureTrack* track : image->tracks) consider(track, true, false);
  // Neighbour tracks follow the own ones. Those of the nadir image add shifts only in the ring
  // layout, but may add points in any.
  for (MatchImage* neighbour : image->neighbours)
    for (FeatureTrack* track : neighbour->tracks)
      consider(track, false, neighbour->index == layout::kNadirImage);

  // Points whose inverse distance agrees with enough of the points around them.
  image->points.clear();
  PointBuckets buckets;
  buckets.Build(t.pointPositions, points, kPointReach);
  for (int k = 0; k < points; ++k) {
    const double* p = t.pointPositions[k];
    int around = 0, agreeing = 0;
    buckets.ForNear(p, [&](int m) {
      const double* q = t.pointPositions[m];
      if (std::fabs(p[0] - q[0]) < kPointReach && std::fabs(p[1] - q[1]) < kPointReach) {
        ++around;
        if (std::fabs(t.pointInverseDistances[m] - t.pointInverseDistances[k]) < kAgreement) ++agreeing;
      }
    });
    // The point counts itself in both numbers. A lone point therefore stays, and one that agrees
    // with no other survives up to 19 points around it; at 20 the test becomes 1 > 1 and it is
    // dropped.
    if (agreeing > 0.05 * around)
      image->points.push_back({p[0], p[1], t.pointInverseDistances[k], t.pointConfidences[k]});
  }

  // Shifts that agree with the confident shifts around them.
  image->shifts.clear();
  const double tolerance = image->index == layout::kNadirImage ? 0.004 : 0.002;
  buckets.Build(t.shiftPositions, shifts, kShiftReach);
  for (int k = 0; k < shifts; ++k) {
    const double* p = t.shiftPositions[k];
    double weight = 0, spread = 0;
    buckets.ForNear(p, [&](int m) {
      const double* q = t.shiftPositions[m];
      if (m == k || !(std::fabs(p[0] - q[0]) < kShiftReach && std::fabs(p[1] - q[1]) < kShiftReach)) return;
      // The weight falls with distance: a shift 0.1 away with confidence 0.5 weighs 0.2 * 0.5 =
      // 0.1. Within the box the distance stays below 0.283, so the factor stays positive.
      const double w = std::max(0.0, 0.3 - std::hypot(p[0] - q[0], p[1] - q[1])) * t.shiftConfidences[m];
      weight += w;
      // The cap keeps one wild neighbour from dominating. It also bounds the mean at 0.003, which
      // is under the nadir tolerance of 0.004.
      spread += w * std::min(std::hypot(t.shifts[k][0] - t.shifts[m][0], t.shifts[k][1] - t.shifts[m][1]), 0.003);
    });
    // The point itself was left out of the sums, so an isolated shift has 0 / 1e-9 = 0 and is
    // kept.
    if (spread / (1e-9 + weight) < tolerance)
      image->shifts.push_back({p[0], p[1], t.shifts[k][0], t.shifts[k][1], t.shiftConfidences[k]});
  }

  // Smoothing over the kept shifts, from a copy.
  const int kept = static_cast<int>(image->shifts.size());
  // The kept shifts are already stored in the image, so the candidate tables can be overwritten;
  // there are never more of them than candidates.
  for (int k = 0; k < kept; ++k) {
    const MatchShift& s = image->shifts[k];
    t.shiftPositions[k][0] = s.x;
    t.shiftPositions[k][1] = s.y;
    t.shifts[k][0] = s.dx;
    t.shifts[k][1] = s.dy;
    t.shiftConfidences[k] = s.confidence;
  }
  buckets.Build(t.shiftPositions, kept, kShiftReach);
  for (int j = 0; j < kept; ++j) {
    const double* p = t.shiftPositions[j];
    double weight = 0, sum[2] = {0, 0};
    buckets.ForNear(p, [&](int m) {
      const double* q = t.shiftPositions[m];
      if (!(std::fabs(p[0] - q[0]) < kShiftReach && std::fabs(p[1] - q[1]) < kShiftReach)) return;
      const double d2 = (p[0] - q[0]) * (p[0] - q[0]) + (p[1] - q[1]) * (p[1] - q[1]);
      // Gaussian weight times confidence: at distance 0.1 the factor is about exp(-2) = 0.14, at
      // 0.2 about 0.0003. The shift itself takes part with factor 1, so an isolated one stays
      // practically unchanged.
      const double w = std::exp(-kSmoothing * d2) * t.shiftConfidences[m];
      weight += w;
      sum[0] += w * t.shifts[m][0];
      sum[1] += w * t.shifts[m][1];
    });
    // Only the offsets are replaced; position and confidence stay. The sums read the copy, so
    // shifts smoothed earlier do not influence later ones.
    image->shifts[j].dx = sum[0] / (1e-9 + weight);
    image->shifts[j].dy = sum[1] / (1e-9 + weight);
  }
}
