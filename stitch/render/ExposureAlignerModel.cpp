// The band model of the exposure aligner: agreement between bands, the
// full-band predictions from the quarter pass, and the curve fits that give
// blocks 1 to 3.
#include "stitch/render/ExposureAligner.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>

namespace {

// Bounds the greedy loop in Run. A move is scored by more than the band's own cost and may be
// taken although that cost rises, so falling costs alone do not guarantee that the loop ends.
constexpr int kMaxMoves = 1000;
constexpr int64_t kUnreachable = INT_MAX;  // no nearby position brings the band closer
constexpr int64_t kListedBonus = 40000;
constexpr int64_t kGainStart = -100000000;
constexpr double kSingularPivot = 1e-9;
constexpr int kQuarterMiddle = 24;  // no shift in the 48-position quarter windows

// Sum over the three components of how far `values` lies beyond tolerance t
// from `other`.
int Excess(const int values[3], const int other[3], int t) {
  // With t = 3, values {10, 20, 30} against {14, 20, 25} give 1 + 0 + 2 = 3; a difference of
  // exactly t adds nothing.
  int sum = 0;
  for (int k = 0; k < 3; ++k) sum += std::max(std::abs(values[k] - other[k]) - t, 0);
  return sum;
}

// Each band owns n x n x n consecutive costs with the last axis fastest: for n = 10, band 1 at {2,
// 3, 4} is entry 1234. Positions are not range-checked here, so callers must stay inside the cube.
// Costs are widened to 64 bits so that their differences cannot overflow.
struct CubeView {
  const int32_t* cubes;
  int n;
  int64_t At(int band, const int p[3]) const {
    return cubes[(static_cast<size_t>(band) * n * n + p[0] * n + p[1]) * n + p[2]];
  }
};

// Calls f(position) for every cube position within +-1 of `centre` in each
// axis, clipped to the cube, in the order m, J, Nh.
template <typename F>
void ForNeighbours(const int centre[3], int n, F f) {
  for (int a = -1; a <= 1; ++a)
    for (int b = -1; b <= 1; ++b)
      for (int c = -1; c <= 1; ++c) {
        const int p[3] = {centre[0] + a, centre[1] + b, centre[2] + c};
        if (p[0] < 0 || p[1] < 0 || p[2] < 0 || p[0] >= n || p[1] >= n || p[2] >= n) continue;
        f(p);
      }
}

// Cube positions of two bands cannot be compared directly, because each band adds its own
// prediction; every comparison between bands uses these sums.
void ValuesAt(const AlignBand& band, const int p[3], int out[3]) {
  for (int k = 0; k < 3; ++k) out[k] = p[k] + band.prediction[k];
}

// Moves one band at a time to a neighbouring cube position, always the move with the highest gain,
// until none gains. `cost_` feeds `gain_` and `target_`, so after a move the costs must be
// refreshed before the gains. The bands are the caller's and are changed in place, and `values`
// must equal `minimum` plus `prediction` on entry.
class Agreement {
public:
  Agreement(AlignBand* bands, int count, const int32_t* cubes, int n)
      : bands_(bands), count_(count), cube_{cubes, n} {}

  void Run() {
    for (int e = 0; e < count_; ++e)
      for (int b = 0; b < count_; ++b)
        if (bands_[e].Valid() && bands_[b].Valid()) cost_[e][b] = Cost(e, b);
    for (int a = 0; a < count_; ++a)
      if (bands_[a].Valid()) Gain(a, nullptr);

    for (int move = 0; move < kMaxMoves; ++move) {
      int a = -1;
      for (int i = 0; i < count_; ++i)
        if (bands_[i].Valid() && (a < 0 || gain_[i] > gain_[a])) a = i;
      // Staying put scores 0, so a best gain below 1 means that no band has a worthwhile move
      // left.
      if (a < 0 || gain_[a] < 1) break;
      bool marked[ExposureAligner::kMaxBands] = {};
      // Taken before the values change: bands that had `a` in their lists need a new gain even if
      // the move takes them off it. Gain(a, marked) adds the bands listed afterwards. The
      // tolerance is symmetric, so an unmarked band had `a` in its list neither before nor after,
      // and its gain still holds.
      Listed(a, marked);
      AlignBand& band = bands_[a];
      std::copy(target_[a], target_[a] + 3, band.minimum);
      ValuesAt(band, band.minimum, band.values);
      for (int e = 0; e < count_; ++e) {
        if (!bands_[e].Valid()) continue;
        // Only pairs that include the moved band can have changed, which is one row and one column
        // of the table.
        cost_[e][a] = Cost(e, a);
        cost_[a][e] = Cost(a, e);
      }
      Gain(a, marked);
      for (int e = 0; e < count_; ++e)
        if (marked[e] && e != a) Gain(e, nullptr);
    }
  }

private:
  // Neighbouring bands may differ by 3 in each component, bands five apart by 15.
  static int Tolerance(int a, int e) { return 3 * std::abs(a - e); }

