#include "stitch/seams/LensBalance.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <memory>
#include <vector>

namespace {

// Sample blocks for one test: identity tone table (2^21 entries) and helpers
// to add blocks seen by given lenses.
class Samples {
public:
  Samples() : tone_(1 << 21) {
    for (size_t i = 0; i < tone_.size(); ++i) tone_[i] = static_cast<int32_t>(i);
  }

  // A block seen by `lenses`, every channel of lens l at value(l).
  template <typename F>
  GainSampleBlock* Add(std::initializer_list<int> lenses, F value, int lensCount = 25) {
    auto b = std::make_unique<GainSampleBlock>();
    *b = GainSampleBlock{};
    b->lensCount = lensCount;
    b->toneTable = tone_.data();
    for (int l : lenses) {
      GainSample& s = b->samples[l];
      s.present = 1;
      for (int c = 0; c < 3; ++c) s.raw[c] = s.model[c] = value(l, c);
    }
    list.push_back(b.get());
    owned_.push_back(std::move(b));
    return list.back();
  }
  GainSampleBlock* Add(std::initializer_list<int> lenses, int lensCount = 25) {
    return Add(lenses, [](int, int) { return 1000; }, lensCount);
  }

  std::vector<GainSampleBlock*> list;
  std::vector<int32_t> tone_;

private:
  std::vector<std::unique_ptr<GainSampleBlock>> owned_;
};

TEST(LensBalance, ConstructionStartsNeutral) {
  LensBalance b(7, 25);
  EXPECT_EQ(b.lensIndex, 7);
  EXPECT_EQ(b.lensCount, 25);
  for (int c = 0; c < 3; ++c) {
    EXPECT_EQ(b.offsets[c], 0.0);
    EXPECT_EQ(b.gains[c], 1.0);
  }
  EXPECT_EQ(b.neighbourCount, 0);
  EXPECT_EQ(b.offsetFlag, 0);
  EXPECT_TRUE(b.ownSamples.empty());
}

TEST(LensBalance, BuildKeepsLensesSharingTwoSamplesAsNeighbours) {
  Samples s;
  GainSampleBlock* b0 = s.Add({0, 3, 1});
  s.Add({2, 3});  // without lens 0
  GainSampleBlock* b2 = s.Add({0, 2});
  GainSampleBlock* b3 = s.Add({0, 3, 5});
  GainSampleBlock* b4 = s.Add({0, 1, 3});
  LensBalance lens(0, 25);
  lens.Build(s.list);
  EXPECT_EQ(lens.ownSamples, (std::vector<GainSampleBlock*>{b0, b2, b3, b4}));
  // Lens 2 and lens 5 share one sample each: no neighbours.
  ASSERT_EQ(lens.neighbourCount, 2);
  EXPECT_EQ(lens.neighbourLenses[0], 1);
  EXPECT_EQ(lens.neighbourSamples[0], (std::vector<GainSampleBlock*>{b0, b4}));
  EXPECT_EQ(lens.neighbourLenses[1], 3);
  EXPECT_EQ(lens.neighbourSamples[1], (std::vector<GainSampleBlock*>{b0, b3, b4}));
}

TEST(LensBalance, BuildHoldsAtMostTwelveNeighboursOfLowestIndex) {
  Samples s;
  for (int rep = 0; rep < 2; ++rep)
    s.Add({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}, 25);
  LensBalance lens(5, 25);
  lens.Build(s.list);
  ASSERT_EQ(lens.neighbourCount, LensBalance::kMaxNeighbours);
  const int expected[12] = {0, 1, 2, 3, 4, 6, 7, 8, 9, 10, 11, 12};
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(lens.neighbourLenses[i], expected[i]);
    EXPECT_EQ(lens.neighbourSamples[i].size(), 2u);
  }
}

TEST(LensBalance, ApplyGainWritesTheCorrectedValues) {
  const struct {
    int raw;
    int64_t weight;
    double gain, offset;
    int expected;
  } cases[] = {
      {1000, 0, 1.0, 0.0, 1000},          // gain 1, no offset: a copy
      {-50, 0, 1.0, 0.0, 0},              // values of 0 or less become 0
      {1000, 65536, 1.5, 0.5, 1628},      // (1000 * 24576 + 8192) >> 14 = 1500, (65536 * 128) >> 16 = 128
      {1000, 100, 1.0, -0.125, 999},      // o = trunc(-32 + 0.5) = -31: (100 * -31) >> 16 = -1
      {3, 65536 * 16, 1.0, -1.0, 0},      // offset drives the value below 0
      {0x7fffffff, 0, 1.0, 0.0, 0x7fffffff},
  };
  for (const auto& c : cases) {
    Samples s;
    GainSampleBlock* b = s.Add({4, 9}, [&](int, int) { return c.raw; });
    b->samples[4].offsetCoef[2] = c.weight;
    LensBalance lens(4, 25);
    lens.Build(s.list);
    lens.gains[2] = c.gain;
    lens.offsets[2] = c.offset;
    lens.ApplyGain(2);
    EXPECT_EQ(b->samples[4].model[2], c.expected) << c.raw << " " << c.gain << " " << c.offset;
    EXPECT_EQ(b->samples[4].model[1], c.raw) << "other channels untouched";
    EXPECT_EQ(b->samples[9].model[2], c.raw) << "other lenses untouched";
  }
}

