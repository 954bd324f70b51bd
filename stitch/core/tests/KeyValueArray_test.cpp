/*
 * Checks sorting, rank selection and array ownership of KeyValueArray, which keeps a key array and
 * a value array in step. MakeArray gives each key its original index as value, so after a sort or
 * selection ValuesFollowKeys can look up where an entry came from and compare its key with the
 * original list. Expected key orders come from std::sort on a copy of the same input. The last
 * tests follow the arrays through Free, moves and Init, where pointers, count and capacity can
 * change separately.
 */
#include "stitch/core/KeyValueArray.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

// An array holding the given keys, each entry's value its original index.
KeyValueArray MakeArray(const std::vector<double>& keys) {
  // The arrays come from new[] and have one slot more than count, which stays unwritten; capacity
  // is not set here.
  KeyValueArray kv;
  kv.keys = new double[keys.size() + 1];
  kv.values = new int64_t[keys.size() + 1];
  kv.count = static_cast<int32_t>(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    kv.keys[i] = keys[i];
    kv.values[i] = static_cast<int64_t>(i);
  }
  return kv;
}

std::vector<double> Keys(const KeyValueArray& kv) { return std::vector<double>(kv.keys, kv.keys + kv.count); }

// Every value is a distinct original index and still sits beside its key.
::testing::AssertionResult ValuesFollowKeys(const KeyValueArray& kv, const std::vector<double>& original) {
  // Distinct values within range form a permutation when count equals the original size, so a
  // duplicated entry shows up as a repeated index.
  std::vector<bool> seen(original.size(), false);
  for (int i = 0; i < kv.count; ++i) {
    const int64_t v = kv.values[i];
    // The range tests come first because seen[v] would read outside the vector for a bad v.
    if (v < 0 || v >= static_cast<int64_t>(original.size()) || seen[v])
      return ::testing::AssertionFailure() << "value " << v << " at " << i << " is not a fresh index";
    seen[v] = true;
    const double k = kv.keys[i];
    // NaN differs from itself, so a NaN key needs its own test to match a NaN original.
    if (!(k == original[v] || (std::isnan(k) && std::isnan(original[v]))))
      return ::testing::AssertionFailure() << "entry " << i << " key " << k << " but value " << v << " had key "
                                           << original[v];
  }
  return ::testing::AssertionSuccess();
}

std::vector<double> RandomKeys(int n, int distinct, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> pick(0, distinct - 1);
  std::uniform_real_distribution<double> real(-1000.0, 1000.0);
  std::vector<double> keys(n);
  // A positive distinct gives exact multiples of 0.5, so 3 yields 0, 0.5 and 1.0 with many
  // repeats; 0 selects reals between -1000 and 1000.
  for (double& k : keys) k = distinct > 0 ? pick(rng) * 0.5 : real(rng);
  return keys;
}

std::vector<double> Ramp(int n, bool rising) {
  std::vector<double> keys(n);
  // For n = 3 this is 0, 1, 2 rising or 3, 2, 1 falling.
  for (int i = 0; i < n; ++i) keys[i] = rising ? i : n - i;
  return keys;
}

struct SortCase {
  const char* name;
  std::vector<double> keys;
};

// Sizes 6 to 9 lie on both sides of the 7-entry limit for insertion. 0.0 and -0.0 compare equal,
// so either order of the two passes. A quadratic sort would need about 5e11 comparisons on the
// million-entry ramps.
std::vector<SortCase> SortCases() {
  return {
      {"empty", {}},
      {"one", {4.0}},
      {"two", {2.0, 1.0}},
      {"six", RandomKeys(6, 0, 1)},
      {"seven", RandomKeys(7, 0, 2)},
      {"eight", RandomKeys(8, 0, 3)},
      {"nine", RandomKeys(9, 0, 9)},
      {"random 1000", RandomKeys(1000, 0, 4)},
      {"random 100000", RandomKeys(100000, 0, 5)},
      {"few distinct 5000", RandomKeys(5000, 3, 6)},
      {"all equal 300", RandomKeys(300, 1, 7)},
      {"negative and zero", {0.0, -0.0, -5.5, 3.0, -1e300, 1e300, 2.0, -2.0, 0.5, 7.0}},
      {"sorted 1e6", Ramp(1000000, true)},
      {"reverse 1e6", Ramp(1000000, false)},
  };
}

