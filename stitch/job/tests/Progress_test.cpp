/*
 * Checks how a job's status block becomes a progress fraction from 0 to 1. The table and the walk
 * pass lens count, variant and depth mode to ComputeProgressFor, so they depend on no shared
 * state. The last test goes through ComputeProgress, which takes those values from RunningJob;
 * they are shared by the whole process, so it clears them when done.
 */
#include "stitch/job/Progress.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "stitch/core/RunningJob.h"

namespace {

// Sets the magic, without which each reading would just be the default. Counters are narrowed to
// one byte, so arguments must stay within 0 to 255.
StatusBlock Block(int stage, int fed = 0, int done = 0, int seamStep = 0) {
  StatusBlock b{};
  b.magic[0] = 0x73;
  b.magic[1] = 0xC1;
  b.stage = static_cast<uint8_t>(stage);
  b.lensesFed = static_cast<uint8_t>(fed);
  b.lensesDone = static_cast<uint8_t>(done);
  b.seamStep = static_cast<uint8_t>(seamStep);
  return b;
}

// The table fills these fields by position, so their order must not change without it.
struct ProgressCase {
  int stage, fed, done, seamStep, lensCount, variant;
  bool depth;
  double expected;
};

// GoogleTest finds this through the argument's type, so it has to stay in the same namespace as
// ProgressCase.
void PrintTo(const ProgressCase& c, std::ostream* os) {
  *os << "stage " << c.stage << " fed " << c.fed << " done " << c.done << " step " << c.seamStep << " n "
      << c.lensCount << " variant " << c.variant << (c.depth ? " depth" : "");
}

class ProgressTable : public ::testing::TestWithParam<ProgressCase> {};

// The default is 0.0 so that it cannot hide a fraction that came out too low.
TEST_P(ProgressTable, FractionOfStageAndVariant) {
  const ProgressCase& c = GetParam();
  const StatusBlock b = Block(c.stage, c.fed, c.done, c.seamStep);
  EXPECT_NEAR(ComputeProgressFor(b, 0.0, c.lensCount, c.variant, c.depth), c.expected, 1e-12)
      << "stage " << c.stage << " variant " << c.variant;
}

// Stage 3 grows by lens: 12 * 0.28 / 25 = 0.1344, which variant 1 scales by 0.53 to 0.071232.
// Stage 18 adds 0.29 in the same way to 0.69, and 200 lenses done of 25 count as 25, giving 0.98.
// Variants 5 and 2 and depth mode scale the common stages by 0.6, 0.8 and 0.9, leaving room for
// their extra stages.
INSTANTIATE_TEST_SUITE_P(
    Stages, ProgressTable,
    ::testing::Values(
        // stage, fed, done, seam step, n, variant, depth, expected
        ProgressCase{0, 0, 0, 0, 25, 0, false, 0.0}, ProgressCase{2, 25, 0, 0, 25, 0, false, 0.0},
        ProgressCase{3, 12, 0, 0, 25, 0, false, 0.1344}, ProgressCase{3, 12, 0, 0, 25, 1, false, 0.071232},
        ProgressCase{3, 15, 0, 0, 30, 0, false, 0.14}, ProgressCase{4, 0, 0, 0, 25, 0, false, 0.28},
        ProgressCase{7, 0, 0, 0, 25, 0, false, 0.33}, ProgressCase{9, 0, 0, 0, 25, 0, false, 0.36},
        ProgressCase{10, 0, 0, 0, 25, 0, false, 0.38}, ProgressCase{11, 0, 0, 0, 25, 0, false, 0.385},
        ProgressCase{12, 0, 0, 0, 25, 0, false, 0.40}, ProgressCase{14, 0, 0, 0, 25, 0, false, 0.42},
        ProgressCase{15, 0, 0, 3, 25, 0, false, 0.42}, ProgressCase{15, 0, 0, 15, 25, 0, false, 0.48},
        ProgressCase{15, 0, 0, 33, 25, 0, false, 0.54}, ProgressCase{15, 0, 0, 33, 31, 0, false, 0.54},
        ProgressCase{15, 0, 0, 42, 25, 0, false, 0.61}, ProgressCase{15, 0, 0, 45, 25, 0, false, 0.61},
        ProgressCase{16, 0, 0, 0, 25, 0, false, 0.67}, ProgressCase{17, 0, 0, 0, 25, 0, false, 0.69},
        ProgressCase{18, 0, 10, 0, 25, 0, false, 0.69 + 10 * 0.29 / 25},
        ProgressCase{18, 0, 25, 0, 25, 0, false, 0.98}, ProgressCase{18, 0, 200, 0, 25, 0, false, 0.98},
        ProgressCase{21, 0, 0, 0, 25, 0, false, 0.98}, ProgressCase{22, 0, 0, 0, 25, 0, false, 1.0},
        ProgressCase{29, 0, 0, 0, 25, 0, false, 1.0},
        // Depth and view variants.
        ProgressCase{4, 0, 0, 0, 25, 5, false, 0.28 * 0.6}, ProgressCase{23, 0, 0, 0, 25, 6, false, 0.63},
        ProgressCase{27, 0, 0, 0, 25, 5, false, 0.95}, ProgressCase{28, 0, 0, 0, 25, 5, false, 0.99},
        ProgressCase{29, 0, 0, 0, 25, 5, false, 1.0}, ProgressCase{16, 0, 0, 0, 25, 2, false, 0.67 * 0.8},
        ProgressCase{24, 0, 0, 0, 25, 2, false, 0.88}, ProgressCase{25, 0, 0, 0, 25, 2, false, 0.99},
        ProgressCase{25, 0, 0, 0, 25, 1, false, 0.85}, ProgressCase{26, 0, 0, 0, 25, 1, false, 0.99},
        ProgressCase{22, 0, 0, 0, 25, 3, false, 0.48}, ProgressCase{26, 0, 0, 0, 25, 4, false, 0.81},
        ProgressCase{27, 0, 0, 0, 25, 3, false, 0.98}, ProgressCase{17, 0, 0, 0, 25, 0, true, 0.69 * 0.9},
        ProgressCase{23, 0, 0, 0, 25, 0, true, 0.93}, ProgressCase{24, 0, 0, 0, 25, 0, true, 0.99},
        ProgressCase{29, 0, 0, 0, 25, 0, true, 1.0}));

TEST(Progress, BlockWithoutMagicOrNullGivesTheDefault) {
  StatusBlock zero{};
  EXPECT_EQ(ComputeProgressFor(zero, 0.37, 25, 0, false), 0.37);
  // Stage 29 would read 1.0, so getting 0.25 back shows that the order of the magic bytes matters.
  StatusBlock swapped = Block(29);
  swapped.magic[0] = 0xC1;
  swapped.magic[1] = 0x73;
  EXPECT_EQ(ComputeProgressFor(swapped, 0.25, 25, 0, false), 0.25);
  EXPECT_EQ(ComputeProgress(nullptr, 0.5), 0.5);
}

TEST(Progress, NeverBelowTheDefault) {
  const StatusBlock b = Block(4);
  EXPECT_EQ(ComputeProgressFor(b, 0.5, 25, 0, false), 0.5);
  EXPECT_EQ(ComputeProgressFor(b, 0.1, 25, 0, false), 0.28);
}

// The whole walk of a job's status writes, as a stitch makes them, never
// reports less than the reading before it, for every lens count.
TEST(Progress, NeverFallsAlongTheWholeWalk) {
  for (const int n : {3, 25, 30, 31}) {
    std::vector<StatusBlock> walk;
    for (int fed = 0; fed <= n; ++fed) walk.push_back(Block(3, fed));
    for (int stage = 4; stage <= 14; ++stage) walk.push_back(Block(stage, n));
    for (int step = 0; step <= 45; ++step) walk.push_back(Block(15, n, 0, step));
    // Counters from finished stages keep their final values, here n lenses fed and seam step 45.
    for (int stage = 16; stage <= 17; ++stage) walk.push_back(Block(stage, n, 0, 45));
    for (int done = 0; done <= n; ++done) walk.push_back(Block(18, n, done, 45));
    for (int stage = 19; stage <= 29; ++stage) walk.push_back(Block(stage, n, n, 45));
    double last = 0.0;
    for (size_t i = 0; i < walk.size(); ++i) {
      // Passes 0.0 and not last as the default, since the default is a lower bound and would mask
      // a drop.
      const double p = ComputeProgressFor(walk[i], 0.0, n, 0, false);
      EXPECT_GE(p, last) << "n " << n << " reading " << i;
      last = p;
    }
    EXPECT_EQ(last, 1.0);
  }
}

TEST(Progress, ReadsThePublishedJobValuesAndTheirDefaultsAfterTheJob) {
  const StatusBlock b = Block(3, 15);
  RunningJob::PublishLensCount(30);
  RunningJob::PublishOutputVariant(1);
  // 15 of 30 lenses in variant 1: 0.14 * 0.53 = 0.0742.
  EXPECT_NEAR(ComputeProgress(&b, 0.0), 15 * 0.28 / 30 * 0.53, 1e-12);
  RunningJob::Clear();
  // Clear brings back 25 lenses and variant 0, so the same block now reads 0.168.
  EXPECT_NEAR(ComputeProgress(&b, 0.0), 15 * 0.28 / 25, 1e-12);
  RunningJob::PublishDepthMode(true);
  EXPECT_NEAR(ComputeProgress(&b, 0.0), 15 * 0.28 / 25 * 0.9, 1e-12);
  // Leaves the defaults in place for whatever test runs next in this process.
  RunningJob::Clear();
}

}  // namespace
