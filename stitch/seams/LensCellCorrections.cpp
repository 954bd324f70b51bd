// Per-lens colour correction fields of the exposure balance and their use on
// the lens's seam preview.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "stitch/core/GridSolver.h"
#include "stitch/core/LensPose.h"
#include "stitch/core/StitchStatus.h"
#include "stitch/core/TrigTables.h"
#include "stitch/engine/LensCellGrid.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/engine/LensCellStats.h"
#include "stitch/engine/StitchTables.h"

namespace {

namespace flag = lens_cell_flags;

constexpr int kNadirImage = 30;
constexpr int kLensCount25 = 25;
constexpr uint32_t kUsableCell = 1u << 1;
constexpr int kWhiteCode = 16320;
constexpr int kHalfByteStep = 32;  // half of one byte in 14-bit codes

struct CorrectionSettings {
  int limit;          // largest accepted target, per channel
  double sigma;       // smoothing width of the outlier test
  double factor;      // outlier factor (lenses 0 .. 29)
  int margin;         // outlier margin
  double finalWidth;  // in-place smoothing width; 0: none
};

CorrectionSettings SettingsFor(int lensIndex, bool layout25, bool offsetFlagged) {
  CorrectionSettings s;
  if (lensIndex == kNadirImage)
    s = {28672, 16, 0, 448, 0};
  else if (layout25)
    s = {4096, 8, 1.5, 448, 2};
  else
    s = {6144, 4, 3.0, 896, 1};
  if (offsetFlagged) s.limit = 20480;
  return s;
}

bool Layout25() { return StitchTables::Instance()->lensCount == kLensCount25; }

int16_t Saturate16(double v) {
  const double t = std::trunc(v + 0.5);
  if (!(t > -32768.0)) return -32768;
  return t < 32767.0 ? static_cast<int16_t>(t) : int16_t{32767};
}

bool Accepted(const LensCell& c) { return (c.flags & flag::kValid) && (c.flags & flag::kCorrectionTarget); }

}  // namespace

void LensCellGrid::SolveCellCorrections() {
  if (cells.empty()) return;
  const bool layout25 = Layout25();
  const CorrectionSettings s = SettingsFor(lensIndex, layout25, offsetFlag != 0);

  // 1. Accept the targets of shared cells on usable panorama cells.
  for (int j = 0; j < height; ++j)
    for (int i = 0; i < width; ++i) {
      LensCell& cell = At(i, j);
      cell.flags &= static_cast<uint8_t>(~flag::kCorrectionTarget);
      if (!(cell.flags & flag::kValid) || !(cell.flags & flag::kShared)) continue;
      const PanoCell* pano = PanoCellAt(i, j);
      if (!pano || !(pano->flags & kUsableCell)) continue;
      bool within = true;
      for (int c = 0; c < 3; ++c) within = within && std::abs(int{cell.correction[c]}) < s.limit;
      if (within) cell.flags |= flag::kCorrectionTarget;
    }

  // 2. and 3. Outliers against the smoothed targets.
  SmoothCorrections(false, s.sigma);
  if (lensIndex == kNadirImage) {
    std::vector<std::pair<int, int>> outliers;
    for (int j = 0; j < height; ++j)
      for (int i = 0; i < width; ++i) {
        const LensCell& cell = At(i, j);
        if (!Accepted(cell)) continue;
        for (int c = 0; c < 3; ++c)
          if (std::abs(cell.correction[c] - cell.smoothedCorrection[c]) > s.margin) {
            outliers.emplace_back(i, j);
            break;
          }
      }
    for (const auto& at : outliers)
      for (int y = std::max(0, at.second - 2); y <= std::min(height - 1, at.second + 2); ++y)
        for (int x = std::max(0, at.first - 2); x <= std::min(width - 1, at.first + 2); ++x)
          At(x, y).flags &= static_cast<uint8_t>(~flag::kCorrectionTarget);
  } else {
    for (LensCell& cell : cells) {
      if (!Accepted(cell)) continue;
      for (int c = 0; c < 3; ++c)
        if (std::abs(cell.correction[c]) > std::abs(cell.smoothedCorrection[c]) * s.factor + s.margin) {
          cell.flags &= static_cast<uint8_t>(~flag::kCorrectionTarget);
          break;
        }
    }
  }

  // 4. and 5.
  const bool repaired = !layout25 && lensIndex < kNadirImage && lensIndex % 3 == 1 && height > 2 && RepairBand();
  if (repaired)
    SmoothCorrections(true, 0.2 * s.finalWidth);
  else if (lensIndex < kNadirImage && s.finalWidth > 0)
    SmoothCorrections(true, s.finalWidth);

  // 6. and 7.
  for (int c = 0; c < 3; ++c) FillCorrections(c);
  for (LensCell& cell : cells) {
    if (!(cell.flags & flag::kValid)) continue;
    for (int c = 0; c < 3; ++c)
      cell.colour[c] = static_cast<int16_t>(std::min(std::max(cell.colour[c] + cell.correction[c], 0), kWhiteCode));
  }
}

