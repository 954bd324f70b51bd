// Tone relation of a fusion pass: the working-domain tables, the ratio
// histograms sampled on a 4-pixel lattice, the curve fit of the bin ratios
// and the six tone tables with their inverse gaps and the knee at the clip
// level.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <vector>

#include "stitch/render/HdrFusion.h"
#include "stitch/render/HdrFusionPass.h"

namespace {

constexpr int kEqual = 4096;
constexpr uint32_t kRatioLow = HdrFusion::kRatioLow;
constexpr uint32_t kMinGlobalSamples = 20002;
constexpr uint32_t kMinBinSamples = 501;
constexpr uint16_t kUnset = 0xFFFF;

// The smallest ratio whose cumulative count reaches half of total, -1 if none.
// Only ratios from kRatioLow on are ever counted, so the sum below it is 0.
int MedianRatio(const uint32_t* histogram, uint32_t total) {
  uint32_t half = total / 2;
  if (half == 0) return 0;
  uint64_t sum = 0;
  for (int r = kRatioLow; r < HdrFusion::kTableSize / 2; ++r) {
    sum += histogram[r];
    if (sum >= half) return r;
  }
  return -1;
}

double FitError(const int* med, const double* weight, int n, double base, double a, double knee) {
  double error = 0.0;
  for (int k = 0; k <= n; ++k) {
    if (med[k] < 0) continue;
    double shape = std::max(knee - k, 0.0);
    double d = (med[k] - (base + a * shape * shape * shape)) * weight[k];
    error += d * d;
  }
  return error;
}

// Grid search over u (outer, ascending) and a (inner, ascending by repeated
// addition); keeps the first of equal minima.
void SearchFit(const int* med, const double* weight, int n, int m, double knee, int uFrom, int uTo, int uStep,
               double aFrom, double aTo, double aStep, int* bestU, double* bestA) {
  double best = DBL_MAX;
  for (int u = uFrom; u <= uTo; u += uStep) {
    for (double a = aFrom; a <= aTo; a += aStep) {
      double error = FitError(med, weight, n, double(m + u), a, knee);
      if (error < best) {
        best = error;
        *bestU = u;
        *bestA = a;
      }
    }
  }
}

}  // namespace

void HdrFusion::BuildWorkingTables(PassTables& t) const {
  const FusionDomain& d = t.domain;
  for (int v = 0; v <= kMaxValue; ++v) {
    double disp = d.Display(v);
    double e = std::max(std::trunc((std::max(disp, d.K) - d.K) * 8.0 + 0.5), 1.0);
    t.display[v + kTableOffset] = uint16_t(std::min(e, 65535.0));
    t.quarter[v + kTableOffset] = d.Working(std::max(disp - d.K, 0.0) / 4.0 + d.K);
  }
  for (int i = 0; i < kTableOffset; ++i) {
    t.display[i] = t.display[kTableOffset];
    t.quarter[i] = t.quarter[kTableOffset];
  }
  for (int i = 0; i < kTableSize; ++i) t.clamp[i] = std::min(std::abs(i - 8192), 128);
}

void HdrFusion::SampleRatios(PassTables& t, int first, int end) const {
  const int lc = t.clipLevel;
  for (int y = 0; y < height_; y += 4) {
    for (int x = 0; x < width_; x += 4) {
      int a[3], b[3];
      if (!LoadBelowClip(size_t(y) * width_ + x, lc, a, b)) continue;
      for (int c = first; c < end; ++c) {
        if (a[c] < 16) continue;
        // E is at least 1 and at most 65535, so the product stays in 32 bits.
        uint32_t r = uint32_t(t.display[PassTables::Index(a[c])]) * 4096u / t.display[PassTables::Index(b[c])];
        if (r < kRatioLow || r > HdrFusion::kRatioHigh) continue;
        int k = std::min(b[c] >> 7, PassTables::kBins - 1);
        ++t.Histogram(c, k)[r];
        ++t.binCounts[c][k];
        if (k > 0) {
          ++t.ChannelHistogram(c)[r];
          ++t.totals[c];
        }
      }
    }
  }
}

