/*
 * Keeps a grid of weighted colour offsets over the sphere and turns scattered samples into a
 * smooth correction that can be read in any direction. Init must come first; AddSample then
 * accumulates weighted sums, Finish divides them into means, drops outliers, smooths and fills,
 * and CorrectionAt interpolates the result until Free. The weights do double duty, as divisors for
 * the means and as the marker telling filled cells from holes, so Finish may run only once per
 * Init.
 */
#include "libs/tessaro/ColourField.h"

#include <algorithm>
#include <cmath>

#include "libs/tessaro/SphereGeometry.h"
#include "stitch/core/GridSolver.h"

namespace tessaro {

namespace {

constexpr float kFilled = 1e-7f;
// At most 63 to each side makes 127 weights, fewer than the 128 columns, so a wrapped row never
// counts a column twice.
constexpr int kMaxRadius = 63;
constexpr double kSolverTolerance = 0.008;

// Normalised Gaussian kernel of the given sigma (radius from sigma, at most
// kMaxRadius); a radius of 0 is the single weight 1.
std::vector<double> Kernel(double sigma) {
  // The radius is three sigma, rounded up: sigma 0.5 gives 1.5 + 0.9999, so 2 and five weights.
  const int radius = std::min(static_cast<int>(3 * sigma + 0.9999), kMaxRadius);
  std::vector<double> k(static_cast<size_t>(2 * radius + 1));
  double sum = 0;
  for (int i = -radius; i <= radius; ++i) {
    const double w = radius == 0 ? 1.0 : std::exp(-i * i / (2 * sigma * sigma));
    k[static_cast<size_t>(i + radius)] = w;
    sum += w;
  }
  for (double& w : k) w /= sum;
  return k;
}

double HorizontalSigma(double sigmaFactor, int row) {
  // Columns crowd together towards the poles, so sigma grows by 1 / sin(polar) to span a similar
  // arc in each row. The 0.001 avoids a division by zero there: factor 2 gives about 2 at row 32
  // but 2000 at row 0, where the capped kernel is practically flat.
  return sigmaFactor / (std::fabs(std::sin(row / 64.0 * kPi)) + 0.001);
}

}  // namespace

void ColourField::Init() {
  values_.assign(3 * kCells, 0.0f);
  weights_.assign(kCells, 0.0f);
}

void ColourField::Free() {
  // Swapping with an empty vector gives up the storage, which clear() would keep, and makes
  // Allocated() false.
  std::vector<float>().swap(values_);
  std::vector<float>().swap(weights_);
}

void ColourField::AddSample(double longitude, double polar, const float values[3], int weight) {
  if (!Allocated() || !std::isfinite(longitude) || !std::isfinite(polar)) return;
  const double lon = WrapToPi(longitude);
  const int row = std::min(std::max(static_cast<int>(polar / kPi * 64 + 0.5), 0), kRows - 1);
  // Rounds to the nearest column, with the modulo joining both ends: longitude 0 lands in column
  // 64, and 3.13 rounds up to 128 and so falls into column 0.
  const int column = static_cast<int>((lon + kPi) / kTwoPi * 128 + 128.5) % kColumns;
  const int cell = row * kColumns + column;
  weights_[cell] += static_cast<float>(weight);
  for (int k = 0; k < 3; ++k) values_[3 * cell + k] += static_cast<float>(weight) * values[k];
}

void ColourField::Smooth(std::vector<float>& values, double sigmaFactor, double holeWeight) const {
  std::vector<std::vector<double>> horizontal(kRows);
  for (int r = 0; r < kRows; ++r) horizontal[r] = Kernel(HorizontalSigma(sigmaFactor, r));
  // Row 32 is the equator, where a column step and a row step cover the same angle, so its kernel
  // also serves vertically.
  const std::vector<double> vertical = horizontal[32];
  const int vRadius = static_cast<int>(vertical.size() / 2);
  std::vector<float> result(values.size());
  for (int channel = 0; channel < 3; ++channel) {
    for (int r = 0; r < kRows; ++r) {
      const std::vector<double>& h = horizontal[r];
      const int hRadius = static_cast<int>(h.size() / 2);
      for (int c = 0; c < kColumns; ++c) {
        const int cell = r * kColumns + c;
        // Results go to a separate buffer so that later cells still read unsmoothed neighbours; a
        // hole keeps its value as it is.
        result[3 * cell + channel] = values[3 * cell + channel];
        if (weights_[cell] <= kFilled) continue;
        double sum = 0, norm = 0;
        for (int dv = -vRadius; dv <= vRadius; ++dv) {
          const int rr = r + dv;
          if (rr < 0 || rr >= kRows) continue;
          const double wv = vertical[static_cast<size_t>(dv + vRadius)];
          for (int dh = -hRadius; dh <= hRadius; ++dh) {
            const int cc = ((c + dh) % kColumns + kColumns) % kColumns;
            const int other = rr * kColumns + cc;
            const double w = wv * h[static_cast<size_t>(dh + hRadius)];
            if (weights_[other] > kFilled) {
              sum += values[3 * other + channel] * w;
              norm += w;
            } else {
              // A hole adds to the norm but not to the sum, drawing the result towards 0. With
              // value 10 around and half the kernel weight on holes, holeWeight 0.1 gives 5 / 0.55
              // = 9.09, while 0 leaves 10.
              norm += holeWeight * w;
            }
          }
        }
        if (norm > 0) result[3 * cell + channel] = static_cast<float>(sum / norm);
      }
    }
    for (int cell = 0; cell < kCells; ++cell) values[3 * cell + channel] = result[3 * cell + channel];
  }
}

void ColourField::FillHoles() {
  for (int channel = 0; channel < 3; ++channel) {
    GridSolver solver(kColumns, kRows, true, 0, 0.0, 0.0, 0.0);
    for (int r = 0; r < kRows; ++r)
      for (int c = 0; c < kColumns; ++c) {
        const int cell = r * kColumns + c;
        // Only filled cells constrain the solver, but its solution then replaces the values of all
        // cells, filled ones included.
        if (weights_[cell] > kFilled) solver.SetEntry(c, r, values_[3 * cell + channel]);
      }
    solver.Solve(1, kSolverTolerance);
    for (int r = 0; r < kRows; ++r)
      for (int c = 0; c < kColumns; ++c)
        values_[3 * (r * kColumns + c) + channel] = static_cast<float>(solver.GetValue(c, r));
  }
}

void ColourField::Finish() {
  if (!Allocated()) return;
  for (int cell = 0; cell < kCells; ++cell)
    if (weights_[cell] > kFilled)
      for (int k = 0; k < 3; ++k) values_[3 * cell + k] /= weights_[cell];
  std::vector<float> smoothed = values_;
  Smooth(smoothed, 2.0, 0.0);
  for (int cell = 0; cell < kCells; ++cell) {
    if (weights_[cell] <= kFilled) continue;
    for (int k = 0; k < 3; ++k)
      if (std::fabs(values_[3 * cell + k]) > 1.5 * std::fabs(smoothed[3 * cell + k]) + 10) {
        weights_[cell] = 0;
        break;
      }
  }
  Smooth(values_, 0.5, 0.1);
  FillHoles();
  for (float& w : weights_)
    if (w <= kFilled) w = 2e-7f;
  Smooth(values_, 0.5, 0.1);
}

void ColourField::CorrectionAt(double longitude, double polar, int16_t out[3]) const {
  out[0] = out[1] = out[2] = 0;
  if (!Allocated() || !std::isfinite(longitude) || !std::isfinite(polar)) return;
  const double x = (WrapToPi(longitude) + kPi) / kTwoPi * 128;
  const double y = polar / kPi * 64;
  // Stopping at row 63 keeps r0 + 1 inside the grid; polar = pi gives y = 64, thus r0 = 63 and fy
  // = 1, which reads row 64 alone.
  const int r0 = std::min(std::max(static_cast<int>(std::floor(y)), 0), kRows - 2);
  const double fy = std::min(std::max(y - r0, 0.0), 1.0);
  const int cFloor = static_cast<int>(std::floor(x));
  const double fx = x - cFloor;
  const int c0 = ((cFloor % kColumns) + kColumns) % kColumns, c1 = (c0 + 1) % kColumns;
  for (int k = 0; k < 3; ++k) {
    const double top = (1 - fx) * Value(r0, c0, k) + fx * Value(r0, c1, k);
    const double bottom = (1 - fx) * Value(r0 + 1, c0, k) + fx * Value(r0 + 1, c1, k);
    const double v = (1 - fy) * top + fy * bottom;
    // The cast truncates towards zero, so the shift by 1000 makes negative offsets above -1000
    // round to nearest as well: -2.7 becomes 997.8, then 997, then -3. The clamp keeps the result
    // within int16_t.
    out[k] = static_cast<int16_t>(static_cast<int>(std::min(std::max(v, -30000.0), 30000.0) + 1000.5) - 1000);
  }
}

}  // namespace tessaro
