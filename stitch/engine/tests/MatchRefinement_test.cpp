// The matching stage on rendered scenes: depth points and shift measurements
// of every lens against the scene's true geometry.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <vector>

#include "stitch/engine/FeatureMatcher.h"
#include "stitch/engine/tests/MatchScene.h"

namespace {

using namespace matchscene;

TEST(MatchRefinement, SphereAtKnownDistance) {
  const double D = 2.0;
  BuildJobTables();
  const auto records = RingRecords();
  FeatureMatcher matcher;
  matcher.SetupLayout(records.data(), 25);
  SphereScene scene(D);
  auto t0 = std::chrono::steady_clock::now();
  RenderAll(&matcher, scene);
  auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(matcher.RefineMatches(), 0);
  auto t2 = std::chrono::steady_clock::now();
  std::printf("render %.2f s, match %.2f s\n", std::chrono::duration<double>(t1 - t0).count(),
              std::chrono::duration<double>(t2 - t1).count());
  for (int k = 0; k < 25; ++k) {
    std::vector<double> err, sh;
    MatchPoint p;
    MatchShift s;
    for (int i = 0; matcher.GetPoint(k, i, &p) == 0; ++i) err.push_back(std::fabs(p.inverseDistance - 1 / D));
    for (int i = 0; matcher.GetShift(k, i, &s) == 0; ++i) sh.push_back(std::hypot(s.dx, s.dy));
    std::printf("lens %2d: %3zu points median %.4f q90 %.4f | %3zu shifts median %.5f q90 %.5f\n", k, err.size(),
                Median(err), Quantile(err, 0.9), sh.size(), Median(sh), Quantile(sh, 0.9));
  }
}

}  // namespace
