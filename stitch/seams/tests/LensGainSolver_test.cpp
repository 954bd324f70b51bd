#include "stitch/seams/LensGainSolver.h"

#include <gtest/gtest.h>

#include <cmath>
#include <initializer_list>
#include <vector>

#include "stitch/core/WorkerTeam.h"

namespace {

// Blocks made through the solver with an identity tone table.
class Blocks {
public:
  explicit Blocks(LensGainSolver& solver) : solver_(solver), tone_(1 << 21) {
    for (size_t i = 0; i < tone_.size(); ++i) tone_[i] = static_cast<int32_t>(i);
  }
  // A block seen by `lenses`; channel c of lens l holds value(l, c).
  template <typename F>
  void Add(std::initializer_list<int> lenses, F value, int64_t coef = 0) {
    GainSampleBlock* b = solver_.NewPairBlock();
    ASSERT_NE(b, nullptr);
    b->toneTable = tone_.data();
    for (int l : lenses) {
      GainSample& s = b->samples[l];
      s.present = 1;
      for (int c = 0; c < 3; ++c) {
        s.raw[c] = s.model[c] = value(l, c);
        s.offsetCoef[c] = coef;
      }
    }
  }

private:
  LensGainSolver& solver_;
  std::vector<int32_t> tone_;
};

// A scene colour per block: blue, green, red in linear light.
double SceneColour(int block, int c) { return 150000 + 40000 * std::sin(0.7 * block + 1.3 * c) + 30000 * c; }

double GreenError(int lens) { return 1.0 + 0.07 * std::sin(2.1 * lens); }
double RedError(int lens) { return 1.0 + 0.07 * std::cos(1.3 * lens + 0.4); }

// A mesh like a camera's: lens k shares `perPair` blocks with each of the
// lenses k + 1, k + 3 and k + 7 (mod n); lens k's light is the scene times
// its errors.
void Mesh(Blocks& blocks, int n, int perPair, double (*green)(int), double (*red)(int)) {
  int id = 0;
  for (int k = 0; k < n; ++k)
    for (int step : {1, 3, 7})
      for (int b = 0; b < perPair; ++b, ++id)
        blocks.Add({k, (k + step) % n}, [&](int l, int c) {
          const double e = c == 1 ? green(l) : c == 2 ? red(l) : 1.0;
          return static_cast<int32_t>(SceneColour(id, c) * e);
        });
}

TEST(LensGainSolver, PerLensGainsUndoTheLensErrorsNormalisedToMeanOne) {
  LensGainSolver solver;
  solver.Reserve(25);
  Blocks blocks(solver);
  Mesh(blocks, 25, 6, GreenError, RedError);
  solver.Solve();
  for (int c = 1; c <= 2; ++c) {
    double sum = 0, meanGain = 0;
    for (int k = 0; k < 25; ++k) sum += 1 / (c == 1 ? GreenError(k) : RedError(k));
    for (int k = 0; k < 25; ++k) {
      const double expected = 1 / (c == 1 ? GreenError(k) : RedError(k)) * 25 / sum;
      EXPECT_NEAR(solver.lenses[k]->gains[c], expected, 0.004 * expected) << "lens " << k << " channel " << c;
      meanGain += solver.lenses[k]->gains[c] / 25;
    }
    EXPECT_NEAR(meanGain, 1.0, 1e-12);
  }
  for (const auto& lens : solver.lenses) EXPECT_EQ(lens->gains[0], 1.0);
}

// The 30-lens layout: each row (lens index mod 3) shares one gain per
// channel; a 31st image takes no part and keeps 1.0.
TEST(LensGainSolver, PerRowGainsAreSharedAndTheNadirImageKeepsItsGains) {
  for (int count : {30, 31}) {
    LensGainSolver solver;
    solver.Reserve(count);
    Blocks blocks(solver);
    auto rowGreen = [](int l) { return l >= 30 ? 1.3 : 1.0 + 0.06 * (l % 3) - 0.05; };
    auto rowRed = [](int l) { return l >= 30 ? 0.7 : 1.0 - 0.04 * (l % 3) + 0.03; };
    for (int k = 0; k < 30; ++k)
      for (int b = 0; b < 4; ++b) {
        const int id = k * 4 + b;
        const int other = count == 31 && b == 0 ? 30 : (k + 1) % 30;
        blocks.Add({k, other}, [&](int l, int c) {
          const double e = c == 1 ? rowGreen(l) : c == 2 ? rowRed(l) : 1.0;
          return static_cast<int32_t>(SceneColour(id, c) * e);
        });
      }
    solver.Solve();
    for (int c = 1; c <= 2; ++c) {
      double sum = 0;
      for (int k = 0; k < 30; ++k) sum += 1 / (c == 1 ? rowGreen(k) : rowRed(k));
      for (int k = 0; k < 30; ++k) {
        EXPECT_EQ(solver.lenses[k]->gains[c], solver.lenses[k % 3]->gains[c]) << count << " lens " << k;
        const double expected = 1 / (c == 1 ? rowGreen(k) : rowRed(k)) * 30 / sum;
        EXPECT_NEAR(solver.lenses[k]->gains[c], expected, 0.005 * expected) << count << " lens " << k;
      }
    }
    if (count == 31) {
      for (int c = 0; c < 3; ++c) EXPECT_EQ(solver.lenses[30]->gains[c], 1.0);
    }
  }
}

// With a team the chroma channels iterate side by side: every gain and flag
// is that of one thread, per lens (25) and per row (30).
TEST(LensGainSolver, ATeamGivesTheGainsOfOneThread) {
  WorkerTeam team(3);
  for (int count : {25, 30}) {
    LensGainSolver one, shared;
    one.Reserve(count);
    shared.Reserve(count);
    Blocks oneBlocks(one), sharedBlocks(shared);
    Mesh(oneBlocks, count, 6, GreenError, RedError);
    Mesh(sharedBlocks, count, 6, GreenError, RedError);
    one.Solve();
    shared.Solve(&team);
    for (int k = 0; k < count; ++k) {
      for (int c = 0; c < 3; ++c) EXPECT_EQ(shared.lenses[k]->gains[c], one.lenses[k]->gains[c]) << count << " " << k;
      EXPECT_EQ(shared.lenses[k]->offsetFlag, one.lenses[k]->offsetFlag) << count << " " << k;
    }
    EXPECT_NE(one.lenses[1]->gains[2], 1.0);
  }
}

// When all nine trial values cost the same, nothing tells them apart: the
// gain stays (walking to the lowest value each time would take it to ~0).
TEST(LensGainSolver, EqualTrialCostsKeepTheGain) {
  struct Case {
    const char* name;
    int lensCount;
    bool black;  // lens 5 sees only black next to lens 6; else it is alone
  };
  for (const Case& t : {Case{"isolated lens", 25, false}, Case{"black lens", 25, true},
                        Case{"row without neighbours", 30, false}}) {
    LensGainSolver solver;
    solver.Reserve(t.lensCount);
    Blocks blocks(solver);
    for (int b = 0; b < 20; ++b) {
      if (t.black)
        blocks.Add({5, 6}, [](int l, int) { return l == 5 ? 0 : 120000; });
      else
        blocks.Add({5}, [&](int, int c) { return static_cast<int32_t>(SceneColour(b, c)); });
    }
    solver.Solve();
    for (const auto& lens : solver.lenses)
      for (int c = 0; c < 3; ++c) EXPECT_EQ(lens->gains[c], 1.0) << t.name << " lens " << lens->lensIndex;
  }
}

// A lens with 15 blocks is left alone by the iteration (its gain stays 1.0
// until the normalisation scales every gain alike); with 16 it is adjusted.
TEST(LensGainSolver, LensWithFifteenBlocksIsOnlyNormalised) {
  for (int own : {15, 16}) {
    LensGainSolver solver;
    solver.Reserve(25);
    Blocks blocks(solver);
    auto green = [](int l) { return l == 24 ? 1.08 : 1.0; };
    for (int k = 0; k < 23; ++k)
      for (int b = 0; b < 12; ++b) {
        const int id = k * 12 + b;
        blocks.Add({k, k + 1}, [&](int, int c) { return static_cast<int32_t>(SceneColour(id, c)); });
      }
    for (int b = 0; b < own; ++b)
      blocks.Add({23, 24}, [&](int l, int c) {
        return static_cast<int32_t>(SceneColour(1000 + b, c) * (c == 1 ? green(l) : 1.0));
      });
    solver.Solve();
    // Unadjusted, lens 24 keeps its 8 % green surplus against the others.
    const double ratio = solver.lenses[24]->gains[1] / solver.lenses[0]->gains[1];
    if (own == 15)
      EXPECT_EQ(ratio, 1.0);
    else
      EXPECT_NEAR(ratio, 1 / 1.08, 0.004);
  }
}

// Lens i (1 .. 13) shares 6 blocks with lens 0 and is brighter by D_i x 256
// in every channel, which an offset of -D_i / 8 takes out: its score is
// D_i / 8. The highest scores above 0.6 are flagged, at most 9 for 25 lenses
// and 10 for the other layouts.
TEST(LensGainSolver, FlagsTheHighestOffsetScoresAboveTheLimit) {
  struct Case {
    int lensCount;
    int limit;
  };
  for (const Case& t : {Case{25, 9}, Case{30, 10}}) {
    LensGainSolver solver;
    solver.Reserve(t.lensCount);
    Blocks blocks(solver);
    auto steps = [](int l) { return l == 0 ? 0 : l == 13 ? 4 : 7 + l; };  // scores 1.0 .. 2.375; lens 13: 0.5
    for (int l = 1; l <= 13; ++l)
      for (int b = 0; b < 6; ++b)
        blocks.Add({0, l}, [&](int lens, int) { return 200000 + 256 * steps(lens); }, 8 * 65536);
    solver.Solve();
    for (int l = 1; l <= 12; ++l) EXPECT_DOUBLE_EQ(solver.lenses[l]->offsetEstimate, steps(l) / 8.0) << l;
    EXPECT_DOUBLE_EQ(solver.lenses[13]->offsetEstimate, 0.5);
    int flagged = 0;
    for (int l = 0; l < t.lensCount; ++l) {
      const bool expected = l >= 13 - t.limit && l <= 12;
      EXPECT_EQ(solver.lenses[l]->offsetFlag, expected ? 1 : 0) << t.lensCount << " lens " << l;
      flagged += solver.lenses[l]->offsetFlag;
    }
    EXPECT_EQ(flagged, t.limit);
  }
}

TEST(LensGainSolver, ResetEmptiesTheSolverForTheNextStitch) {
  LensGainSolver solver;
  solver.Reserve(25);
  Blocks blocks(solver);
  Mesh(blocks, 25, 2, GreenError, RedError);
  EXPECT_EQ(solver.blocks.size(), 150u);
  EXPECT_GT(solver.BlockCount(), 0);
  solver.Reset();
  EXPECT_TRUE(solver.lenses.empty());
  EXPECT_TRUE(solver.blocks.empty());
  EXPECT_EQ(solver.BlockCount(), 0);
  solver.Solve();  // nothing to do without lenses
  solver.Reserve(30);
  EXPECT_EQ(solver.lenses.size(), 30u);
  for (const auto& lens : solver.lenses) EXPECT_EQ(lens->lensCount, 30);
}

}  // namespace
