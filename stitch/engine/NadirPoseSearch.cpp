/*
 * Estimates the seven-parameter transform that carries the markers of one view onto those of
 * another. PairNadirMarkers matches markers by code, then SearchNadirPose runs an exhaustive grid
 * search over four levels, each centred on the best candidates of the level before and finer than
 * it. A candidate is stored only as its cost and running index, and CandidateOf rebuilds the
 * parameters from that index, so its digit order must agree with the nesting of the search loops.
 * The cheapest candidate of the last level becomes the pose.
 */
#include "stitch/engine/NadirPoseSearch.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

#include "stitch/core/KeyValueArray.h"
#include "stitch/core/TrigTables.h"

namespace {

constexpr int kParameters = 7;
constexpr int kLevels = 4;
// Four matches give eight coordinate differences, just enough for the seven parameters.
constexpr int kMinMatches = 4;
// Size of level 0: 120 * 5 * 3 * 1 * 1 * 49 * 33. The later levels need at most 3 * 7^7 = 2470629,
// so the arrays allocated once serve all four. Changing the level table or kSeedsKept means
// checking this number again.
constexpr int kLevelZeroCandidates = 2910600;
constexpr int kSeedsKept = 3;

struct Level {
  double angleStep;
  int angleLo, angleHi;
  double step;           // of the six other parameters
  int lo[6], hi[6];      // offsets of a, b, c, e, tx, ty
  double cap;
};

// Level 0 covers the full circle in 3 degree steps and holds c and e at the seed. Each later level
// quarters the steps and looks 3 steps to either side, which is three quarters of the previous
// step.
const Level kLevelTable[kLevels] = {
    {0.05235987755982988, -60, 59, 0.053333, {-2, -1, 0, 0, -24, -16}, {2, 1, 0, 0, 24, 16}, 0.05333333333333334},
    {0.01308996938995747, -3, 3, 0.01333325, {-3, -3, -3, -3, -3, -3}, {3, 3, 3, 3, 3, 3}, 0.013333333333333334},
    {0.0032724923474893677, -3, 3, 0.0033333125, {-3, -3, -3, -3, -3, -3}, {3, 3, 3, 3, 3, 3},
     0.006666666666666667},
    {0.0008181230868723419, -3, 3, 0.000833328125, {-3, -3, -3, -3, -3, -3}, {3, 3, 3, 3, 3, 3},
     0.006666666666666667},
};

// Number of offsets of parameter i (0 rotation, 1 .. 6 the others).
int Span(const Level& level, int i) {
  return i == 0 ? level.angleHi - level.angleLo + 1 : level.hi[i - 1] - level.lo[i - 1] + 1;
}

int PerSeed(const Level& level) {
  int n = 1;
  for (int i = 0; i < kParameters; ++i) n *= Span(level, i);
  return n;
}

// The candidate of index `index` of a level: seed index * PerSeed + the
// offsets in mixed radix, rotation most significant.
NadirTransform CandidateOf(const Level& level, const std::vector<NadirTransform>& seeds, int64_t index) {
  // On level 1 PerSeed is 823543, so index 823550 is seed 1 with rest 7: ty takes digit 0 (offset
  // -3), tx digit 1 (offset -2) and the others digit 0.
  const int per = PerSeed(level);
  NadirTransform t = seeds[static_cast<size_t>(index / per)];
  int64_t rest = index % per;
  for (int i = kParameters - 1; i >= 0; --i) {
    const int span = Span(level, i);
    const int offset = static_cast<int>(rest % span) + (i == 0 ? level.angleLo : level.lo[i - 1]);
    rest /= span;
    t.p[i] += offset * (i == 0 ? level.angleStep : level.step);
  }
  return t;
}

// Compares with a tolerance because the same point reached from two seeds differs in rounding:
// seeds one coarse step apart meet at offset +3 from one and -1 from the other.
bool SameTransform(const NadirTransform& a, const NadirTransform& b) {
  for (int i = 0; i < kParameters; ++i)
    if (std::fabs(a.p[i] - b.p[i]) > 1e-9) return false;
  return true;
}

}  // namespace

// Writes rotated and leaves a unchanged, so repeated calls with new angles do not accumulate.
void NadirMarkerMatch::Rotate(NadirMarkerMatch& match, double angle) {
  const CachedAngle r(angle);
  match.rotated[0] = match.a[0] * r.cosine - match.a[1] * r.sine;
  match.rotated[1] = match.a[0] * r.sine + match.a[1] * r.cosine;
}

