#include "stitch/seams/PathPointThreshold.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <utility>
#include <vector>

namespace {

// The class-by-class scan over all classes from 31 down past the limit.
int ScanEveryClass(const uint16_t histogram[32], int limit) {
  int total = 0;
  for (int v = 31; v > limit; --v) {
    total += histogram[v];
    if (total >= 4 && (v <= limit + 2 || total >= 12)) return v;
  }
  return limit + 1;
}

struct Case {
  int limit;
  std::vector<std::pair<int, int>> counts; // (class, points)
  int threshold;
};

TEST(PathPointThreshold, HandPickedHistograms) {
  const Case cases[] = {
      {5, {}, 6},                          // no points
      {5, {{7, 4}}, 7},                    // four right above the close class
      {5, {{20, 3}, {6, 1}}, 6},           // the fourth right above the limit
      {5, {{20, 3}, {9, 1}}, 7},           // the same over a longer gap
      {5, {{20, 2}, {9, 1}}, 6},           // never four
      {5, {{20, 11}, {15, 1}}, 15},        // twelve reached far from the limit
      {5, {{20, 12}}, 20},                 // twelve in one class
      {30, {{31, 4}}, 31},                 // the top class at the highest limit
      {30, {{31, 3}}, 31},                 // too few at the highest limit
      {0, {{2, 4}}, 2},                    // at the close class itself
      {0, {{31, 3}, {30, 1}}, 2},          // four high, the empty classes reach the close class
      {3, {{31, 1}, {30, 2}, {2, 9}}, 4},  // classes at or below the limit do not count
      {10, {{31, 1}, {25, 1}, {20, 1}, {11, 1}}, 11},
  };
  for (const Case& c : cases) {
    uint16_t histogram[32] = {};
    uint32_t filled = 0;
    for (const auto& [v, points] : c.counts) {
      histogram[v] = static_cast<uint16_t>(points);
      filled |= 1u << v;
    }
    EXPECT_EQ(PathPointThreshold(histogram, filled, c.limit), c.threshold) << "limit " << c.limit;
    EXPECT_EQ(ScanEveryClass(histogram, c.limit), c.threshold) << "limit " << c.limit;
  }
}

TEST(PathPointThreshold, RandomHistogramsGiveTheScanOfEveryClass) {
  std::mt19937 random(7);
  for (int trial = 0; trial < 200000; ++trial) {
    uint16_t histogram[32] = {};
    uint32_t filled = 0;
    const int points = static_cast<int>(random() % 40);
    const int shape = static_cast<int>(random() % 3); // spread, high classes, low classes
    for (int i = 0; i < points; ++i) {
      const int v = shape == 0 ? static_cast<int>(random() % 30) + 2
                    : shape == 1 ? static_cast<int>(random() % 12) + 20
                                 : static_cast<int>(random() % 8) + 2;
      histogram[v] = static_cast<uint16_t>(histogram[v] + 1 + (random() % 4 == 0 ? random() % 6 : 0));
      filled |= 1u << v;
    }
    const int limit = static_cast<int>(random() % 31);
    ASSERT_EQ(PathPointThreshold(histogram, filled, limit), ScanEveryClass(histogram, limit))
        << "trial " << trial << ", limit " << limit;
  }
}

} // namespace
