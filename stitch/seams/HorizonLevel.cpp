// The two readers of the detected lines: the inverse distance straightened
// along horizontal lines, and the zenith as the common vanishing point of the
// near-vertical lines.
#include <algorithm>
#include <cmath>
#include <memory>

#include "stitch/core/KeyValueArray.h"
#include "stitch/core/LensPose.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/seams/LineDetector.h"

namespace {

constexpr uint32_t kMeasured = 1u << 26;
constexpr uint32_t kLineFitted = 1u << 27;
constexpr double kFarScore = 3.4028234663852886e38;

// A key-value array of n entries with its own storage.
void Reserve(KeyValueArray* a, int n) {
  const size_t size = static_cast<size_t>(std::max(n, 1));
  a->keys = new double[size];
  a->values = new int64_t[size];
  a->count = 0;
}

// Difference of two line directions folded into [0, pi/2].
double FoldedDifference(double a, double b) {
  // Directions 3.0 and 0.1 differ by 2.9, which folds to about 0.24: a line has no forward end, so
  // directions near 0 and near pi count as close.
  double d = std::fabs(a - b);
  while (d > trig::kHalfPi) d = std::fabs(d - trig::kPi);
  return d;
}

// Weighted least-squares polynomial of the given degree (at most 2) through
// (x, v); evaluates it at every x. The degree drops while fewer distinct x
// than coefficients exist (one column: the weighted mean).
void FitPolynomial(const std::vector<double>& x, const std::vector<double>& v, const std::vector<double>& w, int degree,
                   std::vector<double>* fitted) {
  const size_t n = x.size();
  std::vector<double> distinct(x);
  std::sort(distinct.begin(), distinct.end());
  const int kinds = static_cast<int>(std::unique(distinct.begin(), distinct.end()) - distinct.begin());
  degree = std::max(0, std::min(degree, kinds - 1));
  double sw = 0, swx = 0;
  for (size_t i = 0; i < n; ++i) sw += w[i], swx += w[i] * x[i];
  // Powers are taken about the weighted mean of x, which keeps the sums small and the system
  // better conditioned. The weights must not add up to 0; the caller uses 1 and 1000.
  const double centre = swx / sw;
  const int m = degree + 1;
  double a[3][4] = {};
  for (size_t i = 0; i < n; ++i) {
    const double t = x[i] - centre;
    const double p[3] = {1, t, t * t};
    for (int r = 0; r < m; ++r) {
      for (int c = 0; c < m; ++c) a[r][c] += w[i] * p[r] * p[c];
      a[r][m] += w[i] * p[r] * v[i];
    }
  }
  // Gauss-Jordan elimination with row pivoting: each column is cleared above and below its pivot,
  // so a coefficient is later just the right side, held in column m, over the diagonal.
  for (int col = 0; col < m; ++col) {
    int pivot = col;
    for (int r = col + 1; r < m; ++r)
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    for (int c = 0; c <= m; ++c) std::swap(a[col][c], a[pivot][c]);
    for (int r = 0; r < m; ++r) {
      if (r == col) continue;
      const double f = a[r][col] / a[col][col];
      for (int c = col; c <= m; ++c) a[r][c] -= f * a[col][c];
    }
  }
  double coef[3] = {0, 0, 0};
  for (int r = 0; r < m; ++r) coef[r] = a[r][m] / a[r][r];
  fitted->resize(n);
  for (size_t i = 0; i < n; ++i) {
    const double t = x[i] - centre;
    (*fitted)[i] = coef[0] + coef[1] * t + coef[2] * t * t;
  }
}

}  // namespace

