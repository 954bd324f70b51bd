#include "libs/zentrava/DetectorBuffers.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "libs/zentrava/DetectorRows.h"
#include "libs/zentrava/KeypointDescriber.h"
#include "libs/zentrava/LevelImage.h"

namespace zentrava {

namespace {

constexpr float kTensorSigma = 2.0f;
constexpr double kThresholdScale = 0.001;
constexpr double kThresholdFloor = 7.0;
constexpr double kMaximumSlack = 1e-7;

// The kernel's taps: taps[0] the centre, taps[t] at distance t (the
// radius is size - 1), normalised to a sum of 1 over the whole kernel.
std::vector<float> GaussianTaps(float sigma) {
  const int r = static_cast<int>(2.0f * sigma - 0.5f);
  std::vector<float> taps(static_cast<size_t>(std::max(r, 0)) + 1);
  taps[0] = 1.0f;
  float norm = 1.0f;
  for (int i = 1; i <= r; ++i) {
    taps[i] = std::exp(-static_cast<float>(i * i) * 0.5f / (sigma * sigma));
    norm += 2.0f * taps[i];
  }
  for (float& t : taps) t /= norm;
  return taps;
}

// Sample i of a line of n where the kernel reaches past an end: only the taps
// inside count, renormalised.
float BorderSample(const float* in, int i, int n, const float* taps, int r) {
  float sum = 0, weight = 0;
  for (int t = std::max(-r, -i); t <= std::min(r, n - 1 - i); ++t) {
    const float k = taps[std::abs(t)];
    sum += k * in[i + t];
    weight += k;
  }
  return sum / weight;
}

// The corner test of a pixel above its cell's threshold: no neighbour above
// it by more than the slack; then its sub-pixel offsets.
void ConsiderCorner(const float* R, int w, int x, int y, KeypointDescriber& describer) {
  auto at = [&](int u, int v) { return static_cast<double>(R[static_cast<size_t>(v) * w + u]); };
  const double r = at(x, y);
  for (int b = -1; b <= 1; ++b)
    for (int a = -1; a <= 1; ++a)
      if (at(x + a, y + b) > r + kMaximumSlack) return;
  const double dx = (at(x + 1, y) - at(x - 1, y)) * 0.5;
  const double dy = (at(x, y + 1) - at(x, y - 1)) * 0.5;
  const double dxx = at(x - 1, y) + at(x + 1, y) - 2 * r;
  const double dyy = at(x, y - 1) + at(x, y + 1) - 2 * r;
  const double dxy = (at(x - 1, y - 1) + at(x + 1, y + 1) - at(x + 1, y - 1) - at(x - 1, y + 1)) * 0.25;
  const double q = -1.0 / (dxx * dyy - dxy * dxy + 1e-7);
  double ox = (dyy * dx - dxy * dy) * q;
  double oy = (dxx * dy - dxy * dx) * q;
  ox = ox >= 1 ? 1 : ox <= -1 ? -1 : ox;
  oy = oy >= 1 ? 1 : oy <= -1 ? -1 : oy;
  describer.ComputeOrientation(x, y, ox, oy);
}

}  // namespace

void GaussianBlurFloat(float* plane, float* work, int w, int h, float sigma) {
  const std::vector<float> tapVector = GaussianTaps(sigma);
  const float* taps = tapVector.data();
  const int r = static_cast<int>(tapVector.size()) - 1;
  // Horizontal pass into work: the kernel's interior in one run per row, the
  // samples within r of either end renormalised.
  for (int y = 0; y < h; ++y) {
    const float* in = plane + static_cast<size_t>(y) * w;
    float* out = work + static_cast<size_t>(y) * w;
    const int interiorEnd = std::max(r, w - r);
    for (int x = 0; x < std::min(r, w); ++x) out[x] = BorderSample(in, x, w, taps, r);
    if (w > 2 * r) BlurRun(in + r, 1, out + r, w - 2 * r, taps, r);
    for (int x = interiorEnd; x < w; ++x) out[x] = BorderSample(in, x, w, taps, r);
  }
  // Vertical pass row by row, so that memory is read in order.
  for (int y = 0; y < h; ++y) {
    float* out = plane + static_cast<size_t>(y) * w;
    const int lo = std::max(-r, -y), hi = std::min(r, h - 1 - y);
    const float* centre = work + static_cast<size_t>(y) * w;
    if (lo == -r && hi == r) {
      if (y + 1 + r <= h - 1) {  // the next row's kernel lies inside too
        BlurRunPair(centre, w, out, out + w, w, taps, r);
        ++y;
      } else {
        BlurRun(centre, w, out, w, taps, r);
      }
      continue;
    }
    float weight = 0;
    for (int t = lo; t <= hi; ++t) weight += taps[std::abs(t)];
    std::fill(out, out + w, 0.0f);
    for (int t = lo; t <= hi; ++t) {
      const float* in = centre + static_cast<ptrdiff_t>(t) * w;
      const float k = taps[std::abs(t)];
      for (int x = 0; x < w; ++x) out[x] += k * in[x];
    }
    for (int x = 0; x < w; ++x) out[x] /= weight;
  }
}

void DetectorBuffers::Allocate(int w, int h) {
  Free();
  const size_t n = static_cast<size_t>(w) * h;
  const int cellsX = w / 32 + 1, cellsY = h / 32 + 1;
  sxx_.reset(new float[n]);
  syy_.reset(new float[n]);
  sxy_.reset(new float[n]);
  work_.reset(new float[std::max(n, static_cast<size_t>(cellsX) * cellsY)]);
  cellSums_.reset(new float[static_cast<size_t>(cellsX) * cellsY]);
  width_ = w;
  height_ = h;
  cellsX_ = cellsX;
  cellsY_ = cellsY;
}

void DetectorBuffers::Free() {
  sxx_.reset();
  syy_.reset();
  sxy_.reset();
  work_.reset();
  cellSums_.reset();
  width_ = height_ = cellsX_ = cellsY_ = 0;
}

void DetectorBuffers::DetectKeypoints(const LevelImage& image, KeypointDescriber& describer) {
  const int w = image.width, h = image.height;
  if (w < 3 || h < 3) return;
  if (!Allocated() || w != width_ || h != height_) Allocate(w, h);
  float* sxx = sxx_.get();
  float* syy = syy_.get();
  float* sxy = sxy_.get();
  const uint8_t* px = image.pixels.get();

  // Gradients: central differences, one-sided (doubled) at the borders.
  for (int y = 0; y < h; ++y) {
    const uint8_t* row = px + static_cast<size_t>(y) * w;
    const uint8_t* up = y > 0 ? row - w : row;
    const uint8_t* down = y < h - 1 ? row + w : row;
    const size_t i = static_cast<size_t>(y) * w;
    TensorRow(up, row, down, (y == 0 || y == h - 1) ? 2 : 1, w, sxx + i, syy + i, sxy + i);
  }
  GaussianBlurFloat(sxx, work_.get(), w, h, kTensorSigma);
  GaussianBlurFloat(syy, work_.get(), w, h, kTensorSigma);
  GaussianBlurFloat(sxy, work_.get(), w, h, kTensorSigma);

  // Corner response in place of Sxx, summed per cell.
  float* cells = cellSums_.get();
  std::fill(cells, cells + static_cast<size_t>(cellsX_) * cellsY_, 0.0f);
  for (int y = 0; y < h; ++y) {
    const size_t i = static_cast<size_t>(y) * w;
    ResponseRow(sxx + i, syy + i, sxy + i, w, cells + static_cast<size_t>(y >> kCellShift) * cellsX_, kCellShift);
  }
  GaussianBlurFloat(cells, work_.get(), cellsX_, cellsY_, static_cast<float>(cellsX_ * 0.0625));

  const float* R = sxx;
  int columns[1 << kCellShift];
  for (int y = kBorder; y <= h - kBorder - 1; ++y) {
    const float* cellRow = cells + static_cast<size_t>(y >> kCellShift) * cellsX_;
    const float* rowR = R + static_cast<size_t>(y) * w;
    // Cell by cell, the columns above the cell's threshold, ascending.
    for (int x0 = kBorder; x0 <= w - kBorder - 1; x0 = ((x0 >> kCellShift) + 1) << kCellShift) {
      const int x1 = std::min(((x0 >> kCellShift) + 1) << kCellShift, w - kBorder);
      const double threshold = cellRow[x0 >> kCellShift] * kThresholdScale + kThresholdFloor;
      const int found = ColumnsAbove(rowR, x0, x1, threshold, columns);
      for (int k = 0; k < found; ++k) ConsiderCorner(R, w, columns[k], y, describer);
    }
  }
}

}  // namespace zentrava
