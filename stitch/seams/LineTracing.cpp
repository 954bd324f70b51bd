// Line tracing: edge marks into straight scene lines. A patch of edge pixels
// around a seed must be a straight segment; it is then followed in both
// directions as long as edge pixels keep lying on one great circle, trimmed,
// thickened and classified as a horizontal edge chain (sampling the cell
// grid's inverse distance where it crosses a cell column) or a near-vertical
// great circle.
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include "stitch/core/KeyValueArray.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/seams/LineDetector.h"

namespace {

// Marks a step without a candidate: it is far above any angular tolerance, so such a step fails
// the hit test in ExtendRound without a separate flag.
constexpr double kFarDistance = 3.4028234663852886e38;
// Pixels looked ahead in one extension round. A gap in the edge can be bridged only if the pixels
// beyond it still fall within these steps.
constexpr int kSteps = 12;

// Column unwrapped relative to a reference column on a turn of W columns.
inline int Unwrap(int reference, int column, int W, int half) {
  // With W 1000 and half 500, column 990 seen from reference 10 becomes -10, so neighbours across
  // the wrap differ by small numbers. One turn at most is added or removed.
  if (column - reference > half) return column - W;
  if (reference - column > half) return column + W;
  return column;
}

// Evenly spaced sample i of n over first .. last.
inline int SampleIndex(int first, int last, int i, int n) {
  // A single sample would make the divisor n - 1 zero.
  if (n < 2) return first;
  return first + static_cast<int>(i * (last - first) * (1.0 / (n - 1)) + 0.5);
}

void SampleRange(int first, int last, int samples, std::vector<int>* out) {
  // A range shorter than the wanted number of samples yields each of its indices once, and an
  // empty range yields no picks.
  const int n = std::max(0, std::min(samples, last - first + 1));
  out->resize(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) (*out)[static_cast<size_t>(i)] = SampleIndex(first, last, i, n);
}

// Returns the component in which the picked directions spread least, with ties going to 2. Points
// of a great circle vary least along the plane's normal, so the normal has a sizeable component
// there and FitGreatCirclePlane can fix that component to 1.
int AxisOfSamples(const std::vector<LinePoint>& points, const std::vector<int>& picks) {
  double lo[3] = {1e300, 1e300, 1e300}, hi[3] = {-1e300, -1e300, -1e300};
  for (int i : picks)
    for (int k = 0; k < 3; ++k) {
      lo[k] = std::min(lo[k], points[static_cast<size_t>(i)].direction[k]);
      hi[k] = std::max(hi[k], points[static_cast<size_t>(i)].direction[k]);
    }
  const double ex = hi[0] - lo[0], ey = hi[1] - lo[1], ez = hi[2] - lo[2];
  if (ex < ey && ex < ez) return 0;
  if (ey < ez && ey < ex) return 1;
  return 2;
}

// Negates v when its component of largest magnitude (first of equals) is negative.
void PositiveLargest(double v[3]) {
  // A plane has two opposite unit normals; settling the sign makes equal planes give equal
  // normals.
  int k = 0;
  for (int i = 1; i < 3; ++i)
    if (std::fabs(v[i]) > std::fabs(v[k])) k = i;
  if (v[k] < 0)
    for (int i = 0; i < 3; ++i) v[i] = -v[i];
}

}  // namespace