  // What it costs band b to come closer to band e.
  int64_t Cost(int e, int b) const {
    if (e == b) return 0;
    const AlignBand& band = bands_[b];
    const int* other = bands_[e].values;
    int t = Tolerance(b, e);
    int o = Excess(band.values, other, t);
    if (o == 0) {
      // Within tolerance, components exactly on its edge still count. Differences 3, 1, 0 at t = 3
      // give o = 1, and lowering t to 2 makes Excess yield the same 1, so that "closer" below
      // means leaving the edge.
      for (int k = 0; k < 3; ++k) o += std::abs(band.values[k] - other[k]) == t;
      if (o == 0) return 0;
      --t;
    }
    const int64_t here = cube_.At(b, band.minimum);
    int64_t best = kUnreachable;
    ForNeighbours(band.minimum, cube_.n, [&](const int p[3]) {
      int v[3];
      ValuesAt(band, p, v);
      // The result is the smallest rise in the band's own cost among the closer neighbours; it is
      // negative when a closer position is also cheaper.
      if (Excess(v, other, t) < o) best = std::min(best, cube_.At(b, p) - here);
    });
    return best;
  }

  // Flags the bands that differ from band a by the tolerance or more.
  void Listed(int a, bool listed[]) const {
    for (int e = 0; e < count_; ++e) {
      if (e == a || !bands_[e].Valid()) continue;
      const int t = Tolerance(a, e);
      for (int k = 0; k < 3; ++k)
        if (std::abs(bands_[a].values[k] - bands_[e].values[k]) >= t) listed[e] = true;
    }
  }

  // The best move of band a and what it gains; marks the bands listed for it.
  void Gain(int a, bool marked[]) {
    const AlignBand& band = bands_[a];
    bool listed[ExposureAligner::kMaxBands] = {};
    Listed(a, listed);
    int excess[ExposureAligner::kMaxBands] = {};
    for (int e = 0; e < count_; ++e) {
      if (!listed[e]) continue;
      // This can be 0 for a band listed with a difference of exactly the tolerance. Such a band
      // cannot reward a move, only penalise one that goes further away.
      excess[e] = Excess(band.values, bands_[e].values, Tolerance(a, e));
      if (marked) marked[e] = true;
    }
    const int64_t here = cube_.At(a, band.minimum);
    int64_t best = kGainStart;
    std::copy(band.minimum, band.minimum + 3, target_[a]);
    ForNeighbours(band.minimum, cube_.n, [&](const int p[3]) {
      int v[3];
      ValuesAt(band, p, v);
      int64_t d = here - cube_.At(a, p);
      int k = 0;
      for (int e = 0; e < count_; ++e) {
        if (!listed[e]) continue;
        const int g = Excess(v, bands_[e].values, Tolerance(a, e));
        if (g < excess[e]) {
          // `cost_[a][e]` is what band e would pay to approach band a, so a move of `a` towards e
          // is credited with that sum and a move away is charged it.
          d += cost_[a][e];
          ++k;
        } else if (g > excess[e]) {
          d -= cost_[a][e];
          --k;
        }
      }
      // The bonus depends only on the sign of k. A move costing 5000 that nears one band with a
      // pair cost of 8000 scores 3000 + 40000; nearing one band and leaving another gives k = 0
      // and no bonus.
      const int64_t score = k > 0 ? d + kListedBonus : (k < 0 ? d - kListedBonus : d);
      if (score > best) {
        best = score;
        std::copy(p, p + 3, target_[a]);
      }
    });
    gain_[a] = best;
  }

