// The detector's float blur against its definition: a Gaussian of radius
// trunc(2 sigma - 0.5), normalised, and near the borders only the taps
// inside, renormalised.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "libs/zentrava/DetectorBuffers.h"

namespace {

// The kernel's weight at distance d, before normalisation.
double Weight(int d, double sigma) { return std::exp(-d * d / (2 * sigma * sigma)); }

// The blurred value at sample i of a line of n of a unit impulse at sample
// p: the impulse's weight over the weights of the taps inside the line.
double LineResponse(int i, int p, int n, double sigma) {
  const int r = static_cast<int>(2.0f * static_cast<float>(sigma) - 0.5f);
  if (std::abs(i - p) > r) return 0;
  double inside = 0;
  for (int t = -r; t <= r; ++t)
    if (i + t >= 0 && i + t < n) inside += Weight(t, sigma);
  return Weight(i - p, sigma) / inside;
}

struct BlurCase {
  int w, h;
  float sigma;
  int x, y;  // the impulse
};

// Sizes that take every path: runs longer and shorter than a vector of
// samples, lines shorter than the kernel, the detector's own sigma of 2.
const BlurCase kCases[] = {
    {37, 29, 2.0f, 18, 14},  // interior
    {37, 29, 2.0f, 1, 27},   // a corner
    {5, 6, 2.0f, 2, 3},      // every sample near a border
    {64, 9, 3.9f, 35, 4},    // the cell blur's larger radius
    {23, 40, 0.7f, 11, 0},   // radius 0 across, the first row
};

TEST(GaussianBlur, ImpulseGivesTheRenormalisedKernelOfItsRadius) {
  for (const BlurCase& c : kCases) {
    std::vector<float> plane(static_cast<size_t>(c.w) * c.h, 0.0f), work(plane.size());
    plane[static_cast<size_t>(c.y) * c.w + c.x] = 1.0f;
    zentrava::GaussianBlurFloat(plane.data(), work.data(), c.w, c.h, c.sigma);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        const double expected = LineResponse(x, c.x, c.w, c.sigma) * LineResponse(y, c.y, c.h, c.sigma);
        ASSERT_NEAR(plane[static_cast<size_t>(y) * c.w + x], expected, 1e-6 + 1e-5 * expected)
            << c.w << "x" << c.h << " sigma " << c.sigma << " at " << x << "," << y;
      }
  }
}

TEST(GaussianBlur, FlatPlaneStaysFlatUpToTheBorders) {
  for (const BlurCase& c : kCases) {
    std::vector<float> plane(static_cast<size_t>(c.w) * c.h, 250.0f), work(plane.size());
    zentrava::GaussianBlurFloat(plane.data(), work.data(), c.w, c.h, c.sigma);
    for (size_t i = 0; i < plane.size(); ++i)
      ASSERT_NEAR(plane[i], 250.0f, 1e-3) << c.w << "x" << c.h << " sigma " << c.sigma << " at " << i;
  }
}

}  // namespace
