/*
 * Finds the room around a link from its triangulated points and hands the closed wall ring to the
 * model writer. Build scales and levels the points, scores turn angles over half a circle, and
 * takes two wall directions with four parallel lines each. These lines cut one another into
 * candidate walls, weighed by the points near them, from which a ring is searched and merged. The
 * floor height then closes the ring below before the files are written. Every turn overwrites the
 * view angles kept in the match's points, so each reader turns them first.
 */
#include "libs/tessaro/LinkRoomBuilder.h"

#include <algorithm>
#include <cmath>

#include "libs/tessaro/PanoMatch.h"
#include "libs/tessaro/PanoNode.h"

namespace tessaro {

namespace {

// Steps of a view angle: 2048 / pi.
constexpr double kUnit = 2048 / kPi;
constexpr int kMiddle = 1152;     // density cell of view angle 0
constexpr double kFar = 50;       // far wall lines and the ceiling, scaled
// Used for a side without a clear wall and as the limit for found ones; it is below kFar so that
// the far line stays the outer of the two.
constexpr double kPlaceholder = 40;

// Cuts towards zero, which is why AngleStep shifts by 10000 around the cast: -2.3 + 10000.5 gives
// 9998 and then -2, where -2.3 + 0.5 would give -1.
int Trunc(double x) { return static_cast<int>(x); }

// The signed step of a view angle.
int AngleStep(double viewAngle) { return Trunc(viewAngle * kUnit + 10000.5) - 10000; }

int SpreadSteps(double viewSpread) { return std::min(Trunc(viewSpread * kUnit + 0.5), 127); }

BaselineWallFrame FrameOf(Point2 up, const PanoMatch& match) {
  const PanoLinkParams& q = match.params;
  const AngleSinCos tiltX[2] = {q.tilt_x0, q.tilt_x1};
  const AngleSinCos tiltY[2] = {q.tilt_y0, q.tilt_y0_neg};
  const AngleSinCos rot[2] = {q.rot_0, q.rot_1};
  return BaselineWallFrame(up, tiltX, tiltY, rot);
}


// The best wall cell on one side of the density: score and step.
void BestSide(const double* D, int e, int sign, double* best, int* bestStep) {
  *best = -1;
  *bestStep = 0;
  for (int j = e; j < 1024; ++j) {
    // Steps up to 1023 and neighbours up to 12 away touch cells 117 to 2187, so the density needs
    // at least 2188 cells.
    const int c = kMiddle + sign * j;
    bool peak = true;
    for (int k = 1; k <= 4 && peak; ++k) peak = D[c] > D[c - k] && D[c] > D[c + k];
    if (!peak) continue;
    double L = 0, R = 0;
    for (int k = 6; k <= 12; ++k) {
      L = std::max(L, (D[c] - D[c - k]) / (k + 3));
      R = std::max(R, (D[c] - D[c + k]) / (k + 3));
    }
    // The weaker flank counts in full and the stronger by half, which favours peaks that fall off
    // on both sides: slopes of 2 and 0 score 1, slopes of 1 and 1 score 1.5.
    const double score = std::min(L, R) + 0.5 * std::max(L, R);
    if (score > *best) {
      *best = score;
      *bestStep = j;
    }
  }
}

}  // namespace

// Cramer's rule for two lines a x + b y + c = 0: x - 2 = 0 and y - 3 = 0 give (2, 3). Parallel
// lines divide by zero, so the caller has to test the result for being finite.
Point2 IntersectLines(double a1, double b1, double c1, double a2, double b2, double c2) {
  return {-(c1 * b2 - b1 * c2) / (a1 * b2 - b1 * a2), -(c1 * a2 - a1 * c2) / (b1 * a2 - a1 * b2)};
}

void MakeLinkWall(WallSegment* wall, const PlaneEquation& line, const PlaneEquation& firstCrossing,
                  const PlaneEquation& secondCrossing, double support, Point2 up, const PanoMatch& match) {
  wall->Build(line, firstCrossing, secondCrossing, support, FrameOf(up, match));
}

void AddWallCaps(WallSegment* wall, const PlaneEquation& ceiling, const PlaneEquation& floor, Point2 up,
                 const PanoMatch& match) {
  wall->BoundVertical(ceiling, floor, FrameOf(up, match));
}

Point2 LinkRoomBuilder::UpDirection() const {
  const PanoLinkParams& q = match->params;
  const PanoNode& a = *match->NodeA();
  const PanoNode& b = *match->NodeB();
  const double wA = a.direction_weights[0], wB = b.direction_weights[0];
  Vec3 vA = RotateYThenXNeg(RotateZ(a.line_directions[0][0].vector, q.rot_0), q.tilt_x0, q.tilt_y0);
  Vec3 vB = RotateYThenXNeg(RotateZ(b.line_directions[0][0].vector, q.rot_1), q.tilt_x1, q.tilt_y0_neg);
  const double c = wA / (wA + wB);
  Vec3 v((1 - c) * vB.x + c * vA.x, (1 - c) * vB.y + c * vA.y, (1 - c) * vB.z + c * vA.z);
  const double n = std::sqrt(v.x * v.x + v.y * v.y + v.z * v.z);
  // Two zero weights make c and v NaN, and opposite directions cancel to almost no length; both
  // cases end in the fallback.
  if (!(wA + wB > 0) || !std::isfinite(n) || !(n > 1e-12)) {
    // No vertical from either line pass: the nodes' own zeniths alike.
    const Vec3 z(0, 0, 1);
    vA = RotateYThenXNeg(RotateZ(z, q.rot_0), q.tilt_x0, q.tilt_y0);
    vB = RotateYThenXNeg(RotateZ(z, q.rot_1), q.tilt_x1, q.tilt_y0_neg);
    v = Vec3(0.5 * (vA.x + vB.x), 0.5 * (vA.y + vB.y), 0.5 * (vA.z + vB.z));
  }
  return VectorToSphere(v);
}

// Points of a wall with normal (cos angle, -sin angle) share one turned x and pile up around one
// density cell. The score adds the best peak on either side of the middle, so a direction with two
// opposite walls wins.
DirectionScore LinkRoomBuilder::ScoreDirection(double angle) {
  match->TurnLinkPointsX(angle);
  const double xA = match->turned_plan_axes_2[0].x, xB = match->turned_plan_axes_2[1].x;
  // The search starts 0.01 beyond the larger view angle of the turned plan axes, which keeps lines
  // near the middle out. An axis end at x = 2 gives step 135.
  const int e = std::max(
      32, Trunc((std::max(std::fabs(std::atan(0.1 * xA)), std::fabs(std::atan(0.1 * xB))) + 0.01) * kUnit + 0.5));
  double D[kDensityCells] = {};
  for (const auto& p : match->LinkPoints()) {
    if (!(p->distance < 8)) continue;
    const int s = SpreadSteps(p->view_spread);
    const int c = AngleStep(p->view_angle) + kMiddle;
    // A point spreads as a triangle of height 1 over its uncertainty: with s = 2 the cells get
    // 1/3, 2/3, 1, 2/3 and 1/3.
    for (int o = -s; o <= s; ++o) {
      const int cell = c + o;
      if (cell >= 0 && cell < kDensityCells) D[cell] += static_cast<double>(s - std::abs(o) + 1) / (s + 1);
    }
  }
  double bestPositive, bestNegative;
  int stepPositive, stepNegative;
  BestSide(D, e, 1, &bestPositive, &stepPositive);
  BestSide(D, e, -1, &bestNegative, &stepNegative);
  DirectionScore out;
  out.score = bestPositive + bestNegative;
  // Undoes atan(0.1 x): step 512 is pi / 4 and gives offset 10. A side without any peak comes back
  // as -1 and so takes the placeholder as well.
  out.positive = bestPositive < 0.5 ? kPlaceholder : std::min(10 * std::tan(stepPositive / kUnit), kPlaceholder);
  out.negative = bestNegative < 0.5 ? -kPlaceholder : std::max(-10 * std::tan(stepNegative / kUnit), -kPlaceholder);
  return out;
}

void LinkRoomBuilder::WallHistogram(double angle, double offset, float* histogram) {
  match->TurnLinkPoints(angle);
  std::fill(histogram, histogram + kBins, 0.0f);
  const int f = AngleStep(std::atan(0.1 * offset));
  for (const auto& p : match->LinkPoints()) {
    const int g = SpreadSteps(p->view_spread);
    const int h = std::abs(AngleStep(p->view_angle) - f);
    if (h > g) continue;
    // The levelled position, not the turned one, so that a bin means the same longitude whatever
    // the angle.
    const double lon = WrapToTwoPi(VectorToSphere(p->levelled[0]).x);
    const int bin = std::min(std::max(Trunc(lon / kTwoPi * kBins), 0), kBins - 1);
    histogram[bin] += static_cast<float>(static_cast<double>(g - h + 1) / (g + 1));
  }
}

double LinkRoomBuilder::EstimateFloor() const {
  std::vector<double> bins(kBins, 0.0);
  int count = 0;
  for (const auto& p : match->LinkPoints()) {
    const double z = p->levelled[0].z;
    if (!(std::fabs(z) < 5)) continue;
    const int b = Trunc(z * 256 + 1024.5);
    if (b < 0 || b >= kBins) continue;
    // This is one over the unscaled distance to the nearer node, so a point 2 away counts half as
    // much as one at 1.
    bins[static_cast<size_t>(b)] += 0.003 / p->near_tolerance;
    ++count;
  }
  if (count <= 12) return -0.1;
  std::vector<double> running(bins);
  for (int i = 1; i < kBins; ++i) running[static_cast<size_t>(i)] += running[static_cast<size_t>(i - 1)];
  const double total = running[kBins - 1];
  int q1 = 0, q3 = kBins - 1;
  bool haveQ1 = false, haveQ3 = false;
  for (int i = 0; i < kBins; ++i) {
    const double before = i > 0 ? running[static_cast<size_t>(i - 1)] : 0;
    const double here = running[static_cast<size_t>(i)];
    if (!haveQ1 && here >= total / 4 && before < total / 4) q1 = i, haveQ1 = true;
    if (!haveQ3 && here >= total * 3 / 4 && before < total * 3 / 4) q3 = i, haveQ3 = true;
  }
  const int w = q3 - q1;
  // All heights in one bin: no spread to compare a window with.
  if (w <= 0) return -0.1;
  const int g = w / 8 + 1;
  // Half of what g bins would hold if the middle half of the weight were spread evenly: total 800
  // and w = 64 give g = 9 and h = 28.125.
  const double h = total * 0.5 / w * g * 0.5;
  // Narrow windows come first and each runs upwards from the lowest bin, so a tight layer is
  // preferred to a lower but looser one.
  for (int k = g; k <= w / 2 + 1; ++k) {
    for (int l = 1; l <= 1020; ++l) {
      if (!(bins[static_cast<size_t>(l)] > 1e-9)) continue;
      double sum = 0;
      for (int m = l; m < l + k && m < kBins; ++m) sum += bins[static_cast<size_t>(m)];
      // Goes 0.2 below the window's first bin and back to unscaled units: bin 640 is height -1.5,
      // and a plan_scale of 2 gives -0.85.
      if (sum > h) return ((l - 1024) / 256.0 - 0.2) / match->plan_scale;
    }
  }
  return -0.1;
}

void LinkRoomBuilder::BuildWallRing(double r) {
  walls.clear();
  first_wall = 0;
  ring_score = 0;
  if (!corners.keys && !corners.Init(4)) return;
  for (int d = 1; d <= 2; ++d) {
    const Vec3& n = directions[d];
    const int other = 3 - d;
    const Vec3& m = directions[other];
    for (int line = 0; line < 4; ++line) {
      const double o = plane_offsets[d][line];
      // The longitude of the line's nearest point to the origin. Corners of the line lie less than
      // half a turn from it, so keys moved to within pi of J sort in their order along the line.
      const double J = std::atan2(-o * n.y, -o * n.x);
      corners.count = 4;
      for (int k = 0; k < 4; ++k) {
        const Point2 c = IntersectLines(n.x, n.y, o, m.x, m.y, plane_offsets[other][k]);
        double lon = std::atan2(c.y, c.x);
        if (std::isfinite(lon)) {
          while (lon < J - kPi) lon += kTwoPi;
          while (lon >= J + kPi) lon -= kTwoPi;
        }
        corners.Set(k, lon, k);
      }
      corners.SortAscending();
      const std::vector<float>& histogram = histograms[(d - 1) * 4 + line];
      const PlaneEquation wallLine{n, o};
      for (int k = 0; k < 3; ++k) {
        double l1 = corners.keys[k], l2 = corners.keys[k + 1];
        // Both ends move together to keep l1 below l2: -0.2 and 0.3 become 6.083 and 6.583, and
        // the modulo below wraps the bins past the end.
        if (l1 < 0 || l2 < 0) l1 += kTwoPi, l2 += kTwoPi;
        double support = 1e-14;
        // Parallel lines have no corner and give no support.
        if (std::isfinite(l1) && std::isfinite(l2) && !histogram.empty()) {
          const int b1 = Trunc(l1 / kTwoPi * kBins), b2 = Trunc(l2 / kTwoPi * kBins);
          for (int b = b1; b <= b2; ++b) support += histogram[static_cast<size_t>(((b % kBins) + kBins) % kBins)];
        }
        const PlaneEquation first{m, plane_offsets[other][corners.Value(k)]};
        const PlaneEquation second{m, plane_offsets[other][corners.Value(k + 1)]};
        walls.emplace_back();
        MakeLinkWall(&walls.back(), wallLine, first, second, support, up, *match);
      }
    }
  }
  LinkSuccessors();
  // Start walls: their span holds the reference longitude.
  for (WallSegment& w : walls) {
    const double mid = 0.5 * (w.start_azimuth + w.end_azimuth);
    double x = r;
    if (std::isfinite(mid)) {
      while (x < mid - kPi) x += kTwoPi;
      while (x >= mid + kPi) x -= kTwoPi;
    }
    // Both comparisons are false for a NaN azimuth, so a wall with one is not marked.
    w.marked = x > w.start_azimuth && x < w.end_azimuth;
  }
  SearchRing();
  if (!HasRing()) return;
  MergeRing();
}

void LinkRoomBuilder::LinkSuccessors() { LinkWallSuccessors(walls); }

void LinkRoomBuilder::SearchRing() { SearchWallRing(walls, stack, &first_wall, &ring_score); }

bool LinkRoomBuilder::HasRing() const {
  std::vector<int> ring;
  return CollectRing(walls, first_wall, &ring);
}

void LinkRoomBuilder::MergeRing() { NormaliseWallRing(walls, &first_wall); }

void LinkRoomBuilder::AddCaps() {
  std::vector<int> ring;
  if (!CollectRing(walls, first_wall, &ring)) return;
  const PlaneEquation ceiling{{0, 0, 1}, -kFar};
  // The plane z = floor written as normal * p + offset = 0, so Build has to estimate the floor
  // before the caps are added.
  const PlaneEquation floorPlane{{0, 0, 1}, -floor};
  for (int index : ring) AddWallCaps(&walls[static_cast<size_t>(index)], ceiling, floorPlane, up, *match);
}

void LinkRoomBuilder::Build(Point2 upDirection) {
  up = upDirection;
  match->NormaliseLinkPoints();
  // Levelling reads the scaled positions and every later turn reads the levelled ones, so this
  // order is fixed.
  match->LevelLinkPoints(up);
  std::vector<DirectionScore> scores(kDirections);
  for (int i = 0; i < kDirections; ++i) scores[static_cast<size_t>(i)] = ScoreDirection(i * kPi / kDirections);
  int i0 = 0;
  for (int i = 1; i < kDirections; ++i)
    if (scores[static_cast<size_t>(i)].score > scores[static_cast<size_t>(i0)].score) i0 = i;
  // Starting 256 steps on keeps the second direction away from the first one's own peak; its lines
  // have to cross the first ones to make corners.
  int i1 = (i0 + 256) % kDirections;
  for (int k = 257; k <= 767; ++k) {
    const int i = (i0 + k) % kDirections;
    if (scores[static_cast<size_t>(i)].score > scores[static_cast<size_t>(i1)].score) i1 = i;
  }
  if (scores[static_cast<size_t>(i1)].score < 0.5) i1 = (i0 + 512) % kDirections;
  directions[0] = Vec3(0, 0, 1);
  double a1 = 0;
  const int picks[2] = {i0, i1};
  for (int d = 1; d <= 2; ++d) {
    const int i = picks[d - 1];
    const double a = i * kPi / kDirections;
    if (d == 1) a1 = a;
    directions[d] = Vec3(std::cos(a), -std::sin(a), 0);
    const DirectionScore& s = scores[static_cast<size_t>(i)];
    const double values[4] = {s.positive, kFar, s.negative, -kFar};
    for (int k = 0; k < 4; ++k) {
      // The line n * p = value has offset -value, and dividing by plan_scale returns it to
      // unscaled units: 4 at scale 2 is stored as -2. The histogram takes the scaled value because
      // the points are scaled.
      plane_offsets[d][k] = -values[k] / match->plan_scale;
      std::vector<float>& h = histograms[(d - 1) * 4 + k];
      h.resize(kBins);
      WallHistogram(a, values[k], h.data());
    }
  }
  // The first direction's normal points to longitude -a1, so this reference looks along its walls,
  // a quarter turn away.
  BuildWallRing(kPi / 2 - a1);
  floor = EstimateFloor();
  plane_offsets[0][0] = -kFar;
  plane_offsets[0][1] = -floor;
  if (!HasRing()) return;  // no closed ring: no model to write
  AddCaps();
  WriteLinkModels(*buffers, *match, walls, first_wall);
}

void BuildLinkRoom(LinkRoomBuilder& builder, PanoMatch& match) {
  // UpDirection reads the match, so it is set first. The builder's buffers are not set here and
  // must already point to storage that Build can fill.
  builder.match = &match;
  builder.up = builder.UpDirection();
  builder.Build(builder.up);
}

}  // namespace tessaro