void LineDetector::FitDepthAlongLines() {
  PanoCellGrid* g = grid;
  if (!g || !g->HasCells() || edgeChains.empty()) return;
  const int count = static_cast<int>(edgeChains.size());
  KeyValueArray order;
  Reserve(&order, count);
  order.count = count;
  for (int i = 0; i < count; ++i) {
    const EdgeChain& chain = *edgeChains[static_cast<size_t>(i)];
    // The longer side of the chain's bounding box sets the order: long chains are fitted first,
    // and the cells they write then bind the shorter ones.
    order.keys[i] = std::max(chain.maxColumn - chain.minColumn, chain.maxRow - chain.minRow);
    order.values[i] = i;
  }
  order.SortDescending();

  auto cellAt = [&](int column, int row) -> PanoCell* {
    const int c = g->realColumns > 0 ? g->WrapColumn(column) : column;
    if (c < 0 || c >= g->columns || row < 0 || row >= g->rows) return nullptr;
    return &g->At(c, row);
  };
  std::vector<double> xs, vs, ws, fitted;
  for (int k = 0; k < count; ++k) {
    EdgeChain& chain = *edgeChains[static_cast<size_t>(order.values[k])];
    if (chain.samples.empty()) continue;
    int touching = 0;
    for (const EdgeSample& s : chain.samples) {
      // Sample positions are in 1/64 of a cell, and adding 32 rounds to the nearest cell: 95 gives
      // 1, 96 gives 2.
      const int c = (s.column + 32) >> 6, r = (s.row + 32) >> 6;
      bool touches = false;
      for (int cc = c - 1; cc <= c && !touches; ++cc)
        for (int rr = std::max(r - 1, 0); rr <= std::min(r + 1, g->rows - 1) && !touches; ++rr) {
          const PanoCell* cell = cellAt(cc, rr);
          touches = cell && (cell->flags & kLineFitted);
        }
      touching += touches;
    }
    // With four or more samples beside cells that earlier chains fitted, the chain is left out and
    // does not overwrite them. With fewer, such cells can serve as anchors below.
    if (touching >= 4) continue;
    const size_t n = chain.samples.size();
    xs.resize(n), vs.resize(n), ws.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const EdgeSample& s = chain.samples[i];
      const int c = (s.column + 32) >> 6, f = s.row >> 6;
      const PanoCell* upper = s.row >= 0 ? cellAt(c, f) : nullptr;
      const PanoCell* lower = s.row >= -64 ? cellAt(c, f + 1) : nullptr;
      const bool anchored = (upper && (upper->flags & (kMeasured | kLineFitted))) ||
                            (lower && (lower->flags & (kMeasured | kLineFitted)));
      xs[i] = c;
      vs[i] = s.sample;
      // An anchored sample pulls like a thousand free ones: in a single column, an anchored 2 and
      // a free 4 average to about 2.002. All weights are read before the write loop sets
      // kLineFitted, so a chain cannot anchor itself.
      ws[i] = anchored ? 1000.0 : 1.0;
    }
    FitPolynomial(xs, vs, ws, n >= 40 ? 2 : 1, &fitted);
    for (size_t i = 0; i < n; ++i) {
      EdgeSample& s = chain.samples[i];
      s.fitted = static_cast<float>(fitted[i]);
      const int c = (s.column + 32) >> 6, f = s.row >> 6;
      for (int row = f; row <= f + 1; ++row) {
        PanoCell* cell = cellAt(c, row);
        if (!cell) continue;
        cell->inverseDistance = s.fitted;
        cell->flags |= kLineFitted;
      }
    }
  }
}

namespace {

double ScoreDirection(const double v[3], const std::vector<ScoredLine>& lines) {
  double score = 0;
  for (const ScoredLine& line : lines) {
    const double h = v[0] * line.normal[0] + v[1] * line.normal[1] + v[2] * line.normal[2];
    score += h * h * line.excess;
  }
  return score;
}

}  // namespace

// Tests k points evenly spaced on a circle of the given radius around the zenith and moves there
// only if the lowest score beats the centre. Returns the lowest ring score minus the old centre
// score: negative after a move, otherwise the rise from the centre to the ring. Centre 0.010 and
// best ring point 0.014 keep the zenith and return 0.004.
double ScoreZenith(const TrigTables& tables, const TrigTableRef* ref, SphereDirection* zenith,
                   const std::vector<ScoredLine>& lines, int k, double radius) {
  double v[3];
  SphereToVector(tables, zenith->lon, zenith->polar, v);
  const double base = ScoreDirection(v, lines);
  double best = kFarScore;
  SphereDirection bestPoint = *zenith;
  for (int i = 1; i <= k; ++i) {
    SphereDirection p;
    RotateSphereAngles(ref, zenith->lon, zenith->polar, (i - 1) * 2 * trig::kPi / k, radius, &p.lon, &p.polar);
    SphereToVector(tables, p.lon, p.polar, v);
    const double score = ScoreDirection(v, lines);
    if (score < best) {
      best = score;
      bestPoint = p;
    }
  }
  if (best < base) *zenith = bestPoint;
  return best - base;
}