// Least squares of the minor coordinate on the major one, returned as a x + b y + c = 0 with (a,
// b) of unit length. Columns are unwrapped around the first point, so a patch across the wrap
// stays in one piece. No points give the default fit.
PixelLineFit FitPixelLine(const std::vector<PixelPosition>& points, int W, bool wantDeviation) {
  PixelLineFit fit;
  const size_t count = points.size();
  if (count == 0) return fit;
  const int half = static_cast<int16_t>(W / 2);
  const int x0 = points[0].x;
  std::vector<double> xs(count);
  double minX = 1e300, maxX = -1e300, minY = 1e300, maxY = -1e300;
  double sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (size_t i = 0; i < count; ++i) {
    const double x = Unwrap(x0, points[i].x, W, half), y = points[i].y;
    xs[i] = x;
    minX = std::min(minX, x), maxX = std::max(maxX, x);
    minY = std::min(minY, y), maxY = std::max(maxY, y);
    sx += x, sy += y, sxx += x * x, syy += y * y, sxy += x * y;
  }
  const double n = static_cast<double>(count);
  // Regressing on the longer extent keeps steep lines solvable. Equal extents, including a single
  // point, take y as the major axis.
  fit.xMajor = (maxY - minY) < (maxX - minX);
  double a, b, c;
  if (fit.xMajor) {
    double den = n * sxx - sx * sx;
    // The denominator is zero when the points share one major coordinate. The tiny offset then
    // gives a finite result: a single point gets slope 0 and a line through itself.
    if (std::fabs(den) < 1e-28) den += 1e-28;
    a = (n * sxy - sx * sy) / den;
    b = -1;
    c = (sy - a * sx) / n;
  } else {
    double den = n * syy - sy * sy;
    if (std::fabs(den) < 1e-28) den += 1e-28;
    b = (n * sxy - sy * sx) / den;
    a = -1;
    c = (sx - b * sy) / n;
  }
  // After this scaling a x + b y + c is a perpendicular distance in pixels, which is what the
  // deviation and its limit in Run are measured in.
  const double norm = std::sqrt(a * a + b * b);
  fit.a = a / norm, fit.b = b / norm, fit.c = c / norm;
  if (wantDeviation)
    for (size_t i = 0; i < count; ++i)
      fit.deviation = std::max(fit.deviation, std::fabs(fit.a * xs[i] + fit.b * points[i].y + fit.c));
  return fit;
}

// TraceLine calls this once on the seed patch and hands the axis to all later fits of the line, so
// they solve for the same component while the line grows.
int ChooseFitAxis(const std::vector<LinePoint>& points, int first, int last, int samples) {
  std::vector<int> picks;
  SampleRange(first, last, samples, &picks);
  return AxisOfSamples(points, picks);
}

// Solves d[k] = alpha d[u] + beta d[w] by least squares over evenly spaced picks, which makes
// (-alpha, -beta, 1) the normal of a plane through the sphere's centre. An axis above 2 asks for
// the axis to be chosen from the same picks.
void FitGreatCirclePlane(const std::vector<LinePoint>& points, int first, int last, int samples, int axis,
                         double normal[3]) {
  std::vector<int> picks;
  SampleRange(first, last, samples, &picks);
  const int k = axis > 2 ? AxisOfSamples(points, picks) : axis;
  const int u = k == 0 ? 1 : 0, w = k == 2 ? 1 : 2;
  double suu = 0, sww = 0, suw = 0, suk = 0, swk = 0;
  for (int i : picks) {
    const double* d = points[static_cast<size_t>(i)].direction;
    suu += d[u] * d[u], sww += d[w] * d[w], suw += d[u] * d[w];
    suk += d[u] * d[k], swk += d[w] * d[k];
  }
  double det = suu * sww - suw * suw;
  // The determinant vanishes when the picks all point the same way, for instance with a single
  // pick.
  if (std::fabs(det) < 1e-28) det += 1e-28;
  const double alpha = (sww * suk - suw * swk) / det;
  const double beta = (suu * swk - suw * suk) / det;
  normal[u] = -alpha;
  normal[w] = -beta;
  normal[k] = 1;
  const double norm = std::sqrt(normal[0] * normal[0] + normal[1] * normal[1] + normal[2] * normal[2]);
  for (int i = 0; i < 3; ++i) normal[i] /= norm;
  PositiveLargest(normal);
}

// --- The tracing pass -----------------------------------------------------------

class LineDetector::Tracer {
public:
  Tracer(LineDetector& d, int seedWindow, int fitSamples, int columnMargin, int rowMargin)
      : d_(d),
        marks_(d.Plane(8)),
        ids_(d.PlaneU16(2)),
        W_(d.imageWidth),
        Wp_(d.width),
        half_(static_cast<int16_t>(d.imageWidth / 2)),
        window_(seedWindow),
        fitSamples_(fitSamples),
        base_(columnMargin),
        rowMin_(rowMargin + 1),
        rowMax_(d.rowsUsed - rowMargin - 2),
        theta_(4 * trig::kPi / d.imageWidth) {
    // 8192 entries match the limit in Classify, which gives up before sorting a longer list.
    const int capacity = std::max(seedWindow * seedWindow, 8192);
    sort_.keys = new double[static_cast<size_t>(capacity)];
    sort_.values = new int64_t[static_cast<size_t>(capacity)];
  }

