/*
 * Finds a room with two wall directions from the lines and point pairs of two panoramas. MatchAxes
 * pairs the nodes' line directions and fits three plane normals: axis 0 for floor and ceiling,
 * axes 1 and 2 for walls. EstimateLink slides a plane along each wall axis, on both sides of the
 * cameras, and closes a ring of walls from the best offsets. Lines lying on that ring give the
 * height prior that the sweep of axis 0 reads, so the walls must come first. MatchAxes keeps a
 * pointer to the match, which has to stay alive until the models are written.
 */
#include "libs/tessaro/ManhattanMatcher.h"

#include <algorithm>
#include <cmath>
#include <numeric>

#include "libs/tessaro/LineArc.h"
#include "libs/tessaro/PanoMatch.h"
#include "libs/tessaro/PanoNode.h"
#include "stitch/seams/LineDetector.h"

namespace tessaro {

namespace {

// Compared with the chord between two unit vectors, which at this size, about 0.0184, is
// practically the angle. What a hit leaves of the tolerance is its score.
constexpr double kPairTolerance = 1.5 * kTwoPi / 512;  // tau
constexpr double kHeightTolerance = 0.009203884727313852;  // 3 bins of 2 pi / 2048
constexpr double kCornerMargin = 0.0276116541819407;    // 9 bins of 2 pi / 2048
constexpr double kFar = 1000;
// Ends a sweep whose steps stay too small to reach kFar.
constexpr int kMaxSweepSamples = 200000;

double Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
Vec3 Scaled(const Vec3& v, double s) { return {v.x * s, v.y * s, v.z * s}; }
Vec3 Add(const Vec3& a, const Vec3& b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
// A zero vector divides by zero and comes out non-finite, so callers have to test for that or
// tolerate it.
Vec3 Unit(const Vec3& v) { return Scaled(v, 1 / std::sqrt(Dot(v, v))); }
double Length(const Vec3& v) { return std::sqrt(Dot(v, v)); }
bool Finite(const Vec3& v) { return std::isfinite(v.x) && std::isfinite(v.y) && std::isfinite(v.z); }

double Azimuth(const Vec3& v) { return std::atan2(v.y, v.x); }
double Polar(const Vec3& v) { return std::atan2(std::sqrt(v.x * v.x + v.y * v.y), v.z); }

// x moved by whole turns into [centre - pi, centre + pi).
double Around(double x, double centre) {
  while (x < centre - kPi) x += kTwoPi;
  while (x >= centre + kPi) x -= kTwoPi;
  return x;
}

// |x| after reducing it into (-pi/2, pi/2] by half turns.
double HalfTurnDifference(double x) {
  while (x > kPi / 2) x -= kPi;
  while (x <= -kPi / 2) x += kPi;
  return std::fabs(x);
}

LinePoint PointOf(const Vec3& v) {
  LinePoint p;
  p.direction[0] = v.x, p.direction[1] = v.y, p.direction[2] = v.z;
  return p;
}

Vec3 FitNormal(std::vector<LinePoint>& points) {
  double n[3];
  FitGreatCirclePlane(points, 0, static_cast<int>(points.size()) - 1, static_cast<int>(points.size()), 3, n);
  return {n[0], n[1], n[2]};
}

int CoverageBin(double azimuth) {
  const int b = static_cast<int>(WrapToTwoPi(azimuth) / kTwoPi * kCoverageBins);
  return std::min(std::max(b, 0), kCoverageBins - 1);
}

// Maps (-pi/2, pi/2) to bins with zero at 2048; the extra half rounds to the nearest bin. An
// offset of -4 enters as atan(-1) = -pi/4, which gives 1024.5 and so bin 1024. The negated test
// also sends NaN to bin 0.
int PriorBin(double x) {
  const double b = x / (kPi / 2) * 2048 + 2048.5;
  if (!(b > 0)) return 0;
  return static_cast<int>(std::min(b, static_cast<double>(kPriorBins - 1)));
}

// Where a ray from camera c along d meets the plane a . p + h = 0; false
// behind the camera (or never).
bool MeetPlane(const Vec3& c, const Vec3& d, const Vec3& a, double h, Vec3* w) {
  // With c at the origin, a = (1, 0, 0), h = -3 and d = (0.6, 0.8, 0), r is 3 / 0.6 = 5 and the
  // point is (3, 4, 0). A ray parallel to the plane gives infinity or NaN, and the test below
  // rejects both.
  const double r = -(h + Dot(a, c)) / Dot(a, d);
  if (!(r >= 0) || !std::isfinite(r)) return false;
  *w = Add(c, Scaled(d, r));
  return true;
}

// The interval of two view directions: azimuths (the second within half a
// turn of the first) for a horizontal class, angles from the zenith for the
// vertical one.
void ViewInterval(const Vec3& v0, const Vec3& v1, int cls, double* lo, double* hi) {
  double x0, x1;
  if (cls > 0) {
    x0 = Azimuth(v0);
    x1 = Around(Azimuth(v1), x0);
  } else {
    x0 = Polar(v0);
    x1 = Polar(v1);
  }
  *lo = std::min(x0, x1);
  *hi = std::max(x0, x1);
}

// A line of one camera met with the plane (a, h) and seen from the other
// camera co: its two room points, the normal of its view plane, its view
// interval with the interval's middle, the class factor phi (the cosine of
// the mean elevation for a horizontal class) and the other camera's side of
// the plane.
struct SeenLine {
  Vec3 w0, w1, ns;
  double lo = 0, hi = 0, mu = 0, phi = 1, side = 0;
  int cls = 0;

  // Whether line g's ends both lie on the other camera's side of the plane.
  bool OnOurSide(const Vec3& a, const LineArc& g) const {
    // A ray d from the other camera meets the plane at r = -side / (a . d), so a positive product
    // would put the hit behind that camera. A product of zero passes.
    return !(Dot(a, g.levelledEndVectors[0]) * side > 0 || Dot(a, g.levelledEndVectors[1]) * side > 0);
  }
  // The overlap of line g's view interval with this one, times phi.
  double Overlap(const LineArc& g) const {
    double glo, ghi;
    if (cls > 0) {
      // Both azimuths are brought into the turn around the interval's middle; otherwise two lines
      // on either side of the +-pi seam would seem not to overlap.
      const double x0 = Around(Azimuth(g.levelledEndVectors[0]), mu);
      const double x1 = Around(Azimuth(g.levelledEndVectors[1]), mu);
      glo = std::min(x0, x1), ghi = std::max(x0, x1);
    } else {
      ViewInterval(g.levelledEndVectors[0], g.levelledEndVectors[1], 0, &glo, &ghi);
    }
    return std::max(0.0, std::min(hi, ghi) - std::max(lo, glo)) * phi;
  }
};

// The line s of camera ck seen from camera co; false when an end does not
// meet the plane.
bool SeeLine(const LineArc& s, const Vec3& ck, const Vec3& co, const Vec3& a, double h, int cls, SeenLine* out) {
  if (!MeetPlane(ck, s.levelledEndVectors[0], a, h, &out->w0) || !MeetPlane(ck, s.levelledEndVectors[1], a, h, &out->w1))
    return false;
  const Vec3 v0 = Unit(Vec3::Sub(out->w0, co)), v1 = Unit(Vec3::Sub(out->w1, co));
  std::vector<LinePoint> two = {PointOf(v0), PointOf(v1)};
  out->ns = FitNormal(two);
  ViewInterval(v0, v1, cls, &out->lo, &out->hi);
  out->mu = 0.5 * (out->lo + out->hi);
  const double zMean = 0.5 * (v0.z + v1.z);
  // Near the zenith a given azimuth difference spans a shorter arc, so the overlap is scaled down:
  // a mean z of 0.6 gives 0.8. The max guards the root against rounding just above 1.
  out->phi = cls > 0 ? std::sqrt(std::max(0.0, 1 - zMean * zMean)) : 1.0;
  out->side = h + Dot(a, co);
  out->cls = cls;
  return true;
}

}  // namespace

// Picks the offset step at which the fastest moving of a set of probe rays shifts by about 2 pi /
// 512 in view. The plane is moved by a trial s0, the largest shift X is measured, and s0 is scaled
// in proportion. For h = -2, s0 is 0.002; with X = 0.001 the step becomes 0.002 * 0.01227 / 0.001,
// about 0.0245. If no probe moves, the result is not finite and Sweep stops.
double SweepStep(double h, double e, double f) {
  const double s0 = std::fabs(h) * 0.001;
  const double o = std::fabs(h - e), t = std::fabs(h - f);
  // Half of the baseline's part along the plane: the baseline is 2 long and t - o is its part
  // across the plane. The max covers rounding when the baseline is perpendicular to the plane.
  const double u = 0.5 * std::sqrt(std::max(0.0, 4 - (t - o) * (t - o)));
  double X = 0;
  const double assignments[2][2] = {{t, o}, {o, t}};
  for (const auto& a : assignments) {
    const double op = a[0], tp = a[1];
    for (int v = -7; v <= 7; ++v) {
      const double E = v * kPi / 15;
      const double Y = std::tan(E);
      const double Z = (Y * tp - 2 * u) / op;
      const double c1 = std::fabs(std::atan((Y * (tp + s0) - 2 * u) / (op + s0)) - std::atan(Z));
      const double c2 = std::fabs(std::atan((Z * (op + s0) + 2 * u) / (tp + s0)) - E);
      // The shift is measured with either camera's ray held fixed, and the smaller one counts for
      // this probe.
      const double c = std::min(c1, c2);
      if (c > X) X = c;
    }
  }
  return s0 * (kTwoPi / 512) / X;
}

// A peak has at least a quarter of the highest score and is not below any of its three neighbours
// on either side, the right ones clamped to the last sample. Equal neighbours pass, so a plateau
// can give several peaks. A non-empty sweep always returns at least one index, the last sample if
// nothing else qualifies.
std::vector<int> SweepPeaks(std::vector<SweepSample>& s) {
  std::vector<int> peaks;
  const int N = static_cast<int>(s.size());
  if (N == 0) return peaks;
  double M = 0;
  for (const SweepSample& x : s) M = std::max(M, x.score);
  if (M > 1e-9) {
    for (int j = 3; j < N; ++j) {
      const double v = s[static_cast<size_t>(j)].score;
      bool peak = v >= 0.25 * M;
      for (int k = 1; k <= 3 && peak; ++k)
        peak = v >= s[static_cast<size_t>(j - k)].score && v >= s[static_cast<size_t>(std::min(j + k, N - 1))].score;
      if (peak) peaks.push_back(j);
    }
  } else {
    // With no evidence anywhere the farthest plane is taken; this tiny score lets its exact offset
    // win over refined neighbours that score zero.
    s.back().score = 2e-9;
  }
  if (peaks.empty()) peaks.push_back(N - 1);
  return peaks;
}

// Looks for the azimuth crossed by the fewest walls and marks the walls that cross it. Candidates
// lie midway between neighbouring distinct starts, the last being paired with the first across the
// seam: 3.0 and -3.0 become 3.0 and 3.283, with the middle at 3.142. If all starts coincide, or
// there are no walls, the split stays 0.
double MarkSplit(std::vector<WallSegment>& walls) {
  std::vector<double> starts;
  for (const WallSegment& w : walls) starts.push_back(WrapToPi(w.start_azimuth));
  std::sort(starts.begin(), starts.end());
  auto straddles = [](const WallSegment& w, double x) {
    // The azimuth is moved next to the wall's own interval first, since that interval may run past
    // pi.
    const double y = Around(x, 0.5 * (w.start_azimuth + w.end_azimuth));
    return y > w.start_azimuth && y < w.end_azimuth;
  };
  double split = 0;
  size_t fewest = walls.size() + 1;
  for (size_t k = 0; k < starts.size(); ++k) {
    const double v = starts[k], next = Around(starts[(k + 1) % starts.size()], v);
    if (!(std::fabs(next - v) > 1e-9)) continue;
    const double candidate = 0.5 * (v + next);
    size_t count = 0;
    for (const WallSegment& w : walls) count += straddles(w, candidate) ? 1 : 0;
    if (count < fewest) fewest = count, split = candidate;
  }
  for (WallSegment& w : walls) w.marked = straddles(w, split) ? 1 : 0;

  return split;
}

// Sorts the offsets by falling score and keeps those with at least a quarter of the best, up to
// kKeptCandidates. Slot 0 therefore holds the best one, which EstimateLink takes as the ceiling or
// floor offset.
void KeepCandidates(std::vector<SweepSample>& refined, PlaneCandidates* kept) {
  double B = 0;
  for (const SweepSample& r : refined) B = std::max(B, r.score);
  std::stable_sort(refined.begin(), refined.end(),
                   [](const SweepSample& a, const SweepSample& b) { return a.score > b.score; });
  *kept = PlaneCandidates();
  const size_t walk = std::min<size_t>(refined.size(), kKeptCandidates);
  for (size_t i = 0; i < walk; ++i) {
    if (!(refined[i].score >= 0.25 * B)) continue;
    kept->offset[kept->count] = refined[i].offset;
    kept->score[kept->count] = refined[i].score;
    ++kept->count;
  }
}

// Skips stray values at the outer end of a sorted list. The start is the first entry of the
// leading eighth whose next eight values all lie within 0.04 of it; without one, the whole eighth
// is dropped. A list of 40 tries indices 0 to 4 and otherwise starts at 5, while one shorter than
// 8 loses nothing.
size_t PriorStart(const std::vector<double>& x) {
  const size_t L = x.size(), q = L / 8;
  for (size_t k = 0; k < q; ++k) {
    bool close = k + 8 < L;
    for (size_t i = 1; i <= 8 && close; ++i) close = std::fabs(x[k + i] - x[k]) < 0.04;
    if (close) return k;
  }
  return q;
}

// Cuts each candidate plane at its crossings with the candidates of the other axes and makes one
// wall of each stretch between neighbouring corners. The successor links, the marks and the search
// then pick a ring from these walls. False means that no ring could be collected.
bool BuildRoomRing(const std::vector<RoomAxisCandidates>& axes, const WallFrame& frame,
                   std::vector<WallSegment>* wallsOut, int32_t* start, double* support) {
  std::vector<WallSegment>& walls = *wallsOut;
  walls.clear();
  *start = 0;
  *support = 0;
  struct Corner {
    double azimuth;
    PlaneEquation plane;
  };
  std::vector<Corner> corners;
  for (size_t M = 0; M < axes.size(); ++M) {
    const Vec3& aM = axes[M].axis;
    for (int j = 0; j < 2; ++j)
      for (int c = 0; c < axes[M].side[j].count; ++c) {
        const double R = axes[M].side[j].offset[c];
        const std::vector<float>* H = axes[M].histogram[j][c];
        // Azimuth of the plane's point nearest the origin. Corners are unwrapped around it, so
        // sorting by azimuth follows the plane from one end to the other without a jump at the
        // seam.
        const double ab = std::atan2(-R * aM.y, -R * aM.x);
        corners.clear();
        for (size_t m = 0; m < axes.size(); ++m) {
          if (m == M) continue;
          const Vec3& am = axes[m].axis;
          const double det = aM.x * am.y - aM.y * am.x;
          for (int jj = 0; jj < 2; ++jj)
            for (int cc = 0; cc < axes[m].side[jj].count; ++cc) {
              const double Rp = axes[m].side[jj].offset[cc];
              // Cramer's rule on the two plan lines. For x = 3 (normal (1, 0), R = -3) and y = 2
              // (normal (0, 1), Rp = -2), det is 1 and the corner is (3, 2), at azimuth 0.588.
              const double x = (-R * am.y + Rp * aM.y) / det, y = (-Rp * aM.x + R * am.x) / det;
              if (!std::isfinite(x) || !std::isfinite(y)) continue;  // parallel planes meet nowhere
              corners.push_back({Around(std::atan2(y, x), ab), PlaneEquation{am, Rp}});
            }
        }
        std::stable_sort(corners.begin(), corners.end(),
                         [](const Corner& a, const Corner& b) { return a.azimuth < b.azimuth; });
        for (size_t k = 0; k + 1 < corners.size(); ++k) {
          // Widened at both ends so that evidence falling just beyond a corner still supports the
          // wall.
          double S = corners[k].azimuth - kCornerMargin, U = corners[k + 1].azimuth + kCornerMargin;
          // Both ends move together to keep the span intact; bins past a full turn are wrapped
          // back in the sum below.
          if (S < 0 || U < 0) S += kTwoPi, U += kTwoPi;
          const int b1 = static_cast<int>(S / kTwoPi * kCoverageBins), b2 = static_cast<int>(U / kTwoPi * kCoverageBins);
          double sum = 0;
          if (H && H->size() == static_cast<size_t>(kCoverageBins))
            for (int b = b1; b <= b2; ++b) sum += (*H)[static_cast<size_t>(((b % kCoverageBins) + kCoverageBins) % kCoverageBins)];
          walls.emplace_back();
          walls.back().Build(PlaneEquation{aM, R}, corners[k].plane, corners[k + 1].plane, sum, frame);
        }
      }
  }
  // Runs once the list is complete, since a wall's successor may be added later than the wall
  // itself.
  LinkWallSuccessors(walls);

  MarkSplit(walls);

  std::vector<int32_t> stack;
  SearchWallRing(walls, stack, start, support);
  std::vector<int> ring;
  if (!CollectRing(walls, *start, &ring)) return false;
  // Normalising receives the walls and the start by pointer and may change them, so the ring is
  // collected again and has to close once more.
  NormaliseWallRing(walls, start);
  return CollectRing(walls, *start, &ring);
}

void BoundRoomRing(std::vector<WallSegment>& walls, int32_t start, const PlaneEquation& upper,
                   const PlaneEquation& lower, const WallFrame& frame) {
  std::vector<int> ring;
  if (!CollectRing(walls, start, &ring)) return;
  for (int i : ring) walls[static_cast<size_t>(i)].BoundVertical(upper, lower, frame);
}

ManhattanMatcher::ManhattanMatcher() : upperTable_(kPriorBins, 0.0), lowerTable_(kPriorBins, 0.0) {}

const PanoNode& ManhattanMatcher::Node(int k) const { return k == 0 ? *match_->NodeA() : *match_->NodeB(); }

// A wall contains the vertical and one horizontal line direction, so its normal is fitted
// perpendicular to both, taken from both nodes. Scaling each vector by its weight lets the
// stronger directions dominate the fit.
void ManhattanMatcher::FitAxis(int d) {
  two_.clear();
  for (int k = 0; k < 2; ++k) {
    const PanoNode& node = Node(k);
    const int i = pairings_[d][k];
    two_.push_back(PointOf(Scaled(node.line_directions[2][0].vector, node.direction_weights[0])));
    two_.push_back(PointOf(Scaled(node.line_directions[2][i].vector, node.direction_weights[i])));
  }
  axes_[d] = FitNormal(two_);
}

// Pairs the closest horizontal directions of the two nodes first and then the leftover two. With
// azimuths 0.10 and 1.67 in A and 1.66 and 0.12 in B, d21 = 0.01 is smallest, so A's 2 goes with
// B's 1; the leftover d12 = 0.02 is below 0.06 and gives the third axis.
bool ManhattanMatcher::MatchAxes(PanoMatch& match) {
  match_ = &match;
  n_ = 1;
  pairings_[0][0] = pairings_[0][1] = 0;
  const PanoNode& A = Node(0);
  const PanoNode& B = Node(1);
  two_.clear();
  for (const PanoNode* node : {&A, &B})
    for (int i = 1; i <= 2; ++i)
      two_.push_back(PointOf(Scaled(node->line_directions[2][i].vector, node->direction_weights[i])));
  axes_[0] = FitNormal(two_);

  auto az = [](const PanoNode& node, int i) { return Azimuth(node.line_directions[2][i].vector); };
  // A line direction has no sign, so opposite azimuths count as equal.
  const double d11 = HalfTurnDifference(az(A, 1) - az(B, 1)), d12 = HalfTurnDifference(az(A, 1) - az(B, 2));
  const double d21 = HalfTurnDifference(az(A, 2) - az(B, 1)), d22 = HalfTurnDifference(az(A, 2) - az(B, 2));
  const double t = std::min(std::min(d11, d12), std::min(d21, d22)) + 1e-9;
  double m;
  if (d11 <= t) {
    pairings_[1][0] = 1, pairings_[1][1] = 1, m = d22;
  } else if (d12 <= t) {
    pairings_[1][0] = 1, pairings_[1][1] = 2, m = d21;
  } else if (d21 <= t) {
    pairings_[1][0] = 2, pairings_[1][1] = 1, m = d12;
  } else {
    pairings_[1][0] = 2, pairings_[1][1] = 2, m = d11;
  }
  FitAxis(1);
  n_ = 2;
  const int u = pairings_[1][0] == 1 ? 2 : 1, v = pairings_[1][1] == 1 ? 2 : 1;
  if (m < 0.06) {
    pairings_[2][0] = u, pairings_[2][1] = v;
    FitAxis(2);
    n_ = 3;
  } else {
    // The leftover directions disagree, so each is tried against the other node's third direction.
    // Exactly one try has to fit: none leaves n_ at 2 and two raise it to 4, and both counts are
    // rejected below.
    int tries[2][2] = {{u, 3}, {3, v}};
    if (!(A.direction_weights[u] > B.direction_weights[v])) std::swap(tries[0], tries[1]);
    for (const auto& pair : tries) {
      if (!(HalfTurnDifference(az(A, pair[0]) - az(B, pair[1])) < 0.06)) continue;
      pairings_[n_][0] = pair[0], pairings_[n_][1] = pair[1];
      FitAxis(n_);
      ++n_;
    }
  }
  if (n_ != 3) return false;
  for (int d = 0; d < 3; ++d)
    if (!Finite(axes_[d])) return false;
  return true;
}

void ManhattanMatcher::Gather(int k, int cls, std::vector<const LineArc*>* out) const {
  out->clear();
  for (const LineArc* l : Node(k).lines)
    if (l->group == cls) out->push_back(l);
}

// Carries each pair's ray from one camera to the plane, looks at the hit from the other camera and
// compares that view with the matched direction, both ways round. A miss of 0.010 scores about
// 0.0084, and one beyond the tolerance scores nothing.
double ManhattanMatcher::ScorePairs(const Vec3& a, double h, bool fill, std::vector<float>* histogram) const {
  double sum = 0;
  for (const auto& p : match_->Pairs())
    for (int j = 0; j < 2; ++j) {
      const int k = 1 - j;
      Vec3 w;
      if (!MeetPlane(CameraOf(j), p->yawed[j], a, h, &w)) continue;
      const Vec3 v = Unit(Vec3::Sub(w, CameraOf(k)));
      const double c = std::max(0.0, kPairTolerance - Length(Vec3::Sub(v, p->yawed[k])));
      if (!std::isfinite(c)) continue;
      sum += c;
      if (fill && c > 1e-9) (*histogram)[static_cast<size_t>(CoverageBin(Azimuth(w)))] += static_cast<float>(c);
    }
  return sum;
}

// Lays line s on the plane and compares its view from the other camera with the lines in G. A line
// counts by overlap, closeness of the view plane normals and both weights. The two azimuths are
// left unset when an end misses the plane.
double ManhattanMatcher::LinePlaneScore(const LineArc& s, int k, const Vec3& a, double h,
                                        const std::vector<const LineArc*>& G, int cls, double* az0,
                                        double* az1) const {
  SeenLine seen;
  if (!SeeLine(s, CameraOf(k), CameraOf(1 - k), a, h, cls, &seen)) return 0;
  *az0 = Azimuth(seen.w0), *az1 = Azimuth(seen.w1);
  double sum = 0;
  for (const LineArc* g : G) {
    const Vec3 ng(g->fitNormal[0], g->fitNormal[1], g->fitNormal[2]);
    const double dn = Length(Vec3::Sub(seen.ns, ng));
    if (!(dn * dn < kPairTolerance * kPairTolerance)) continue;
    if (!seen.OnOurSide(a, *g)) continue;
    sum += seen.Overlap(*g) * std::max(0.0, kPairTolerance - dn) * s.weight * g->weight;
  }
  return sum;
}

double ManhattanMatcher::ScoreLines(int d, const Vec3& a, double h, bool fill, std::vector<float>* histogram) {
  double total = 0;
  for (int k = 0; k < 2; ++k) {
    const int cls = pairings_[d][1 - k];
    if (cls < 0 || pairings_[d][k] < 0) continue;
    Gather(1 - k, cls, &gathered_);
    for (const LineArc* s : Node(k).lines) {
      if (s->group != pairings_[d][k]) continue;
      double a0 = 0, a1 = 0;
      const double c = LinePlaneScore(*s, k, a, h, gathered_, cls, &a0, &a1);
      total += c;
      if (!fill || !(c > 1e-9)) continue;
      // The second end is unwrapped next to the first so that the line fills the short way round,
      // not the rest of the circle.
      a1 = Around(a1, a0);
      if (a0 < 0 || a1 < 0) a0 += kTwoPi, a1 += kTwoPi;
      const int b1 = static_cast<int>(std::min(a0, a1) / kTwoPi * kCoverageBins);
      const int b2 = static_cast<int>(std::max(a0, a1) / kTwoPi * kCoverageBins);
      // The score is split evenly over the bins spanned, so a long line adds no more in total: 0.3
      // over bins 10 to 12 adds 0.1 to each.
      const float share = static_cast<float>(c / (b2 - b1 + 1));
      for (int b = b1; b <= b2; ++b) (*histogram)[static_cast<size_t>(b % kCoverageBins)] += share;
    }
  }
  return total;
}

// Adds up pair score, twice the line score and ten times the height prior. A wall plane is judged
// by the vertical lines and those of its own pairing, a floor or ceiling plane by the lines of all
// horizontal pairings plus the prior. With fill set, the histogram must not be null and is cleared
// first.
double ManhattanMatcher::ScorePlane(int d, int g, double h, bool fill, std::vector<float>* histogram) {
  if (fill) histogram->assign(kCoverageBins, 0.0f);
  const Vec3& a = axes_[d];
  const double P = ScorePairs(a, h, fill, histogram);
  double L = 0, R = 0;
  if (d > 0) {
    L = ScoreLines(0, a, h, fill, histogram) + ScoreLines(d, a, h, fill, histogram);
  } else {
    for (int j = 1; j < n_; ++j) L += ScoreLines(j, a, h, false, nullptr);
    R = (g == 0 ? upperTable_ : lowerTable_)[static_cast<size_t>(PriorBin(std::atan(h * 0.25)))];
  }
  return 1.0 * P + 2.0 * L + 10.0 * R;
}

void ManhattanMatcher::Sweep(int d, int g) {
  // At offset f the plane passes through b_, at e through -b_. Starting 0.01 outside both keeps
  // these two points on the same side of the plane for the whole sweep.
  const double e = Dot(axes_[d], b_), f = -e;
  double h = g == 0 ? std::min(e, f) - 0.01 : std::max(e, f) + 0.01;
  samples_.clear();
  while (static_cast<int>(samples_.size()) < kMaxSweepSamples) {
    const double s = ScorePlane(d, g, h, false, nullptr);
    const double step = SweepStep(h, e, f);
    samples_.push_back({s, h, step});
    if (!(step > 0) || !std::isfinite(step)) break;
    h += g == 0 ? -step : step;
    if (std::fabs(h) >= kFar) break;
  }
  std::vector<int> peaks = SweepPeaks(samples_);
  std::stable_sort(peaks.begin(), peaks.end(), [this](int a, int b) {
    return samples_[static_cast<size_t>(a)].score > samples_[static_cast<size_t>(b)].score;
  });
  if (peaks.size() > 7) peaks.resize(7);
  std::vector<SweepSample> refined;
  const double sign = g == 0 ? -1 : 1;
  for (int j : peaks) {
    const SweepSample& at = samples_[static_cast<size_t>(j)];
    SweepSample best{-1, at.offset, at.step};
    for (int l = -3; l <= 3; ++l) {
      double offset = at.offset, score = at.score;
      if (l != 0) {
        // Steps vary along the sweep, so the spacing before a sample is the previous sample's
        // step. With a step of 0.04 the tries lie 0.01, 0.02 and 0.03 away, short of the
        // neighbouring sample.
        const double stepHere = l < 0 && j > 0 ? samples_[static_cast<size_t>(j - 1)].step : at.step;
        offset = at.offset + l * 0.25 * stepHere * sign;
        score = ScorePlane(d, g, offset, false, nullptr);
      }
      if (score > best.score) best.score = score, best.offset = offset;
    }
    refined.push_back(best);
  }
  PlaneCandidates& kept = kept_[d][g];
  KeepCandidates(refined, &kept);
  // Wall candidates are scored again to fill their histograms, from which BuildRoomRing takes the
  // support of each wall. Axis 0 needs none.
  if (d > 0)
    for (int slot = 0; slot < kept.count; ++slot)
      kept.score[slot] = ScorePlane(d, g, kept.offset[slot], true, &histograms_[d][g][slot]);
}

// Takes a line on a ring wall, finds its best counterpart from the other camera and records how
// far the two reach along axis 0. The line's middle has to lie between A0 and A1, and the overlap
// has to exceed 0.1.
void ManhattanMatcher::CollectLinePairHeights(const LineArc& s, int k, const Vec3& a, double h, double A0,
                                              double A1, const std::vector<const LineArc*>& G, int cls) {
  const Vec3 co = CameraOf(1 - k);
  SeenLine seen;
  if (!SeeLine(s, CameraOf(k), co, a, h, cls, &seen)) return;
  const Vec3 w0 = seen.w0, w1 = seen.w1;
  const double mid = Around(Azimuth(Scaled(Add(w0, w1), 0.5)), 0.5 * (A0 + A1));
  if (mid < A0 || mid > A1) return;
  const LineArc* best = nullptr;
  double bestCloseness = 0;
  for (const LineArc* g : G) {
    const Vec3 ng(g->fitNormal[0], g->fitNormal[1], g->fitNormal[2]);
    const double dn = Length(Vec3::Sub(seen.ns, ng));
    if (!(dn * dn < kHeightTolerance * kHeightTolerance)) continue;
    if (!seen.OnOurSide(a, *g)) continue;
    const double closeness = kHeightTolerance - dn;
    if (!best || closeness > bestCloseness) best = g, bestCloseness = closeness;
  }
  if (!best) return;
  const double U = seen.Overlap(*best);
  if (!(U > 0.1)) return;
  Vec3 q0, q1;
  if (!MeetPlane(co, best->levelledEndVectors[0], a, h, &q0) || !MeetPlane(co, best->levelledEndVectors[1], a, h, &q1))
    return;
  double lowest = 1e300, highest = -1e300;
  for (const Vec3& p : {w0, w1, q0, q1}) {
    // The offset at which a plane of axis 0 passes through p. Ends at heights -1 and 2 give 1 and
    // -2, so the upper list gets -2 and the lower list 1.
    const double o = -Dot(axes_[0], p);
    lowest = std::min(lowest, o), highest = std::max(highest, o);
  }
  upperList_.push_back(lowest);
  lowerList_.push_back(highest);
  weightList_.push_back(U * bestCloseness * s.weight * best->weight);
}

// Sorts the outermost offsets first, so that PriorStart can drop strays there, and adds each
// remaining weight to its bin. weightList_ keeps the collecting order, hence the lookup through
// order.
void ManhattanMatcher::FillPriorTable(std::vector<double>& values, bool ascending, std::vector<double>& table) {
  table.assign(kPriorBins, 0.0);
  const size_t L = values.size();
  std::vector<size_t> order(L);
  std::iota(order.begin(), order.end(), size_t{0});
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return ascending ? values[a] < values[b] : values[a] > values[b];
  });
  std::vector<double> x(L);
  for (size_t i = 0; i < L; ++i) x[i] = std::atan(values[order[i]] * 0.25);
  const size_t first = PriorStart(x);
  for (size_t i = first; i < L; ++i) table[static_cast<size_t>(PriorBin(x[i]))] += weightList_[order[i]];
}