  AlignBand* bands_;
  int count_;
  CubeView cube_;
  int64_t cost_[ExposureAligner::kMaxBands][ExposureAligner::kMaxBands] = {};
  int64_t gain_[ExposureAligner::kMaxBands] = {};
  int target_[ExposureAligner::kMaxBands][3] = {};
};

// Solves a (q x q, row-major) x = b in place by Gauss-Jordan elimination with
// full pivoting; false when a pivot falls below kSingularPivot.
bool SolveNormal(double* a, double* b, int q) {
  bool used[ExposureAligner::kMaxCoefficients] = {};
  for (int step = 0; step < q; ++step) {
    double big = -1;
    int pr = 0, pc = 0;
    for (int r = 0; r < q; ++r) {
      if (used[r]) continue;
      for (int c = 0; c < q; ++c)
        if (!used[c] && std::fabs(a[r * q + c]) > big) {
          big = std::fabs(a[r * q + c]);
          pr = r;
          pc = c;
        }
    }
    // Written as a negated comparison so that a matrix of NaNs, which leaves `big` at -1, or a NaN
    // pivot size fails as well.
    if (!(big >= kSingularPivot)) return false;
    used[pc] = true;
    // Swapping rows puts the pivot on the diagonal, so marking `pc` as used retires both that row
    // and that column.
    if (pr != pc) {
      for (int c = 0; c < q; ++c) std::swap(a[pr * q + c], a[pc * q + c]);
      std::swap(b[pr], b[pc]);
    }
    const double inv = 1.0 / a[pc * q + pc];
    a[pc * q + pc] = 1.0;
    for (int c = 0; c < q; ++c) a[pc * q + c] *= inv;
    b[pc] *= inv;
    for (int r = 0; r < q; ++r) {
      if (r == pc) continue;
      const double f = a[r * q + pc];
      a[r * q + pc] = 0.0;
      for (int c = 0; c < q; ++c) a[r * q + c] -= a[pc * q + c] * f;
      b[r] -= b[pc] * f;
    }
  }
  // Row swaps put every solution value at its own column's row: b holds x.
  return true;
}

// Weighted least-squares polynomial with q coefficients; false when singular.
bool FitOrder(const double* x, const double* y, const double* w, int count, int q, double* coefficients) {
  double a[ExposureAligner::kMaxCoefficients * ExposureAligner::kMaxCoefficients] = {};
  double b[ExposureAligner::kMaxCoefficients] = {};
  for (int k = 0; k < count; ++k) {
    // The weight scales the residual before squaring, hence its square here; FitBandCurve scores
    // its residuals the same way.
    const double w2 = w[k] * w[k];
    double powers[2 * ExposureAligner::kMaxCoefficients];
    powers[0] = 1;
    for (int i = 1; i < 2 * q; ++i) powers[i] = powers[i - 1] * x[k];
    for (int i = 0; i < q; ++i) {
      for (int j = 0; j < q; ++j) a[i * q + j] += w2 * powers[i + j];
      b[i] += w2 * powers[i] * y[k];
    }
  }
  if (!SolveNormal(a, b, q)) return false;
  for (int i = 0; i < q; ++i)
    if (!std::isfinite(b[i])) return false;
  std::copy(b, b + q, coefficients);
  return true;
}

// The offset keeps the truncated number positive, so halves round up for negative values too, down
// to about -1000: -2.5 gives 998 - 1000 = -2, and 2.5 gives 3.
double Round(double v) { return std::trunc(v + 1000.5) - 1000; }

} // namespace

void ExposureAligner::AgreeBands(AlignBand* bands, int count, const int32_t* cubes, int n) {
  std::unique_ptr<Agreement> agreement(new Agreement(bands, std::min(count, kMaxBands), cubes, n));
  agreement->Run();
}

