#include "stitch/output/SweepWalk.h"

#include <new>

#include "stitch/output/AngleDifference.h"

SweepWalk::SweepWalk(const std::vector<DepthPoint>& points, bool skip) : points_(points.data()) {
  if (!skip || points.empty()) return;
  try {
    runStart_.resize(points.size());
  } catch (const std::bad_alloc&) {
    return;
  }
  // NaN compares false both ways, so it stands in a run of its own.
  runStart_[0] = 0;
  for (size_t k = 1; k < points.size(); ++k)
    runStart_[k] = points[k].sweepAngle >= points[k - 1].sweepAngle ? runStart_[k - 1] : static_cast<int32_t>(k);
}

namespace {

// The walk in direction kStep (-1 down, +1 up): on while the wrapped
// difference, mirrored for the walk down, is below -half and the index has
// not reached `bound`. Mirroring is exact, so -w < -half is w > half.
template <int kStep>
bool Beyond(double w, double half) {
  return (kStep > 0 ? w : -w) < -half;
}

}  // namespace

template <int kStep>
int SweepWalk::Walk(int from, int bound, double sweep, double half) const {
  auto before = [bound](int64_t j) { return kStep > 0 ? j < bound : j > bound; };
  int k = from;
  while (before(k)) {
    const double d = points_[k].sweepAngle - sweep;
    const int turns = WrapTurns(d);
    const double w = turns == kOtherTurns ? WrapAngleDifferencePlain(d) : TakeTurns(d, turns);
    if (!Beyond<kStep>(w, half)) return k;
    if (runStart_.empty() || turns == kOtherTurns) {
      k += kStep;
      continue;
    }
    // Onward from k within its run and its turns the difference moves only
    // one way (up the run it does not fall), so the indices the walk passes
    // there form one block from k: its end is found by doubling the stride
    // while indices pass, then halving between the last that passed and the
    // first that did not (or the bound).
    const int32_t run = runStart_[k];
    auto passes = [&](int j) {
      if (runStart_[j] != run) return false;
      const double dj = points_[j].sweepAngle - sweep;
      return WrapTurns(dj) == turns && Beyond<kStep>(TakeTurns(dj, turns), half);
    };
    int pass = k, stop = bound;
    for (int64_t stride = 1;; stride *= 2) {
      const int64_t probe = pass + kStep * stride;
      if (!before(probe)) break;
      if (!passes(static_cast<int>(probe))) {
        stop = static_cast<int>(probe);
        break;
      }
      pass = static_cast<int>(probe);
    }
    while ((stop - pass) * kStep > 1) {
      const int mid = pass + (stop - pass) / 2;
      if (passes(mid))
        pass = mid;
      else
        stop = mid;
    }
    k = stop;
  }
  return k;
}

int SweepWalk::Back(int from, int floor, double sweep, double half) const { return Walk<-1>(from, floor, sweep, half); }

int SweepWalk::Forward(int from, int ceiling, double sweep, double half) const {
  return Walk<1>(from, ceiling, sweep, half);
}
