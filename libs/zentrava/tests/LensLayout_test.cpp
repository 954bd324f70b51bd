// The two lens layouts through the exports: lens pairs, their order, the
// neighbours of every lens, and the getters' bounds.
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

#include "libs/zentrava/tests/ZentravaFixtures.h"

namespace {

using Pair = std::pair<int, int>;

// Reads the pairs back in index order through the getters, so the result reflects whatever layout
// the latest ConfigMatchInit set up. Call it only after an init.
std::vector<Pair> ListedPairs() {
  std::vector<Pair> pairs;
  for (int k = 0; k < ConfigGetMatchNum(); ++k)
    pairs.emplace_back(ConfigGetMatchRelateImageIndex(k, 0), ConfigGetMatchRelateImageIndex(k, 1));
  return pairs;
}

TEST(LensLayout, TwentyFiveLensesGiveFiftyFivePairs) {
  zentravatest::MatcherGuard guard;
  for (int lensParam : {0, 12345}) {  // no effect on the layout
    // The second round initialises again with no clean in between, so the new layout has to
    // replace the old one: appended pairs would give 110.
    ASSERT_EQ(ConfigMatchInit(25, lensParam), 0);
    const std::vector<Pair> pairs = ListedPairs();
    // Must stop the test on failure, because the iterator arithmetic below needs at least 13
    // pairs.
    ASSERT_EQ(pairs.size(), 55u);
    const std::vector<Pair> first = {{0, 1}, {0, 2}, {0, 3}, {0, 4}, {0, 5}, {1, 2}, {1, 5},
                                     {1, 6}, {1, 7}, {1, 8}, {2, 3}, {2, 8}, {2, 9}};
    EXPECT_EQ(std::vector<Pair>(pairs.begin(), pairs.begin() + first.size()), first);
    const std::vector<Pair> last = {{21, 22}, {21, 24}, {22, 24}, {23, 24}};
    EXPECT_EQ(std::vector<Pair>(pairs.end() - last.size(), pairs.end()), last);
    int neighbours[25] = {};
    for (const Pair& p : pairs) {
      EXPECT_LT(p.first, p.second);
      // A pair counts for both its lenses, so the counts add up to 2 * 55 = 110, which agrees with
      // the table below: 2 * 6 + 6 * 5 + 17 * 4.
      ++neighbours[p.first];
      ++neighbours[p.second];
    }
    for (int lens = 0; lens < 25; ++lens) {
      const std::set<int> six = {1, 23}, five = {0, 2, 5, 16, 20, 24};
      const int expected = six.count(lens) ? 6 : five.count(lens) ? 5 : 4;
      EXPECT_EQ(neighbours[lens], expected) << "lens " << lens;
    }
  }
}

TEST(LensLayout, AnyOtherCountGivesTheThirtyImageColumns) {
  zentravatest::MatcherGuard guard;
  // Within each column the vertically adjacent lenses, between adjacent
  // columns the lenses of the same row.
  std::set<Pair> expected;
  // Lens 3c + r is row r of column c. Two vertical pairs in each of 10 columns make 20.
  for (int c = 0; c < 10; ++c) {
    expected.insert({3 * c, 3 * c + 1});
    expected.insert({3 * c + 1, 3 * c + 2});
  }
  // The columns close into a ring: lens 27 wraps to (27 + 3) % 30 = 0, stored as {0, 27} because
  // the smaller index goes first. These 30 and the 20 vertical ones make 50.
  for (int i = 0; i < 30; ++i) expected.insert({std::min(i, (i + 3) % 30), std::max(i, (i + 3) % 30)});
  for (int lensCount : {30, 31, 3}) {
    ASSERT_EQ(ConfigMatchInit(lensCount, 0), 0);
    const std::vector<Pair> pairs = ListedPairs();
    ASSERT_EQ(pairs.size(), 50u) << lensCount;
    // The set ignores order and repeats; together with the size of 50 checked above, equality also
    // rules out duplicates.
    EXPECT_EQ(std::set<Pair>(pairs.begin(), pairs.end()), expected) << lensCount;
    const std::vector<Pair> first = {{0, 1}, {0, 3}, {0, 27}, {1, 2}, {1, 4}, {1, 28}, {2, 5}, {2, 29}, {3, 4}};
    EXPECT_EQ(std::vector<Pair>(pairs.begin(), pairs.begin() + first.size()), first);
    EXPECT_EQ(pairs[48], Pair(27, 28));
    EXPECT_EQ(pairs[49], Pair(28, 29));
  }
}

TEST(LensLayout, GettersAnswerMinusOneOutOfRange) {
  zentravatest::MatcherGuard guard;
  for (int lensCount : {25, 30}) {
    ASSERT_EQ(ConfigMatchInit(lensCount, 0), 0);
    const int pairs = lensCount == 25 ? 55 : 50;
    struct Case {
      int match, which, expected;
    };
    // The last valid index is pairs - 1, whose second lens is the highest one, 24 or 29.
    const Case relate[] = {{0, 0, 0}, {0, 1, 1}, {0, 2, -1}, {0, -1, -1}, {-1, 0, -1}, {pairs, 0, -1}, {pairs - 1, 1, lensCount == 25 ? 24 : 29}};
    for (const Case& c : relate)
      EXPECT_EQ(ConfigGetMatchRelateImageIndex(c.match, c.which), c.expected) << c.match << ", " << c.which;
    // Before matching, an existing lens pair answers 0, which keeps it distinct from the -1 of a
    // bad index.
    const Case counts[] = {{0, 0, 0}, {pairs - 1, 0, 0}, {-1, 0, -1}, {pairs, 0, -1}};
    for (const Case& c : counts) EXPECT_EQ(ConfigGetMatchedPairNum(c.match), c.expected) << c.match;
    // No pair exists before matching: pair 0 is already one past the count.
    const Case pairCases[] = {{0, 0, -1}, {0, -1, -1}, {-1, 0, -1}, {pairs, 0, -1}};
    for (const Case& c : pairCases) {
      // Filled with 7 so that the zeros checked below can only come from the getter.
      double v[5] = {7, 7, 7, 7, 7};
      EXPECT_EQ(ConfigGetMatchedPair(&v[0], &v[1], &v[2], &v[3], &v[4], c.match, c.which), -1);
      for (double x : v) EXPECT_EQ(x, 0.0);
    }
    const std::vector<uint8_t> flat = zentravatest::ConstantImage();
    // Lens indices start at 0, so lensCount itself is the first one out of range.
    EXPECT_EQ(ConfigInitImageDIB(lensCount, flat.data(), 0, 0), -1);
    EXPECT_EQ(ConfigInitImageDIB(-1, flat.data(), 0, 0), -1);
    EXPECT_EQ(ConfigInitImageDIB(0, nullptr, 0, 0), -1);
    // The refused images leave the layout as it was.
    EXPECT_EQ(ConfigGetMatchNum(), pairs);
  }
  EXPECT_EQ(ConfigMatchClean(), 0);
  // Cleaning again with nothing left to clean still succeeds.
  EXPECT_EQ(ConfigMatchClean(), 0);
}

}  // namespace
