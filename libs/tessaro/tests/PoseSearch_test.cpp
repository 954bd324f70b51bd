// The three pose searches: their grids, caps and levels, and the poses they
// find for generated pair scenes.
#include "libs/tessaro/PoseSearch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <set>
#include <vector>

#include "libs/tessaro/tests/PairFixture.h"

using namespace tessaro;
using tessaro_test::kDegree;
using tessaro_test::PairFixture;

namespace {

testsupport::PairSceneOptions Scene(uint32_t seed, int pairs, double noise = 0, double wrong = 0) {
  testsupport::PairSceneOptions o;
  o.seed = seed;
  o.pairs = pairs;
  o.noise = noise;
  o.wrongShare = wrong;
  return o;
}

TEST(PoseSearch, AutomaticSearchFindsTheRelativePose) {
  const struct {
    double noise, wrong, rotation, baseline;  // limits in degrees
  } cases[] = {{0, 0, 0.15, 0.4}, {0.1 * kDegree, 0.2, 0.3, 0.6}};
  for (const auto& c : cases) {
    for (uint32_t seed : {1u, 2u, 3u}) {
      PairFixture f(Scene(seed, 200, c.noise, c.wrong));
      f.match->search_a.Run(true);
      const double rotation = f.RotationError(f.match->params) / kDegree;
      const double baseline = f.BaselineError(f.match->params) / kDegree;
      std::printf("search A seed %u noise %.2f wrong %.1f: rotation %.4f deg, baseline %.4f deg\n", seed,
                  c.noise / kDegree, c.wrong, rotation, baseline);
      EXPECT_LT(rotation, c.rotation) << "seed " << seed;
      EXPECT_LT(baseline, c.baseline) << "seed " << seed;
    }
  }
}

}  // namespace
