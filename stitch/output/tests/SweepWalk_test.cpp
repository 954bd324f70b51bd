#include "stitch/output/SweepWalk.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "stitch/output/AngleDifference.h"

namespace {

constexpr double kSweepWalkPi = 3.141592653589793;

uint64_t Bits(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

// The wrap without the division gives the formula's value bit for bit: on
// the ulps around the odd multiples of pi where the turns change (and where
// d + pi rounds onto the boundary), around the even ones, and on random
// differences of angles near and far.
TEST(AngleDifference, WrapWithoutTheDivisionIsTheFormulaBitForBit) {
  std::vector<double> values = {0.0, -0.0, std::numeric_limits<double>::infinity(),
                                -std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN(),
                                std::numeric_limits<double>::denorm_min(), -std::numeric_limits<double>::denorm_min(),
                                1e300, -1e300};
  for (int m = -7; m <= 7; ++m) {
    double v = m * kSweepWalkPi;
    for (int k = 0; k < 64; ++k) v = std::nextafter(v, -100.0);
    for (int k = 0; k < 128; ++k, v = std::nextafter(v, 100.0)) values.push_back(v);
  }
  std::mt19937_64 random(49);
  std::uniform_real_distribution<double> angle(0, 2 * kSweepWalkPi), wide(-40, 40);
  for (int k = 0; k < 200000; ++k) {
    values.push_back(angle(random) - angle(random));
    values.push_back(wide(random));
  }
  for (double d : values) {
    const double plain = WrapAngleDifferencePlain(d), fast = WrapAngleDifference(d);
    if (std::isnan(plain))
      ASSERT_TRUE(std::isnan(fast)) << d;
    else
      ASSERT_EQ(Bits(fast), Bits(plain)) << std::hexfloat << d;
  }
  // The rounding the plain form has right below pi is kept: d + pi rounds
  // up to 2 pi there, and the value falls just below -pi.
  EXPECT_LT(WrapAngleDifference(std::nextafter(kSweepWalkPi, 0.0)), -kSweepWalkPi);
}

// Sweep angles as a decoder gives them: revolutions of rising angles in
// [0, 2pi) with jitter (of 1,200 to 1,800 samples, or of a few samples only),
// repeated angles, samples that step back, angles beyond the revolution's
// range and, now and then, NaN. Or angles that keep rising over three turns
// before they wrap, in stretches of dense and of sparse steps, so that the
// turns the wrap takes off change within a run and the indices a walk passes
// there can outnumber those between it and the next turn.
enum class Sweep { kFine, kCoarse, kThreeTurns };
std::vector<DepthPoint> SweepList(std::mt19937_64& random, int n, Sweep kind) {
  std::uniform_real_distribution<double> unit(0, 1);
  const double step = 2 * kSweepWalkPi / (kind == Sweep::kCoarse ? 3 + 20 * unit(random) : 1200 + 600 * unit(random));
  const double wrap = kind == Sweep::kThreeTurns ? 6 * kSweepWalkPi : 2 * kSweepWalkPi;
  std::vector<DepthPoint> points(n);
  double angle = 2 * kSweepWalkPi * unit(random), density = 1;
  for (size_t i = 0; i < points.size(); ++i) {
    DepthPoint& p = points[i];
    if (kind == Sweep::kThreeTurns && i % 200 == 0) density = unit(random) < 0.5 ? 0.05 : 5;
    const double u = unit(random);
    if (u > 0.02) angle += density * step * (0.5 + unit(random));
    if (angle >= wrap) angle -= wrap;
    p.sweepAngle = angle;
    if (u < 0.003) p.sweepAngle = angle - 40 * step;
    if (u > 0.997) p.sweepAngle = angle + 3 * kSweepWalkPi;
    if (u > 0.9995) p.sweepAngle = std::numeric_limits<double>::quiet_NaN();
  }
  return points;
}

// The skipping walks reach the index the plain walks reach, whatever the
// start, the bound (near for a short search, the list's end for an unbounded
// one), the angle sought (at the wrap included) and the tolerance.
TEST(SweepWalk, SkippingWalksReachThePlainWalksIndex) {
  std::mt19937_64 random(4949);
  std::uniform_real_distribution<double> unit(0, 1);
  int skipped = 0;
  for (int list = 0; list < 9; ++list) {
    const int n = 20000;
    const std::vector<DepthPoint> points = SweepList(random, n, static_cast<Sweep>(list % 3));
    const SweepWalk fast(points), plain(points, false);
    for (int query = 0; query < 4000; ++query) {
      const int from = 4 + static_cast<int>(unit(random) * (n - 8));
      const int reach = unit(random) < 0.3 ? 16 : n;
      const int floor = std::max(3, from - reach), ceiling = std::min(n - 4, from + reach);
      const double pick = unit(random);
      double sweep = points[static_cast<int>(unit(random) * n)].sweepAngle;
      if (pick < 0.1) sweep = std::nextafter(kSweepWalkPi, 0.0);
      if (pick > 0.9) sweep = std::nextafter(2 * kSweepWalkPi, 0.0);
      const double half = pick < 0.5 ? 0.004 * unit(random) : unit(random);
      const int back = plain.Back(from, floor, sweep, half);
      ASSERT_EQ(fast.Back(from, floor, sweep, half), back) << list << " " << query;
      const int ahead = plain.Forward(back, ceiling, sweep, half);
      ASSERT_EQ(fast.Forward(back, ceiling, sweep, half), ahead) << list << " " << query;
      skipped += (from - back) + (ahead - back) > 64;
    }
  }
  // Long walks happened, where the skipping matters.
  EXPECT_GT(skipped, 1000);
}

// One run over two turns: a walk's first 1,000 samples pass, five sparse
// ones up to the next turn do not, and past the turn samples pass again.
// Doubling strides from the start land past the turn; the walk still stops
// at the first sample that does not pass, up the run and (mirrored) down it.
TEST(SweepWalk, AWalkStopsBeforeTheNextTurn) {
  std::vector<double> angles;
  for (int j = 0; j < 1000; ++j) angles.push_back(-kSweepWalkPi + 0.001 + j * (kSweepWalkPi - 0.1) / 1000);
  for (double a : {0.8, 1.6, 2.4, 3.0}) angles.push_back(a);
  for (int j = 0; j < 1000; ++j) angles.push_back(3.2 + j * 0.003);
  const int n = static_cast<int>(angles.size());
  std::vector<DepthPoint> up(n), down(n);
  for (int j = 0; j < n; ++j) {
    up[j].sweepAngle = angles[j];
    down[j].sweepAngle = -angles[n - 1 - j];
  }
  EXPECT_EQ(SweepWalk(up).Forward(0, n, 0.0, 0.01), 1000);
  EXPECT_EQ(SweepWalk(up, false).Forward(0, n, 0.0, 0.01), 1000);
  EXPECT_EQ(SweepWalk(down).Back(n - 1, -1, 0.0, 0.01), n - 1001);
  EXPECT_EQ(SweepWalk(down, false).Back(n - 1, -1, 0.0, 0.01), n - 1001);
}

}  // namespace
