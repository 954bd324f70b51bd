/*
 * Checks the per-cell candidate record that caches projected image positions at key levels and
 * prices spans between neighbouring cells. A fake sampler replaces real projection with linear
 * functions of the level, so positions and costs can be worked out by hand, and its call counter
 * shows when cached values are reused. The later tests link spans across several records through
 * their next and previous pointers, then check that removing and splitting keep those links and
 * the record's weight consistent.
 */
#include "stitch/engine/CellCandidates.h"

#include <gtest/gtest.h>

#include "stitch/seams/SeamCosts.h"

namespace {

// Positions (10 x level, 2 x level); counts projections.
class CountingSampler : public LensSampler {
public:
  // The null argument suffices because both overrides compute from their parameters alone.
  CountingSampler() : LensSampler(nullptr) {}
  void ProjectAtDepth(int, int, int, int level, float* x, float* y) const override {
    ++projections;
    *x = 10.0f * level;
    *y = 2.0f * level;
  }
  // The cost is the sum of the two x positions, which makes expected totals simple sums; a
  // negative first x reports a missing patch.
  float PatchCost(int, int ax, int, int, int bx, int, uint8_t* missing) const override {
    *missing = ax < 0 ? 1 : 0;
    return static_cast<float>(ax + bx);
  }
  // Mutable because the sampler's overrides are const.
  mutable int projections = 0;
};

// The step equals the range up to 20, with a minimum of 1, and then stays at 20. At 180 a step of
// 20 would reach quotient 9, and there the step grows to 21.
TEST(KeyLevelStep, StepsByRange) {
  const int cases[][2] = {{0, 1}, {1, 1}, {2, 2}, {19, 19}, {20, 20}, {21, 20}, {179, 20}, {180, 21}, {188, 21}, {189, 22}};
  for (const auto& c : cases) {
    EXPECT_EQ(KeyLevelStep(c[0]), c[1]) << c[0];
    // Every level of the range lies between two of the ten keys.
    ASSERT_LE(c[0] / KeyLevelStep(c[0]), 9) << c[0];
  }
}

TEST(CellCandidates, InterpolatesBetweenKeysAndCachesThem) {
  CountingSampler sampler;
  CellCandidates record;
  // The keys lie at levels 10, 29 and 48.
  record.Init(5, 6, 10, 29, 15, 0, 25); // range 19: step 19
  EXPECT_EQ(record.keyStep, 19);
  int16_t x, y;
  record.ImagePositionAt(10, sampler, &x, &y);
  EXPECT_EQ(x, 100); // key 0 (+ 0.5, truncated)
  EXPECT_EQ(y, 20);
  EXPECT_EQ(sampler.projections, 2); // the next key is computed too
  // Level 20 lies between keys 0 and 1, both already cached: 100 + 190 x 10 / 19 = 200.
  record.ImagePositionAt(20, sampler, &x, &y);
  EXPECT_EQ(sampler.projections, 2);
  EXPECT_EQ(x, 200);
  // Level 29 falls exactly on key 1, yet the following key is fetched as well, which adds one
  // projection.
  record.ImagePositionAt(29, sampler, &x, &y); // key 1 and key 2
  EXPECT_EQ(x, 290);
  EXPECT_EQ(sampler.projections, 3);
}

TEST(CellCandidates, SpansPriceTheirLevelsOnce) {
  CountingSampler sampler;
  CellCandidates record;
  record.Init(1, 1, 0, 40, 20, 3, 25);
  SeamPath* a = record.AddSpan(7, 5, 30, 20, nullptr);
  record.AddSpan(8, 0, 40, 10, nullptr);
  // The weight is 1 / (1 + number of spans), here with two spans.
  EXPECT_FLOAT_EQ(record.weight, 1.0f / 3);
  uint8_t flag = 9;
  // Level 41 is past the record's last level 40: the cost is a huge constant and the flag keeps
  // its old value.
  EXPECT_FLOAT_EQ(a->CostAt(41, sampler, &flag), 3.4028235e37f);
  EXPECT_EQ(flag, 9);
  float weight = 0;
  // At level 20 both sides project to x = 200, so each of the two spans costs 400.
  const float total = record.TotalCostAt(20, sampler, &flag, &weight);
  EXPECT_FLOAT_EQ(total, 2 * (200 + 200));
  EXPECT_EQ(flag, 0);
  EXPECT_FLOAT_EQ(weight, 1.0f / 3);
  const int projections = sampler.projections;
  record.TotalCostAt(20, sampler, &flag, &weight);
  EXPECT_EQ(sampler.projections, projections);
  int low, high;
  // The result is the overlap of the spans' ranges 5 .. 30 and 0 .. 40.
  record.ProposedBounds(&low, &high);
  EXPECT_EQ(low, 5);
  EXPECT_EQ(high, 30);
}

TEST(CellCandidates, RemovingSpans) {
  CellCandidates record, other;
  record.Init(0, 0, 0, 10, 5, 0, 4);
  other.Init(1, 0, 0, 10, 5, 0, 4);
  SeamPath* foreign = other.AddSpan(2, 0, 10, 5, nullptr);
  SeamPath* span = record.AddSpan(1, 0, 10, 5, foreign);
  foreign->previous = span;
  // A span owned by another record is ignored, so neither count changes.
  record.RemoveSpan(foreign);
  EXPECT_EQ(record.SpanCount(), 1);
  EXPECT_EQ(other.SpanCount(), 1);
  record.RemoveSpan(span);
  EXPECT_EQ(record.SpanCount(), 0);
  EXPECT_FLOAT_EQ(record.weight, 1.0f);
  EXPECT_EQ(foreign->previous, nullptr); // the neighbour forgets the removed span
}

// Two spans that share the same two neighbour cells form a chain and stay whole. Once the second
// span leads to a third cell, the centre is a junction and both spans are cut into halves, giving
// four.
TEST(CellCandidates, SplitsJunctionsNotChains) {
  // Centre record with spans whose neighbours are cells a, b (and c).
  struct Case {
    int spans;
    bool thirdCell;
    int expected;
  } cases[] = {{1, false, 1}, {2, false, 2}, {2, true, 4}};
  for (const Case& c : cases) {
    CellCandidates centre, a, b, third;
    centre.Init(5, 5, 0, 10, 5, 0, 4);
    a.Init(4, 5, 0, 10, 5, 0, 4);
    b.Init(6, 5, 0, 10, 5, 0, 4);
    third.Init(5, 6, 0, 10, 5, 0, 4);
    for (int i = 0; i < c.spans; ++i) {
      SeamPath* before = a.AddSpan(1, 0, 10, 5, nullptr);
      SeamPath* after = (c.thirdCell && i == 1 ? third : b).AddSpan(1, 0, 10, 5, nullptr);
      // The remaining links are set by hand below, so that the chain can be walked both ways
      // before the split.
      SeamPath* span = centre.AddSpan(1, 0, 10, 5, after);
      span->previous = before;
      before->next = span;
      after->previous = span;
    }
    centre.SplitThroughSpans();
    EXPECT_EQ(centre.SpanCount(), c.expected) << c.spans << " " << c.thirdCell;
    if (c.expected == 4) {
      // The first halves lose their next link; the halves from index 2 on lose their previous link
      // but keep next.
      EXPECT_EQ(centre.Span(0)->next, nullptr);
      EXPECT_EQ(centre.Span(2)->previous, nullptr);
      EXPECT_NE(centre.Span(2)->next, nullptr);
      EXPECT_FLOAT_EQ(centre.weight, 0.2f);
    }
  }
}

// Adding lens 4 twice leaves one item. Items stay in the order of adding, so items[0] is lens 4
// and items[1] is lens 2.
TEST(CellCandidates, ItemsByLens) {
  CellCandidates record;
  record.Init(0, 0, 0, 10, 5, 0, 6);
  record.AddItem(4);
  record.AddItem(2);
  record.AddItem(4);
  ASSERT_EQ(record.items.size(), 2u);
  record.SetItemValue(2, 1, 0.5f); // not indexed yet
  EXPECT_EQ(record.items[1].value[1], 0.0f);
  record.IndexItems();
  record.SetItemValue(2, 1, 0.5f);
  // Neither lens 3 nor lens 99 has an item, so both calls must leave the stored values alone.
  record.SetItemValue(3, 1, 0.7f);
  record.SetItemValue(99, 1, 0.7f);
  EXPECT_EQ(record.items[1].value[1], 0.5f);
  EXPECT_EQ(record.items[0].value[1], 0.0f);
}

} // namespace