  // Scans for seeds row by row. Pixels claimed by a traced line keep its id even when Classify
  // drops the line, so they start no second trace.
  void Run() {
    std::fill(ids_, ids_ + d_.planeSize, kNoLine);
    int lineId = 0;
    for (int y = rowMin_; y <= rowMax_; ++y)
      for (int x = base_; x <= Wp_ - base_ - 1; ++x) {
        const size_t i = Index(x, y);
        // The seed must be an edge pixel (bit 2) that has not been ruled out near an earlier seed
        // (bit 8) and belongs to no line.
        if ((marks_[i] & 0x0A) != 2 || ids_[i] != kNoLine) continue;
        GrowPatch(x, y);
        // A patch with fewer pixels than the window is wide cannot cross it as a connected
        // segment. Ids stop below kNoLine because that value marks unclaimed pixels.
        if (static_cast<int>(d_.seedPoints.size()) >= window_ && lineId < kNoLine) {
          const PixelLineFit fit = FitPixelLine(d_.seedPoints, W_, true);
          if (fit.deviation < 1.0) {
            TraceLine(x, fit.xMajor, static_cast<uint16_t>(lineId));
            ++lineId;
          }
        }
        // Runs after failed patches too: a patch bit left behind would hide those pixels from
        // later calls of GrowPatch.
        CleanPatch(x, y);
      }
  }

private:
  size_t Index(int x, int y) const { return static_cast<size_t>(y) * static_cast<size_t>(Wp_) + static_cast<size_t>(x); }
  int Wrap(int c) const {
    // Maps a column into [base_, base_ + W_). The remainder may be negative in C++: with base_ 4
    // and W_ 1000, column 3 gives -1, then 999, and ends as 1003.
    int m = (c - base_) % W_;
    if (m < 0) m += W_;
    return base_ + m;
  }
  int Unwrapped(int reference, int column) const { return Unwrap(reference, column, W_, half_); }
  SphereDirection DirectionOf(int x, int y) const {
    // Columns a full turn apart give the same direction. The margin is not subtracted, so column 0
    // is longitude -pi, and row W_ / 4 is the horizon.
    int m = x % W_;
    if (m < 0) m += W_;
    return {2 * trig::kPi * m / W_ - trig::kPi, y * 2 * trig::kPi / W_};
  }
  LinePoint PointAt(int x, int y) const {
    LinePoint p;
    p.x = static_cast<int16_t>(x);
    p.y = static_cast<int16_t>(y);
    const SphereDirection dir = DirectionOf(x, y);
    SphereToVector(*d_.tables, dir.lon, dir.polar, p.direction);
    return p;
  }
  // Appending and claiming go together: ExtendRound skips pixels that carry the line's own id, so
  // it does not append one twice.
  void Take(int x, int y, uint16_t id) {
    d_.linePoints.push_back(PointAt(x, y));
    ids_[Index(x, y)] = id;
  }

  // The connected edge pixels within the seed window around (sx, sy).
  void GrowPatch(int sx, int sy) {
    static const int kDx[8] = {0, -1, 1, 0, -1, 1, -1, 1};
    static const int kDy[8] = {-1, 0, 0, 1, -1, -1, 1, 1};
    const int reach = window_ / 2;
    auto& patch = d_.seedPoints;
    auto& stack = d_.fillStack;
    patch.clear();
    stack.clear();
    // The patch bit is set when a pixel is pushed, not when it is popped, so each pixel enters the
    // patch once although several neighbours reach it.
    marks_[Index(sx, sy)] |= 4;
    const PixelPosition seed{static_cast<int16_t>(sx), static_cast<int16_t>(sy)};
    patch.push_back(seed);
    stack.push_back(seed);
    while (!stack.empty()) {
      const PixelPosition p = stack.back();
      stack.pop_back();
      for (int k = 0; k < 8; ++k) {
        const int nx = Wrap(p.x + kDx[k]), ny = p.y + kDy[k];
        if (ny < 0 || ny >= d_.height) continue;
        const size_t i = Index(nx, ny);
        if ((marks_[i] & 6) != 2 || ids_[i] != kNoLine) continue;
        // The column distance is taken unwrapped, so the window can lie across the wrap. A window
        // of 9 reaches 4 pixels to each side.
        if (std::abs(Unwrapped(sx, nx) - sx) > reach || std::abs(ny - sy) > reach) continue;
        marks_[i] |= 4;
        const PixelPosition q{static_cast<int16_t>(nx), static_cast<int16_t>(ny)};
        patch.push_back(q);
        stack.push_back(q);
      }
    }
  }