void HdrFusion::FitToneCurve(PassTables& t, int c, int direction) {
  const int n = t.fitLength;
  const int bins = PassTables::kBins;
  int* med = t.binRatio[c];

  int m = kEqual;
  if (t.totals[c] >= kMinGlobalSamples) {
    int r = MedianRatio(t.ChannelHistogram(c), t.totals[c]);
    if (r >= 0) m = r;
  }
  info_.globalRatio[c] = m;

  double weight[bins];
  double running = 0.0;
  for (int k = 0; k < bins; ++k) {
    med[k] = -1;
    weight[k] = 0.0;
    if (t.binCounts[c][k] >= kMinBinSamples) {
      med[k] = MedianRatio(t.Histogram(c, k), t.binCounts[c][k]);
      weight[k] = std::sqrt(t.binCounts[c][k] * 1e-5);
    }
    if (direction == 1) {
      running = std::max(running, weight[k]);
      if (k <= n / 5) {
        weight[k] *= 0.2;
      } else if (k >= n - 1 && weight[k] < 0.6 * running) {
        weight[k] *= 0.2;
      }
    } else if (k <= 2 * n / 3) {
      weight[k] *= 0.01;
    }
  }

  int set = 0;
  for (int k = 0; k <= n; ++k) set += med[k] >= 0;
  if (set < 2) {
    med[n + 1] = -1;
  } else {
    const double knee = 0.4 * n;
    const double s = direction == 1 ? 0.025 : 0.0125;
    const double fine = direction == 1 ? 0.00625 : 0.003125;
    int u1 = 0, u2 = 0;
    double a1 = 0.0, a2 = 0.0;
    SearchFit(med, weight, n, m, knee, -400, 400, 20, -40 * s, 40 * s, s, &u1, &a1);
    u2 = u1;
    a2 = a1;
    SearchFit(med, weight, n, m, knee, u1 - 200, u1 + 200, 10, a1 - 40 * fine, a1 + 40 * fine, fine, &u2, &a2);
    for (int k = 0; k < bins; ++k) {
      if (med[k] < 0) continue;
      double shape = std::max(knee - k, 0.0);
      med[k] = int(std::trunc(a2 * shape * shape * shape + (m + 0.5 + u2)));
    }
    info_.fitted[c] = true;
  }

  // Gap filling.
  int first = -1, last = -1;
  for (int k = 0; k < bins; ++k) {
    if (med[k] < 0) continue;
    if (first < 0) first = k;
    last = k;
  }
  if (first < 0) {
    std::fill(med, med + bins, kEqual);
  } else {
    if (med[0] < 0) med[0] = med[first];
    if (med[bins - 1] < 0) med[bins - 1] = med[last];
    int lower = 0;
    for (int k = 1; k < bins - 1; ++k) {
      if (med[k] >= 0) {
        lower = k;
        continue;
      }
      int upper = k + 1;
      while (med[upper] < 0) ++upper;
      int f = ((k - lower) << 12) / (upper - lower);
      med[k] = ((kEqual - f) * med[lower] + f * med[upper] + 2048) >> 12;
      lower = k;
    }
  }
  std::copy(med, med + bins, info_.binRatio[c]);
}

void HdrFusion::BuildToneTables(const PassTables& t) {
  const FusionDomain& d = t.domain;
  const int lc = t.clipLevel;
  // The display gain of a value is the same for the three channels.
  std::vector<double> gain(kMaxValue + 1);
  for (int v = 0; v <= kMaxValue; ++v) gain[v] = std::max((std::max(d.Display(v), d.K) - d.K) * 8.0, 1.0) / 32768.0;
  for (int c = 0; c < 3; ++c) {
    uint16_t* forward = toneTables_[c] + kTableOffset;
    uint16_t* inverse = toneTables_[3 + c] + kTableOffset;
    std::fill(inverse, inverse + kMaxValue + 1, kUnset);
    const int* med = t.binRatio[c];
    for (int v = 0; v <= kMaxValue; ++v) {
      int bin = std::clamp((v - 64) >> 7, 0, 62);
      int frac = std::clamp(32 * (v - 64) - 4096 * bin, 0, 4096);
      int ratio = ((4096 - frac) * med[bin] + frac * med[bin + 1] + 2048) >> 12;
      double x = std::max(ratio * gain[v] + d.K, d.K);
      int mapped = d.Working(x);
      forward[v] = uint16_t(mapped);
      if (mapped >= 0 && mapped <= kMaxValue) inverse[mapped] = uint16_t(v);
    }

    // Inverse gaps.
    int first = -1, last = -1;
    for (int v = 0; v <= kMaxValue; ++v) {
      if (inverse[v] == kUnset) continue;
      if (first < 0) first = v;
      last = v;
    }
    if (first >= 0) {
      std::fill(inverse, inverse + first, inverse[first]);
      std::fill(inverse + last + 1, inverse + kMaxValue + 1, inverse[last]);
      int p = first;
      for (int v = first + 1; v < last; ++v) {
        if (inverse[v] != kUnset) {
          p = v;
          continue;
        }
        int q = v + 1;
        while (inverse[q] == kUnset) ++q;
        inverse[v] = uint16_t((int64_t(q - v) * inverse[p] + int64_t(v - p) * inverse[q]) / (q - p));
        p = v;
      }
    }

    // Knee: both maps bend into the identity at the clip level and are the
    // identity above it. The inverse must be too: a clipped value of image A
    // mapped below the clip level would no longer count as clipped, and the
    // darker exposure would never replace it.
    for (int v = 0; v <= kMaxValue; ++v) {
      int64_t mapped = forward[v];
      forward[v] = mapped < lc ? uint16_t((lc + v - mapped) * mapped / lc) : uint16_t(v);
      inverse[v] = v < lc ? uint16_t((int64_t(inverse[v]) + lc - v) * v / lc) : uint16_t(v);
    }
    std::fill(forward - kTableOffset, forward, forward[0]);
    std::fill(inverse - kTableOffset, inverse, inverse[0]);
  }
}