void ManhattanMatcher::BuildHeightPrior() {
  upperList_.clear();
  lowerList_.clear();
  weightList_.clear();
  std::vector<int> ring;
  CollectRing(walls_, ringStart_, &ring);
  for (int index : ring) {
    const WallSegment& wall = walls_[static_cast<size_t>(index)];
    int j = -1;
    // A wall stores its plane but no axis number, so the axis is recovered by comparing normals;
    // walls that match none are skipped.
    for (int m = 1; m < n_ && j < 0; ++m) {
      const Vec3& a = axes_[m];
      if (std::fabs(a.x - wall.plane.n.x) <= 1e-9 && std::fabs(a.y - wall.plane.n.y) <= 1e-9 &&
          std::fabs(a.z - wall.plane.n.z) <= 1e-9)
        j = m;
    }
    if (j < 0) continue;
    const double A0 = wall.start_azimuth - kCornerMargin, A1 = wall.end_azimuth + kCornerMargin;
    for (int pairing : {0, j})
      for (int k = 0; k < 2; ++k) {
        const int cls = pairings_[pairing][1 - k];
        std::vector<const LineArc*> G;
        Gather(1 - k, cls, &G);
        for (const LineArc* s : Node(k).lines)
          if (s->group == pairings_[pairing][k]) CollectLinePairHeights(*s, k, wall.plane.n, wall.plane.d, A0, A1, G, cls);
      }
  }
  FillPriorTable(upperList_, true, upperTable_);
  FillPriorTable(lowerList_, false, lowerTable_);
  // Running sums turn the bins into the weight of lines a plane encloses: an upper plane collects
  // all bins at or above its own, a lower plane all at or below. Moving outwards thus never loses
  // prior, while cutting through lines does.
  for (int b = kPriorBins - 2; b >= 0; --b) upperTable_[static_cast<size_t>(b)] += upperTable_[static_cast<size_t>(b + 1)];
  for (int b = 1; b < kPriorBins; ++b) lowerTable_[static_cast<size_t>(b)] += lowerTable_[static_cast<size_t>(b - 1)];
}

