// The revolution searches of the isolation pass (FilterDepthPoints): walks
// over the sweep angles of a point list that stop at the first index whose
// wrapped difference to a point's angle no longer lies beyond a bound.
//
// A walk often crosses hundreds of samples. Along a run of non-decreasing
// angles the wrapped difference only grows while the turns the wrap takes
// off stay the same, so the indices a walk passes in such a stretch are one
// block: the walk finds its end by doubling and halving steps instead of
// stepping through it. It reaches the index the plain walk reaches, so the
// steps it counts are the same.
#pragma once

#include <cstdint>
#include <vector>

#include "stitch/output/DepthPoint.h"

class SweepWalk {
public:
  // Over the points (kept by the caller, unchanged while the walk is used).
  // With skipping off, or when the run table cannot be allocated, every walk
  // steps through its indices one by one.
  explicit SweepWalk(const std::vector<DepthPoint>& points, bool skip = true);

  // From `from` down while the wrapped difference of the sweep angle to
  // `sweep` is above `half` and the index is above `floor`: the index reached.
  int Back(int from, int floor, double sweep, double half) const;
  // From `from` up while the difference is below -half and the index is
  // below `ceiling`: the index reached.
  int Forward(int from, int ceiling, double sweep, double half) const;

private:
  template <int kStep>
  int Walk(int from, int bound, double sweep, double half) const;

  const DepthPoint* points_;
  // For each index, the first index of its run of non-decreasing angles;
  // empty when walks step one by one.
  std::vector<int32_t> runStart_;
};
