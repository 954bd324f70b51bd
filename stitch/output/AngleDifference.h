// An angle difference wrapped into [-pi, pi) as d - 2 pi floor((d + pi) / 2 pi),
// the form the depth passes and the mesh's flip test are defined by.
#pragma once

#include <cmath>

// The formula as written. Near d = pi it can give a value just below -pi:
// d + pi may round up to 2 pi.
inline double WrapAngleDifferencePlain(double d) {
  constexpr double kPi = 3.141592653589793, kTwoPi = 2 * kPi;
  return d - kTwoPi * std::floor((d + kPi) / kTwoPi);
}

// Whole turns the formula takes off d when they are -1, 0 or 1, else
// kOtherTurns (beyond, or not a number). The rounded sum x = d + pi alone
// decides them: the correctly rounded quotient x / 2pi is below 1 for every
// x below 2 pi (the largest such x gives 1 - 2^-53 at most), below 2 for
// every x below 4 pi, and not below -1 for x from -2 pi on, so its floor is
// 0 on [0, 2pi), 1 on [2pi, 4pi) and -1 on [-2pi, 0).
constexpr int kOtherTurns = 2;
inline int WrapTurns(double d) {
  constexpr double kPi = 3.141592653589793, kTwoPi = 2 * kPi;
  const double x = d + kPi;
  if (x >= 0) return x < kTwoPi ? 0 : x < 2 * kTwoPi ? 1 : kOtherTurns;
  return x >= -kTwoPi ? -1 : kOtherTurns;
}

// d less the turns WrapTurns found (-1, 0 or 1), bit for bit the formula's
// d - 2 pi turns: d - (-2 pi) is d + 2 pi, and d - 0 is d.
inline double TakeTurns(double d, int turns) {
  constexpr double kTwoPi = 2 * 3.141592653589793;
  return turns == 0 ? d : turns > 0 ? d - kTwoPi : d + kTwoPi;
}

// The formula's value, without its division and floor within three turns.
inline double WrapAngleDifference(double d) {
  const int turns = WrapTurns(d);
  return turns == kOtherTurns ? WrapAngleDifferencePlain(d) : TakeTurns(d, turns);
}
