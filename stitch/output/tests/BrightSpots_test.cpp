// The bright-spot search: dots painted into generated frames come back as
// spot records at their centres, as the spot-list reader sees them.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "stitch/core/SpotList.h"
#include "stitch/output/BrightSpots.h"

namespace {

constexpr int kW = 320, kH = 240;

struct Dot {
  int x, y, size;  // top-left corner and side, pixels
};

// One generated frame and the records expected from it. Positions are in 1/8 pixel: the 3-pixel
// square at (100, 80) has its centre pixel at (101, 81), hence 808 and 648, with a count of 9. The
// cases also pin the brightness limits: 59 over 20 and 64 over 50 give nothing, 60 over 45 and 65
// over 50 give one spot.
struct SpotCase {
  const char* name;
  int background;
  int value;
  std::vector<Dot> dots;
  std::vector<SpotEntry> expected;
};

class BrightSpots : public ::testing::TestWithParam<SpotCase> {};

TEST_P(BrightSpots, DotsBecomeRecordsAtTheirCentres) {
  const SpotCase& c = GetParam();
  std::vector<uint8_t> luma(static_cast<size_t>(kW) * kH, static_cast<uint8_t>(c.background));
  for (const Dot& d : c.dots)
    for (int y = d.y; y < d.y + d.size; ++y)
      for (int x = d.x; x < d.x + d.size; ++x) luma[static_cast<size_t>(y) * kW + x] = static_cast<uint8_t>(c.value);
  // The case name keeps the files of different cases apart.
  const std::string path = ::testing::TempDir() + "spots_" + c.name + ".bin";
  // A file left by an earlier run would spoil the record count and the check that an empty result
  // creates no file.
  std::remove(path.c_str());
  EXPECT_EQ(AppendBrightSpots(3, 2, kW, kH, luma.data(), path.c_str()), static_cast<int>(c.expected.size()));
  const std::vector<SpotEntry> read = ReadSpotList(path.c_str());
  // Must stop the test on a mismatch, since the loop indexes the expected list by the records
  // read.
  ASSERT_EQ(read.size(), c.expected.size());
  for (size_t i = 0; i < read.size(); ++i) {
    const SpotEntry &a = read[i], &e = c.expected[i];
    // Compared with the arguments passed above, so the leading 3 and 2 of the expected entries are
    // not themselves checked.
    EXPECT_EQ(a.lens, 3);
    EXPECT_EQ(a.exposure, 2);
    EXPECT_EQ(a.x, e.x) << i;
    EXPECT_EQ(a.y, e.y) << i;
    EXPECT_EQ(a.count, e.count) << i;
    EXPECT_EQ(a.spread, e.spread) << i;
  }
  if (c.expected.empty()) {
    EXPECT_EQ(std::fopen(path.c_str(), "rb"), nullptr);  // nothing written
  }
  std::remove(path.c_str());
}

// Centres in 1/8 pixel: two pixels 40 apart merge at (400 + 440 + 1) / 2.
INSTANTIATE_TEST_SUITE_P(
    Frames, BrightSpots,
    ::testing::Values(
        SpotCase{"five_apart", 20, 200, {{50, 40, 1}, {55, 40, 1}}, {{3, 2, 20, 2, 420, 320}}},
        SpotCase{"six_apart", 20, 200, {{50, 40, 1}, {56, 40, 1}}, {{3, 2, 0, 1, 400, 320}, {3, 2, 0, 1, 448, 320}}},
        SpotCase{"square_dot", 20, 200, {{100, 80, 3}}, {{3, 2, 10, 9, 808, 648}}},
        SpotCase{"dark_frame", 20, 59, {{100, 80, 3}}, {}},
        SpotCase{"threshold_60", 45, 60, {{100, 80, 1}}, {{3, 2, 0, 1, 800, 640}}},
        SpotCase{"bright_frame_64", 50, 64, {{100, 80, 1}}, {}},
        SpotCase{"bright_frame_65", 50, 65, {{100, 80, 1}}, {{3, 2, 0, 1, 800, 640}}}),
    [](const ::testing::TestParamInfo<SpotCase>& info) { return std::string(info.param.name); });

}  // namespace
