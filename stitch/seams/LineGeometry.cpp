/*
 * Measures directions on the sphere, given as longitude and polar angle from +z, and builds line
 * records from them. GreatCircleLine::Set combines the vector, distance and course functions to
 * derive a line's ends, length and steepness, while EdgeChain::AddPoint separately collects
 * samples and their bounds.
 */
#include "stitch/seams/LineGeometry.h"

#include <algorithm>
#include <cmath>

#include "stitch/core/TrigTables.h"

void SphereToVector(const TrigTables& tables, double lon, double polar, double v[3]) {
  double sl, cl, sp, cp;
  tables.SinCos(lon, &sl, &cl);
  tables.SinCos(polar, &sp, &cp);
  v[0] = sp * cl;
  v[1] = sp * sl;
  v[2] = cp;
}

double GreatCircleDistance(const TrigTableRef* ref, SphereDirection a, SphereDirection b) {
  const TrigTables& t = *ref->tables;
  double s1, c1, s2, c2, sd, cd;
  t.SinCos(a.polar, &s1, &c1);
  t.SinCos(b.polar, &s2, &c2);
  double dl = b.lon - a.lon;
  t.SinCos(dl, &sd, &cd);
  const double x = c1 * c2 + s1 * s2 * cd;
  // Near +-1 a tiny cosine error becomes a large angle error, so the table serves only up to
  // 0.999. Closer ends use a locally flat formula: near the horizon, dl = 0.003 and dp = 0.004
  // give 0.005.
  if (std::fabs(x) <= 0.999) return t.Acos(x);
  dl = WrapAngle(dl);
  if (std::fabs(dl) < 0.05) {
    const double dp = b.polar - a.polar;
    return std::sqrt(dl * dl * std::fabs(std::sin(a.polar) * std::sin(b.polar)) + dp * dp);
  }
  const double u = std::cos(a.polar) * std::cos(b.polar) + std::sin(a.polar) * std::sin(b.polar) * std::cos(dl);
  // Rounding can push u past +-1, where acos returns NaN.
  if (u > 1 - 1e-10) return 0;
  if (u < -1 + 1e-10) return trig::kPi;
  return std::acos(u);
}

double GreatCircleCourse(const TrigTableRef* ref, SphereDirection from, SphereDirection to) {
  const TrigTables& t = *ref->tables;
  const double dl = WrapAngle(to.lon - from.lon);
  const double k = t.Tan(trig::kHalfPi - to.polar);
  double s1, c1, sd, cd;
  t.SinCos(from.polar, &s1, &c1);
  t.SinCos(dl, &sd, &cd);
  const double d = s1 * k - c1 * cd;
  const double s = std::fabs(sd);
  // Courses count from the +z pole, positive towards growing longitude. When sd is negligible the
  // ends share a meridian and the quotient would blow up, so the polar angles decide between 0 and
  // pi.
  if (s >= std::fabs(d) * 1e-10 + 1e-14) {
    const double c = trig::kHalfPi - t.AtanRatio(d / s);
    return dl > 0 ? c : -c;
  }
  const double h = std::fabs(dl) < trig::kHalfPi ? from.polar - to.polar : from.polar + to.polar;
  return WrapAngle(h) < 0 ? trig::kPi : 0.0;
}

void GreatCircleLine::Set(const TrigTableRef* ref, SphereDirection startEnd, SphereDirection endEnd,
                          const double n[3]) {
  std::copy(n, n + 3, normal);
  start = startEnd;
  end = endEnd;
  auto project = [&](SphereDirection e, double out[3]) {
    double v[3];
    SphereToVector(*ref->tables, e.lon, e.polar, v);
    const double d = v[0] * n[0] + v[1] * n[1] + v[2] * n[2];
    // Removes the part along n, which must be a unit vector, so the end lies in the line's plane.
    // The result is not rescaled; atan2 does not need it.
    for (int i = 0; i < 3; ++i) out[i] = v[i] - d * n[i];
    return SphereDirection{std::atan2(out[1], out[0]), std::atan2(std::sqrt(out[0] * out[0] + out[1] * out[1]), out[2])};
  };
  start = project(startEnd, startVector);
  end = project(endEnd, endVector);
  length = GreatCircleDistance(ref, startEnd, endEnd);
  lengthExcess = std::max(0.0, length - 0.04);
  // The course from the end nearer the horizon towards the other one.
  const bool startNearer = std::fabs(startEnd.polar - trig::kHalfPi) < std::fabs(endEnd.polar - trig::kHalfPi);
  const SphereDirection e1 = startNearer ? startEnd : endEnd;
  const SphereDirection e2 = startNearer ? endEnd : startEnd;
  const double c = GreatCircleCourse(ref, e1, e2);
  // 0 for a level line, pi / 2 for a vertical one, whichever way it runs. A course of 0.2 gives
  // 1.37, hence steep with an excess of 0.585.
  const double u = std::fabs(std::fabs(WrapAngle(c)) - trig::kHalfPi);
  steep = u > trig::kPi / 4;
  steepExcess = std::max(0.0, u - trig::kPi / 4);
  // Longitude where the plane crosses the horizon; folding into 0 .. pi makes n and -n agree.
  direction = std::atan2(-n[0], n[1]);
  while (direction < 0) direction += trig::kPi;
  while (direction >= trig::kPi) direction -= trig::kPi;
}

namespace {

// NaN becomes 0 and large values stick at the limits, since casting them would be undefined.
int16_t Saturate16(double v) {
  if (!(v == v)) return 0;
  if (v >= 32767.0) return 32767;
  if (v <= -32768.0) return -32768;
  return static_cast<int16_t>(static_cast<int>(v));
}

}  // namespace

void EdgeChain::AddPoint(double column, double row, double value) {
  EdgeSample s;
  // Positions are kept in 1/64 steps: 10.3 is stored as 659. Stored values end at 32767 / 64, just
  // under 512, while the bounds below keep the full doubles.
  s.column = Saturate16(column * 64 + 0.5);
  s.row = Saturate16(row * 64 + 0.5);
  s.sample = static_cast<float>(value);
  s.fitted = s.sample;
  samples.push_back(s);
  minColumn = std::min(minColumn, column);
  maxColumn = std::max(maxColumn, column);
  minRow = std::min(minRow, row);
  maxRow = std::max(maxRow, row);
}
