// Lens 0 shows a texture, lens 1 the same texture moved in a known way
// (shifted, or turned a quarter turn and shifted), every other lens a
// constant gray: the one lens pair between them matches as the motion says,
// the others get nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ostream>
#include <vector>

#include "libs/zentrava/tests/ZentravaFixtures.h"

namespace {

using zentravatest::HalfDiagonal;

struct Motion {
  const char* name;
  int shiftX, shiftY;  // full-size pixels, odd on purpose
  int quarterTurns;
};

void PrintTo(const Motion& motion, std::ostream* os) { *os << motion.name; }

struct Match {
  double xA, yA, xB, yB, ratio;
};

class KnownMotion : public ::testing::TestWithParam<Motion> {};

TEST_P(KnownMotion, OnlyTheTexturedPairMatchesAndEveryMatchFollowsTheMotion) {
  const Motion& motion = GetParam();
  zentravatest::MatcherGuard guard;
  const std::vector<uint8_t> texture = zentravatest::TextureImage(3);
  const std::vector<uint8_t> moved = zentravatest::TextureImage(3, motion.shiftX, motion.shiftY, motion.quarterTurns);
  const std::vector<uint8_t> flat = zentravatest::ConstantImage();
  ASSERT_EQ(ConfigMatchInit(25, 0), 0);
  ASSERT_EQ(ConfigInitImageDIB(0, texture.data(), 0, 0), 0);
  // Lens 1 given twice: the second image replaces the first.
  ASSERT_EQ(ConfigInitImageDIB(1, flat.data(), 0, 0), 0);
  ASSERT_EQ(ConfigInitImageDIB(1, moved.data(), 0, 0), 0);
  for (int lens = 2; lens < 25; ++lens) ASSERT_EQ(ConfigInitImageDIB(lens, flat.data(), 0, 0), 0);
  ASSERT_EQ(ConfigMatchImages(), 0);

  for (int k = 1; k < ConfigGetMatchNum(); ++k) EXPECT_EQ(ConfigGetMatchedPairNum(k), 0) << "lens pair " << k;
  std::vector<Match> matches(static_cast<size_t>(std::max(ConfigGetMatchedPairNum(0), 0)));
  for (size_t l = 0; l < matches.size(); ++l) {
    Match& m = matches[l];
    ASSERT_EQ(ConfigGetMatchedPair(&m.xA, &m.yA, &m.xB, &m.yB, &m.ratio, 0, static_cast<int>(l)), 0);
  }
  // Far more candidates than a lens pair keeps: exactly 100, best first.
  ASSERT_EQ(matches.size(), 100u);
  // A missing output is refused; the given ones are zeroed.
  double v[4] = {7, 7, 7, 7};
  EXPECT_EQ(ConfigGetMatchedPair(&v[0], &v[1], &v[2], &v[3], nullptr, 0, 0), -1);
  for (double x : v) EXPECT_EQ(x, 0.0);
  const double hd = HalfDiagonal();
  double worst = 0;
  for (const Match& m : matches) {
    EXPECT_LT(m.ratio, 0.4);
    EXPECT_GE(m.ratio, matches.front().ratio);
    double x = m.xA * hd, y = m.yA * hd;  // centred pixels
    for (int q = 0; q < motion.quarterTurns; ++q) {
      const double t = x;
      x = -y;
      y = t;
    }
    const double ex = m.xB * hd - x - motion.shiftX, ey = m.yB * hd - y - motion.shiftY;
    worst = std::max(worst, std::hypot(ex, ey));
    EXPECT_LE(std::fabs(ex), 1.0) << m.xA * hd << ", " << m.yA * hd;
    EXPECT_LE(std::fabs(ey), 1.0) << m.xA * hd << ", " << m.yA * hd;
  }
  std::printf("%s: %zu matches, largest deviation from the motion %.3f px\n", motion.name, matches.size(), worst);
}

INSTANTIATE_TEST_SUITE_P(Motions, KnownMotion,
                         ::testing::Values(Motion{"shift", 37, -23, 0}, Motion{"quarterTurn", 37, -23, 1}),
                         [](const ::testing::TestParamInfo<Motion>& info) { return std::string(info.param.name); });

}  // namespace
