/*
 * Builds the colour table in one pass from lens previews to correction strengths.
 * SampleColourClusters gathers lattice samples per lens, FindClusters picks histogram peaks and
 * has FitClusterShading fit a strength to each, and SpreadClusters extends those strengths over
 * the table. FindClusters and the fit communicate through the selected mark in the samples, so
 * each cluster is fitted before the next one is marked. The tone and shading tables must be filled
 * beforehand, since they are read here without being built.
 */
#include "stitch/engine/ColourClusters.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <utility>

#include "stitch/core/GridSolver.h"
#include "stitch/core/LensImageStore.h"
#include "stitch/core/TrigTables.h"
#include "stitch/core/WorkerTeam.h"
#include "stitch/engine/StitchTables.h"

namespace {

constexpr int kBins = 256;
constexpr int kNeutral = 16384;
constexpr int kMaxSampledLenses = 30;  // the nadir image of a 31-image layout is not used
constexpr int64_t kDarkLimit = 128, kBrightLimit = 0x7FFFF;
// Smoothing window: 9 cb bins by 17 luma bins.
constexpr int kCbHalf = 4, kLumaHalf = 8;
constexpr int kCrHalf = 6;

// floor(a / b) for b > 0.
int64_t FloorDiv(int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); }

// The value rounded down to a multiple of 16384.
int64_t FloorQ14(int64_t v) { return FloorDiv(v, 16384) * 16384; }

int64_t Clamp64(int64_t v, int64_t lo, int64_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Q16 colour over luma of a bin's mean ratios.
void RatiosToColour(int64_t cb, int64_t cr, int32_t* blue, int32_t* green, int32_t* red) {
  // Rescales the Q14 offsets from neutral to Q16. The factors below are the usual YCbCr inverse in
  // Q14 (29032 / 16384 = 1.772), and 1 << 30 becomes 65536, or 1.0, after the shift. Neutral input
  // 32768, 32768 therefore gives 65536 in each channel.
  const int64_t u = 4 * (cb - 32768), w = 4 * (cr - 32768);
  *blue = static_cast<int32_t>((29032 * u + (int64_t(1) << 30) + 8192) >> 14);
  *green = static_cast<int32_t>((-5638 * u - 11700 * w + (int64_t(1) << 30) + 8192) >> 14);
  *red = static_cast<int32_t>((22970 * w + (int64_t(1) << 30) + 8192) >> 14);
}

}  // namespace

ColourClusters::ColourClusters(StitchTables& tables) : tables_(tables) {}

int32_t ColourClusters::RadialWeight(int m, int r) {
  const double half = (kLatticeRows - 1) / 2.0;
  // Distance from the lattice centre (50, 37.5) relative to the corner distance 62.5. A corner
  // gives 32768, and the middle of a side edge about 0.8, or 26215. The cap below keeps positions
  // off the lattice under 2.0.
  const double d = std::sqrt((m - 50.0) * (m - 50.0) + (r - half) * (r - half)) / std::sqrt(half * half + 2500.0);
  return static_cast<int32_t>(std::min(std::max(d, 0.0), 1.99) * 32768);
}

void ColourClusters::ChromaRatios(int64_t b, int64_t g, int64_t r, int64_t* cb, int64_t* cr) {
  const int64_t sum = 1868 * b + 9617 * g + 4899 * r + 8192;
  // The luma weights add up to 16384, so the shift yields rounded luma; the floor of 1 prevents a
  // division by zero for black.
  const int64_t y = std::max<int64_t>(sum >> 14, 1);
  *cb = CbRatio(b, g, r);
  *cr = (FloorQ14(8192 * r - 1332 * b - 6860 * g) + y * 32768 + (sum >> 15)) / y;
}

int64_t ColourClusters::CbRatio(int64_t b, int64_t g, int64_t r) {
  const int64_t sum = 1868 * b + 9617 * g + 4899 * r + 8192;
  const int64_t y = std::max<int64_t>(sum >> 14, 1);
  // The chroma weights cancel (8192 - 5427 - 2765 = 0), so a grey of any level gives 32768. Adding
  // sum >> 15, about half of y, rounds the quotient. For b = g = r = 1000 this is (0 + 32768000 +
  // 500) / 1000 = 32768.
  return (FloorQ14(8192 * b - 5427 * g - 2765 * r) + y * 32768 + (sum >> 15)) / y;
}

