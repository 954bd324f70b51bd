// Matching the keypoints of two lens images: the best of a few signature-grid
// candidates by descriptor distance, accepted by the ratio test, in both
// directions, a pair found both ways counted once.
#pragma once

#include <cstdint>
#include <vector>

#include "libs/zentrava/LensKeypoint.h"
#include "libs/zentrava/MatchedPair.h"

namespace zentrava {

class SignatureGrid;

struct BestMatch {
  const LensKeypoint* best = nullptr;
  double ratio = 1.0;  // best squared distance over the second best
};

// The squared distance of two descriptors in unsigned 32-bit arithmetic, the
// values read as unsigned 16-bit: eight values a step in SSE2 lanes; the
// plain form one value at a time.
uint32_t DescriptorDistance(const uint16_t* a, const uint16_t* b);
uint32_t DescriptorDistancePlain(const uint16_t* a, const uint16_t* b);

// The candidate nearest to the query by squared descriptor distance (unsigned
// 32-bit), and its ratio to the second nearest; none with fewer than two.
BestMatch FindBestMatch(const LensKeypoint& query, const std::vector<const LensKeypoint*>& candidates);

// A 64-bit key of the unordered pair of keypoints (a, b); PairKey(a, b) ==
// PairKey(b, a).
uint64_t PairKey(const LensKeypoint* a, const LensKeypoint* b);

// Appends the accepted matches (ratio below limit) between the keypoints of
// A and B to out, A's point first, and returns their number.
int MatchLensPair(const SignatureGrid& a, const SignatureGrid& b, double limit, std::vector<MatchedPair>* out);

}  // namespace zentrava
