/*
 * Ranks the candidates by ratio through an index array and keeps, in that order, those with enough
 * room around them. While fewer than 100 are kept it starts over with a smaller radius, so the
 * last pass alone decides the result.
 */
#include "libs/zentrava/SpreadSelection.h"

#include <algorithm>

#include "stitch/core/KeyValueArray.h"

namespace zentrava {

void SelectSpreadPairs(const std::vector<MatchedPair>& candidates, int width, double halfDiagonal,
                       std::vector<MatchedPair>* matches, SpreadPasses* passes) {
  const int n = static_cast<int>(candidates.size());
  KeyValueArray order;
  order.keys = new double[std::max(n, 1)];
  order.values = new int64_t[std::max(n, 1)];
  order.count = n;
  for (int i = 0; i < n; ++i) {
    order.keys[i] = candidates[i].ratio;
    order.values[i] = i;
  }
  order.SortAscending();

  const double smallest = width * 0.001;
  // For a width of 3264 the radius starts at 163.2, or at 3.264 with fewer than 100 candidates,
  // where a single pass is made.
  double r = n >= kMaxPairMatches ? width * 0.05 : smallest;
  std::vector<const MatchedPair*> kept;
  kept.reserve(kMaxPairMatches);
  SpreadPasses tried;
  tried.firstRadius = r;
  do {
    kept.clear();
    tried.lastRadius = r;
    ++tried.passes;
    for (int i = 0; i < n && static_cast<int>(kept.size()) < kMaxPairMatches; ++i) {
      const MatchedPair& c = candidates[order.values[i]];
      // A squared distance: ratio 0 needs r, ratio 0.5 needs sqrt(6) r, about 2.45 r.
      const double room = r * r * (10 * c.ratio + 1);
      bool spread = true;
      for (const MatchedPair* k : kept) {
        const double ax = (k->xA - c.xA) * halfDiagonal, ay = (k->yA - c.yA) * halfDiagonal;
        const double bx = (k->xB - c.xB) * halfDiagonal, by = (k->yB - c.yB) * halfDiagonal;
        // Taking the smaller distance means that being too close in either image is enough to
        // reject the candidate.
        if (room > std::min(ax * ax + ay * ay, bx * bx + by * by)) {
          spread = false;
          break;
        }
      }
      if (spread) kept.push_back(&c);
    }
    r *= 0.9;
  } while (r > smallest + 1e-9 && static_cast<int>(kept.size()) < kMaxPairMatches);

  for (const MatchedPair* k : kept) matches->push_back(*k);
  if (passes) *passes = tried;
}

}  // namespace zentrava