  void CleanPatch(int sx, int sy) {
    for (const PixelPosition& p : d_.seedPoints) {
      uint8_t& m = marks_[Index(p.x, p.y)];
      m = static_cast<uint8_t>(m & ~4);
      // Pixels within 3 of the seed are not tried as seeds again, which saves growing nearly the
      // same patch. They can still join later patches and lines, since GrowPatch and ExtendRound
      // ignore bit 8.
      if (std::abs(Unwrapped(sx, p.x) - sx) <= 3 && std::abs(p.y - sy) <= 3) m |= 8;
    }
    d_.seedPoints.clear();
  }

  void TraceLine(int sx, bool xMajor, uint16_t id) {
    auto& points = d_.linePoints;
    points.clear();
    const auto& patch = d_.seedPoints;
    sort_.count = static_cast<int32_t>(patch.size());
    for (size_t i = 0; i < patch.size(); ++i) {
      // Unwrapped columns keep a patch across the wrap in one run; raw ones would tear it into two
      // ends.
      sort_.keys[i] = xMajor ? Unwrapped(sx, patch[i].x) : patch[i].y;
      sort_.values[i] = static_cast<int64_t>(i);
    }
    // Descending order puts the smallest coordinate last. ExtendRound works at the end of the
    // list, so the line grows that way first and the other way after the reversal.
    sort_.SortDescending();
    for (size_t i = 0; i < patch.size(); ++i) {
      const PixelPosition& p = patch[static_cast<size_t>(sort_.values[i])];
      Take(p.x, p.y, id);
    }
    const int axis = ChooseFitAxis(points, 0, static_cast<int>(points.size()) - 1, fitSamples_);
    // Terminates because each successful round claims at least one pixel that was not yet part of
    // this line.
    while (ExtendRound(axis, id)) {
    }
    std::reverse(points.begin(), points.end());
    while (ExtendRound(axis, id)) {
    }
    Classify(axis, id);
  }

