// The seam records' prices: projected key positions at a depth level and the
// patch costs of the spans, by the lens sampler of the seam search.
#include "stitch/engine/CellCandidates.h"

#include <algorithm>

#include "stitch/seams/SeamCosts.h"

namespace {

// A tenth of the largest float, so a few of these added up in TotalCostAt still give a finite sum.
constexpr float kOutOfRangeCost = 3.4028235e37f;

// Position at a level from the key cache, computing keys e and e + 1 when
// missing.
void Interpolate(KeyPositions& keys, int step, float reciprocal, int first, int level, int lens, int column, int row,
                 const LensSampler& sampler, int16_t* x, int16_t* y) {
  const int a = level - first;
  // A level 10 above first with a step of 4 lies between keys 2 and 3; with a reciprocal of 0.25
  // the weight t below is 10 * 0.25 - 2 = 0.5.
  const int e = a / step;
  for (int k = e; k <= e + 1; ++k) {
    if (k < 0 || k >= KeyPositions::kKeys) continue;
    if (keys.xy[k][0] < -0.5f) sampler.ProjectAtDepth(lens, column, row, first + k * step, &keys.xy[k][0], &keys.xy[k][1]);
  }
  // From the last key on, both indices meet on that key and the weights no longer matter.
  const int e0 = std::min(std::max(e, 0), KeyPositions::kKeys - 1);
  const int e1 = std::min(e0 + 1, KeyPositions::kKeys - 1);
  const float t = static_cast<float>(a) * reciprocal - static_cast<float>(e);
  *x = static_cast<int16_t>((1.0f - t) * keys.xy[e0][0] + t * keys.xy[e1][0] + 0.5f);
  *y = static_cast<int16_t>((1.0f - t) * keys.xy[e0][1] + t * keys.xy[e1][1] + 0.5f);
}

} // namespace

void SeamPath::ImagePositionAt(int level, const LensSampler& sampler, int16_t* x, int16_t* y) {
  Interpolate(keys, keyStep, keyStepReciprocal, first, level, lensB, column, row, sampler, x, y);
}

float SeamPath::CostAt(int level, const LensSampler& sampler, uint8_t* flag) {
  // This return leaves *flag as the caller set it.
  if (level < first || level > last) return kOutOfRangeCost;
  const size_t k = static_cast<size_t>(level - first);
  // A negative cached cost means the level has not been priced yet.
  if (costCache[k] > -0.5f) {
    *flag = flagCache[k];
    return costCache[k];
  }
  int16_t bx, by, ax, ay;
  ImagePositionAt(level, sampler, &bx, &by);
  // The record projects through its primaryLens, so this position fits lensA only while the two
  // are the same lens.
  record->ImagePositionAt(level, sampler, &ax, &ay);
  uint8_t missing = 0;
  const float cost = sampler.PatchCost(lensA, ax, ay, lensB, bx, by, &missing);
  costCache[k] = cost;
  flagCache[k] = missing;
  *flag = missing;
  return cost;
}

void CellCandidates::ImagePositionAt(int level, const LensSampler& sampler, int16_t* x, int16_t* y) {
  Interpolate(keys, keyStep, keyStepReciprocal, first, level, primaryLens, column, row, sampler, x, y);
}

// The flag ends as 1 only if every span reports its patch missing; an out-of-range span leaves f
// at 0 and clears it. Without spans the result is cost 0 and flag 1.
float CellCandidates::TotalCostAt(int level, const LensSampler& sampler, uint8_t* flag, float* w) {
  *w = weight;
  *flag = 1;
  float sum = 0.0f;
  for (const auto& span : spans) {
    uint8_t f = 0;
    sum += span->CostAt(level, sampler, &f);
    *flag = static_cast<uint8_t>(*flag & f);
  }
  return sum;
}
