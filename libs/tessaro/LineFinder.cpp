/*
 * Finds the straight edges of a panorama image, turns them into great-circle arcs and derives a
 * vertical and three horizontal directions from them. Run fixes the order: smoothing, gradients,
 * channel choice, edge marks, tracing, directions. The steps hand data on through shared image
 * planes, some of which are reused, so a later step destroys what an earlier one left. Tracing
 * fills lines_, and FindDirections then makes four passes over it; the first yields the vertical
 * and the reference azimuth that the other three depend on. Columns wrap around the panorama seam,
 * so column differences go through Unwrap.
 */
#include "libs/tessaro/LineFinder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <numeric>

#include "libs/tessaro/FeatureImage.h"
#include "libs/tessaro/FeatureStore.h"
#include "libs/tessaro/LinkTables.h"
#include "libs/tessaro/PanoNode.h"
#include "stitch/seams/LineGeometry.h"

namespace tessaro {

namespace {

// An edge crossing the whole seed window, 7 pixels to either side of the seed, gives 2 * 7 + 1 =
// 15 pixels. Shorter chains are not fitted, so this and the half width belong together.
constexpr int kSeedWindow = 15;
constexpr int kSeedHalf = 7;
constexpr int kLookAhead = 12;
constexpr int kStrongCode = 384;
constexpr int kWeakCode = 80;
// The z of a unit vector 45 degrees from the z axis: a vertical candidate must exceed it in
// magnitude, a horizontal one must stay below.
constexpr double kSteepZ = 0.707106781186548;
// Bound on the squared product of line normal and direction, 0.02 * 0.02: an inlier's plane misses
// the direction by less than about 1.15 degrees.
constexpr double kInlier = 0.0004;
constexpr double kSharp = 4e-5;
constexpr double kCornerLength = 0.955316618124509;
constexpr double kCornerReach = 0.0276116541819407;
constexpr int kHistogramBins = 256;

// Plane numbers of the pass.
constexpr int kGradientPlane[3] = {4, 10, 16};
// Plane 10 is also where the second channel's gradients begin, so the channel choice must be
// finished before the marks are cleared. The segment map in planes 11 and 12 overwrites that
// channel too.
constexpr int kMarkPlane = 10;
constexpr int kSegmentPlane = 11;

// Neighbour order of the chain fill: up, left, right, down, then diagonals.
constexpr int kNeighbourDx[8] = {0, -1, 1, 0, -1, 1, -1, 1};
// Thickening a segment uses the first four entries alone as the 4-neighbours, so the diagonals
// must stay last.
constexpr int kNeighbourDy[8] = {-1, 0, 0, 1, -1, -1, 1, 1};

double Dot(const Vec3& a, const Vec3& b) { return a.x * b.x + a.y * b.y + a.z * b.z; }
double Dot(const double n[3], const Vec3& v) { return n[0] * v.x + n[1] * v.y + n[2] * v.z; }

// Parallel inputs give the zero vector instead of a division by zero; the pair search recognises
// it by its zero length.
Vec3 UnitCross(const Vec3& a, const Vec3& b) {
  const Vec3 c(a.y * b.z - a.z * b.y, a.z * b.x - a.x * b.z, a.x * b.y - a.y * b.x);
  const double n = std::sqrt(Dot(c, c));
  return n > 0 ? Vec3(c.x / n, c.y / n, c.z / n) : c;
}

Vec3 AsVec(const double n[3]) { return {n[0], n[1], n[2]}; }

// Difference of two line angles modulo pi, folded to at most pi/2.
double FoldedDifference(double a, double b) {
  // Angles 0.1 and 3.1 differ by 3.0, which folds to |3.0 - pi| = 0.142, because directions near 0
  // and near pi belong to almost the same line.
  double d = std::fabs(a - b);
  while (d > kPi / 2) d = std::fabs(d - kPi);
  return d;
}

SphereDirection AsDirection(Point2 p) { return {p.x, p.y}; }

LinePoint PointOf(const Vec3& v) {
  LinePoint p;
  p.direction[0] = v.x, p.direction[1] = v.y, p.direction[2] = v.z;
  return p;
}

}  // namespace

// Separable blur in place. The row pass writes 16-bit values to scratch in planes 4 and 5, and the
// column pass reads only that scratch, so smoothed pixels are never fed back in. Pixels outside
// the loop ranges keep their old values.
void FeatureImage::SmoothChannel(int c) {
  const FixedKernel k = MakeFixedKernel(3, 0.84);  // exp(-(k - 1)^2 0.7086167800453513)
  const int stride = Stride(), rows = Rows();
  uint8_t* plane = Plane(c);
  uint16_t* scratch = Plane16(4);
  for (int y = 0; y < rows; ++y) {
    const uint8_t* in = plane + static_cast<size_t>(y) * stride;
    uint16_t* out = scratch + static_cast<size_t>(y) * stride;
    for (int x = 121; x <= stride - 122; ++x)
      out[x] = static_cast<uint16_t>((k.q[0] * in[x - 1] + k.q[1] * in[x] + k.q[2] * in[x + 1] + 127) >> 8);
  }
  for (int y = 1; y <= rows - 2; ++y) {
    const uint16_t* t = scratch + static_cast<size_t>(y) * stride;
    uint8_t* out = plane + static_cast<size_t>(y) * stride;
    for (int x = 121; x <= stride - 122; ++x) {
      // With weights of 16 fractional bits the products can pass the signed 32-bit range, hence 64
      // bits. The shifts of 8 and 24 remove the scale of both weights, and adding 0x7FFFFF rounds
      // an exact half down.
      const int64_t sum = int64_t{k.q[0]} * t[x - stride] + int64_t{k.q[1]} * t[x] + int64_t{k.q[2]} * t[x + stride];
      out[x] = static_cast<uint8_t>(std::min<int64_t>((sum + 0x7FFFFF) >> 24, 255));
    }
  }
}

// Copies the winner's gradients and code over the first channel's, pixel by pixel, so later steps
// read one set of planes. A channel must strictly beat both others to replace the first; on a tie
// for the highest code the first channel's values stay.
void FeatureImage::PickStrongestChannel() {
  const int stride = Stride(), rows = Rows();
  int16_t* g[3][2];
  uint16_t* m[3];
  for (int c = 0; c < 3; ++c) {
    g[c][0] = reinterpret_cast<int16_t*>(Plane(kGradientPlane[c]));
    g[c][1] = reinterpret_cast<int16_t*>(Plane(kGradientPlane[c] + 2));
    m[c] = Plane16(kGradientPlane[c] + 4);
  }
  for (int y = 3; y <= rows - 4; ++y)
    for (int x = 123; x <= stride - 124; ++x) {
      const size_t at = static_cast<size_t>(y) * stride + x;
      const uint16_t m1 = m[0][at], m2 = m[1][at], m3 = m[2][at];
      int from = 0;
      if (m2 > m1 && m2 > m3) {
        from = 1;
      } else if (m3 > m1 && m3 > m2) {
        from = 2;
      }
      if (from == 0) continue;
      g[0][0][at] = g[from][0][at];
      g[0][1][at] = g[from][1][at];
      m[0][at] = m[from][at];
    }
}

LineFinder::LineFinder() : tables_(LinkTables::Tables()), ref_(LinkTables::First()) {}

uint8_t* LineFinder::Marks() { return image_->Plane(kMarkPlane); }
int16_t* LineFinder::SegmentMap() { return reinterpret_cast<int16_t*>(image_->Plane(kSegmentPlane)); }

// Maps a column into [128, 128 + W_). With W_ = 1000, column 127 gives -1, then 999, and returns
// 1127; column 1128 returns 128.
int LineFinder::Wrap(int column) const {
  int c = (column - 128) % W_;
  if (c < 0) c += W_;
  return 128 + c;
}

// Shifts the column by one full turn when that brings it nearer the reference. With W_ = 1000,
// reference 130 and column 1120 the result is 120, a distance of 10 across the seam. One shift is
// enough for columns already wrapped.
int LineFinder::Unwrap(int reference, int column) const {
  if (column - reference > W_ / 2) return column - W_;
  if (reference - column > W_ / 2) return column + W_;
  return column;
}

Vec3 LineFinder::PixelToVector(const PanoNode& node, int column, int row) const {
  return SphereToVector(node.PixelToDirection(column, row));
}

// Must precede the other steps, which take the image and its sizes from here. The image is only
// pointed to, so it has to stay alive while they run. W_ is the width of one full turn, without
// the repeated columns.
void LineFinder::Attach(FeatureImage& image) {
  image_ = &image;
  stride_ = image.Stride();
  rows_ = image.Rows();
  W_ = stride_ - kRepeatedColumns;
}

// Clearing the lists lets one finder serve node after node. Smoothing has to come before planes 4
// to 21 are zeroed, because its scratch lies among them and would otherwise remain under the
// gradients.
bool LineFinder::Run(FeatureImage& image, PanoNode& node) {
  Attach(image);
  lines_.clear();
  segment_.clear();
  chain_.clear();
  chainStack_.clear();
  edgeStack_.clear();
  for (int c = 1; c <= 3; ++c) image.SmoothChannel(c);
  // The gradient planes are scratch of earlier nodes: what the gradients do
  // not write (and the channel choice reads one column further) is zero.
  std::memset(image.Plane(4), 0, static_cast<size_t>(image.PlaneSize()) * 18);
  for (int c = 0; c < 3; ++c) {
    int16_t* gx = reinterpret_cast<int16_t*>(image.Plane(kGradientPlane[c]));
    int16_t* gy = reinterpret_cast<int16_t*>(image.Plane(kGradientPlane[c] + 2));
    uint16_t* code = image.Plane16(kGradientPlane[c] + 4);
    ComputeGradients(image.Plane(c + 1), gx, gy, code, stride_, rows_, 123, 2);
  }
  image.PickStrongestChannel();
  MarkEdges();
  TraceLines(node);
  return FindDirections(node);
}

// Codes below 80 are dropped, codes from 80 to 383 count only if connected to a code of 384 or
// more. A peak ends as 1 (weak only) or 3 (weak and strong), and tracing looks at the strong bit
// alone.
void LineFinder::MarkEdges() {
  const int stride = stride_;
  const int16_t* gxPlane = reinterpret_cast<const int16_t*>(image_->Plane(kGradientPlane[0]));
  const int16_t* gyPlane = reinterpret_cast<const int16_t*>(image_->Plane(kGradientPlane[0] + 2));
  const uint16_t* code = image_->Plane16(kGradientPlane[0] + 4);
  uint8_t* marks = Marks();
  std::memset(marks, 0, static_cast<size_t>(image_->PlaneSize()));
  edgeStack_.clear();
  for (int y = 4; y <= rows_ - 5; ++y)
    for (int x = 124; x <= stride - 125; ++x) {
      const int at = y * stride + x;
      const int v = code[at];
      if (v < kWeakCode) continue;
      const int gx = gxPlane[at], gy = gyPlane[at];
      // Rows run downwards, so equal signs put the gradient on the diagonal from upper left to
      // lower right and opposite signs on the other one. This decides which diagonal neighbours
      // are d1 and d2.
      const bool same = gx * gy > 0;
      double r;
      int n1, d1, n2, d2;
      // Share of the diagonal neighbour in the value interpolated along the gradient, from 0 to 1.
      // For gx = 100 and gy = 200 it is 0.5, so the pixel is compared with the mean of the upper
      // and upper-left codes, then of the lower and lower-right ones.
      if (std::abs(gy) > std::abs(gx)) {
        r = std::abs(gx) / static_cast<double>(std::abs(gy));
        n1 = at - stride, n2 = at + stride;
        d1 = same ? at - stride - 1 : at - stride + 1;
        d2 = same ? at + stride + 1 : at + stride - 1;
      } else {
        r = std::abs(gy) / static_cast<double>(std::abs(gx));
        n1 = at - 1, n2 = at + 1;
        d1 = same ? at - stride - 1 : at + stride - 1;
        d2 = same ? at + stride + 1 : at - stride + 1;
      }
      // Strict on one side only, so a plateau two pixels wide keeps one of them: for codes 100,
      // 400, 400, 100 down a column with r = 0 the upper 400 passes and the lower one fails.
      const bool peak =
          v > code[n1] * (1 - r) + code[d1] * r && v >= code[n2] * (1 - r) + code[d2] * r;
      if (!peak) continue;
      if (v >= kStrongCode) {
        marks[at] = kWeakEdge | kStrongEdge;
        edgeStack_.push_back(at);
      } else {
        marks[at] = kWeakEdge;
      }
    }
  // Hysteresis: weak pixels connected to strong ones become strong.
  const int offsets[8] = {-stride - 1, -stride, -stride + 1, -1, 1, stride - 1, stride, stride + 1};
  // A pixel gets its strong bit before it is pushed, so it enters the stack at most once and the
  // loop ends. Marks exist only inside the scan margins, which keeps the neighbour offsets within
  // the plane.
  while (!edgeStack_.empty()) {
    const int at = edgeStack_.back();
    edgeStack_.pop_back();
    for (int o : offsets) {
      const int n = at + o;
      if (marks[n] == kWeakEdge) {
        marks[n] = kWeakEdge | kStrongEdge;
        edgeStack_.push_back(n);
      }
    }
  }
}

// Flood fill over strong pixels within 7 columns and 7 rows of the seed, also across the seam. The
// visited bit keeps a pixel from being listed twice; TraceLines clears it through chain_ before
// the next seed.
void LineFinder::GrowSeedChain(int column, int row) {
  uint8_t* marks = Marks();
  chain_.clear();
  chainStack_.clear();
  const ::PixelPosition seed{static_cast<int16_t>(column), static_cast<int16_t>(row)};
  marks[row * stride_ + column] |= kVisitedEdge;
  chain_.push_back(seed);
  chainStack_.push_back(seed);
  while (!chainStack_.empty()) {
    const ::PixelPosition p = chainStack_.back();
    chainStack_.pop_back();
    for (int k = 0; k < 8; ++k) {
      const int x = Wrap(p.x + kNeighbourDx[k]), y = p.y + kNeighbourDy[k];
      if (y < 0 || y >= rows_) continue;
      if (std::abs(Unwrap(column, x) - column) > kSeedHalf || std::abs(y - row) > kSeedHalf) continue;
      uint8_t& m = marks[y * stride_ + x];
      if ((m & (kStrongEdge | kVisitedEdge)) != kStrongEdge) continue;
      m |= kVisitedEdge;
      const ::PixelPosition q{static_cast<int16_t>(x), static_cast<int16_t>(y)};
      chain_.push_back(q);
      chainStack_.push_back(q);
    }
  }
}

// Adds the pixel to the growing end and claims it in the map, even if another segment held it.
// That claim stops Grow from taking the same pixel twice.
void LineFinder::Append(const PanoNode& node, int column, int row, int16_t segment) {
  LinePoint p = PointOf(PixelToVector(node, column, row));
  p.x = static_cast<int16_t>(column);
  p.y = static_cast<int16_t>(row);
  segment_.push_back(p);
  SegmentMap()[row * stride_ + column] = segment;
}

void LineFinder::TraceLines(const PanoNode& node) {
  int16_t* map = SegmentMap();
  std::fill(map, map + static_cast<size_t>(image_->PlaneSize()), int16_t{-1});
  uint8_t* marks = Marks();
  int counter = 0;
  for (int y = 5; y <= rows_ - 6; ++y)
    for (int x = 128; x <= stride_ - 129; ++x) {
      const int at = y * stride_ + x;
      // A seed must be strong, not close to an earlier seed of the same chain and not part of a
      // segment. Used pixels may still join later chains and segments; they only cannot start one.
      if (!(marks[at] & kStrongEdge) || (marks[at] & kUsedEdge) || map[at] != -1) continue;
      if (counter >= 32767) return;  // the map holds no further segment number
      GrowSeedChain(x, y);
      if (static_cast<int>(chain_.size()) >= kSeedWindow) {
        const PixelLineFit fit = FitPixelLine(chain_, W_, true);
        if (fit.deviation < 1.0) {
          TraceSegment(node, fit.xMajor, x, static_cast<int16_t>(counter));
          // The number is spent even when the segment yields no line, so the indices in lines_ can
          // have gaps.
          ++counter;
        }
      }
      for (const ::PixelPosition& p : chain_) {
        uint8_t& m = marks[p.y * stride_ + p.x];
        m &= static_cast<uint8_t>(~kVisitedEdge);
        // Done for failed seeds too. Chain pixels within 3 of the seed would give nearly the same
        // window again, while those further out may still be tried.
        if (std::abs(Unwrap(x, p.x) - x) <= 3 && std::abs(p.y - y) <= 3) m |= kUsedEdge;
      }
      chain_.clear();
    }
}

// Grow extends only the end of the list, so the chain is sorted, grown, reversed and grown again
// to cover both sides. The loose ends are then trimmed before the final plane fit over what
// remains.
void LineFinder::TraceSegment(const PanoNode& node, bool xMajor, int seedColumn, int16_t segment) {
  // The chain in descending order along its fit axis.
  std::vector<::PixelPosition> sorted = chain_;
  auto key = [&](const ::PixelPosition& p) { return xMajor ? Unwrap(seedColumn, p.x) : static_cast<int>(p.y); };
  std::stable_sort(sorted.begin(), sorted.end(),
                   [&](const ::PixelPosition& a, const ::PixelPosition& b) { return key(a) > key(b); });
  segment_.clear();
  for (const ::PixelPosition& p : sorted) Append(node, p.x, p.y, segment);
  const int axis = ChooseFitAxis(segment_, 0, static_cast<int>(segment_.size()) - 1, 20);
  Grow(node, axis, segment);
  std::reverse(segment_.begin(), segment_.end());
  Grow(node, axis, segment);

  const int count = static_cast<int>(segment_.size());
  if (count <= 10) return;
  int first = -1;
  // Looks for the first run of 8 points that each continue forwards. Stopping at count - 10 keeps
  // the furthest point looked at, u + 7 + 2, inside the list; the backward search mirrors this
  // with u >= 9.
  for (int u = 0; u <= count - 10 && first < 0; ++u) {
    bool ok = true;
    for (int k = u; k < u + 8 && ok; ++k) ok = Continuous(k, 1);
    if (ok) first = u;
  }
  int last = -1;
  for (int u = count - 1; u >= 9 && last < 0; --u) {
    bool ok = true;
    for (int k = u; k > u - 8 && ok; --k) ok = Continuous(k, -1);
    if (ok) last = u;
  }
  // Leaving here stores no line, but the pixels keep their segment number in the map and so do not
  // become seeds again.
  if (first < 0 || last < 0 || first >= last) return;

  // Thicken by the strong, unsegmented 4-neighbours of the kept points.
  int16_t* map = SegmentMap();
  const uint8_t* marks = Marks();
  for (int k = first; k <= last; ++k)
    for (int n = 0; n < 4; ++n) {
      const int x = Wrap(segment_[static_cast<size_t>(k)].x + kNeighbourDx[n]);
      const int y = segment_[static_cast<size_t>(k)].y + kNeighbourDy[n];
      if (y < 0 || y >= rows_) continue;
      const int at = y * stride_ + x;
      if ((marks[at] & kStrongEdge) && map[at] == -1) map[at] = segment;
    }
  double normal[3];
  FitGreatCirclePlane(segment_, first, last, last - first + 1, axis, normal);
  const LinePoint& a = segment_[static_cast<size_t>(first)];
  const LinePoint& b = segment_[static_cast<size_t>(last)];
  LineArc line;
  line.Init(normal, node.PixelToDirection(a.x, a.y), node.PixelToDirection(b.x, b.y), segment);
  // The record defines arcExcess as the arc beyond 0.04, so a stored line has an excess above 0.04
  // and carries some weight in the direction votes.
  if (line.arc > 0.08) lines_.push_back(line);
}

// Accepts the next point or the one after it within one pixel in both axes, so a single stray
// point does not break a run.
bool LineFinder::Continuous(int k, int direction) const {
  const int count = static_cast<int>(segment_.size());
  auto near = [&](int i, int j) {
    if (j < 0 || j >= count) return false;
    const LinePoint& p = segment_[static_cast<size_t>(i)];
    const LinePoint& q = segment_[static_cast<size_t>(j)];
    return std::abs(Unwrap(p.x, q.x) - p.x) <= 1 && std::abs(q.y - p.y) <= 1;
  };
  return near(k, k + direction) || near(k, k + 2 * direction);
}

// Each round refits the plane to the newest points, looks up to 12 pixels ahead and appends what
// fits. A round either claims at least one new pixel for the segment or returns, so the loop ends.
void LineFinder::Grow(const PanoNode& node, int axis, int16_t segment) {
  // A column spans 2 pi / W_, so this allows one and a half columns of distance from the plane;
  // for W_ = 4096 it is about 0.0023.
  const double limit = 3 * kPi / W_;
  const int16_t* map = SegmentMap();
  const uint8_t* marks = Marks();
  for (;;) {
    const int n = static_cast<int>(segment_.size());
    double normal[3];
    // Only the last 128 points take part, so the prediction follows the growing end rather than
    // the whole segment.
    FitGreatCirclePlane(segment_, std::max(0, n - 128), n - 1, 20, axis, normal);
    const LinePoint& e = segment_[static_cast<size_t>(n - 1)];
    const LinePoint& r = segment_[static_cast<size_t>(std::max(0, n - 1 - 15))];
    // The heading is taken from the end and the point 15 places before it. With dc = -6 and dr =
    // 12 the walk goes down by rows with slope -0.5, and step 5 moves sideways by int(-2.5) = -2.
    const int dc = Unwrap(r.x, e.x) - r.x, dr = e.y - r.y;
    const bool byRows = std::abs(dc) <= std::abs(dr);
    int sign;
    double slope;
    if (byRows) {
      sign = dr > 0 ? 1 : -1;
      slope = dr != 0 ? static_cast<double>(dc) / std::abs(dr) : 0.0;
    } else {
      sign = dc > 0 ? 1 : -1;
      slope = static_cast<double>(dr) / std::abs(dc);
    }
    Step steps[kLookAhead + 2];
    for (int i = 1; i <= kLookAhead; ++i) {
      Step& s = steps[i];
      s.distance = 3.4028234663852886e38;
      const int along = sign * i, sideways = static_cast<int>(i * slope);
      for (int a = -2; a <= 3; ++a) {
        int x, y;
        if (byRows) {
          y = e.y + along;
          x = Wrap(e.x + sideways + a);
        } else {
          x = Wrap(e.x + along);
          y = e.y + sideways + a;
        }
        if (y < 5 || y > rows_ - 6) continue;
        const int at = y * stride_ + x;
        // Only pixels of this very segment are refused; a pixel claimed by another one can still
        // be taken over.
        if (!(marks[at] & kStrongEdge) || map[at] == segment) continue;
        const double d = std::fabs(Dot(normal, PixelToVector(node, x, y)));
        if (d < s.distance) {
          s.distance = d;
          s.column = x, s.row = y;
          // Kept unwrapped around the end point, so that the comparison of neighbouring steps
          // below also holds across the seam.
          s.across = byRows ? Unwrap(e.x, x) : y;
        }
      }
      s.accepted = s.distance < limit;
    }
    // Short runs that hang loose from their neighbours are noise.
    for (int length = 1; length <= 3; ++length)
      for (int s = 2; s + length - 1 <= kLookAhead; ++s) {
        // Runs start at step 2 at the earliest, so step 1, next to the existing end, is never
        // discarded here. A run that reaches the last step counts as loose on its far side.
        const int t = s + length - 1;
        if (!steps[s].accepted || !steps[t].accepted) continue;
        const bool looseBefore = !steps[s - 1].accepted || std::abs(steps[s - 1].across - steps[s].across) > 1;
        const bool looseAfter = t == kLookAhead || !steps[t + 1].accepted ||
                                std::abs(steps[t + 1].across - steps[t].across) > 1;
        if (looseBefore && looseAfter)
          for (int k = s; k <= t; ++k) steps[k].accepted = false;
      }
    double best = 3.4028234663852886e38;
    int bestStep = 0;
    for (int i = 1; i <= kLookAhead; ++i) {
      const double d = steps[i].accepted ? steps[i].distance : 3.4028234663852886e38;
      if (d < best) best = d, bestStep = i;
    }
    if (!(best < limit)) return;
    // Accepted steps beyond the best one are not taken yet; the next round judges them again with
    // a refitted plane.
    for (int i = 1; i <= bestStep; ++i)
      if (steps[i].accepted) Append(node, steps[i].column, steps[i].row, segment);
  }
}

// Takes two vectors lying in the line's plane, levels both and refits the plane through them. The
// weight vanishes for a vertical plane and for the horizon; for m[2] = 0.6 it is 0.8 * 0.6 = 0.48.
void LineFinder::LevelledPlaneAngle(const Vec3& n, const Vec3& vertical, double* angle, double* weight) {
  // The floor avoids a division by zero when the normal lies along the x axis; b does the same for
  // the y axis.
  const double a = std::max(std::sqrt(n.y * n.y + n.z * n.z), 1e-28);
  const double b = std::max(std::sqrt(n.x * n.x + n.z * n.z), 1e-28);
  const Point2 up = VectorToSphere(vertical);
  std::vector<LinePoint> two = {PointOf(LevelVector(Vec3(0, n.z / a, -n.y / a), up)),
                                PointOf(LevelVector(Vec3(n.z / b, 0, -n.x / b), up))};
  double m[3];
  FitGreatCirclePlane(two, 0, 1, 2, 3, m);
  *weight = std::sqrt(std::max(1 - m[2] * m[2], 0.0)) * std::fabs(m[2]);
  // The horizontal direction of the levelled plane, measured as a line's
  // direction is (atan2(-n.x, n.y)): the angle replaces it and is compared
  // with the unlevelled ones' reference.
  *angle = std::atan2(-m[0], m[1]);
}

// Chooses lines for the pass, drops near-duplicates, takes the direction most of their weight
// agrees on, then refines it on the inliers. Pass 0 must have set found_.d[0] and the reference
// before passes 1 to 3, and pass 3 also needs found_.d[2].
double LineFinder::DirectionPass(int p, const std::vector<int>& order, Vec3* d) {
  // Candidates in key order; near-duplicates of an accepted angle skipped.
  // The horizontal passes ask whether a line is vertical on its ends
  // levelled by the vertical of pass 0: the line's own flag was taken on the
  // raw directions, and in a panorama tilted past 4.5 degrees a vertical
  // edge would pass it and vote for a horizontal direction.
  const Point2 up = p >= 1 ? VectorToSphere(found_.d[0]) : Point2();
  std::vector<int> candidates;
  for (int i : order) {
    const LineArc& l = lines_[static_cast<size_t>(i)];
    bool take = false;
    if (p == 0) take = l.steep;
    const bool notVertical = p >= 1 && l.NotVerticalLevelled(up);
    if (p == 1) take = notVertical && l.nearReference;
    if (p >= 2) take = notVertical && !l.nearReference;
    if (p == 3 && take) {
      // Lines within |h| < 0.04 of the direction of pass 2 are left out, so that pass 3 does not
      // find it again.
      const double h = Dot(l.normal, found_.d[2]);
      take = h * h >= 0.0016;
    }
    if (take) candidates.push_back(i);
  }
  auto angleOf = [&](int i) {
    const LineArc& l = lines_[static_cast<size_t>(i)];
    return p == 0 ? l.direction : l.referenceAngle;
  };
  std::stable_sort(candidates.begin(), candidates.end(), [&](int a, int b) {
    const LineArc& la = lines_[static_cast<size_t>(a)];
    const LineArc& lb = lines_[static_cast<size_t>(b)];
    return (p == 0 ? la.arc * la.steepExcess : la.arc) > (p == 0 ? lb.arc * lb.steepExcess : lb.arc);
  });
  listed_.clear();
  for (int i : candidates) {
    bool near = false;
    // The candidates come strongest first, so of several lines with almost the same angle the
    // strongest one stays.
    for (int j : listed_)
      if (FoldedDifference(angleOf(i), angleOf(j)) < 0.003) near = true;
    if (!near) listed_.push_back(i);
  }

  // The vanishing direction of the best pair.
  const Vec3 fallback[4] = {{0, 0, 1}, {1, 0, 0}, {0, 1, 0}, {0.7071067811865476, 0.7071067811865476, 0}};
  *d = fallback[p];
  // With fewer than two usable lines no pair is tried, and the fixed fallback axis goes on into
  // the refinement.
  double bestCost = 3.4028234663852886e38;
  for (size_t a = 0; a < listed_.size(); ++a)
    for (size_t b = a + 1; b < listed_.size(); ++b) {
      // The cross product of two plane normals is the direction both planes share, where the two
      // arcs would meet if extended.
      Vec3 u = UnitCross(AsVec(lines_[static_cast<size_t>(listed_[a])].normal),
                         AsVec(lines_[static_cast<size_t>(listed_[b])].normal));
      if (!(Dot(u, u) > 0)) continue;
      if (p == 0 ? !(std::fabs(u.z) > kSteepZ) : !(std::fabs(u.z) < kSteepZ)) continue;
      // Terms are never negative: a sum that reaches the best cannot win.
      double cost = 0;
      for (size_t c = 0; c < listed_.size() && cost < bestCost; ++c) {
        const LineArc& l = lines_[static_cast<size_t>(listed_[c])];
        const double h = Dot(l.normal, u);
        // The cap limits what an outlier can add: h = 0.01 costs 0.0001 per unit of excess, while
        // h = 0.5 costs 0.0004 instead of 0.25.
        cost += l.arcExcess * std::min(h * h, kInlier);
      }
      if (cost < bestCost) {
        bestCost = cost;
        // The vertical points up; a horizontal direction has its largest
        // component positive.
        const double big = std::fabs(u.x) >= std::fabs(u.y) ? u.x : u.y;
        if (p == 0 ? u.z < 0 : big < 0) u = Vec3(-u.x, -u.y, -u.z);
        *d = u;
      }
    }

  // Inliers, then crowded lines far off the direction.
  std::vector<std::pair<double, int>> inliers;
  for (int i : listed_) {
    const double h = Dot(lines_[static_cast<size_t>(i)].normal, *d);
    if (h * h < kInlier) inliers.emplace_back(std::fabs(h), i);
  }
  std::stable_sort(inliers.begin(), inliers.end(),
                   [](const std::pair<double, int>& a, const std::pair<double, int>& b) { return a.first > b.first; });
  listed_.clear();
  for (const auto& e : inliers) listed_.push_back(e.second);
  // The inliers are sorted worst first, so this covers the worst fifth: 2 of 12, and none below 5.
  const int fifth = static_cast<int>(inliers.size()) / 5;
  for (int k = 0; k < fifth; ++k) {
    if (!(inliers[static_cast<size_t>(k)].first > 0.01)) continue;
    const int i = inliers[static_cast<size_t>(k)].second;
    bool crowded = false;
    // Compares with the lines still listed, so one erased earlier no longer counts as a neighbour.
    for (int j : listed_)
      if (j != i && FoldedDifference(angleOf(i), angleOf(j)) < kPi / 8) crowded = true;
    if (crowded) listed_.erase(std::find(listed_.begin(), listed_.end(), i));
  }

  // Refinement; the last ring's gain is the sharpness.
  scored_.clear();
  for (int i : listed_) {
    ScoredLine s;
    std::copy(lines_[static_cast<size_t>(i)].normal, lines_[static_cast<size_t>(i)].normal + 3, s.normal);
    s.excess = lines_[static_cast<size_t>(i)].arcExcess;
    scored_.push_back(s);
  }
  const Point2 start = VectorToSphere(*d);
  SphereDirection z{start.x, start.y};
  // The ring shrinks from 0.002 to about 0.00027 in the tenth round, and z is handed on from call
  // to call. The direction is therefore read only after the last, wider ring.
  double radius = 0.002;
  for (int i = 0; i < 10; ++i, radius *= 0.8) ScoreZenith(*tables_, ref_, &z, scored_, 16, radius);
  const double sharpness = ScoreZenith(*tables_, ref_, &z, scored_, 32, 0.01);
  *d = SphereToVector(Point2{z.lon, z.polar});
  return sharpness;
}

bool LineFinder::FindDirections(PanoNode& node) {
  found_ = PrincipalDirections();
  std::vector<int> order(lines_.size());
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](int a, int b) { return lines_[static_cast<size_t>(a)].arc > lines_[static_cast<size_t>(b)].arc; });

  // The order is binding: the block after pass 0 sets the reference by which passes 1 to 3 split
  // the lines.
  for (int p = 0; p < 4; ++p) {
    found_.sharpness[p] = DirectionPass(p, order, &found_.d[p]);
    if (p != 0) continue;
    found_.firstVertical = found_.d[0];
    // The reference azimuth: the strongest levelled horizontal line angle.
    double histogram[kHistogramBins] = {};
    for (int i : order) {
      LineArc& l = lines_[static_cast<size_t>(i)];
      if (!l.notVertical) continue;
      double angle = l.direction, weight;
      // Levelling needs a vertical that can be relied on; below this sharpness the angle and
      // weight come from the raw normal.
      if (found_.sharpness[0] > kSharp) {
        LevelledPlaneAngle(AsVec(l.normal), found_.d[0], &angle, &weight);
      } else {
        weight = std::sqrt(1 - l.normal[2] * l.normal[2]) * std::fabs(l.normal[2]);
      }
      angle = FoldToPi(angle);
      l.direction = angle;
      // The 256 bins cover [0, pi), so pi / 2 falls into bin 128. The clamp catches an angle that
      // rounds up to pi.
      const int bin = std::min(std::max(static_cast<int>(angle / kPi * kHistogramBins), 0), kHistogramBins - 1);
      histogram[bin] += weight * l.arcExcess;
    }
    double smoothed[kHistogramBins] = {};
    for (int t = 0; t < kHistogramBins; ++t)
      for (int j = -16; j <= 16; ++j)
        smoothed[t] += std::pow(0.8, std::abs(j)) * histogram[(t + j + kHistogramBins) % kHistogramBins];
    int peak = 0;
    for (int t = 1; t < kHistogramBins; ++t)
      if (smoothed[t] > smoothed[peak]) peak = t;
    // The centre of the winning bin: peak 128 gives 128.5 / 256 * pi, about 1.577.
    const double reference = (peak + 0.5) / kHistogramBins * kPi;
    for (LineArc& l : lines_) l.SetReference(reference);
  }

  // Completion of a direction that is not sharp from the other two.
  bool flag = true;
  // Covers the vertical and the first two horizontal directions; the fourth is neither completed
  // nor does it affect the flag.
  for (int i = 0; i < 3; ++i) {
    if (found_.sharpness[i] > kSharp) continue;
    const int j = (i + 1) % 3, k = (i + 2) % 3;
    // Both others must have twice the sharpness limit. Since a weak direction can never serve as a
    // source, at most one is completed, and two weak ones clear the flag.
    if (found_.sharpness[j] > 2 * kSharp && found_.sharpness[k] > 2 * kSharp) {
      Vec3 c = i == 0 ? UnitCross(found_.d[1], found_.d[2]) : UnitCross(found_.d[j], found_.d[k]);
      if (i == 0 && c.z < 0) c = Vec3(-c.x, -c.y, -c.z);  // the vertical points up
      found_.d[i] = c;
      if (i == 0) found_.sharpness[0] = std::min(found_.sharpness[1], found_.sharpness[2]);
    } else {
      flag = false;
    }
  }
  found_.consistent = flag;

  // Taken after the completion, so levelling uses the final vertical, while the vertex below uses
  // the vertical as pass 0 refined it.
  const Point2 up = VectorToSphere(found_.d[0]);
  for (int i = 0; i < 4; ++i) {
    node.line_directions[0][i] = {found_.d[i], VectorToSphere(found_.d[i])};
    const Vec3 levelled = LevelVector(found_.d[i], up);
    node.line_directions[1][i] = {levelled, VectorToSphere(levelled)};
    node.direction_weights[i] = found_.sharpness[i];
  }
  node.line_frames = flag;
  // Without the flag the node keeps its previous vertex and levelling direction, although the line
  // directions and weights above are written in either case.
  if (flag) {
    const Point2 first = VectorToSphere(found_.firstVertical);
    node.vertex_x = WrapToPi(first.x + kPi);
    node.vertex_y = first.y;
    node.levelling_direction = up;
  }

  // Grouping into the node's line list.
  FeatureStore& store = node.Features();
  std::vector<LineArc*>& stored = node.lines;
  stored.clear();
  // Longest lines go first, and a line joins the lowest-numbered direction it fits, so the
  // vertical wins over a horizontal one. Lines that fit none stay out of the store.
  for (int i : order) {
    LineArc& l = lines_[static_cast<size_t>(i)];
    for (int k = 0; k < 4; ++k)
      if (std::fabs(Dot(l.normal, found_.d[k])) < 0.02) {
        l.group = k;
        // A line the store refuses is left out of the node's list as well. The weights below are
        // set through these stored pointers.
        if (store.AddLine(l)) stored.push_back(store.Lines().back());
        break;
      }
  }

  // Corner weights: long horizontal lines that meet one of another group.
  auto close = [&](const LineArc& a, const LineArc& b) {
    for (const Point2& x : a.ends)
      for (const Point2& y : b.ends)
        if (GreatCircleDistance(ref_, AsDirection(x), AsDirection(y)) < kCornerReach) return true;
    return false;
  };
  for (LineArc* l : stored) {
    // Only the line that starts a corner has to be long; the horizontal line it meets and the
    // verticals at its ends may be of any length.
    if (l->group <= 0 || !(l->arc > kCornerLength)) continue;
    bool corner = false;
    for (LineArc* m : stored)
      if (m->group > 0 && m->group != l->group && close(*l, *m)) {
        l->weight = m->weight = 4;
        corner = true;
      }
    if (!corner) continue;
    for (LineArc* v : stored)
      if (v->group == 0 && close(*l, *v)) v->weight = 4;
  }
  node.corner_line_count = 0;
  for (const LineArc* l : stored) {
    // Corner lines carry weight 4 and the others the default 1, so the bound only allows for
    // rounding. A line counts when both its ends lie above the levelled horizon.
    if (l->group <= 0 || l->weight < 3.999999999) continue;
    if (LevelVector(l->endVectors[0], up).z > 0 && LevelVector(l->endVectors[1], up).z > 0) ++node.corner_line_count;
  }
  return flag;
}

}  // namespace tessaro