TEST(KeyValueArray, SortsMatchStdSort) {
  for (const SortCase& c : SortCases()) {
    for (bool ascending : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (ascending ? " ascending" : " descending"));
      KeyValueArray kv = MakeArray(c.keys);
      std::vector<double> expected = c.keys;
      if (ascending) {
        kv.SortAscending();
        std::sort(expected.begin(), expected.end());
      } else {
        kv.SortDescending();
        std::sort(expected.begin(), expected.end(), std::greater<double>());
      }
      // Keys alone could be right while the values were left behind, so the pairing is checked
      // separately.
      ASSERT_EQ(Keys(kv), expected);
      ASSERT_TRUE(ValuesFollowKeys(kv, c.keys));
    }
  }
}

TEST(KeyValueArray, DescendingCarriesValues) {
  KeyValueArray kv = MakeArray({1.0, 3.0, 2.0});
  kv.SortDescending();
  EXPECT_EQ(Keys(kv), (std::vector<double>{3.0, 2.0, 1.0}));
  // Key 3.0 started at index 1, 2.0 at 2 and 1.0 at 0, hence 1, 2, 0.
  EXPECT_EQ(std::vector<int64_t>(kv.values, kv.values + 3), (std::vector<int64_t>{1, 2, 0}));
}

TEST(KeyValueArray, ShortRunsUseInsertionLongerRunsArePartitioned) {
  // Runs of up to 7 entries are sorted by insertion, longer ones partitioned.
  // Equal keys show which path ran: insertion never moves an entry past an
  // equal key, the partition step does.
  KeyValueArray seven = MakeArray(std::vector<double>(7, 1.0));
  seven.SortAscending();
  EXPECT_EQ(std::vector<int64_t>(seven.values, seven.values + 7), (std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6}));

  KeyValueArray eight = MakeArray(std::vector<double>(8, 1.0));
  eight.SortAscending();
  // The exact order is pinned: entries 1 and 5 and entries 2 and 6 have changed places, the others
  // stay. A different pivot choice or swap order in the partition step can break this line
  // although the keys are still sorted.
  EXPECT_EQ(std::vector<int64_t>(eight.values, eight.values + 8), (std::vector<int64_t>{0, 5, 6, 3, 4, 1, 2, 7}));
}

TEST(KeyValueArray, NanKeysStayInBounds) {
  std::vector<double> keys = RandomKeys(2000, 0, 8);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // Indices 0, 7, ... 1995 become NaN, 286 in total. NaN compares false with every number, so no
  // sorted order is defined and the checks below ask just that the pairs survive.
  for (size_t i = 0; i < keys.size(); i += 7) keys[i] = nan;
  for (bool ascending : {true, false}) {
    KeyValueArray kv = MakeArray(keys);
    ascending ? kv.SortAscending() : kv.SortDescending();
    EXPECT_TRUE(ValuesFollowKeys(kv, keys));
  }
  KeyValueArray kv = MakeArray(keys);
  kv.SelectNth(1000);
  EXPECT_TRUE(ValuesFollowKeys(kv, keys));
}