  // One extension round at the end of the list; false when the end is finished.
  bool ExtendRound(int axis, uint16_t id) {
    auto& points = d_.linePoints;
    const int n = static_cast<int>(points.size());
    double normal[3];
    // The plane comes from the last 60 points at most, so it follows the line near its end; the
    // pixel slope below uses the last 30.
    FitGreatCirclePlane(points, n < 61 ? 0 : n - 60, n - 1, fitSamples_, axis, normal);
    const int start = std::max(0, n - 30);
    const LinePoint& r = points[static_cast<size_t>(start)];
    const LinePoint& e = points[static_cast<size_t>(n - 1)];
    const int eColumn = Unwrapped(r.x, e.x);
    const int dx = eColumn - r.x, dy = e.y - r.y;
    const bool rows = std::abs(dy) >= std::abs(dx);
    // Points one step away from the older points along the major axis. A list with no extent at
    // all gets -1.
    const int direction = rows ? (dy >= 1 ? 1 : -1) : (dx >= 1 ? 1 : -1);
    const int m = std::min(n, 30);
    double su = 0, sv = 0, suu = 0, suv = 0;
    for (int j = start; j < n; ++j) {
      const double column = Unwrapped(r.x, points[static_cast<size_t>(j)].x), row = points[static_cast<size_t>(j)].y;
      const double u = rows ? row : column, v = rows ? column : row;
      su += u, sv += v, suu += u * u, suv += u * v;
    }
    double den = m * suu - su * su;
    if (std::fabs(den) < 1e-28) den += 1e-28;
    double slope = (m * suv - su * sv) / den;
    const int eMajor = rows ? e.y : eColumn;
    // The regression line at the end's major coordinate, used in place of the end pixel's own
    // minor coordinate so that one stray pixel does not shift the search.
    const double pred0 = slope * eMajor + (sv - slope * su) / m;
    // Steps are counted outwards from the end, so the slope changes sign when they run towards
    // smaller coordinates.
    if (direction == -1) slope = -slope;
    const int eX = e.x;

    double dist[kSteps + 2];
    int minor[kSteps + 2] = {};
    int px[kSteps + 2] = {}, py[kSteps + 2] = {};
    std::fill(dist, dist + kSteps + 2, kFarDistance);
    for (int l = 1; l <= kSteps; ++l) {
      const int major = eMajor + direction * l;
      const int p = static_cast<int>(l * slope + pred0);
      // The conversion to int drops the fraction, so the candidates lie around the prediction:
      // 101.5 gives p = 101 and candidates 100 to 103.
      for (int cand = p - 1; cand <= p + 2; ++cand) {
        const int row = rows ? major : cand;
        const int column = Wrap(rows ? cand : major);
        if (row < rowMin_ || row > rowMax_) continue;
        const size_t i = Index(column, row);
        // Pixels of other lines stay eligible and are taken over by Take, which lets a line run on
        // through a crossing.
        if (!(marks_[i] & 2) || ids_[i] == id) continue;
        double v[3];
        const SphereDirection dir = DirectionOf(column, row);
        SphereToVector(*d_.tables, dir.lon, dir.polar, v);
        const double distance = std::fabs(normal[0] * v[0] + normal[1] * v[1] + normal[2] * v[2]);
        if (distance < dist[l]) {
          dist[l] = distance;
          px[l] = column, py[l] = row;
          // Kept unwrapped because connected compares neighbouring steps, and two columns on
          // either side of the wrap have to differ by 1.
          minor[l] = rows ? Unwrapped(eX, column) : row;
        }
      }
    }
    auto hit = [&](int s) { return dist[s] < theta_; };
    auto connected = [&](int s, int t) { return hit(s) && hit(t) && std::abs(minor[s] - minor[t]) <= 1; };
    auto drop = [&](int s) { dist[s] = kFarDistance; };
    // These three passes remove runs of one, two and three connected hits that do not link back to
    // an earlier step. After a gap at least four are needed: hits at steps 5 to 7 alone go, hits
    // at 5 to 8 stay. Step 1 is exempt because it adjoins the line's end. Shorter runs have to go
    // first, as the later passes assume each remaining hit has a neighbour.
    for (int s = 2; s <= kSteps; ++s)
      if (hit(s) && !connected(s, s - 1) && !(s < kSteps && connected(s, s + 1))) drop(s);
    for (int s = 2; s <= kSteps - 1; ++s)
      if (hit(s) && hit(s + 1) && !connected(s, s - 1) && !(s < kSteps - 1 && connected(s + 1, s + 2))) {
        drop(s);
        drop(s + 1);
      }
    for (int s = 2; s <= kSteps - 2; ++s)
      if (hit(s) && hit(s + 2) && !connected(s, s - 1) && !(s < kSteps - 2 && connected(s + 2, s + 3))) {
        drop(s);
        drop(s + 1);
        drop(s + 2);
      }
    // The line advances to the hit closest to the plane. Hits beyond it are left for the next
    // round, which judges them by a new fit.
    int b = 1;
    for (int s = 2; s <= kSteps; ++s)
      if (dist[s] < dist[b]) b = s;
    if (!(dist[b] < theta_)) return false;
    for (int s = 1; s <= b; ++s)
      if (hit(s)) Take(px[s], py[s], id);
    return true;
  }

  bool Continuous(int j, int k) const {
    const auto& p = d_.linePoints;
    const LinePoint& a = p[static_cast<size_t>(j)];
    const LinePoint& b = p[static_cast<size_t>(k)];
    return std::abs(Unwrapped(a.x, b.x) - a.x) <= 1 && std::abs(b.y - a.y) <= 1;
  }

  // Whether a sorted point near position j lies within 1 of both values.
  bool Bridged(const std::vector<int>& sorted, int j, int c, int va, int vb, bool columns) const {
    // Called for gaps of 2 or more, of which only a gap of exactly 2 can be bridged: 11 links 10
    // and 12, while nothing is within 1 of both 10 and 13.
    for (int k = std::max(j, 1) - 1; k <= std::min(j + 2, c); ++k) {
      const LinePoint& p = d_.linePoints[static_cast<size_t>(sorted[static_cast<size_t>(k)])];
      const int v = columns ? p.x : p.y;
      if (std::abs(v - va) <= 1 && std::abs(v - vb) <= 1) return true;
    }
    return false;
  }

