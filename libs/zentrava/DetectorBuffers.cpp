#include "libs/zentrava/DetectorBuffers.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "libs/zentrava/KeypointDescriber.h"
#include "libs/zentrava/LevelImage.h"

namespace zentrava {

namespace {

constexpr float kTensorSigma = 2.0f;
constexpr float kHarrisK = 0.4f;
constexpr double kThresholdScale = 0.001;
constexpr double kThresholdFloor = 7.0;
constexpr double kMaximumSlack = 1e-7;

// One pass of the kernel along a line of n samples spaced `step` apart.
void BlurLine(const float* in, float* out, int n, size_t step, const std::vector<float>& taps) {
  const int r = static_cast<int>(taps.size()) - 1;
  for (int i = 0; i < n; ++i) {
    if (i >= r && i < n - r) {
      float sum = taps[0] * in[i * step];
      for (int t = 1; t <= r; ++t) sum += taps[t] * (in[(i - t) * step] + in[(i + t) * step]);
      out[i * step] = sum;
    } else {
      float sum = 0, weight = 0;
      for (int t = std::max(-r, -i); t <= std::min(r, n - 1 - i); ++t) {
        const float k = taps[std::abs(t)];
        sum += k * in[(i + t) * step];
        weight += k;
      }
      out[i * step] = sum / weight;
    }
  }
}

}  // namespace

void GaussianBlurFloat(float* plane, float* work, int w, int h, float sigma) {
  const int r = static_cast<int>(2.0f * sigma - 0.5f);
  std::vector<float> taps(static_cast<size_t>(std::max(r, 0)) + 1);
  taps[0] = 1.0f;
  float norm = 1.0f;
  for (int i = 1; i <= r; ++i) {
    taps[i] = std::exp(-static_cast<float>(i * i) * 0.5f / (sigma * sigma));
    norm += 2.0f * taps[i];
  }
  for (float& t : taps) t /= norm;
  for (int y = 0; y < h; ++y) BlurLine(plane + static_cast<size_t>(y) * w, work + static_cast<size_t>(y) * w, w, 1, taps);
  // Vertical pass row by row, so that memory is read in order.
  for (int y = 0; y < h; ++y) {
    float* out = plane + static_cast<size_t>(y) * w;
    const int lo = std::max(-r, -y), hi = std::min(r, h - 1 - y);
    const bool full = lo == -r && hi == r;
    float weight = 0;
    for (int t = lo; t <= hi; ++t) weight += taps[std::abs(t)];
    std::fill(out, out + w, 0.0f);
    if (full) {
      const float* centre = work + static_cast<size_t>(y) * w;
      for (int x = 0; x < w; ++x) out[x] = taps[0] * centre[x];
      for (int t = 1; t <= r; ++t) {
        const float* above = work + static_cast<size_t>(y - t) * w;
        const float* below = work + static_cast<size_t>(y + t) * w;
        for (int x = 0; x < w; ++x) out[x] += taps[t] * (above[x] + below[x]);
      }
    } else {
      for (int t = lo; t <= hi; ++t) {
        const float* in = work + static_cast<size_t>(y + t) * w;
        const float k = taps[std::abs(t)];
        for (int x = 0; x < w; ++x) out[x] += k * in[x];
      }
      for (int x = 0; x < w; ++x) out[x] /= weight;
    }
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
    const int yScale = (y == 0 || y == h - 1) ? 2 : 1;
    for (int x = 0; x < w; ++x) {
      int gx;
      if (x == 0)
        gx = 2 * (row[1] - row[0]);
      else if (x == w - 1)
        gx = 2 * (row[w - 1] - row[w - 2]);
      else
        gx = row[x + 1] - row[x - 1];
      const int gy = yScale * (down[x] - up[x]);
      const size_t i = static_cast<size_t>(y) * w + x;
      sxx[i] = static_cast<float>(gx * gx);
      syy[i] = static_cast<float>(gy * gy);
      sxy[i] = static_cast<float>(gx * gy);
    }
  }
  GaussianBlurFloat(sxx, work_.get(), w, h, kTensorSigma);
  GaussianBlurFloat(syy, work_.get(), w, h, kTensorSigma);
  GaussianBlurFloat(sxy, work_.get(), w, h, kTensorSigma);

  // Corner response in place of Sxx, summed per cell.
  float* cells = cellSums_.get();
  std::fill(cells, cells + static_cast<size_t>(cellsX_) * cellsY_, 0.0f);
  for (int y = 0; y < h; ++y) {
    float* rowSums = cells + static_cast<size_t>(y >> kCellShift) * cellsX_;
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      const float a = sxx[i], b = syy[i], c = sxy[i];
      const float f = std::sqrt((a - b) * (a - b) + c * c);
      float r = 0.5f * (a + b - f) - kHarrisK * 0.5f * (a + b + f);
      if (!(r > 0)) r = 0;
      sxx[i] = r;
      rowSums[x >> kCellShift] += r;
    }
  }
  GaussianBlurFloat(cells, work_.get(), cellsX_, cellsY_, static_cast<float>(cellsX_ * 0.0625));

  const float* R = sxx;
  auto at = [&](int x, int y) { return static_cast<double>(R[static_cast<size_t>(y) * w + x]); };
  for (int y = kBorder; y <= h - kBorder - 1; ++y) {
    const float* cellRow = cells + static_cast<size_t>(y >> kCellShift) * cellsX_;
    for (int x = kBorder; x <= w - kBorder - 1; ++x) {
      const double r = at(x, y);
      if (!(r > cellRow[x >> kCellShift] * kThresholdScale + kThresholdFloor)) continue;
      bool maximum = true;
      for (int b = -1; b <= 1 && maximum; ++b)
        for (int a = -1; a <= 1; ++a)
          if (at(x + a, y + b) > r + kMaximumSlack) {
            maximum = false;
            break;
          }
      if (!maximum) continue;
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
  }
}

}  // namespace zentrava