TEST(LensBalance, ChromaMismatchSkipsSameRowNeighboursOutside25Lenses) {
  // Lens 4 sees ratio 2 in channel 1; every neighbour ratio 1: each shared
  // sample adds |2 - 1| * (100 + 100) / (200 + 100) = 2/3.
  auto value = [](int l, int c) { return l == 4 && c == 1 ? 200 : 100; };
  for (int lensCount : {25, 30}) {
    Samples s;
    for (int rep = 0; rep < 2; ++rep) s.Add({4, 1, 5, 7, 10}, value, lensCount);
    LensBalance lens(4, lensCount);
    lens.Build(s.list);
    ASSERT_EQ(lens.neighbourCount, 4);
    // 30 lenses: neighbours 1, 7 and 10 share lens 4's row (index mod 3), only lens 5 counts.
    const double expected = (lensCount == 25 ? 4 : 1) * 2 * (2.0 / 3.0);
    EXPECT_NEAR(lens.ChromaMismatch(1, 10.0), expected, 1e-9) << lensCount;
    EXPECT_NEAR(lens.ChromaMismatch(1, 0.5), expected / (2.0 / 3.0) * 0.5, 1e-9) << "terms capped";
    EXPECT_NEAR(lens.ChromaMismatch(2, 10.0), 0.0, 1e-9);
  }
}

TEST(LensBalance, ChromaMismatchCountsUndefinedTermsAsTheCap) {
  Samples s;
  for (int rep = 0; rep < 3; ++rep) s.Add({0, 1}, [](int, int) { return 0; });
  LensBalance lens(0, 25);
  lens.Build(s.list);
  EXPECT_DOUBLE_EQ(lens.ChromaMismatch(1, 0.25), 0.75);
}

// Lens 0 reads 1000 where its neighbour reads 900; its offset weight is 1.0,
// so offset -d/8 lowers it by 31, 63, 95, ...: the mismatch falls until d = 3.
// With gain 1.25 channel 1 reads 1250 and falls until d = 11; the estimate is
// the largest over the channels.
TEST(LensBalance, EstimateOffsetFindsTheLastFallingStep) {
  Samples s;
  for (int rep = 0; rep < 5; ++rep) {
    GainSampleBlock* b = s.Add({0, 1}, [](int l, int) { return l == 0 ? 1000 : 900; });
    for (int c = 0; c < 3; ++c) b->samples[0].offsetCoef[c] = 65536;
  }
  LensBalance lens(0, 25);
  lens.Build(s.list);
  lens.EstimateOffset();
  EXPECT_DOUBLE_EQ(lens.offsetEstimate, 3.0 / 8);
  lens.gains[1] = 1.25;
  lens.EstimateOffset();
  EXPECT_DOUBLE_EQ(lens.offsetEstimate, 11.0 / 8);
  for (int c = 0; c < 3; ++c) EXPECT_EQ(lens.offsets[c], 0.0);
  // The gains are applied again without offset.
  EXPECT_EQ(s.list[0]->samples[0].model[0], 1000);
  EXPECT_EQ(s.list[0]->samples[0].model[1], 1250);
}

TEST(LensBalance, EstimateOffsetClampsToneIndices) {
  Samples s;
  for (int rep = 0; rep < 5; ++rep) s.Add({0, 1}, [](int, int) { return 2000000000; });
  LensBalance lens(0, 25);
  lens.Build(s.list);
  lens.EstimateOffset();
  EXPECT_DOUBLE_EQ(lens.offsetEstimate, 0.0);  // equal from the start: only d = 0 lowers the best
}

TEST(LensBalance, NeighbourWithFourSamplesTakesNoPartInTheOffset) {
  Samples s;
  for (int rep = 0; rep < 4; ++rep) {
    GainSampleBlock* b = s.Add({0, 1}, [](int l, int) { return l == 0 ? 1000 : 900; });
    b->samples[0].offsetCoef[0] = 65536;
  }
  LensBalance lens(0, 25);
  lens.Build(s.list);
  lens.EstimateOffset();
  EXPECT_EQ(lens.offsetEstimate, -DBL_MAX);
  EXPECT_EQ(lens.offsetFlag, 0);
}

TEST(LensBalance, FreeReleasesTheLists) {
  Samples s;
  s.Add({0, 1});
  s.Add({0, 1});
  LensBalance lens(0, 25);
  lens.Build(s.list);
  ASSERT_EQ(lens.neighbourCount, 1);
  lens.Free();
  EXPECT_TRUE(lens.ownSamples.empty());
  EXPECT_TRUE(lens.neighbourSamples[0].empty());
  EXPECT_EQ(lens.neighbourCount, 0);
}

}  // namespace