  void SampleCrossing(EdgeChain* chain, int ca, int ya, int cb, int yb) const {
    const PanoCellGrid* g = d_.grid;
    if (!g || !g->HasCells() || !(g->cellSize > 0)) return;
    const double step = 2 * trig::kPi / W_;
    const double gA = (ca * step - trig::kPi - g->originLon) / g->cellSize;
    const double gB = (cb * step - trig::kPi - g->originLon) / g->cellSize;
    // Points in the same grid column give no sample. Equal pixel columns also leave here, so gB -
    // gA below is positive.
    if (!(static_cast<int>(gB) > static_cast<int>(gA))) return;
    const int S = static_cast<int>(gB);
    const double pA = ya * step, pB = yb * step;
    // Interpolates the polar angle at the grid column line: from 4.75 to 5.25 the line S = 5 lies
    // halfway, giving the mean of both angles.
    const double P = pB + (pA - pB) * (gB - S) / (gB - gA);
    const double rg = (P - g->originPolar) / g->cellSize;
    int e = S;
    // Wrapping is for the cell lookup alone. The chain gets the unwrapped S, so its columns keep
    // increasing across the wrap.
    if (g->realColumns > 0) e = g->WrapColumn(e);
    const int r = static_cast<int>(rg);
    const bool columnInside = e >= 0 && e < g->columns;
    // Cells outside the grid count as inverse distance 0, and the sample blends towards that at
    // the border.
    const double upper = columnInside && r >= 0 && r < g->rows ? g->At(e, r).inverseDistance : 0.0;
    const double lower = columnInside && r >= -1 && r + 1 < g->rows ? g->At(e, r + 1).inverseDistance : 0.0;
    chain->AddPoint(S, rg, upper + (lower - upper) * (rg - std::trunc(rg)));
  }

