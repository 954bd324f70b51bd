#include "stitch/seams/LensGainSolver.h"

#include <algorithm>
#include <cfloat>
#include <new>

#include "stitch/core/KeyValueArray.h"
#include "stitch/core/WorkerTeam.h"
#include "stitch/engine/StitchTables.h"

namespace {

constexpr int kMaxSolvedLenses = 30;  // a 31st (nadir) image keeps its gains
constexpr int kLensCount25 = 25;
constexpr double kFirstStep = 0.05;
constexpr double kStepFactor = 0.8;
constexpr int kTrials = 4;            // trial values s + k step for k = -4 .. 4
constexpr double kFlagScore = 0.6;

double Cap(double step) { return step * 8 + 0.01; }

// The cheapest of the nine trial values s + k step (k = -4 .. 4; the first
// strictly cheaper one wins). When all nine cost the same (no usable
// neighbour, or every term at its cap) nothing tells them apart and s stays.
template <typename Cost>
double ChooseTrial(double s, double step, Cost cost) {
  double bestCost = DBL_MAX, bestValue = 1.0, firstCost = 0;
  bool allEqual = true;
  for (int k = -kTrials; k <= kTrials; ++k) {
    const double value = s + k * step;
    const double c = cost(value);
    if (k == -kTrials)
      firstCost = c;
    else if (c != firstCost)
      allEqual = false;
    if (c < bestCost) {
      bestCost = c;
      bestValue = value;
    }
  }
  return allEqual ? s : bestValue;
}

}  // namespace

void LensGainSolver::Reserve(int count) {
  lensCount = count;
  lenses.reserve(lenses.size() + static_cast<size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) lenses.push_back(std::make_unique<LensBalance>(i, count));
}

GainSampleBlock* LensGainSolver::NewPairBlock() {
  void* memory = Allocate(static_cast<int>(sizeof(GainSampleBlock)));
  if (!memory) return nullptr;
  const StitchTables& tables = *StitchTables::Instance();
  auto* block = new (memory) GainSampleBlock;
  for (GainSample& s : block->samples) {
    for (int c = 0; c < 3; ++c) {
      s.raw[c] = s.model[c] = tables.toneDecode[0];
      s.offsetCoef[c] = 0;
    }
    s.present = 0;
  }
  block->lensCount = lensCount;
  block->toneTable = tables.toneEncodeWide;
  blocks.push_back(block);
  return block;
}

int LensGainSolver::SolvedLenses() const {
  return std::min({lensCount, kMaxSolvedLenses, static_cast<int>(lenses.size())});
}

void LensGainSolver::Solve(WorkerTeam* team) {
  if (lenses.empty()) return;
  for (auto& lens : lenses) lens->Build(blocks);
  auto iterate = [this](int k) {
    const int channel = k + 1;
    if (lensCount == kLensCount25)
      IteratePerLens(channel);
    else
      IteratePerRow(channel);
  };
  ForOnTeam(team, 2, iterate);
  for (int channel = 1; channel <= 2; ++channel) Normalise(channel);
  FlagOffsetLenses();
}

// Each lens in turn tries its gain +-4 steps and keeps the cheapest.
void LensGainSolver::IteratePerLens(int channel) {
  const int n = SolvedLenses();
  double step = kFirstStep;
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    const double cap = Cap(step);
    for (int i = 0; i < n; ++i) {
      LensBalance& lens = *lenses[i];
      if (static_cast<int>(lens.ownSamples.size()) < kMinLensBlocks) continue;
      const double s = lens.gains[channel];
      const double chosen = ChooseTrial(s, step, [&](double value) {
        lens.gains[channel] = value;
        lens.ApplyGain(channel);
        return lens.ChromaMismatch(channel, cap);
      });
      lens.gains[channel] = chosen;
      lens.ApplyGain(channel);
    }
    step *= kStepFactor;
  }
}

// The three camera rows (lens index mod 3) share one gain per channel; the
// row's cost is the sum of its lenses' costs.
void LensGainSolver::IteratePerRow(int channel) {
  const int n = SolvedLenses();
  double step = kFirstStep;
  for (int iteration = 0; iteration < kIterations; ++iteration) {
    const double cap = Cap(step);
    for (int row = 0; row < 3 && row < n; ++row) {
      const double s = lenses[row]->gains[channel];
      auto setRow = [&](double value) {
        for (int i = row; i < n; i += 3) {
          lenses[i]->gains[channel] = value;
          lenses[i]->ApplyGain(channel);
        }
      };
      setRow(ChooseTrial(s, step, [&](double value) {
        setRow(value);
        double cost = 0;
        for (int i = row; i < n; i += 3) cost += lenses[i]->ChromaMismatch(channel, cap);
        return cost;
      }));
    }
    step *= kStepFactor;
  }
}

void LensGainSolver::Normalise(int channel) {
  const int n = SolvedLenses();
  double sum = 0;
  for (int i = 0; i < std::max(1, n) && i < static_cast<int>(lenses.size()); ++i) sum += lenses[i]->gains[channel];
  // A sum that is not positive gives no sensible scale: the gains stay.
  if (!(sum > 0)) return;
  const double scale = n / sum;
  for (int i = 0; i < n; ++i) {
    lenses[i]->gains[channel] *= scale;
    lenses[i]->ApplyGain(channel);
  }
}

void LensGainSolver::FlagOffsetLenses() {
  const int scored = std::min(std::max(1, SolvedLenses()), static_cast<int>(lenses.size()));
  if (scored <= 0) return;
  KeyValueArray order;
  order.keys = new double[scored];
  order.values = new int64_t[scored];
  order.count = scored;
  for (int i = 0; i < scored; ++i) {
    LensBalance& lens = *lenses[i];
    lens.offsetFlag = 0;
    lens.EstimateOffset();
    order.keys[i] = lens.offsetEstimate;
    order.values[i] = i;
  }
  order.SortDescending();
  const int candidates = std::min(scored, lensCount == kLensCount25 ? 9 : 10);
  for (int k = 0; k < candidates; ++k)
    if (order.keys[k] > kFlagScore) lenses[static_cast<size_t>(order.values[k])]->offsetFlag = 1;
}

void LensGainSolver::Reset() {
  for (auto& lens : lenses) lens->Free();
  lenses.clear();
  blocks.clear();
  lensCount = 0;
  Clear();
}
