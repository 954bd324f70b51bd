/*
 * Computes the nominal lens directions once, from index formulas, and decides from yaw and polar
 * differences which lenses overlap. The constructor picks one of two layouts, and that choice also
 * selects the thresholds in AreNeighbours, which Pairs applies to each j < k.
 */
#include "libs/zentrava/LensLayout.h"

#include <cmath>

namespace zentrava {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kRingStep = 0.8975979010256557;    // 2 pi / 7
constexpr double kColumnStep = 0.628318530717959;   // 2 pi / 10
constexpr double kInvTwoPi = 0.159154943091895;
constexpr double kTwoPi = 6.28318530717959;

constexpr double kDeg10 = 0.17453292519943295;
constexpr double kDeg20 = 0.3490658503988659;
constexpr double kDeg40 = 0.6981317007977318;
constexpr double kDeg50 = 0.8726646259971648;
constexpr double kDeg60 = 1.0471975511965976;
constexpr double kDeg110 = 1.9198621771937625;

double Deg(double d) { return d / 180.0 * kPi; }

bool IsCap(int lens) { return lens < 2 || lens > 22; }

// Lenses 0-1 and 23-24 are the caps, with rings of seven between them at polar angles of about
// 48.5, 90 and 131.5 degrees.
LensDirection RingLens(int i) {
  if (i < 2) return {kPi - Deg(i * 180 + 75.018), 0.14699162960296244};
  if (i < 9) return {kPi - (i - 2) * kRingStep, 0.8464846872172498};
  if (i < 16) return {kPi - (i - 9) * kRingStep, kPi / 2};
  if (i < 23) return {kPi - (i - 16) * kRingStep, 2.295107966372543};
  return {kPi - Deg((i - 23) * 180 + 104.982), 2.9946010239868306};
}

LensDirection ColumnLens(int i) {
  static const double kRowPolar[3] = {Deg(28), Deg(83), Deg(138)};
  return {kPi - (i / 3) * kColumnStep, kRowPolar[i % 3]};
}

}  // namespace

LensLayout::LensLayout(int lensCount) : ring_(lensCount == 25) {
  const int n = ring_ ? 25 : 30;
  directions_.reserve(n);
  for (int i = 0; i < n; ++i) directions_.push_back(ring_ ? RingLens(i) : ColumnLens(i));
}

bool LensLayout::AreNeighbours(int j, int k) const {
  const double difference = directions_[j].yaw - directions_[k].yaw;
  const double t = (difference + kPi) * kInvTwoPi;
  // Brings the yaw difference into half a turn: lenses 2 and 8 differ by 308.6 degrees, t is 1.36,
  // and taking one turn off leaves 51.4.
  const double w = std::fabs(difference - std::floor(t) * kTwoPi);
  const double dp = std::fabs(directions_[j].polar - directions_[k].polar);
  // Either the next row of the same column (55 degrees of polar) or the next column of the same
  // row (36 degrees of yaw).
  if (!ring_) return (w < kDeg10 && dp < kDeg60) || (w < kDeg40 && dp < kDeg10);
  const bool bothTop = j < 2 && k < 2;
  const bool bothBottom = j > 22 && k > 22;
  // First adjacent rings, 41.5 degrees apart, at the same yaw, with a wider yaw limit for caps;
  // then steps of 51.4 degrees within a ring, and the two lenses of one cap, whose yaws are
  // opposite.
  return ((w < kDeg20 || (w < kDeg110 && (IsCap(j) || IsCap(k)))) && dp < kDeg50) ||
         ((w < kDeg60 || bothTop || bothBottom) && dp < kDeg20);
}

std::vector<std::pair<int, int>> LensLayout::Pairs() const {
  std::vector<std::pair<int, int>> pairs;
  for (int j = 0; j < LensCount(); ++j)
    for (int k = j + 1; k < LensCount(); ++k)
      if (AreNeighbours(j, k)) pairs.emplace_back(j, k);
  return pairs;
}

}  // namespace zentrava