  // Trim, thicken, classify and accept or drop the traced line.
  void Classify(int axis, uint16_t id) {
    auto& points = d_.linePoints;
    const int n = static_cast<int>(points.size());
    if (n <= 10) return;
    // A point counts as linked when its next or next but one neighbour in the list touches it, so
    // one stray pixel does not break the run.
    auto forward = [&](int j) { return Continuous(j, j + 1) || (j + 2 < n && Continuous(j, j + 2)); };
    auto backward = [&](int j) { return Continuous(j, j - 1) || (j - 2 >= 0 && Continuous(j, j - 2)); };
    int s = -1, t = -1;
    // The start is the first position from which eight successive points are linked; the loop
    // below finds the end in the same way from the back. Loose pixels at the tips are cut off by
    // this.
    for (int j = 0; j <= n - 11 && s < 0; ++j) {
      bool ok = true;
      for (int k = j; k < j + 8 && ok; ++k) ok = forward(k);
      if (ok) s = j;
    }
    for (int j = n - 1; j >= 10 && t < 0; --j) {
      bool ok = true;
      for (int k = j; k > j - 8 && ok; --k) ok = backward(k);
      if (ok) t = j;
    }
    if (s < 0 || t < 0 || s >= t) return;
    const SphereDirection startDir = DirectionOf(points[static_cast<size_t>(s)].x, points[static_cast<size_t>(s)].y);
    const SphereDirection endDir = DirectionOf(points[static_cast<size_t>(t)].x, points[static_cast<size_t>(t)].y);
    // Cuts the tail. Points before s stay in the list, so the steps below have to start at s.
    points.resize(static_cast<size_t>(t) + 1);

    static const int kDx[4] = {0, -1, 1, 0};
    static const int kDy[4] = {-1, 0, 0, 1};
    // The bound stays at t while Take appends, so the added pixels are not thickened in turn and
    // the line gains one layer.
    for (int j = s; j <= t; ++j)
      for (int k = 0; k < 4; ++k) {
        const int x = Wrap(points[static_cast<size_t>(j)].x + kDx[k]), y = points[static_cast<size_t>(j)].y + kDy[k];
        if (y < 0 || y >= d_.height) continue;
        const size_t i = Index(x, y);
        if ((marks_[i] & 2) && ids_[i] == kNoLine) Take(x, y, id);
      }

    const int end = static_cast<int>(points.size()) - 1;
    const int c = end - s;
    // The sort buffers are sized for 8192 entries, and c + 1 of them are needed.
    if (c >= 8191) return;
    std::vector<int> columns(static_cast<size_t>(c + 1));
    int minX = 0, maxX = 0, minY = 0, maxY = 0;
    for (int j = s; j <= end; ++j) {
      const int x = j == s ? points[static_cast<size_t>(j)].x : Unwrapped(columns[static_cast<size_t>(j - s - 1)], points[static_cast<size_t>(j)].x);
      const int y = points[static_cast<size_t>(j)].y;
      columns[static_cast<size_t>(j - s)] = x;
      if (j == s) {
        minX = maxX = x, minY = maxY = y;
      } else {
        minX = std::min(minX, x), maxX = std::max(maxX, x), minY = std::min(minY, y), maxY = std::max(maxY, y);
      }
    }
    const int xExt = maxX - minX, yExt = maxY - minY;
    bool horizontal;
    // With a width of 60, a height of 39 passes (120 > 117) and 40 does not. Near-vertical lines
    // need three times as much height as width; slopes in between are dropped.
    if (xExt >= 49 && 2 * xExt > 3 * yExt) horizontal = true;
    else if (!d_.noVerticalLines && yExt >= 49 && yExt > 3 * xExt) horizontal = false;
    else return;

    sort_.count = c + 1;
    for (int j = 0; j <= c; ++j) {
      sort_.keys[j] = horizontal ? columns[static_cast<size_t>(j)] : points[static_cast<size_t>(s + j)].y;
      sort_.values[j] = s + j;
    }
    sort_.SortAscending();
    std::vector<int> sorted(static_cast<size_t>(c + 1));
    for (int j = 0; j <= c; ++j) sorted[static_cast<size_t>(j)] = static_cast<int>(sort_.values[j]);

    std::unique_ptr<EdgeChain> chain(horizontal ? new EdgeChain() : nullptr);
    int raggedness = 0;
    // The reference column moves along with the sorted points, so unwrapping compares neighbours
    // and not distant ends.
    int u = points[static_cast<size_t>(sorted[0])].x;
    for (int j = 0; j < c; ++j) {
      const LinePoint& A = points[static_cast<size_t>(sorted[static_cast<size_t>(j)])];
      const LinePoint& B = points[static_cast<size_t>(sorted[static_cast<size_t>(j + 1)])];
      const int ca = Unwrapped(u, A.x), cb = Unwrapped(u, B.x);
      u = ca;
      if (!horizontal) {
        const int q = std::abs(cb - ca);
        if (q >= 2 && !Bridged(sorted, j, c, ca, cb, true)) raggedness += q;
      } else {
        SampleCrossing(chain.get(), ca, A.y, cb, B.y);
        const int q = std::abs(B.y - A.y);
        if (q >= 2 && !Bridged(sorted, j, c, A.y, B.y, false)) raggedness += q;
      }
    }
    if (horizontal) {
      // The unbridged jumps may add up to less than 4 percent of the extent: at a width of 100, 3
      // passes and 4 does not. A chain that crossed no grid column is still appended, with no
      // samples.
      if (25 * raggedness < xExt) d_.edgeChains.push_back(std::move(chain));
      return;
    }
    if (25 * raggedness >= yExt) return;
    double normal[3];
    // Asking for c + 1 samples uses each point from s on, thickened ones included, while the ends
    // passed to Set come from the trimmed trace.
    FitGreatCirclePlane(points, s, end, c + 1, axis, normal);
    std::unique_ptr<GreatCircleLine> line(new GreatCircleLine());
    line->Set(d_.tableRef, startDir, endDir, normal);
    if (line->length > 0.08 && line->steep) d_.lines.push_back(std::move(line));
  }

  LineDetector& d_;
  // Bit 2 marks an edge pixel, bit 4 membership in the current patch, and bit 8 a pixel no longer
  // tried as a seed.
  uint8_t* marks_;
  uint16_t* ids_;
  int W_, Wp_, half_;
  int window_, fitSamples_;
  int base_, rowMin_, rowMax_;
  double theta_;
  KeyValueArray sort_;
};

void LineDetector::FitLines(int seedWindow, int fitSamples, int columnMargin, int rowMargin) {
  // The image width is a divisor and a modulus throughout the tracer, so zero has to be stopped
  // here. Accepted lines are appended to lines and edgeChains, which this pass does not clear.
  if (!planes || imageWidth < 1 || width < 1) return;
  Tracer tracer(*this, seedWindow, fitSamples, columnMargin, rowMargin);
  tracer.Run();
}