std::vector<ScoredLine> LineDetector::Scored(const std::vector<int>& selection) const {
  std::vector<ScoredLine> out(selection.size());
  for (size_t k = 0; k < selection.size(); ++k) {
    const GreatCircleLine& line = *lines[static_cast<size_t>(selection[k])];
    std::copy(line.normal, line.normal + 3, out[k].normal);
    out[k].excess = line.lengthExcess;
  }
  return out;
}

double LineDetector::ScoreZenith(SphereDirection* zenith, const std::vector<int>& selection, int k,
                                 double radius) const {
  // The leading :: is needed, since inside the class the plain name finds this member and not the
  // free function.
  return ::ScoreZenith(*tables, tableRef, zenith, Scored(selection), k, radius);
}

bool LineDetector::EstimateLevel(double angles[2], double* sharpnessOut) {
  const int n = static_cast<int>(lines.size());
  std::vector<int> selection;
  double zenith[3] = {0, 0, 0};
  if (n > 0) {
    KeyValueArray byExcess, byWeight;
    Reserve(&byExcess, n);
    Reserve(&byWeight, n);
    byExcess.count = byWeight.count = n;
    for (int i = 0; i < n; ++i) {
      const GreatCircleLine& line = *lines[static_cast<size_t>(i)];
      byExcess.keys[i] = line.steepExcess;
      byExcess.values[i] = i;
      byWeight.keys[i] = line.steepExcess * line.length;
      byWeight.values[i] = i;
    }
    byExcess.SortDescending();
    // The key at one third of the descending order, capped at about 0.611. With 9 lines it is the
    // fourth largest, so at most three pass the strict comparison below unless the cap applies.
    const double threshold = std::min(byExcess.keys[n / 3], 0.38888888888888884 * 1.5707963267949);
    byWeight.SortDescending();
    for (int k = 0; k < n; ++k) {
      const int i = static_cast<int>(byWeight.values[k]);
      const GreatCircleLine& line = *lines[static_cast<size_t>(i)];
      bool near = false;
      // Lines come in falling weight, so of several with nearly the same direction the one with
      // the largest weight is kept.
      for (int j : selection)
        if (FoldedDifference(line.direction, lines[static_cast<size_t>(j)]->direction) < 0.003) near = true;
      if (!near && line.steepExcess > threshold) selection.push_back(i);
    }
  }

  // Zenith from the best pair of lines.
  auto residual = [&](const double z[3], int i) {
    const double* nrm = lines[static_cast<size_t>(i)]->normal;
    return z[0] * nrm[0] + z[1] * nrm[1] + z[2] * nrm[2];
  };
  if (selection.size() >= 2) {
    double bestScore = kFarScore;
    for (size_t a = 0; a < selection.size(); ++a)
      for (size_t b = a + 1; b < selection.size(); ++b) {
        const double* na = lines[static_cast<size_t>(selection[a])]->normal;
        const double* nb = lines[static_cast<size_t>(selection[b])]->normal;
        // The cross product of two plane normals is the direction in which the planes meet, hence
        // the vanishing point the two lines share.
        double c[3] = {na[1] * nb[2] - na[2] * nb[1], na[2] * nb[0] - na[0] * nb[2], na[0] * nb[1] - na[1] * nb[0]};
        const double norm = std::sqrt(c[0] * c[0] + c[1] * c[1] + c[2] * c[2]);
        if (!(norm > 0)) continue;
        for (double& v : c) v /= norm;
        int big = 0;
        for (int i = 1; i < 3; ++i)
          if (std::fabs(c[i]) > std::fabs(c[big])) big = i;
        if (c[big] < 0)
          for (double& v : c) v = -v;
        // Directions 45 degrees or more off the z axis are refused. What passes has c[2] as its
        // largest part, so the sign step above has already turned it towards +z.
        if (std::fabs(c[2]) <= 0.707106781186548) continue;
        double score = 0;
        for (int i : selection) {
          const double h = residual(c, i);
          // The cap at 4e-4, a miss of 0.02, bounds what a stray line can add: a miss of 0.1
          // counts 0.0004 instead of 0.01 before weighting.
          score += std::min(h * h, 4e-4) * lines[static_cast<size_t>(i)]->lengthExcess;
        }
        if (score < bestScore) {
          bestScore = score;
          std::copy(c, c + 3, zenith);
        }
      }
  }

  // Outliers: lines whose plane misses the zenith, then crowded lines far off it.
  std::vector<double> misses;
  // Walking backwards keeps the indexes still to come valid across erase. If no pair was accepted,
  // zenith is all zero, each miss is 0 and no line is dropped.
  for (int k = static_cast<int>(selection.size()) - 1; k >= 0; --k) {
    const double h = residual(zenith, selection[static_cast<size_t>(k)]);
    if (h * h >= 4e-4) selection.erase(selection.begin() + k);
  }
  const int m = static_cast<int>(selection.size());
  if (m >= 5) {
    KeyValueArray byMiss;
    Reserve(&byMiss, m);
    byMiss.count = m;
    for (int k = 0; k < m; ++k) {
      byMiss.keys[k] = std::fabs(residual(zenith, selection[static_cast<size_t>(k)]));
      byMiss.values[k] = selection[static_cast<size_t>(k)];
    }
    byMiss.SortDescending();
    std::vector<int> remaining(byMiss.values, byMiss.values + m);
    // Only the worst fifth can go (2 of 12 lines), and only when another remaining line lies
    // within 22.5 degrees. A line alone in its direction stays, as no other would constrain the
    // zenith from there.
    for (int k = 0; k < m / 5; ++k) {
      const int i = static_cast<int>(byMiss.values[k]);
      if (!(byMiss.keys[k] > 0.01)) continue;
      bool crowded = false;
      for (int j : remaining)
        if (j != i && FoldedDifference(lines[static_cast<size_t>(i)]->direction,
                                       lines[static_cast<size_t>(j)]->direction) < trig::kPi * 0.125)
          crowded = true;
      if (crowded) remaining.erase(std::find(remaining.begin(), remaining.end(), i));
    }
    selection = remaining;
  }

  SphereDirection z{std::atan2(zenith[1], zenith[0]),
                    std::atan2(std::sqrt(zenith[0] * zenith[0] + zenith[1] * zenith[1]), zenith[2])};
  const std::vector<ScoredLine> scored = Scored(selection);
  double radius = 0.002;
  // Ten rings shrink from 0.002 to about 0.00027, so the search moves the zenith by at most about
  // 0.009 in total.
  for (int k = 0; k < 10; ++k, radius *= 0.8) ::ScoreZenith(*tables, tableRef, &z, scored, 16, radius);
  // This wider ring measures how clearly the minimum stands out. If a ring point scores lower, z
  // moves and sharpness is negative, so the test below fails; an empty selection scores 0
  // everywhere and fails as well. The caller receives the value even then.
  const double sharpness = ::ScoreZenith(*tables, tableRef, &z, scored, 32, 0.01);
  if (sharpnessOut) *sharpnessOut = sharpness;
  if (!(sharpness > 4e-5)) return false;
  double v[3];
  SphereToVector(*tables, z.lon, z.polar, v);
  if (std::fabs(v[2]) > 1e-9) {
    const double b = std::atan(v[1] / v[2]);
    // The denominator equals the length of (v[1], v[2]) with the sign of v[2], so a is the tilt
    // left once b is taken out: v = (0.1, 0.2, 0.975) gives b of about 0.202 and a of about
    // -0.100.
    const double a = std::atan(-v[0] / (v[1] * std::sin(b) + v[2] * std::cos(b)));
    if (!std::isfinite(a) || !std::isfinite(b)) return false;
    angles[0] = a;
    angles[1] = b;
  }
  return true;
}
