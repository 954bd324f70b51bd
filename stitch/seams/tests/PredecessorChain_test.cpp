#include "stitch/seams/PredecessorChain.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <tuple>
#include <vector>

namespace {

using Visit = std::tuple<int, int, int, int>;  // entry column, row, level, step

// Windows of `narrow` cells with a wide one every `every` steps from `first` on.
std::vector<int> Windows(int narrow, int wide, int first, int every) {
  std::vector<int> w(PredecessorChain::kWindowSteps, narrow);
  for (int n = first; n < PredecessorChain::kWindowSteps; n += every) w[static_cast<size_t>(n)] = wide;
  return w;
}

// Chains that mostly walk on by one cell from the newest point, now and then
// branch from an older point or jump far (as across the wrap column). Levels
// are random, or with a level step move by at most that many levels from the
// predecessor's, now and then by nine.
void Grow(PredecessorChain& chain, int count, unsigned seed, int levelStep = 0) {
  std::mt19937 random(seed);
  std::vector<int> column, row, level;
  for (int i = 0; i < count; ++i) {
    const int pick = static_cast<int>(random() % 100);
    int predecessor = i == 0 || pick < 1 ? -1 : pick < 8 ? static_cast<int>(random() % i) : i - 1;
    int c = 0, r = 0;
    if (predecessor >= 0) {
      c = column[static_cast<size_t>(predecessor)] + static_cast<int>(random() % 3) - 1;
      r = row[static_cast<size_t>(predecessor)] + static_cast<int>(random() % 3) - 1;
      if (pick >= 97) c += static_cast<int>(random() % 600) - 300;
    }
    int l = static_cast<int>(random() % 40);
    if (levelStep > 0 && predecessor >= 0) {
      l = level[static_cast<size_t>(predecessor)] + static_cast<int>(random() % (2 * levelStep + 1)) - levelStep;
      if (pick == 50) l += 9;
    }
    column.push_back(c);
    row.push_back(r);
    level.push_back(l);
    EXPECT_EQ(chain.Add(c, r, l, predecessor), i);
  }
}

// The plain walk: every step back, tested against its window.
std::vector<Visit> Plain(const PredecessorChain& chain, const std::vector<int>& window, int entry) {
  std::vector<Visit> out;
  const PredecessorChain::Entry& c = chain[entry];
  int n = 0;
  for (int at = entry; at >= 0; at = chain.Predecessor(at), ++n) {
    const PredecessorChain::Entry& a = chain[at];
    const int w = window[static_cast<size_t>(n & 767)];
    if (std::abs(a.column - c.column) < w && std::abs(a.row - c.row) < w) out.emplace_back(a.column, a.row, a.level, n);
  }
  return out;
}

TEST(PredecessorChain, WalkVisitsTheStepsOfThePlainWalk) {
  const std::vector<std::vector<int>> windows = {Windows(10, 128, 0, 37), Windows(3, 40, 5, 11), Windows(6, 6, 0, 1),
                                                 Windows(10, 128, 0, 37), Windows(3, 40, 5, 11)};
  // The last two chains change levels by at most two a step, as the search's
  // chains do.
  const int levelSteps[] = {0, 0, 0, 2, 2};
  for (size_t k = 0; k < windows.size(); ++k) {
    PredecessorChain chain(windows[k].data());
    Grow(chain, 6000, 17u + static_cast<unsigned>(k), levelSteps[k]);
    for (int entry = 0; entry < chain.Size(); entry += 7) {
      std::vector<Visit> seen;
      chain.ForEachNear(entry, [&](const PredecessorChain::Point& a, int n, int dx, int dy) {
        EXPECT_EQ(dx, std::abs(a.column - chain[entry].column));
        EXPECT_EQ(dy, std::abs(a.row - chain[entry].row));
        seen.emplace_back(a.column, a.row, a.level, n);
        return true;
      });
      ASSERT_EQ(seen, Plain(chain, windows[k], entry)) << "windows " << k << ", entry " << entry;
    }
  }
}

TEST(PredecessorChain, AncestorsAndStop) {
  const std::vector<int> window = Windows(10, 128, 0, 37);
  PredecessorChain chain(window.data());
  Grow(chain, 3000, 5u);
  for (int entry = 0; entry < chain.Size(); entry += 13)
    for (int steps : {0, 1, 7, 8, 9, 63, 64, 65, 511, 512, 600, 5000}) {
      int at = entry;
      for (int s = 0; s < steps && at >= 0; ++s) at = chain.Predecessor(at);
      ASSERT_EQ(chain.Ancestor(entry, steps), at) << entry << " " << steps;
    }
  // The walk ends at the first visit that says stop.
  int visits = 0;
  chain.ForEachNear(chain.Size() - 1, [&](const PredecessorChain::Point&, int, int, int) { return ++visits < 3; });
  EXPECT_EQ(visits, 3);
}

}  // namespace
