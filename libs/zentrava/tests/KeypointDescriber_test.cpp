// One keypoint's descriptor and signature against an independent
// computation of their formulas on a small smoothed image: the 18 x 18 patch
// sampled bilinearly, turned by the orientation; gradients of the inner
// 16 x 16 samples weighted by a Gaussian centred on the patch, spread by
// tent weights over 4 x 4 spatial cells (bin positions (j - 2.5) / 4) and 8
// orientation bins; normalised, capped at 0.2, normalised again, capped at
// 0.25; and the contrasts of the normalised patch's halves and quarters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "libs/zentrava/KeypointDescriber.h"
#include "libs/zentrava/LevelImage.h"
#include "stitch/core/TrigTables.h"

namespace {

using zentrava::KeypointDescriber;
using zentrava::LensKeypoint;
using zentrava::LevelImage;

constexpr int kKeypointDescriberSize = 84;
constexpr double kCoordScale = 7.0;

// A bright blob right of and above the middle on a gentle ripple: its
// gradients point one way in each spatial cell and vary in strength from
// cell to cell, so that the first cap bites.
void FillImage(LevelImage* image) {
  image->Allocate(kKeypointDescriberSize, kKeypointDescriberSize);
  for (int y = 0; y < kKeypointDescriberSize; ++y)
    for (int x = 0; x < kKeypointDescriberSize; ++x) {
      const double blob = std::exp(-((x - 46.0) * (x - 46.0) + (y - 37.0) * (y - 37.0)) / 72.0);
      image->pixels[static_cast<size_t>(y) * kKeypointDescriberSize + x] =
          static_cast<uint8_t>(std::lround(70 + 140 * blob + 20 * std::sin(0.37 * x + 0.11 * y)));
    }
}

struct Reference {
  uint16_t descriptor[LensKeypoint::kDescriptorSize];
  double sigH, sigV, sigD;
  double largestFirst;  // largest value after the first normalisation
};

double Tent(double d) { return std::max(0.0, 1 - std::fabs(d)); }

Reference Describe(const LevelImage& S, double px, double py, double theta, double s) {
  const double c = std::cos(theta), sn = std::sin(theta);
  double V[18][18];
  for (int j = 0; j < 18; ++j)
    for (int k = 0; k < 18; ++k) {
      const double ax = (k - 8.5) * s, ay = (j - 8.5) * s;
      const double x = px + ax * c - ay * sn, y = py + ay * c + ax * sn;
      const int ix = static_cast<int>(std::floor(x)), iy = static_cast<int>(std::floor(y));
      const double fx = x - ix, fy = y - iy;
      V[j][k] = (1 - fy) * ((1 - fx) * S.At(ix, iy) + fx * S.At(ix + 1, iy)) +
                fy * ((1 - fx) * S.At(ix, iy + 1) + fx * S.At(ix + 1, iy + 1));
    }
  double weight[16][16], weightSum = 0;
  for (int i = 0; i < 16; ++i)
    for (int j = 0; j < 16; ++j) weightSum += weight[i][j] = std::exp(-((i - 7.5) * (i - 7.5) + (j - 7.5) * (j - 7.5)) / 128);
  std::vector<double> H(128, 0.0);
  for (int j = 1; j <= 16; ++j)
    for (int k = 1; k <= 16; ++k) {
      const double gx = V[j][k + 1] - V[j][k - 1], gy = V[j + 1][k] - V[j - 1][k];
      const double m = std::hypot(gx, gy) * weight[j - 1][k - 1] / weightSum;
      double phi = std::atan2(gy, gx);
      if (phi < 0) phi += 2 * M_PI;
      const double b = std::max(std::min(phi, 2 * M_PI - 1e-9) / (2 * M_PI) * 8, 1e-9);
      const double u = (j - 2.5) / 4, v = (k - 2.5) / 4;
      for (int row = 0; row < 4; ++row)
        for (int col = 0; col < 4; ++col)
          for (int o = 0; o < 8; ++o) {
            double d = b - o;  // circular distance to the bin, in bins
            if (d >= 4) d -= 8;
            H[(row * 4 + col) * 8 + o] += m * Tent(u - row) * Tent(v - col) * Tent(d);
          }
    }
  Reference r{};
  auto normaliseAndCap = [&H](double cap) {
    double squares = 0;
    for (double h : H) squares += h * h;
    double largest = 0;
    for (double& h : H) {
      h /= std::sqrt(1e-9 + squares);
      largest = std::max(largest, h);
      h = std::min(h, cap);
    }
    return largest;
  };
  r.largestFirst = normaliseAndCap(0.2);
  normaliseAndCap(0.25);
  for (int i = 0; i < 128; ++i) r.descriptor[i] = static_cast<uint16_t>(std::trunc(H[i] * 32768));

  double mean = 0, squares = 0;
  for (int j = 1; j <= 16; ++j)
    for (int k = 1; k <= 16; ++k) mean += V[j][k] / 256;
  for (int j = 1; j <= 16; ++j)
    for (int k = 1; k <= 16; ++k) squares += (V[j][k] - mean) * (V[j][k] - mean);
  const double sigma = std::sqrt((1e-9 + squares) / 256);
  double right = 0, bottom = 0, diagonal = 0;  // each as a sum of +e and -e
  for (int j = 1; j <= 16; ++j)
    for (int k = 1; k <= 16; ++k) {
      const double e = (V[j][k] - mean) / sigma;
      right += k > 8 ? e : -e;
      bottom += j > 8 ? e : -e;
      diagonal += (j > 8) == (k > 8) ? e : -e;
    }
  r.sigH = right / 256;
  r.sigV = bottom / 256;
  r.sigD = diagonal / 256;
  return r;
}

struct Case {
  double px, py, theta;
};

TEST(KeypointDescriber, DescriptorAndSignatureFollowTheirFormulas) {
  LevelImage smoothed;
  FillImage(&smoothed);
  const Case cases[] = {{41.3, 40.6, 0.0}, {40.0, 42.25, 1.9}, {42.7, 39.1, 4.4}, {39.6, 41.1, 5.9}};
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<LensKeypoint>> keypoints;
    KeypointDescriber describer(TrigTables::Instance(), &smoothed, &keypoints, kCoordScale);
    describer.Describe(c.px, c.py, c.theta, 2.0);
    ASSERT_EQ(keypoints.size(), 1u) << c.theta;
    const LensKeypoint& k = *keypoints[0];
    const Reference r = Describe(smoothed, c.px, c.py, c.theta, 2.0);
    ASSERT_GT(r.largestFirst, 0.22) << "the first cap must bite";
    EXPECT_NEAR(k.x, (c.px - 41.5) / kCoordScale, 1e-12);
    EXPECT_NEAR(k.y, (c.py - 41.5) / kCoordScale, 1e-12);
    EXPECT_NEAR(k.sigH, r.sigH, 1e-7) << c.theta;
    EXPECT_NEAR(k.sigV, r.sigV, 1e-7) << c.theta;
    EXPECT_NEAR(k.sigD, r.sigD, 1e-7) << c.theta;
    // The library's table sines and arctangents differ from these in the
    // last digits: a truncation may fall one unit either way.
    for (int i = 0; i < LensKeypoint::kDescriptorSize; ++i)
      EXPECT_NEAR(k.descriptor[i], r.descriptor[i], 1) << "theta " << c.theta << ", value " << i;
  }
}

}  // namespace
