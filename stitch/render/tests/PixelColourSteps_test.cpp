#include "stitch/render/PixelColourSteps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>

namespace {

// The double-precision quotient against the integer division: numerators up
// to 2^53 in size with either sign, divisors from 1 to 2^31 and beyond, and
// quotients right at, just below and just above whole numbers, where a
// rounded quotient would step over.
TEST(PixelColourSteps, ExactQuotientIsTheIntegerDivision) {
  std::mt19937_64 random(11);
  const int64_t kTop = int64_t{1} << 53;
  int64_t checked = 0, wrong = 0;
  auto check = [&](int64_t n, int64_t d) {
    if (d < 1 || n <= -kTop || n >= kTop) return;
    ++checked;
    if (pixelsteps::ExactQuotient(n, d) != n / d) ++wrong;
  };
  for (int i = 0; i < 2000000; ++i) {
    const int bits = 1 + static_cast<int>(random() % 53);  // divisor size
    const int64_t d = 1 + static_cast<int64_t>(random() % (uint64_t{1} << bits));
    const int64_t q = static_cast<int64_t>(random() % static_cast<uint64_t>(kTop / d));
    const int64_t n = q * d;
    for (int64_t r : {int64_t{0}, int64_t{1}, d - 1, d / 2, int64_t{-1}})
      for (int sign : {1, -1}) check(sign * (n + r), d);
  }
  for (int64_t d = 1; d <= 70000; ++d)
    for (int64_t n : {kTop - 1, kTop - d, kTop - d - 1, int64_t{1} << 47, (int64_t{1} << 47) - 1, 32768 * d - 1,
                      32768 * d, 32768 * d + d - 1})
      for (int sign : {1, -1}) check(sign * n, d);
  EXPECT_GT(checked, 20000000);
  EXPECT_EQ(wrong, 0);
}

}  // namespace
