// Work tables of the match refinement, one set per matcher: pair candidates
// (with their shift clusters), then the point and shift candidates of one image.
#pragma once

#include <cstdint>

struct MatchWorkTables {
  static constexpr int kPairs = 4056;
  static constexpr int kCandidates = 8112;

  double pairPositions[kPairs][2];
  double pairShifts[kPairs][2];
  double pairConfidences[kPairs];
  int32_t pairLabels[kPairs];
  int32_t labelScratch[kPairs];
  double pointPositions[kCandidates][2];
  double pointInverseDistances[kCandidates];
  double pointConfidences[kCandidates];
  double shiftPositions[kCandidates][2];
  double shifts[kCandidates][2];
  double shiftConfidences[kCandidates];
};
