/*
 * Applies one lens's gains and offsets to its samples and scores the result against the lenses it
 * overlaps. Build must run first, as it gathers the blocks and neighbours that the other methods
 * loop over. ApplyGain then turns raw into model, and both mismatch scores read only model, so
 * they are stale until it has run for the channels in use.
 */
#include "stitch/seams/LensBalance.h"

#include <cfloat>
#include <cmath>
#include <algorithm>
#include <cstdlib>

namespace {

constexpr int kMinOffsetSamples = 5;   // neighbours sharing fewer blocks do not score offsets
constexpr int kOffsetSteps = 128;      // offsets 0, -1/8, .. -127/8
constexpr int64_t kToneDiffCap = 8192;
constexpr int64_t kToneIndexMax = 2097151;

int32_t Q14(double gain) { return static_cast<int32_t>(gain * 16384 + 0.5); }
int32_t Q8(double offset) { return static_cast<int32_t>(offset * 256 + 0.5); }

}  // namespace

LensBalance::LensBalance(int index, int count) : lensIndex(index), lensCount(count) {}

// The lists hold pointers into the caller's blocks, which must outlive them. Lists from an earlier
// call are dropped first, so a rebuild starts empty.
void LensBalance::Build(const std::vector<GainSampleBlock*>& blocks) {
  Free();
  int shared[GainSampleBlock::kSlots] = {};
  for (GainSampleBlock* b : blocks) {
    if (!b->samples[lensIndex].present) continue;
    ownSamples.push_back(b);
    for (int l = 0; l < GainSampleBlock::kSlots; ++l)
      if (b->samples[l].present) ++shared[l];
  }
  for (int l = 0; l < GainSampleBlock::kSlots; ++l) {
    if (l == lensIndex || shared[l] < 2) continue;
    // The record holds 12 neighbours; a lens with more keeps the 12 of lowest
    // index and leaves the others out of its scores.
    if (neighbourCount == kMaxNeighbours) break;
    std::vector<GainSampleBlock*>& list = neighbourSamples[neighbourCount];
    list.reserve(shared[l]);
    for (GainSampleBlock* b : ownSamples)
      if (b->samples[l].present) list.push_back(b);
    neighbourLenses[neighbourCount++] = l;
  }
}

// Fixed-point step in 64 bits: raw 1000 at gain 1.5 (24576 in Q14) gives 1500, and a coefficient
// of 256 with offset 2 (512 in Q8) adds 2.
void LensBalance::ApplyGain(int channel) {
  const int64_t g = Q14(gains[channel]);
  const int64_t o = Q8(offsets[channel]);
  for (GainSampleBlock* b : ownSamples) {
    GainSample& s = b->samples[lensIndex];
    const int64_t v = ((s.raw[channel] * g + 8192) >> 14) + ((s.offsetCoef[channel] * o) >> 16);
    const int32_t v32 = static_cast<int32_t>(v);
    s.model[channel] = v32 > 0 ? v32 : 0;
  }
}

double LensBalance::ChromaMismatch(int channel, double cap) const {
  double sum = 0;
  for (int slot = 0; slot < neighbourCount; ++slot) {
    const int other = neighbourLenses[slot];
    if (lensCount != 25 && other % 3 == lensIndex % 3) continue;  // same camera row
    for (const GainSampleBlock* b : neighbourSamples[slot]) {
      const double a0 = b->samples[lensIndex].model[0], ac = b->samples[lensIndex].model[channel];
      const double b0 = b->samples[other].model[0], bc = b->samples[other].model[channel];
      // The ratio gap is scaled by the pair's mean level: 50/100 against 40/100 gives 0.1 * 200 /
      // 90, about 0.22. Black samples can yield 0 / 0, which counts as the full cap.
      const double m = std::fabs(ac / (a0 + 1e-9) - bc / (b0 + 1e-9)) * (a0 + b0) / (ac + bc);
      sum += std::isnan(m) ? cap : std::fmin(m, cap);
    }
  }
  return sum;
}

int64_t LensBalance::ToneMismatch(int slot, int channel) const {
  const int other = neighbourLenses[slot];
  int64_t sum = 0;
  for (const GainSampleBlock* b : neighbourSamples[slot]) {
    const int64_t a = std::clamp<int64_t>(b->samples[lensIndex].model[channel], 0, kToneIndexMax);
    const int64_t n = std::clamp<int64_t>(b->samples[other].model[channel], 0, kToneIndexMax);
    // The cap keeps a single badly differing block from outweighing the rest of the sum.
    sum += std::min<int64_t>(std::llabs(int64_t(b->toneTable[a]) - b->toneTable[n]), kToneDiffCap);
  }
  return sum;
}

void LensBalance::EstimateOffset() {
  double lowest = DBL_MAX;
  for (int c = 0; c < 3; ++c) {
    double best[kMaxNeighbours];
    for (double& b : best) b = DBL_MAX;
    for (int d = 0; d < kOffsetSteps; ++d) {
      offsets[c] = -d / 8.0;
      ApplyGain(c);
      for (int slot = 0; slot < neighbourCount; ++slot) {
        if (neighbourSamples[slot].size() < kMinOffsetSamples) continue;
        const double mismatch = static_cast<double>(ToneMismatch(slot, c));
        // Strictly less, so a flat stretch of the sweep does not push the offset further down. If
        // the mismatch last falls at d = 12, lowest becomes -1.5 and the estimate 1.5.
        if (mismatch < best[slot]) {
          best[slot] = mismatch;
          lowest = std::fmin(lowest, -d / 8.0);
        }
      }
    }
    offsets[c] = 0;
    ApplyGain(c);
  }
  offsetEstimate = -lowest;
}

void LensBalance::Free() {
  ownSamples.clear();
  ownSamples.shrink_to_fit();
  // Clearing alone would keep the capacity, hence the shrink request; the blocks themselves are
  // not deleted.
  for (int slot = 0; slot < kMaxNeighbours; ++slot) {
    neighbourSamples[slot].clear();
    neighbourSamples[slot].shrink_to_fit();
  }
  neighbourCount = 0;
}