void ColourClusters::AppendLensSamples(const uint8_t* planes, std::vector<ColourSample>& samples) const {
  const int32_t* decode = tables_.toneDecode;
  for (int r = 0; r < kLatticeRows; ++r) {
    for (int m = 0; m < kLatticeColumns; ++m) {
      // The margins let blocks centred on the image border be read whole: columns run from 16 - 7
      // = 9 to 1616 + 7 = 1623, inside the row length of 1632.
      const int cx = kMarginX + m * kStep, cy = kMarginY + r * kStep;
      int sums[3] = {0, 0, 0};
      for (int c = 0; c < 3; ++c) {
        const uint8_t* plane = planes + static_cast<size_t>(c) * kPlaneSize;
        for (int dy = -7; dy <= 7; dy += 2) {
          const uint8_t* row = plane + static_cast<size_t>(cy + dy) * kRowLength + cx;
          for (int dx = -7; dx <= 7; dx += 2) sums[c] += row[dx];
        }
      }
      // Each sum covers 64 pixels, every second one in both directions, so it reaches at most 64 *
      // 255 = 16320 and the decode index at most 65280.
      const int64_t b = decode[4 * sums[0]], g = decode[4 * sums[1]], rd = decode[4 * sums[2]];
      // One channel outside 129 .. 524287 is enough to drop the block, as its chroma ratios would
      // rest on a value near an end of the scale.
      if (b <= kDarkLimit || g <= kDarkLimit || rd <= kDarkLimit) continue;
      if (b > kBrightLimit || g > kBrightLimit || rd > kBrightLimit) continue;
      int64_t cb, cr;
      ChromaRatios(b, g, rd, &cb, &cr);
      ColourSample s;
      s.radius = RadialWeight(m, r);
      // Luma comes from the undecoded sums, unlike the ratios, and a fully white block gives
      // 65280.
      s.luma = static_cast<int32_t>((1868 * sums[0] + 9617 * sums[1] + 4899 * sums[2] + 2048) >> 12);
      // Bin caps its result only at the top, so the lower clamp is what keeps histogram indices
      // from going negative.
      s.cbRatio = static_cast<int32_t>(Clamp64(cb, 0, 65535));
      s.crRatio = static_cast<int32_t>(Clamp64(cr, 0, 65535));
      s.selected = 0;
      samples.push_back(s);
    }
  }
}

std::vector<ColourCluster> ColourClusters::FindClusters(std::vector<ColourSample>& samples) const {
  std::vector<int32_t> histogram(kBins * kBins, 0), smoothed(kBins * kBins, 0);
  for (const ColourSample& s : samples) ++histogram[Bin(s.cbRatio) * kBins + Bin(s.luma)];
  // Bins whose window would leave the histogram stay 0, so peaks lie at cb bins 4 .. 251 and luma
  // bins 8 .. 247.
  for (int c = kCbHalf; c < kBins - kCbHalf; ++c)
    for (int l = kLumaHalf; l < kBins - kLumaHalf; ++l) {
      int32_t sum = 0;
      for (int i = c - kCbHalf; i <= c + kCbHalf; ++i)
        for (int j = l - kLumaHalf; j <= l + kLumaHalf; ++j) sum += histogram[i * kBins + j];
      smoothed[c * kBins + l] = sum;
    }

  std::vector<ColourCluster> clusters;
  std::vector<std::pair<int, int>> peaks;  // every peak found, also those of dropped clusters
  for (;;) {
    // A peak needs more than 7000 samples in its window, while one lens supplies at most 101 * 76
    // = 7676. On a tie the bin scanned first wins.
    int best = kPeakThreshold, peakC = -1, peakL = -1;
    for (int c = 0; c < kBins; ++c)
      for (int l = 0; l < kBins; ++l) {
        const int32_t v = smoothed[c * kBins + l];
        if (v <= best) continue;
        // Skipping bins within twice the half widths of an earlier peak keeps the windows of any
        // two peaks apart: cb peaks 9 bins apart cover c - 4 .. c + 4 and c + 5 .. c + 13.
        bool near = false;
        for (const auto& k : peaks)
          near = near || (std::abs(c - k.first) <= 2 * kCbHalf && std::abs(l - k.second) <= 2 * kLumaHalf);
        if (near) continue;
        best = v;
        peakC = c;
        peakL = l;
      }
    if (peakC < 0) break;
    // Recorded before the fit, since a peak missing from this list would be found again in the
    // next round and the loop would not end.
    peaks.emplace_back(peakC, peakL);

    // The peak fixes cb and luma; the third axis is settled here by the fullest run of 13 cr bins
    // among the samples in that window.
    int32_t cr[kBins] = {};
    for (const ColourSample& s : samples)
      if (std::abs(Bin(s.cbRatio) - peakC) <= kCbHalf && std::abs(Bin(s.luma) - peakL) <= kLumaHalf)
        ++cr[Bin(s.crRatio)];
    int crPeak = -1, crBest = 0;
    for (int k = kCrHalf; k < kBins - kCrHalf; ++k) {
      int sum = 0;
      for (int i = k - kCrHalf; i <= k + kCrHalf; ++i) sum += cr[i];
      if (sum > crBest) {
        crBest = sum;
        crPeak = k;
      }
    }
    int selected = 0;
    for (ColourSample& s : samples) {
      // Rewritten for every sample in each round, which also clears the marks of the previous
      // cluster.
      s.selected = std::abs(Bin(s.cbRatio) - peakC) <= kCbHalf && std::abs(Bin(s.crRatio) - crPeak) <= kCrHalf &&
                   std::abs(Bin(s.luma) - peakL) <= kLumaHalf;
      selected += s.selected;
    }
    // A cluster without samples has no strength to fit: it is dropped.
    if (selected > 0) clusters.push_back({peakC, peakL, FitClusterShading(samples)});
  }
  return clusters;
}