// Needs a match with three axes from MatchAxes. False means that no closed ring was found, in
// which case axis 0 is not swept.
bool ManhattanMatcher::EstimateLink() {
  if (!match_ || n_ != 3) return false;
  match_->RotateLevelledPairs();
  const double pitch = match_->params.pitch.angle;
  b_ = Vec3(std::cos(pitch), 0, std::sin(pitch));
  const AngleSinCos yaw[2] = {match_->params.yaw_a, match_->params.yaw_b};
  const Point2 levelling[2] = {Node(0).levelling_direction, Node(1).levelling_direction};
  const LinkWallFrame frame(b_, yaw, levelling);
  // Clears the prior of an earlier link.
  std::fill(upperTable_.begin(), upperTable_.end(), 0.0);
  std::fill(lowerTable_.begin(), lowerTable_.end(), 0.0);
  for (int d = 1; d < n_; ++d) {
    for (int g = 0; g < 2; ++g) Sweep(d, g);
    // The ring needs the candidates of both wall axes, so it waits for the last one.
    if (d != n_ - 1) continue;
    std::vector<RoomAxisCandidates> axes(static_cast<size_t>(n_ - 1));
    for (int m = 1; m < n_; ++m) {
      RoomAxisCandidates& c = axes[static_cast<size_t>(m - 1)];
      c.axis = axes_[m];
      for (int g = 0; g < 2; ++g) {
        c.side[g] = kept_[m][g];
        // Only pointers are passed on; the histograms stay in this object and are not refilled
        // while the ring is built.
        for (int slot = 0; slot < kept_[m][g].count; ++slot) c.histogram[g][slot] = &histograms_[m][g][slot];
      }
    }
    if (!BuildRoomRing(axes, frame, &walls_, &ringStart_, &ringSupport_)) return false;
    BuildHeightPrior();
  }
  for (int g = 0; g < 2; ++g) Sweep(0, g);
  BoundRoomRing(walls_, ringStart_, PlaneEquation{axes_[0], kept_[0][0].offset[0]},
                PlaneEquation{axes_[0], kept_[0][1].offset[0]}, frame);
  return true;
}

// Relevelling comes before the axes are matched, and the pose is adopted only once three axes
// exist. If either step fails, line_verified is not set here, though the match may already have
// been relevelled.
bool ManhattanMatcher::VerifyLink(PanoMatch& match, double snapLimit) {
  match.RelevelNodeLines();
  if (!MatchAxes(match)) return false;
  if (!match.AdoptLinePose(snapLimit)) return false;
  match.line_verified = 1;
  return true;
}

// Works on the match last given to MatchAxes, and leaves the buffers untouched when the estimate
// fails.
bool ManhattanMatcher::WriteModels(LinkModelBuffers& buffers) {
  if (!EstimateLink()) return false;
  WriteLinkModels(buffers, *match_, walls_, ringStart_);
  return true;
}

}  // namespace tessaro