void ExposureAligner::PredictFullBands(const AlignBand* quarter, int quarterCount, AlignBand* full, int fullCount) {
  int valid[kQuarterBands];
  int count = 0;
  for (int q = 0; q < std::min(quarterCount, kQuarterBands); ++q)
    if (quarter[q].Valid()) valid[count++] = q;
  // Without a valid quarter band the predictions keep the values they came with.
  if (count == 0 || fullCount <= 0) return;
  const double u = 1.0 / quarterCount;
  auto centre = [&](int q) { return (q + 0.5) * u; };
  for (int i = 0; i < fullCount; ++i) {
    const double v = (i + 0.5) / fullCount;
    int* pred = full[i].prediction;
    // Beyond the outermost valid centres the nearest band is held rather than extrapolated. With a
    // single valid band this branch takes every position, so the interpolation below can rely on
    // two.
    if (v <= centre(valid[0]) || v > centre(valid[count - 1])) {
      const AlignBand& q = quarter[v <= centre(valid[0]) ? valid[0] : valid[count - 1]];
      for (int k = 0; k < 3; ++k) pred[k] = 4 * (q.values[k] - kQuarterMiddle);
      continue;
    }
    int s = 0;
    while (s + 2 < count && centre(valid[s + 1]) < v) ++s;
    const AlignBand& q0 = quarter[valid[s]];
    const AlignBand& q1 = quarter[valid[s + 1]];
    const double f = (v - centre(valid[s])) / (centre(valid[s + 1]) - centre(valid[s]));
    for (int k = 0; k < 3; ++k) {
      const double value = q0.values[k] + (q1.values[k] - q0.values[k]) * f;
      // Quarter-scale shifts count four times at full scale, measured from the middle position. A
      // value of 24.5 becomes 98 - 96 = 2; rounding comes before the subtraction, while the number
      // is still normally positive.
      pred[k] = static_cast<int>(std::trunc(4 * value + 0.5)) - 4 * kQuarterMiddle;
    }
  }
}

int ExposureAligner::MaxCoefficients(int points) {
  if (points <= 4) return points;
  // Keeps the order below the number of points, so the curve cannot simply pass through all of
  // them: 5 points allow 4 coefficients, 7 allow 5 and 10 allow 8.
  if (points <= 10) return (4 * points + 1) / 5;
  return kMaxCoefficients;
}

double ExposureAligner::EvaluateCurve(const double* coefficients, int count, double x) {
  double v = 0;
  for (int i = count - 1; i >= 0; --i) v = v * x + coefficients[i];
  return v;
}

// Tries rising orders and keeps the one with the lowest score. Returns its number of coefficients,
// or 0 with `coefficients` unwritten when even the constant fails.
int ExposureAligner::FitBandCurve(const double* x, const double* y, const double* w, int count, int bandCount,
                                  double coefficients[kMaxCoefficients]) {
  if (count <= 0) return 0;
  double lowX = x[0], highX = x[0], lowY = y[0], highY = y[0];
  for (int k = 1; k < count; ++k) {
    lowX = std::min(lowX, x[k]);
    highX = std::max(highX, x[k]);
    lowY = std::min(lowY, y[k]);
    highY = std::max(highY, y[k]);
  }
  int bestOrder = 0;
  double bestScore = 0;
  const int qmax = MaxCoefficients(count);
  for (int q = 1; q <= qmax; ++q) {
    double c[kMaxCoefficients];
    // A singular system keeps the best of the lower orders.
    if (!FitOrder(x, y, w, count, q, c)) break;
    double residual = 0;
    for (int k = 0; k < count; ++k) {
      // The first unit of deviation is free: a miss of 3 at weight 0.5 counts (3 - 1) x 0.5 = 1.
      const double r = std::max(std::fabs(EvaluateCurve(c, q, x[k]) - y[k]) - 1, 0.0) * w[k];
      residual += r * r;
    }
    double steepest = 0;
    // Runs over all bands, not just those with points, so a curve that swings wildly outside the
    // data is penalised too.
    for (int l = 1; l < bandCount; ++l) {
      const double d = EvaluateCurve(c, q, l) - EvaluateCurve(c, q, l - 1);
      steepest = std::max(steepest, d * d);
    }
    double overshoot = 0;
    for (int l = static_cast<int>(std::floor(lowX)) + 1; l < highX; ++l) {
      if (l <= lowX) continue;
      const double p = EvaluateCurve(c, q, l);
      double over = 0;
      if (p < lowY) over = std::max(lowY - p - 1, 0.0);
      if (p > highY) over = std::max(p - highY - 1, 0.0);
      overshoot += over * over;
    }
    const double score = 0.2 * steepest + residual + 0.03 * q * q + overshoot;
    if (!std::isfinite(score)) break;
    // The strict comparison leaves a tie with the lower order.
    if (bestOrder == 0 || score < bestScore) {
      bestOrder = q;
      bestScore = score;
      std::copy(c, c + q, coefficients);
    }
  }
  return bestOrder;
}