void ColourClusters::SpreadClusters(std::vector<ColourCluster> clusters) {
  int32_t* table = &tables_.colourTable[0][0];
  // A single cluster gives no second strength to interpolate towards, so the table becomes neutral
  // throughout.
  if (clusters.size() < 2) {
    std::fill(table, table + kBins * kBins, kNeutral);
    return;
  }
  // Exchange sort by luma bin, as the table has always been built.
  for (size_t o = 0; o < clusters.size(); ++o)
    for (size_t u = o + 1; u < clusters.size(); ++u)
      if (clusters[o].lumaBin > clusters[u].lumaBin) std::swap(clusters[o], clusters[u]);

  GridSolver solver(kBins, kBins, false, 0, 0.0, trig::kHalfPi, 0.0);
  const ColourCluster& first = clusters.front();
  // In the solver x is the luma bin and y the cb bin. The first strength is held constant from
  // luma 0 up to its cluster, as the last one is held up to 255 further down.
  for (int l = 0; l < first.lumaBin; ++l) solver.SetEntry(l, first.cbBin, first.strength);
  for (size_t k = 0; k + 1 < clusters.size(); ++k) {
    const ColourCluster& a = clusters[k];
    const ColourCluster& b = clusters[k + 1];
    const int dl = b.lumaBin - a.lumaBin, dc = b.cbBin - a.cbBin, adc = std::abs(dc);
    const double ds = b.strength - a.strength;
    // Steps along the longer axis so that the line between two clusters has no gaps. From luma
    // 100, cb 120, strength 0.4 to luma 104, cb 130, strength 0.9, step i = 5 sets luma 102, cb
    // 125 to 0.65. The end point is left to the next segment or the tail.
    if (dl < adc) {
      const int h = dc > 0 ? dc / 2 : (adc + 1) / 2;
      const int sign = dc > 0 ? 1 : -1;
      for (int i = 0; i < adc; ++i)
        solver.SetEntry(a.lumaBin + static_cast<int>(FloorDiv(static_cast<int64_t>(i) * dl + h, adc)), a.cbBin + i * sign,
                        a.strength + ds * i / adc);
    } else if (dl > 0) {
      // FloorDiv rounds falling lines correctly: with dc = -3 and dl = 10, i = 2 gives floor(-1 /
      // 10) = -1, where plain division would give 0.
      for (int i = 0; i < dl; ++i)
        solver.SetEntry(a.lumaBin + i, a.cbBin + static_cast<int>(FloorDiv(static_cast<int64_t>(i) * dc + dl / 2, dl)),
                        a.strength + ds * i / dl);
    }
  }
  const ColourCluster& last = clusters.back();
  for (int l = last.lumaBin; l < kBins; ++l) solver.SetEntry(l, last.cbBin, last.strength);
  // Must follow the last SetEntry, since the values read back below come from this solution.
  solver.Solve(2, 2e-5);
  for (int y = 0; y < kBins; ++y)
    for (int x = 0; x < kBins; ++x)
      table[y * kBins + x] = static_cast<int32_t>(solver.GetValue(x, y) * 16384 + 0.5);
}

