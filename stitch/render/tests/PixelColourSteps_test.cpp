#include "stitch/render/PixelColourSteps.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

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

#if defined(PIXELSTEPS_HAVE_LANES)
// The curves in lanes against the plain mix for every tone code: curves at
// the ends of the 16-bit range (where the signed lanes and the 32-bit sums
// are tight), alternating, rising and random, with the direction's factors
// at the corners, the middle and in between.
TEST(PixelColourSteps, CurveMixLanesIsCurveMix) {
  if (!__builtin_cpu_supports("sse4.1")) GTEST_SKIP() << "no SSE4.1";
  std::mt19937 random(7);
  std::vector<std::vector<uint16_t>> sets;
  auto curve = [&](auto entry) {
    std::vector<uint16_t> c(257);
    for (int i = 0; i < 257; ++i) c[static_cast<size_t>(i)] = static_cast<uint16_t>(entry(i));
    sets.push_back(c);
  };
  curve([](int) { return 65535; });
  curve([](int) { return 0; });
  curve([](int i) { return i % 2 ? 65535 : 0; });
  curve([](int i) { return i % 2 ? 0 : 65535; });
  curve([](int i) { return std::min(65535, 256 * i); });
  curve([&](int) { return random() % 65536; });
  curve([&](int) { return random() % 65536; });
  const int fractions[] = {0, 1, 128, 200, 255};
  int64_t checked = 0, wrong = 0;
  for (size_t s = 0; s < sets.size(); ++s) {
    const uint16_t* curves[4] = {sets[s].data(), sets[(s + 1) % sets.size()].data(),
                                 sets[(s + 2) % sets.size()].data(), sets[(s + 3) % sets.size()].data()};
    for (int fphi : fractions)
      for (int flambda : fractions) {
        const int64_t f[4] = {int64_t{256 - fphi} * (256 - flambda), int64_t{256 - fphi} * flambda,
                              int64_t{fphi} * (256 - flambda), int64_t{fphi} * flambda};
        const __m128i lanes = _mm_set_epi32(static_cast<int>(f[3]), static_cast<int>(f[2]), static_cast<int>(f[1]),
                                            static_cast<int>(f[0]));
        for (int tone = 0; tone < 65536; tone += (fphi == flambda ? 1 : 7)) {
          ++checked;
          if (pixelsteps::CurveMixLanes(curves, lanes, tone) != pixelsteps::CurveMix(curves, f, tone)) ++wrong;
        }
      }
  }
  EXPECT_GT(checked, 3000000);
  EXPECT_EQ(wrong, 0);
}
#endif

}  // namespace