void ExposureAligner::FitBlocks(const AlignBand* bands, int count, const int32_t* cubes, int n,
                                double blocks[3][kMaxBands]) {
  for (int k = 0; k < 3; ++k) std::fill(blocks[k], blocks[k] + kMaxBands, static_cast<double>(kNeutral));
  double x[kMaxBands], mean[kMaxBands], half[kMaxBands], horizontal[kMaxBands];
  double wMean[kMaxBands], wSlope[kMaxBands], wHorizontal[kMaxBands];
  int points = 0;
  const CubeView cube{cubes, n};
  for (int i = 0; i < std::min(count, kMaxBands); ++i) {
    const AlignBand& band = bands[i];
    if (!band.Valid()) continue;
    const int m = band.minimum[0], J = band.minimum[1], nh = band.minimum[2];
    int64_t km = std::numeric_limits<int64_t>::max(), ks = km, kh = km;
    for (int j = 0; j < n; ++j)
      for (int k = 0; k < n; ++k)
        for (int l = 0; l < n; ++l) {
          const int p[3] = {j, k, l};
          const int64_t v = cube.At(i, p);
          // Each weight compares the best cost with the cheapest one clearly away from the minimum
          // along one direction. The sums are integers, so 5.593 here means that j + k differs by
          // at least 12, and 7.99 below means a distance of 8 or more.
          if (std::abs((j + k) - (m + J)) * 0.5 >= 5.593) km = std::min(km, v);
          if (std::abs((k - j) - (J - m)) * 0.5 >= 5.593) ks = std::min(ks, v);
          if (std::abs(l - nh) >= 7.99) kh = std::min(kh, v);
        }
    const double best = band.bestCost;
    auto weight = [&](int64_t other) {
      // A best cost of 1000 against 5000 gives 4000 / 2000 = 2. The weight is 0 when no position
      // lies far enough away or the alternative is no dearer, and the added 1000 damps very small
      // best costs.
      return other == std::numeric_limits<int64_t>::max() ? 0.0 : std::max((other - best) / (best + 1000), 0.0);
    };
    x[points] = i;
    // The two vertical values are fitted as mean and half difference, each with its own weight,
    // and recombined at the end: 20 and 26 become 23 and 3, then 23 - 3 and 23 + 3.
    mean[points] = (band.values[1] + band.values[0]) / 2.0;
    half[points] = (band.values[1] - band.values[0]) / 2.0;
    horizontal[points] = band.values[2];
    wMean[points] = weight(km);
    wSlope[points] = weight(ks);
    wHorizontal[points] = weight(kh);
    ++points;
  }
  if (points == 0) return;

  // A series that cannot be fitted at all (every weight zero) stays neutral.
  double cm[kMaxCoefficients], cs[kMaxCoefficients], ch[kMaxCoefficients];
  const int qm = FitBandCurve(x, mean, wMean, points, kMaxBands, cm);
  const int qs = FitBandCurve(x, half, wSlope, points, kMaxBands, cs);
  const int qh = FitBandCurve(x, horizontal, wHorizontal, points, kMaxBands, ch);
  // Evaluates every band up to kMaxBands, so invalid bands and those past `count` also get values
  // from the curves. A failed half difference falls back to 0, which makes blocks 1 and 2 equal.
  for (int i = 0; i < kMaxBands; ++i) {
    const double mv = qm ? EvaluateCurve(cm, qm, i) : kNeutral;
    const double hv = qs ? EvaluateCurve(cs, qs, i) : 0.0;
    const double zv = qh ? EvaluateCurve(ch, qh, i) : kNeutral;
    blocks[0][i] = Round(mv - hv);
    blocks[1][i] = Round(mv + hv);
    blocks[2][i] = Round(zv);
  }
}