TEST(KeyValueArray, SelectNthMatchesSortedOrder) {
  struct Case {
    const char* name;
    std::vector<double> keys;
  };
  const Case cases[] = {
      {"one", {4.0}},
      {"two", {2.0, 1.0}},
      {"three", {3.0, 1.0, 2.0}},
      {"random 10", RandomKeys(10, 0, 11)},
      {"random 1001", RandomKeys(1001, 0, 12)},
      {"few distinct 500", RandomKeys(500, 4, 13)},
      {"all equal 50", RandomKeys(50, 1, 14)},
      {"sorted 1e6", Ramp(1000000, true)},
      {"reverse 1e6", Ramp(1000000, false)},
  };
  for (const Case& c : cases) {
    const int n = static_cast<int>(c.keys.size());
    std::vector<double> sorted = c.keys;
    std::sort(sorted.begin(), sorted.end());
    // Ranks outside the array count as the first or last entry: with n = 10, -3 acts as 0 and 15
    // as 9.
    const std::vector<int> ks = n > 1000 ? std::vector<int>{-3, n / 3, n - 1, n + 5}
                                         : std::vector<int>{-3, 0, 1, n / 2, n - 2, n - 1, n, n + 5};
    for (int k : ks) {
      SCOPED_TRACE(std::string(c.name) + " k " + std::to_string(k));
      const int at = std::clamp(k, 0, n - 1);
      // Selection reorders the arrays, so each rank starts from a fresh copy.
      KeyValueArray kv = MakeArray(c.keys);
      ASSERT_EQ(kv.SelectNth(k), sorted[at]);
      ASSERT_EQ(kv.keys[at], sorted[at]);
      // Neither side of the selected entry has to be sorted; it is enough that no earlier key is
      // larger and no later key smaller.
      for (int i = 0; i < at; ++i) ASSERT_LE(kv.keys[i], kv.keys[at]) << i;
      for (int i = at + 1; i < n; ++i) ASSERT_GE(kv.keys[i], kv.keys[at]) << i;
      ASSERT_TRUE(ValuesFollowKeys(kv, c.keys));
    }
  }
}

TEST(KeyValueArray, SelectNthOnEmptyArrayGivesNan) {
  KeyValueArray kv;
  EXPECT_TRUE(std::isnan(kv.SelectNth(0)));
  // Both pointers are set here and count is 0, so the NaN result has to follow from count, not
  // from a null check.
  KeyValueArray allocated = MakeArray({});
  EXPECT_TRUE(std::isnan(allocated.SelectNth(3)));
}

TEST(KeyValueArray, FreeReleasesArraysAndKeepsCount) {
  KeyValueArray kv = MakeArray({1.0, 2.0, 3.0});
  kv.Free();
  EXPECT_EQ(kv.keys, nullptr);
  EXPECT_EQ(kv.values, nullptr);
  // count still says 3 after Free, so it cannot tell whether the arrays exist. Keys must not be
  // called in this state, as it would read from a null pointer.
  EXPECT_EQ(kv.count, 3);
  kv.Free();  // a second Free is harmless

  KeyValueArray moved = MakeArray({5.0, 4.0});
  KeyValueArray target = std::move(moved);
  EXPECT_EQ(moved.keys, nullptr);
  target.SortAscending();
  EXPECT_EQ(Keys(target), (std::vector<double>{4.0, 5.0}));
  target = MakeArray({9.0});  // the old arrays are released on assignment
  EXPECT_EQ(Keys(target), (std::vector<double>{9.0}));
}

TEST(KeyValueArray, CapacityFormAllocatesSetsAndSorts) {
  KeyValueArray kv;
  ASSERT_TRUE(kv.Init(4));
  EXPECT_EQ(kv.count, 4);
  EXPECT_EQ(kv.capacity, 4);
  const double keys[] = {3.0, -1.0, 2.0, 0.5};
  // Init has already set count to 4, so the slots must be filled before the sort reads them.
  for (int i = 0; i < 4; ++i) kv.Set(i, keys[i], 100 + i);
  kv.SortAscending();
  EXPECT_EQ(Keys(kv), (std::vector<double>{-1.0, 0.5, 2.0, 3.0}));
  // -1.0 was set at index 1 with value 101, and 3.0 at index 0 with value 100.
  EXPECT_EQ(kv.Value(0), 101);
  EXPECT_EQ(kv.Value(3), 100);
  KeyValueArray moved = std::move(kv);
  EXPECT_EQ(moved.capacity, 4);
  EXPECT_EQ(kv.capacity, 0);
  // A failed Init drops the four entries held before instead of keeping them.
  EXPECT_FALSE(moved.Init(-1));
  EXPECT_EQ(moved.count + moved.capacity, 0);
  EXPECT_EQ(moved.keys, nullptr);
}

}  // namespace
