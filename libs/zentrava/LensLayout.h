// The two camera layouts the matcher knows (25 lenses; 30 images in ten
// columns of three) with each lens's nominal direction, and the rule that
// decides which two lens images overlap.
#pragma once

#include <utility>
#include <vector>

namespace zentrava {

struct LensDirection {
  double yaw = 0;    // radians
  double polar = 0;  // radians from the zenith
};

class LensLayout {
public:
  // lensCount 25 gives the 25-lens layout; any other value the 30-image one.
  explicit LensLayout(int lensCount);

  int LensCount() const { return static_cast<int>(directions_.size()); }
  bool IsRingLayout() const { return ring_; }
  const LensDirection& Direction(int lens) const { return directions_[lens]; }
  // Whether lenses j and k (j != k) are neighbours; symmetric.
  bool AreNeighbours(int j, int k) const;
  // Every neighbouring pair (j, k), j < k, by ascending j, then k.
  std::vector<std::pair<int, int>> Pairs() const;

private:
  bool ring_;
  std::vector<LensDirection> directions_;
};

}  // namespace zentrava