void LensCellGrid::SmoothCorrections(bool inPlace, double sigma) {
  if (cells.empty() || !(sigma > 0)) return;
  const int k = static_cast<int>(std::trunc(3 * sigma + 0.9999));
  std::vector<double> kernel(static_cast<size_t>(2 * k + 1));
  double norm = 0;
  for (int d = -k; d <= k; ++d) norm += kernel[static_cast<size_t>(d + k)] = std::exp(-d * d / (2 * sigma * sigma));
  for (double& w : kernel) w /= norm;
  // Missing data pulls an in-place result towards 0, except on an offset-
  // flagged lens.
  const double missing = inPlace && !offsetFlag ? 0.1 : 0.0;

  const size_t count = cells.size();
  std::vector<uint8_t> accepted(count);
  for (size_t n = 0; n < count; ++n) accepted[n] = Accepted(cells[n]);
  std::vector<double> source(count), across(count), result(count);
  // One separable pass: every accepted cell gets the weighted mean of the
  // accepted cells within the kernel along (dx, dy).
  const auto pass = [&](const std::vector<double>& in, std::vector<double>& out, int dx, int dy) {
    for (int j = 0; j < height; ++j)
      for (int i = 0; i < width; ++i) {
        const size_t at = static_cast<size_t>(j) * width + i;
        if (!accepted[at]) continue;
        double sum = 0, total = 0;
        for (int d = -k; d <= k; ++d) {
          const int x = i + d * dx, y = j + d * dy;
          if (x < 0 || x >= width || y < 0 || y >= height) continue;
          const double w = kernel[static_cast<size_t>(d + k)];
          const size_t from = static_cast<size_t>(y) * width + x;
          if (accepted[from]) {
            sum += w * in[from];
            total += w;
          } else {
            total += missing * w;
          }
        }
        out[at] = sum / total;
      }
  };
  for (int c = 0; c < 3; ++c) {
    for (size_t n = 0; n < count; ++n) source[n] = cells[n].correction[c];
    pass(source, across, 1, 0);
    pass(across, result, 0, 1);
    for (size_t n = 0; n < count; ++n) {
      if (!accepted[n]) continue;
      const int16_t v = static_cast<int16_t>(std::trunc(result[n] + 10000.5) - 10000);
      (inPlace ? cells[n].correction : cells[n].smoothedCorrection)[c] = v;
    }
  }
}

void LensCellGrid::FillCorrections(int channel) {
  if (cells.empty()) return;
  const bool layout25 = Layout25();
  const bool gridForm = layout25 ? lensIndex >= 2 && lensIndex <= 22 : lensIndex < kNadirImage && lensIndex % 3 != 0;
  if (gridForm) {
    GridSolver solver(width, height, false, 0, 0.0, trig::kHalfPi, 0.0);
    for (int j = 0; j < height; ++j)
      for (int i = 0; i < width; ++i)
        if (Accepted(At(i, j))) solver.SetEntry(i, j, At(i, j).correction[channel]);
    solver.Solve(2, 0.5);
    for (int j = 0; j < height; ++j)
      for (int i = 0; i < width; ++i) At(i, j).correction[channel] = Saturate16(solver.GetValue(i, j));
  } else {
    // Around the pole nearer to the window's origin row: a square grid in
    // which each cell lies at its polar distance from the pole, in the
    // direction of its longitude.
    const double phi0 = originPolar, delta = cellSize;
    const bool south = phi0 >= trig::kHalfPi;
    const double f = south ? trig::kPi - phi0 : height * delta + phi0;
    const int d = static_cast<int>(std::trunc(f / (0.8 * delta) + 0.9));
    if (d < 0 || d > 4096) return;
    const int side = 2 * d + 1;
    std::vector<int> position(cells.size() * 2);
    for (int j = 0; j < height; ++j) {
      const double phi = phi0 + j * delta;
      const double rho = (south ? trig::kPi - phi : phi) * 1.25 / delta;
      for (int i = 0; i < width; ++i) {
        double sinL, cosL;
        trig->SinCos(originLon + i * delta, &sinL, &cosL);
        const size_t at = static_cast<size_t>(j) * width + i;
        position[2 * at] = std::min(std::max(static_cast<int>(std::trunc(cosL * rho + d + 0.5)), 0), 2 * d);
        position[2 * at + 1] = std::min(std::max(static_cast<int>(std::trunc(sinL * rho + d + 0.5)), 0), 2 * d);
      }
    }
    GridSolver solver(side, side, false, 0, 0.0, trig::kHalfPi, 0.0);
    for (size_t at = 0; at < cells.size(); ++at)
      if (Accepted(cells[at])) solver.SetEntry(position[2 * at], position[2 * at + 1], cells[at].correction[channel]);
    solver.Solve(2, 0.5);
    for (size_t at = 0; at < cells.size(); ++at)
      cells[at].correction[channel] = Saturate16(solver.GetValue(position[2 * at], position[2 * at + 1]));
  }

  // The top lens of each column of the 30-lens layout: a straight line
  // across a narrow strip near its middle.
  if (!layout25 && lensIndex < kNadirImage && lensIndex % 3 == 0) {
    const int W = width;
    const int a = static_cast<int>(std::trunc(0.47 * W + 0.5)), b = static_cast<int>(std::trunc(0.53 * W + 0.5));
    const int t = static_cast<int>(std::trunc(0.11 * W + 0.5)), e = static_cast<int>(std::trunc(0.15 * W + 0.5));
    if (a < 0 || b >= width || b - a < 2) return;
    for (int row = t; row <= e; ++row) {
      if (row < 0 || row >= height) continue;
      double w = 1.0;
      if (row < t + 2) w = (row - t + 1) / 3.0;
      if (row > e - 2) w = std::min(w, (e + 1 - row) / 3.0);
      const double va = At(a, row).correction[channel], vb = At(b, row).correction[channel];
      for (int x = a + 1; x < b; ++x) {
        const double line = va + (vb - va) * (x - a) / (b - a);
        int16_t& v = At(x, row).correction[channel];
        v = Saturate16(w * line + (1 - w) * v);
      }
    }
  }
}

