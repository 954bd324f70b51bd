#include "libs/zentrava/PairMatching.h"

#include <set>

#include "libs/zentrava/SignatureGrid.h"
#include "stitch/core/Ranhash.h"

namespace zentrava {

BestMatch FindBestMatch(const LensKeypoint& query, const std::vector<const LensKeypoint*>& candidates) {
  BestMatch result;
  if (candidates.size() < 2) return result;
  uint32_t bestD = 4294967295u, secondD = 4294967295u;
  for (const LensKeypoint* candidate : candidates) {
    uint32_t d = 0;
    for (int i = 0; i < LensKeypoint::kDescriptorSize; ++i) {
      const uint32_t diff = static_cast<uint32_t>(candidate->descriptor[i]) - static_cast<uint32_t>(query.descriptor[i]);
      d += diff * diff;
    }
    if (d < secondD) {
      if (d < bestD) {
        secondD = bestD;
        bestD = d;
        result.best = candidate;
      } else {
        secondD = d;
      }
    }
  }
  result.ratio = bestD / (secondD + 1e-9);
  return result;
}

uint64_t PairKey(const LensKeypoint* a, const LensKeypoint* b) {
  return Ranhash(reinterpret_cast<uintptr_t>(a)) ^ Ranhash(reinterpret_cast<uintptr_t>(b));
}

int MatchLensPair(const SignatureGrid& a, const SignatureGrid& b, double limit, std::vector<MatchedPair>* out) {
  std::set<uint64_t> keys;
  std::vector<const LensKeypoint*> candidates;
  int count = 0;
  for (const auto& ka : a.Keypoints()) {
    b.GatherCandidates(ka->sigH, ka->sigV, ka->sigD, &candidates);
    const BestMatch m = FindBestMatch(*ka, candidates);
    if (!(m.ratio < limit)) continue;
    keys.insert(PairKey(ka.get(), m.best));
    ++count;
    if (out) out->push_back({ka->x, ka->y, m.best->x, m.best->y, m.ratio});
  }
  for (const auto& kb : b.Keypoints()) {
    a.GatherCandidates(kb->sigH, kb->sigV, kb->sigD, &candidates);
    const BestMatch m = FindBestMatch(*kb, candidates);
    if (!(m.ratio < limit) || keys.count(PairKey(m.best, kb.get()))) continue;
    ++count;
    if (out) out->push_back({m.best->x, m.best->y, kb->x, kb->y, m.ratio});
  }
  return count;
}

}  // namespace zentrava