double ColourClusters::FitClusterShading(const std::vector<ColourSample>& samples) const {
  int64_t cbSum[kRadialBins] = {}, crSum[kRadialBins] = {};
  int32_t counts[kRadialBins] = {};
  for (const ColourSample& s : samples) {
    if (!s.selected) continue;
    // Each bin is 128 wide and centred on a multiple of 128, matching the 128 * b lookup in
    // ShadingChromaError. A corner radius of 32768 lands in the last bin, 256.
    const int b = std::min(std::max((s.radius + 64) >> 7, 0), kRadialBins - 1);
    ++counts[b];
    cbSum[b] += s.cbRatio;
    crSum[b] += s.crRatio;
  }
  int32_t blue[kRadialBins] = {}, green[kRadialBins] = {}, red[kRadialBins] = {};
  for (int b = 0; b < kRadialBins; ++b) {
    if (counts[b] == 0) continue;
    const int64_t n = counts[b];
    RatiosToColour((cbSum[b] + n / 2) / n, (crSum[b] + n / 2) / n, &blue[b], &green[b], &red[b]);
  }

  // Coarse scan from -0.4 to 1.2 in steps of 0.1. At least one sample must be selected: without
  // any, every error is 0 and the search just drifts to its lower end.
  double best = -0.4, bestError = ShadingChromaError(blue, green, red, counts, best);
  for (int i = 1; i <= 16; ++i) {
    const double s = -0.4 + 0.1 * i;
    const double e = ShadingChromaError(blue, green, red, counts, s);
    if (e < bestError) {
      bestError = e;
      best = s;
    }
  }
  // Each round scans 17 points across the last step on both sides of the best one and divides the
  // step by 8: 0.0125, 0.0016, 0.0002, 0.00002. The last is finer than one Q14 unit of strength,
  // so more rounds would gain nothing.
  double span = 0.1;
  for (int refinement = 0; refinement < 4; ++refinement) {
    const double centre = best, step = span / 8;
    double refined = centre - span, refinedError = ShadingChromaError(blue, green, red, counts, refined);
    for (int i = 1; i <= 16; ++i) {
      const double s = centre - span + step * i;
      const double e = ShadingChromaError(blue, green, red, counts, s);
      if (e < refinedError) {
        refinedError = e;
        refined = s;
      }
    }
    best = refined;
    span = step;
  }
  return best;
}

double ColourClusters::ShadingChromaError(const int32_t* blue, const int32_t* green, const int32_t* red,
                                          const int32_t* counts, double s) const {
  const int64_t a = static_cast<int64_t>(s * 16384 + 0.5);
  const int32_t* ratio[3] = {blue, green, red};
  double cb[kRadialBins], cr[kRadialBins];
  double cbSum = 0, crSum = 0;
  int64_t total = 0;
  for (int b = 0; b < kRadialBins; ++b) {
    if (counts[b] <= 0) continue;
    int64_t x[3];
    for (int c = 0; c < 3; ++c)
      x[c] = ((((a * tables_.lensTypeShading[c][128 * b]) >> 16) + 16384) * ratio[c][b] * 3) >> 15;
    int64_t cbv, crv;
    ChromaRatios(x[0], x[1], x[2], &cbv, &crv);
    cb[b] = static_cast<double>(cbv);
    cr[b] = static_cast<double>(crv);
    cbSum += counts[b] * cb[b];
    crSum += counts[b] * cr[b];
    total += counts[b];
  }
  if (total == 0) return 0;
  const double meanCb = (cbSum + total / 2) / total, meanCr = (crSum + total / 2) / total;
  double error = 0;
  for (int b = 0; b < kRadialBins; ++b) {
    if (counts[b] <= 0) continue;
    // Squared deviation weighted by sample count. It is not divided by the total, which is the
    // same for every strength being compared.
    error += counts[b] * ((cb[b] - meanCb) * (cb[b] - meanCb) + (cr[b] - meanCr) * (cr[b] - meanCr));
  }
  return error;
}

void ColourClusters::SampleColourClusters(int lensCount, WorkerTeam* team) {
  std::vector<ColourSample> samples;
  const int lenses = std::min(lensCount, kMaxSampledLenses);
  if (lenses > 0) {
    // One vector per lens lets workers append without locking, and joining them in lens order
    // makes the result independent of scheduling.
    std::vector<std::vector<ColourSample>> perLens(static_cast<size_t>(lenses));
    LensImageStore& store = *LensImageStore::Instance();
    auto sample = [&](int i) {
      // A lens without an image buffer simply contributes no samples.
      if (const unsigned char* planes = store.GetImageBuffer(i)) AppendLensSamples(planes, perLens[i]);
    };
    ForOnTeam(team, lenses, sample);
    samples.reserve(static_cast<size_t>(lenses) * kLatticeColumns * kLatticeRows);
    for (const std::vector<ColourSample>& lens : perLens) samples.insert(samples.end(), lens.begin(), lens.end());
  }
  SpreadClusters(lenses > 0 ? FindClusters(samples) : std::vector<ColourCluster>());
}