// Rotates, scales x and y by 1 + p[1] and 1 + p[2], multiplies both by a factor linear in x,
// shears x by y, then shifts. The order must stay that of the loops in SearchNadirPose, or the
// parameters found there would mean something else here.
void NadirTransform::Apply(double x, double y, double* tx, double* ty) const {
  const CachedAngle r(p[0]);
  const double x1 = x * r.cosine - y * r.sine, y1 = x * r.sine + y * r.cosine;
  const double x2 = (1 + p[1]) * x1, y2 = (1 + p[2]) * y1;
  const double k = 1 + p[3] * x2;
  const double x3 = k * x2, y3 = k * y2;
  *tx = x3 + p[4] * y3 + p[5];
  *ty = y3 + p[6];
}

// A code's starting sector is arbitrary, so each code of A is compared in all 15 rotations. A
// marker of A takes the first fitting marker of B and is dropped if there is none; one marker of B
// may serve several of A.
std::vector<NadirMarkerMatch> PairNadirMarkers(const std::vector<NadirMarkerPosition>& positionsA,
                                               const std::vector<uint16_t>& codesA,
                                               const std::vector<NadirMarkerPosition>& positionsB,
                                               const std::vector<uint16_t>& codesB) {
  std::vector<NadirMarkerMatch> matches;
  const size_t na = std::min(positionsA.size(), codesA.size()), nb = std::min(positionsB.size(), codesB.size());
  for (size_t i = 0; i < na; ++i) {
    uint16_t rotations[15];
    rotations[0] = codesA[i];
    for (int k = 1; k < 15; ++k) rotations[k] = RotateMarkerCode(rotations[k - 1]);
    for (size_t j = 0; j < nb; ++j) {
      if (std::find(rotations, rotations + 15, codesB[j]) == rotations + 15) continue;
      NadirMarkerMatch match;
      match.a[0] = positionsA[i].x, match.a[1] = positionsA[i].y;
      match.b[0] = positionsB[j].x, match.b[1] = positionsB[j].y;
      matches.push_back(match);
      break;
    }
  }
  return matches;
}

// The same capped measure as the innermost search loop, for a single transform. The cap limits
// what one wrong pair can add to cap * cap.
double NadirTransformCost(const std::vector<NadirMarkerMatch>& matches, const NadirTransform& t, double cap) {
  double cost = 0;
  for (const NadirMarkerMatch& m : matches) {
    double x, y;
    t.Apply(m.a[0], m.a[1], &x, &y);
    const double dx = x - m.b[0], dy = y - m.b[1];
    cost += std::min(dx * dx + dy * dy, cap * cap);
  }
  return cost;
}

// Callers recognise a rejected pose by scaleX alone; all other fields are zero.
NadirPose RejectedNadirPose() {
  NadirPose pose;
  std::memset(static_cast<void*>(&pose), 0, sizeof pose);
  pose.scaleX = NadirPose::kNotFoundScale;
  return pose;
}

