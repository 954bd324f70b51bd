// Lens 0 shows a texture, lens 1 the same texture shifted by a known offset,
// every other lens a constant gray: the one lens pair between them matches
// with that offset, the others get nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "libs/zentrava/tests/ZentravaFixtures.h"

namespace {

using zentravatest::HalfDiagonal;

constexpr int kShiftX = 37, kShiftY = -23;  // full-size pixels, odd on purpose

struct Match {
  double xA, yA, xB, yB, ratio;
};

// One run (the images take a while): every check on its result.
TEST(ShiftedCopy, OnlyTheTexturedPairMatchesAndEveryMatchFollowsTheShift) {
  zentravatest::MatcherGuard guard;
  const std::vector<uint8_t> texture = zentravatest::TextureImage(3);
  const std::vector<uint8_t> shifted = zentravatest::TextureImage(3, kShiftX, kShiftY);
  const std::vector<uint8_t> flat = zentravatest::ConstantImage();
  ASSERT_EQ(ConfigMatchInit(25, 0), 0);
  ASSERT_EQ(ConfigInitImageDIB(0, texture.data(), 0, 0), 0);
  // Lens 1 given twice: the second image replaces the first.
  ASSERT_EQ(ConfigInitImageDIB(1, flat.data(), 0, 0), 0);
  ASSERT_EQ(ConfigInitImageDIB(1, shifted.data(), 0, 0), 0);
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
  const double hd = HalfDiagonal();
  double worst = 0;
  for (const Match& m : matches) {
    EXPECT_LT(m.ratio, 0.4);
    EXPECT_GE(m.ratio, matches.front().ratio);
    const double ex = (m.xB - m.xA) * hd - kShiftX, ey = (m.yB - m.yA) * hd - kShiftY;
    worst = std::max(worst, std::hypot(ex, ey));
    EXPECT_LE(std::fabs(ex), 1.0) << m.xA * hd << ", " << m.yA * hd;
    EXPECT_LE(std::fabs(ey), 1.0) << m.xA * hd << ", " << m.yA * hd;
  }
  std::printf("%zu matches, largest deviation from the shift %.3f px\n", matches.size(), worst);
}

}  // namespace
