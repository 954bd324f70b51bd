// Per-lens record of the lens gain solver: the sample blocks the lens appears
// in, its neighbours (lenses sharing at least two blocks), its per-channel
// gains and offsets, and the scores the solver minimises.
#pragma once

#include <cstdint>
#include <vector>

#include "stitch/seams/GainSampleBlock.h"

class LensBalance {
public:
  static constexpr int kMaxNeighbours = 12;

  LensBalance(int lensIndex, int lensCount);

  // Collects this lens's blocks from the solver's list and makes every other
  // lens that shares at least two of them a neighbour (lens-index order).
  void Build(const std::vector<GainSampleBlock*>& blocks);
  // Writes model[channel] of this lens in every own block from raw, the gain
  // (Q14) and the offset (Q8, weighted by offsetCoef); results below 1 become 0.
  void ApplyGain(int channel);
  // Remaining mismatch of the channel's chroma ratio against all neighbours,
  // each term capped at cap.
  double ChromaMismatch(int channel, double cap) const;
  // Sweeps a negative offset per channel and stores in offsetEstimate the
  // largest offset (d / 8) at which some neighbour's tone mismatch still fell;
  // -(largest double) when no neighbour shares 5 blocks. Offsets end at 0 with
  // the gains re-applied.
  void EstimateOffset();
  // Releases the block lists.
  void Free();

  double offsets[3] = {0, 0, 0};
  double gains[3] = {1.0, 1.0, 1.0};
  int lensIndex;
  int lensCount;
  std::vector<GainSampleBlock*> ownSamples;
  std::vector<GainSampleBlock*> neighbourSamples[kMaxNeighbours];
  int neighbourLenses[kMaxNeighbours] = {};
  int neighbourCount = 0;
  double offsetEstimate = 0;
  uint8_t offsetFlag = 0;

private:
  int64_t ToneMismatch(int slot, int channel) const;
};