NadirPose SearchNadirPose(const std::vector<NadirMarkerPosition>& positionsA, const std::vector<uint16_t>& codesA,
                          const std::vector<NadirMarkerPosition>& positionsB, const std::vector<uint16_t>& codesB,
                          double markerSize) {
  std::vector<NadirMarkerMatch> matches = PairNadirMarkers(positionsA, codesA, positionsB, codesB);
  if (static_cast<int>(matches.size()) < kMinMatches) return RejectedNadirPose();

  KeyValueArray costs;
  costs.keys = new double[kLevelZeroCandidates];
  costs.values = new int64_t[kLevelZeroCandidates];
  std::vector<NadirTransform> seeds(1);
  NadirTransform best;

  for (int l = 0; l < kLevels; ++l) {
    const Level& level = kLevelTable[l];
    if (l > 0) {
      // The best distinct candidates of the level before become the seeds.
      const Level& before = kLevelTable[l - 1];
      // Within one seed all candidates differ, so a transform can appear at most once per seed,
      // three times in all. Nine entries therefore hold at least three distinct ones.
      const int take = std::min(kSeedsKept * kSeedsKept, static_cast<int>(costs.count));
      costs.SelectNth(take);
      const int32_t all = costs.count;
      // Narrowing count limits the sort to the selected entries; the full count is restored
      // afterwards.
      costs.count = take;
      costs.SortAscending();
      costs.count = all;
      std::vector<NadirTransform> next;
      for (int i = 0; i < take && static_cast<int>(next.size()) < kSeedsKept; ++i) {
        const NadirTransform c = CandidateOf(before, seeds, costs.values[i]);
        bool seen = false;
        for (const NadirTransform& s : next) seen = seen || SameTransform(s, c);
        if (!seen) next.push_back(c);
      }
      // Swapped only now, because the stored indices refer to the old seeds.
      seeds.swap(next);
    }

    const double cap2 = level.cap * level.cap;
    // The best is found afresh on each level, since costs under different caps are not comparable.
    double bestCost = 0;
    bool haveBest = false;
    int64_t index = 0;
    for (const NadirTransform& seed : seeds) {
      for (int ia = level.angleLo; ia <= level.angleHi; ++ia) {
        const double angle = seed.p[0] + ia * level.angleStep;
        // Each loop recomputes just its own stage of every match from the stage outside it, so the
        // innermost loop is left with only the shift and the distance.
        for (NadirMarkerMatch& m : matches) NadirMarkerMatch::Rotate(m, angle);
        for (int i1 = level.lo[0]; i1 <= level.hi[0]; ++i1) {
          const double a = seed.p[1] + i1 * level.step;
          for (NadirMarkerMatch& m : matches) m.scaledX[0] = (1 + a) * m.rotated[0], m.scaledX[1] = m.rotated[1];
          for (int i2 = level.lo[1]; i2 <= level.hi[1]; ++i2) {
            const double b = seed.p[2] + i2 * level.step;
            for (NadirMarkerMatch& m : matches) m.scaledY[0] = m.scaledX[0], m.scaledY[1] = (1 + b) * m.scaledX[1];
            for (int i3 = level.lo[2]; i3 <= level.hi[2]; ++i3) {
              const double c = seed.p[3] + i3 * level.step;
              for (NadirMarkerMatch& m : matches) {
                const double k = 1 + c * m.scaledY[0];
                m.factor[0] = k * m.scaledY[0], m.factor[1] = k * m.scaledY[1];
              }
              for (int i4 = level.lo[3]; i4 <= level.hi[3]; ++i4) {
                const double e = seed.p[4] + i4 * level.step;
                for (NadirMarkerMatch& m : matches)
                  m.sheared[0] = m.factor[0] + e * m.factor[1], m.sheared[1] = m.factor[1];
                for (int i5 = level.lo[4]; i5 <= level.hi[4]; ++i5) {
                  const double tx = seed.p[5] + i5 * level.step;
                  for (int i6 = level.lo[5]; i6 <= level.hi[5]; ++i6) {
                    const double ty = seed.p[6] + i6 * level.step;
                    double cost = 0;
                    for (NadirMarkerMatch& m : matches) {
                      m.shifted[0] = m.sheared[0] + tx, m.shifted[1] = m.sheared[1] + ty;
                      const double dx = m.shifted[0] - m.b[0], dy = m.shifted[1] - m.b[1];
                      cost += std::min(dx * dx + dy * dy, cap2);
                    }
                    costs.keys[index] = cost;
                    // The index counts in loop order with ty fastest, which is what CandidateOf
                    // decodes. Reordering the loops would break it.
                    costs.values[index] = index;
                    // The strict comparison keeps the first of several equal candidates.
                    if (!haveBest || cost < bestCost) {
                      bestCost = cost, haveBest = true;
                      best.p[0] = angle, best.p[1] = a, best.p[2] = b, best.p[3] = c;
                      best.p[4] = e, best.p[5] = tx, best.p[6] = ty;
                    }
                    ++index;
                  }
                }
              }
            }
          }
        }
      }
    }
    costs.count = static_cast<int32_t>(index);
  }

  NadirPose pose;
  std::memset(static_cast<void*>(&pose), 0, sizeof pose);
  pose.rotation = best.p[0];
  pose.scaleX = best.p[1];
  pose.scaleY = best.p[2];
  pose.perspective = best.p[3];
  pose.shear = best.p[4];
  pose.shiftX = best.p[5];
  pose.shiftY = best.p[6];
  // The pose lists the markers of A, matched or not, up to kMaxMarkers; unused slots stay zero
  // from the memset.
  pose.markerCount = static_cast<int32_t>(std::min<size_t>(positionsA.size(), NadirPose::kMaxMarkers));
  pose.markerSize = markerSize;
  for (int i = 0; i < pose.markerCount; ++i) {
    pose.markers[i][0] = positionsA[static_cast<size_t>(i)].x;
    pose.markers[i][1] = positionsA[static_cast<size_t>(i)].y;
  }
  return pose;
}
