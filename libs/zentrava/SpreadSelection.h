// Keeps at most 100 of a lens pair's accepted matches, best ratio first and
// spread over both images: a match must lie far enough from every match kept
// before it in image A or in image B, weaker matches needing more room. The
// distance starts large and shrinks pass by pass until 100 are kept.
#pragma once

#include <vector>

#include "libs/zentrava/MatchedPair.h"

namespace zentrava {

struct SpreadPasses {
  int passes = 0;
  double firstRadius = 0;  // pixels
  double lastRadius = 0;
};

constexpr int kMaxPairMatches = 100;

// Appends the kept candidates to matches in their ratio order. width and
// halfDiagonal are the lens image's, in pixels; passes (when given) tells
// which radii were tried.
void SelectSpreadPairs(const std::vector<MatchedPair>& candidates, int width, double halfDiagonal,
                       std::vector<MatchedPair>* matches, SpreadPasses* passes = nullptr);

}  // namespace zentrava
