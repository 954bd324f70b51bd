/*
 * Finishes a 16-bit panorama in place, in two steps that work on the same record. PaintLogo16
 * resamples the logo as a disc around the bottom pole, over the rendered columns only.
 * ExtendPanorama16 copies the leftmost columns into a band at the right and projects the two poles
 * into flat squares beside it. The logo has to be painted first, because the band and the south
 * square are sampled from the finished rows.
 */
#include "stitch/output/FullSizePanorama.h"

#include <algorithm>
#include <cmath>

#include "stitch/core/TrigTables.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

uint16_t RoundSample(double value) {
  return static_cast<uint16_t>(std::clamp(std::floor(value + 0.5), 0.0, 65535.0));
}

}  // namespace

void PaintLogo16(FullSizePanorama& pano, double logoAngle) {
  // The negated comparison also turns away an angle that is NaN.
  if (!(logoAngle > 1e-9) || !pano.logo || pano.logoWidth <= 0 || pano.logoHeight <= 0 || !pano.samples ||
      !pano.columnSine || !pano.columnCosine || pano.pixelScale <= 0)
    return;
  const double s = pano.pixelScale;
  // With 1000 rows of pi/1000 radians and an angle of 1.0 this is 840, so rows 840 to 999 are
  // painted.
  const double firstRow = std::trunc((kPi - logoAngle / 2) / s);
  if (firstRow >= pano.height) return;
  const int first = std::max(0, static_cast<int>(firstRow));
  const int lw = pano.logoWidth, lh = pano.logoHeight;
  // Rows are padded to 4 bytes: a logo 5 pixels wide has 15 bytes of pixels and a stride of 16.
  const size_t stride = (static_cast<size_t>(3) * lw + 3) / 4 * 4;
  const double radius = std::min(lw, lh) * 0.5 - 2;
  const int w = pano.baseWidth;
  // Clamping repeats the edge pixels, so the blend may ask for a neighbour outside the logo.
  auto logoAt = [&](int r, int c, int channel) {
    r = std::clamp(r, 0, lh - 1);
    c = std::clamp(c, 0, lw - 1);
    return static_cast<double>(pano.logo[r * stride + 3 * static_cast<size_t>(c) + channel]);
  };
  for (int y = first; y < pano.height; ++y) {
    // Distance from the logo centre: 0 on the last row, growing linearly towards the radius at the
    // edge of the cap.
    const double rho = (pano.height - 1 - y) * s * (2 / logoAngle) * radius;
    uint16_t* row = pano.samples + static_cast<size_t>(y) * 3 * pano.width;
    for (int x = 0; x < w; ++x) {
      const int j = w - 1 - x;
      const double r = lh * 0.5 - 0.5 - pano.columnSine[j] * rho;
      const double c = lw * 0.5 - 0.5 + pano.columnCosine[j] * rho;
      const double r0 = std::floor(r), c0 = std::floor(c);
      const double fr = r - r0, fc = c - c0;
      const int ri = static_cast<int>(r0), ci = static_cast<int>(c0);
      for (int channel = 0; channel < 3; ++channel) {  // logo blue, green, red
        const double v = (1 - fr) * (1 - fc) * logoAt(ri, ci, channel) + (1 - fr) * fc * logoAt(ri, ci + 1, channel) +
                         fr * (1 - fc) * logoAt(ri + 1, ci, channel) + fr * fc * logoAt(ri + 1, ci + 1, channel);
        // Scales a byte to 16 bits, so 255 becomes 65280, and swaps the channel order.
        row[3 * static_cast<size_t>(x) + (2 - channel)] = static_cast<uint16_t>(v * 256 + 0.5);
      }
    }
  }
}

void ExtendPanorama16(FullSizePanorama& pano) {
  const int w = pano.baseWidth, pw = pano.width, ph = pano.height;
  // For W = 8192, q is 1024: the band takes columns 8192 to 9215 and the squares columns 9216 to
  // 11263, north in rows 0 to 2047 and south in rows 2048 to 4095.
  const int q = w / 8;
  if (!pano.samples || q <= 0 || pw < w + q) return;
  const size_t rowSamples = static_cast<size_t>(3) * pw;
  for (int y = 0; y < ph; ++y) {
    uint16_t* row = pano.samples + y * rowSamples;
    std::copy(row, row + 3 * q, row + 3 * static_cast<size_t>(w));
  }
  if (pw < w + 3 * q || w < 8 || ph < 2) return;

  const TrigTables& trig = *TrigTables::Instance();
  const int n = 2 * q;
  const double f = (kPi / 4) / q;
  const double g = w / (2 * kPi);
  for (int pass = 0; pass < 2; ++pass) {
    for (int i = 0; i < n; ++i) {
      const int outRow = pass * n + i;
      if (outRow >= ph) break;  // a partial sphere: the squares do not fit
      uint16_t* out = pano.samples + outRow * rowSamples + 3 * static_cast<size_t>(w + q);
      const double v = (q - i) * f;
      for (int j = 0; j < n; ++j) {
        const double u = (j - q) * f;
        const double d = std::sqrt(u * u + v * v);
        // Pixels outside the disc, such as the corners of the square, keep what they held.
        if (d >= 0.249 * kPi) continue;
        const double theta = pass == 0 ? d : kPi - d;
        double b;
        if (std::fabs(u) >= 1e-10) {
          // The quotient alone cannot tell opposite directions apart, so half a turn is added for
          // negative u.
          b = trig.AtanRatio(v / u);
          if (u < 0) b += kPi;
          b -= std::floor(b / (2 * kPi)) * 2 * kPi;
        } else {
          b = v > 0 ? kPi / 2 : 3 * kPi / 2;
        }
        // The poles are seen from opposite sides, so the azimuth runs the other way. Straight up
        // (b = pi/2) maps to x = 0 in the north and to x = w/2 in the south.
        b = pass == 0 ? 3 * kPi / 2 - b : b - kPi / 2;
        if (b > kPi) b -= 2 * kPi;
        if (b < -kPi) b += 2 * kPi;
        const double x = (kPi - b) * g, y = theta * g;
        const int y0 = std::min(ph - 2, static_cast<int>(std::floor(y)));
        // The right neighbour of column w - 1 is column w, the band's copy of column 0, so the
        // band must be filled before this blend.
        const int x0 = std::clamp(static_cast<int>(std::floor(x)), 0, w);
        // Below the last row (the pole itself) the last row is used rather
        // than extrapolated past it.
        const double fx = std::clamp(x - x0, 0.0, 1.0), fy = std::clamp(y - y0, 0.0, 1.0);
        const uint16_t* top = pano.samples + y0 * rowSamples + 3 * static_cast<size_t>(x0);
        const uint16_t* bottom = top + rowSamples;
        for (int c = 0; c < 3; ++c) {
          const double sum = (1 - fy) * (1 - fx) * top[c] + (1 - fy) * fx * top[3 + c] + fy * (1 - fx) * bottom[c] +
                             fy * fx * bottom[3 + c];
          out[3 * static_cast<size_t>(j) + c] = RoundSample(sum);
        }
      }
    }
  }
}
