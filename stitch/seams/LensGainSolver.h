// Per-lens colour gains from panorama cells that several lenses see: green
// and red gains (blue is the reference and stays 1.0) chosen so that the
// colour ratios of neighbouring lenses agree in their shared cells, plus a
// flag for lenses whose colours look shifted by an additive offset.
//
// Use: Reserve(lens count), NewPairBlock() once per sampled cell (the caller
// fills the block), Solve(), read lenses[i]->gains and ->offsetFlag, Reset().
// The sample blocks live in the solver's arena and die together in Reset.
#pragma once

#include <memory>
#include <vector>

#include "stitch/core/BlockArena.h"
#include "stitch/seams/GainSampleBlock.h"
#include "stitch/seams/LensBalance.h"

class WorkerTeam;

class LensGainSolver : public BlockArena {
public:
  static constexpr int kIterations = 40;
  static constexpr int kMinLensBlocks = 16;  // per-lens iteration: fewer blocks, gain not adjusted

  LensGainSolver() = default;
  ~LensGainSolver() { Reset(); }

  // Appends lensCount fresh records (gains 1.0, offsets 0) to an empty solver.
  void Reserve(int lensCount);
  // Room for that many block pointers.
  void ReserveBlocks(size_t count) { blocks.reserve(count); }
  // A new block from the arena, registered with the solver; every slot not
  // present, raw and model at the tone-to-linear table's first value. Null
  // when the arena has no memory.
  GainSampleBlock* NewPairBlock();
  // Gains of every lens (the per-lens iteration for exactly 25 lenses, the
  // per-row iteration of the three camera rows otherwise), then the offset
  // flags. Nothing without lenses.
  // With a team the two chroma channels iterate side by side: each writes
  // only its own gains and model values.
  void Solve(WorkerTeam* team = nullptr);
  // Scores every taking-part lens's offset and flags those with the highest
  // scores above 0.6 (at most 9 for 25 lenses, 10 otherwise).
  void FlagOffsetLenses();
  // Frees the records, forgets the blocks and clears the arena.
  void Reset();

  std::vector<std::unique_ptr<LensBalance>> lenses;
  std::vector<GainSampleBlock*> blocks;
  int lensCount = 0;

private:
  // Lenses taking part in the solution: the first min(count, 30).
  int SolvedLenses() const;
  void IteratePerLens(int channel);
  void IteratePerRow(int channel);
  // Scales the channel's gains of the taking-part lenses to mean 1.
  void Normalise(int channel);
};