void LensCellStats::CorrectPreview(const int32_t gains[3]) {
  if (!image || !cornerCounts) return;
  const LensCellGrid& window = *grid;
  const int n = StitchStatus::Instance()->samplesPerCell;
  if (n < 1 || window.width < 2 || window.height < 2) return;
  const StitchTables& tables = *StitchTables::Instance();
  const double* position = window.owner ? window.owner->position : nullptr;
  // Per channel and byte: the byte's code after the gain, in linear light.
  int gained[3][256];
  for (int c = 0; c < 3; ++c)
    for (int x = 0; x < 256; ++x) {
      const int64_t linear = tables.toneDecode[256 * x];
      const int64_t scaled = std::min<int64_t>((linear * gains[c] + 8192) >> 14, StitchTables::kLinearSize - 1);
      gained[c][x] = (tables.toneEncode[std::max<int64_t>(scaled, 0)] + 2) >> 2;
    }
  const double delta = window.cellSize;
  for (int i = 0; i + 1 < window.height; ++i) {
    for (int j = 0; j + 1 < window.width; ++j) {
      if (cornerCounts[static_cast<size_t>(i) * cornerCountsStride + j] == 0) continue;
      // The block shows the lens's ray through its centre; the lens cell to
      // use is the one whose scene point lies on that ray.
      const double lon = window.originLon + (j + 0.5) * delta, polar = window.originPolar + (i + 0.5) * delta;
      const PanoCell* pano = window.PanoCellAt(j, i);
      const double distance = 1.0 / std::max<double>(pano ? pano->inverseDistance : 1e-7, 1e-9);
      double p[3] = {std::sin(polar) * std::cos(lon) * distance, std::sin(polar) * std::sin(lon) * distance,
                     std::cos(polar) * distance};
      if (position)
        for (int k = 0; k < 3; ++k) p[k] += position[k];
      const double seenLon = std::atan2(p[1], p[0]), seenPolar = std::atan2(std::hypot(p[0], p[1]), p[2]);
      // Nearest window cell, clamped (the longitude offset taken the short
      // way round when the window does not reach it).
      double dl = WrapAngle(seenLon - window.originLon);
      if (dl < 0 && dl + trig::kTwoPi < window.width * delta) dl += trig::kTwoPi;
      const int u = std::min(std::max(static_cast<int>(std::floor(dl / delta + 0.5)), 0), window.width - 1);
      const int v = std::min(std::max(static_cast<int>(std::floor((seenPolar - window.originPolar) / delta + 0.5)), 0),
                             window.height - 1);
      const int16_t* correction = window.At(u, v).correction;

      for (int y = i * n; y < i * n + n && y < imageHeight; ++y) {
        uint8_t* px = image.get() + static_cast<size_t>(y) * imageStride + 3 * static_cast<size_t>(j * n);
        for (int x = j * n; x < j * n + n && x < imageWidth; ++x, px += 3) {
          if (px[0] == 0) continue;
          // Back to a byte at the nearest step: cutting the six fraction
          // bits off would take a whole byte from every sample whose gain or
          // correction lowers it by the least amount, and none from one
          // raised by almost a byte, so lenses balanced to within a fraction
          // of a byte would end up to a byte apart.
          for (int c = 0; c < 3; ++c) {
            const int code = std::max(gained[c][px[c]] + correction[c], 0);
            px[c] = code < kWhiteCode ? static_cast<uint8_t>((code + kHalfByteStep) >> 6) : uint8_t{255};
          }
          if (px[0] == 0) px[0] = 1;
        }
      }
    }
  }
}
