/*
 * Matches the keypoints of two images in both directions. Each keypoint gathers candidates from
 * the other image's grid, the two smallest descriptor distances give a ratio, and ratios below the
 * limit become pairs. The first pass records its pairs by key so that the second, from b to a,
 * adds just those not yet found.
 */
#include "libs/zentrava/PairMatching.h"

#include <set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "libs/zentrava/SignatureGrid.h"
#include "stitch/core/Ranhash.h"

namespace zentrava {

uint32_t DescriptorDistancePlain(const uint16_t* a, const uint16_t* b) {
  uint32_t d = 0;
  for (int i = 0; i < LensKeypoint::kDescriptorSize; ++i) {
    // The difference may wrap without changing its square: 3 - 5 becomes 2^32 - 2, whose square
    // modulo 2^32 is 4.
    const uint32_t diff = static_cast<uint32_t>(a[i]) - static_cast<uint32_t>(b[i]);
    d += diff * diff;
  }
  return d;
}

uint32_t DescriptorDistance(const uint16_t* a, const uint16_t* b) {
#if defined(__SSE2__)
  // |a - b| fits 16 bits and its square 32; the lanes' wrapping 32-bit sums
  // add up to the plain loop's sum modulo 2^32 whatever the order.
  __m128i sum = _mm_setzero_si128();
  for (int i = 0; i < LensKeypoint::kDescriptorSize; i += 8) {
    const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + i));
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + i));
    // At least one of the saturating subtractions is 0, so the OR gives |a - b|.
    const __m128i diff = _mm_or_si128(_mm_subs_epu16(u, v), _mm_subs_epu16(v, u));
    const __m128i low = _mm_mullo_epi16(diff, diff), high = _mm_mulhi_epu16(diff, diff);
    sum = _mm_add_epi32(sum, _mm_add_epi32(_mm_unpacklo_epi16(low, high), _mm_unpackhi_epi16(low, high)));
  }
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
  sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
  return static_cast<uint32_t>(_mm_cvtsi128_si32(sum));
#else
  return DescriptorDistancePlain(a, b);
#endif
}

BestMatch FindBestMatch(const LensKeypoint& query, const std::vector<const LensKeypoint*>& candidates) {
  BestMatch result;
  // The ratio needs a runner-up; with fewer than two candidates the default BestMatch goes back.
  if (candidates.size() < 2) return result;
  uint32_t bestD = 4294967295u, secondD = 4294967295u;
  for (const LensKeypoint* candidate : candidates) {
    const uint32_t d = DescriptorDistance(candidate->descriptor, query.descriptor);
    // A nonzero tie with the best goes to second place and brings the ratio to about 1; distances
    // 30 and 100 give 0.3, which passes a limit of 0.4.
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

// Keys come from addresses, so they identify a pair only while both keypoints exist; XOR makes the
// order of the arguments irrelevant.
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
    // The point of a goes first here too, although the query came from b.
    if (out) out->push_back({m.best->x, m.best->y, kb->x, kb->y, m.ratio});
  }
  return count;
}

}  // namespace zentrava
