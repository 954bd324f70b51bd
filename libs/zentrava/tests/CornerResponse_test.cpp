// The corner response and the threshold a corner must pass, against values
// worked out by hand and an independent computation of the detector's
// formulas: gradients, the structure tensor blurred with sigma 2, R =
// ½ (a + b - f) - 0.4 × ½ (a + b + f) with f = sqrt((a - b)² + c²), and a
// cell's threshold of 0.001 × its response sum + 7.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "libs/zentrava/DetectorBuffers.h"
#include "libs/zentrava/DetectorRows.h"
#include "libs/zentrava/KeypointDescriber.h"
#include "libs/zentrava/LevelImage.h"
#include "stitch/core/TrigTables.h"

namespace {

using namespace zentrava;

struct ResponseCase {
  const char* name;
  float a, b, c;  // Sxx, Syy, Sxy
  double response;
};

TEST(CornerResponse, HandWorkedTensorValues) {
  const ResponseCase cases[] = {
      // f = 0: R = a - 0.4 a.
      {"round corner", 100, 100, 0, 60},
      // f = 100: R = ½ 200 - 0.4 × ½ 400.
      {"one axis twice the other", 200, 100, 0, 20},
      // f = 30: R = ½ 70 - 0.4 × ½ 130.
      {"cross term", 50, 50, 30, 9},
      // f = 50: R = ½ 250 - 0.4 × ½ 350.
      {"cross term and unequal axes", 170, 130, 30, 55},
      // f = 100: R = 0 - 40, below 0.
      {"edge", 100, 0, 0, 0},
      // f = 100: R = 0 - 0.4 × 100.
      {"diagonal edge", 90, 10, 60, 0},
      {"flat", 0, 0, 0, 0},
  };
  const int n = static_cast<int>(sizeof cases / sizeof cases[0]);
  for (bool plain : {true, false}) {
    std::vector<float> sxx, syy, sxy;
    for (const ResponseCase& c : cases) {
      sxx.push_back(c.a);
      syy.push_back(c.b);
      sxy.push_back(c.c);
    }
    // Cells of 4: the first four responses, then the other three.
    std::vector<float> sums = {1000, 2000};
    if (plain)
      ResponseRowPlain(sxx.data(), syy.data(), sxy.data(), n, sums.data(), 2);
    else
      ResponseRow(sxx.data(), syy.data(), sxy.data(), n, sums.data(), 2);
    for (int i = 0; i < n; ++i)
      EXPECT_NEAR(sxx[i], cases[i].response, 1e-4 * (1 + cases[i].response))
          << cases[i].name << (plain ? " (plain)" : " (vector)");
    EXPECT_NEAR(sums[0], 1000 + 60 + 20 + 9 + 55, 1e-3);
    EXPECT_NEAR(sums[1], 2000.0, 1e-3);
  }
}

// A 224 x 224 image of gray 100 with a square of 100 + contrast from pixel
// 80 to 143 on both axes, its outermost ring of pixels 100 + rim: four
// corners, each alone in its 32 x 32 cell (the square's edges give no
// response). The rim tunes the corners' strength between whole contrasts.
constexpr int kSize = 224;
constexpr int kSquareFirst = 80, kSquareLast = 143;

std::vector<uint8_t> SquareImage(int contrast, int rim) {
  std::vector<uint8_t> image(static_cast<size_t>(kSize) * kSize, 100);
  for (int y = kSquareFirst; y <= kSquareLast; ++y)
    for (int x = kSquareFirst; x <= kSquareLast; ++x) {
      const bool ring = x == kSquareFirst || x == kSquareLast || y == kSquareFirst || y == kSquareLast;
      image[static_cast<size_t>(y) * kSize + x] = static_cast<uint8_t>(100 + (ring ? rim : contrast));
    }
  return image;
}

// The corner response at every pixel, in double precision, from the
// formulas; the image is flat within 8 pixels of its border, so no kernel
// there reaches past it and those pixels keep R = 0.
std::vector<double> ReferenceResponse(const std::vector<uint8_t>& image) {
  const int n = kSize;
  auto at = [&](int x, int y) { return static_cast<double>(image[static_cast<size_t>(y) * n + x]); };
  std::vector<double> sxx(n * n, 0), syy(n * n, 0), sxy(n * n, 0);
  for (int y = 1; y < n - 1; ++y)
    for (int x = 1; x < n - 1; ++x) {
      const double gx = at(x + 1, y) - at(x - 1, y), gy = at(x, y + 1) - at(x, y - 1);
      sxx[y * n + x] = gx * gx;
      syy[y * n + x] = gy * gy;
      sxy[y * n + x] = gx * gy;
    }
  double taps[7], norm = 0;
  for (int t = -3; t <= 3; ++t) norm += taps[t + 3] = std::exp(-t * t / 8.0);
  for (double& t : taps) t /= norm;
  auto blurred = [&](const std::vector<double>& p, int x, int y) {
    double sum = 0;
    for (int v = -3; v <= 3; ++v)
      for (int u = -3; u <= 3; ++u) sum += taps[u + 3] * taps[v + 3] * p[(y + v) * n + x + u];
    return sum;
  };
  std::vector<double> R(n * n, 0);
  for (int y = 8; y < n - 8; ++y)
    for (int x = 8; x < n - 8; ++x) {
      const double a = blurred(sxx, x, y), b = blurred(syy, x, y), c = blurred(sxy, x, y);
      const double f = std::sqrt((a - b) * (a - b) + c * c);
      R[y * n + x] = std::max(0.0, 0.5 * (a + b - f) - 0.4 * 0.5 * (a + b + f));
    }
  return R;
}

// The corners the formulas accept: above their cell's threshold and not
// exceeded by a neighbour. At this size the cell sums are not blurred (7
// cells a row: sigma 7 × 0.0625, a kernel of radius trunc(2 sigma - 0.5) =
// 0). `margin` receives the smallest |R - threshold| over the pixels that
// are local maxima, to tell a clear case from one a rounding could turn;
// `lift` the largest R - 0.001 × cell sum of them (what the floor of 7 is
// compared with).
int ReferenceCorners(const std::vector<double>& R, double* margin, double* lift) {
  const int n = kSize, cells = n / 32 + 1;
  std::vector<double> sums(cells * cells, 0);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) sums[(y >> 5) * cells + (x >> 5)] += R[y * n + x];
  int corners = 0;
  *margin = 1e300;
  *lift = 0;
  for (int y = DetectorBuffers::kBorder; y <= n - 19; ++y)
    for (int x = DetectorBuffers::kBorder; x <= n - 19; ++x) {
      const double r = R[y * n + x];
      if (r <= 0) continue;
      bool peak = true;
      for (int b = -1; b <= 1; ++b)
        for (int a = -1; a <= 1; ++a) peak = peak && R[(y + b) * n + x + a] <= r + 1e-7;
      if (!peak) continue;
      const double sum = sums[(y >> 5) * cells + (x >> 5)];
      *margin = std::min(*margin, std::fabs(r - (0.001 * sum + 7)));
      *lift = std::max(*lift, r - 0.001 * sum);
      if (r > 0.001 * sum + 7) ++corners;
    }
  return corners;
}

TEST(CornerResponse, ACornerIsFoundExactlyWhenItPassesItsCellsThreshold) {
  DetectorBuffers detector;
  detector.Allocate(kSize, kSize);
  LevelImage image;
  image.Allocate(kSize, kSize);
  int weak = 0, strong = 0, near = 0;
  for (int contrast = 5; contrast <= 10; ++contrast)
    for (int rim = 0; rim <= contrast; ++rim) {
      const std::vector<uint8_t> pixels = SquareImage(contrast, rim);
      std::copy(pixels.begin(), pixels.end(), image.pixels.get());
      double margin = 0, lift = 0;
      const int expected = ReferenceCorners(ReferenceResponse(pixels), &margin, &lift);
      if (margin < 1e-3 * (1 + lift)) continue;  // too close for float rounding to decide
      std::vector<std::unique_ptr<LensKeypoint>> keypoints;
      KeypointDescriber describer(TrigTables::Instance(), &image, &keypoints, 1.0);
      detector.DetectKeypoints(image, describer);
      EXPECT_EQ(static_cast<int>(keypoints.size()), expected)
          << "contrast " << contrast << ", rim " << rim << ": strongest corner " << lift << " above 0.001 × its cell sum";
      (expected ? strong : weak) += 1;
      if (lift > 7 && lift < 8) ++near;
    }
  // Both outcomes occur, and some corner lies between a floor of 7 and one
  // of 8.
  EXPECT_GT(weak, 0);
  EXPECT_GT(strong, 0);
  EXPECT_GT(near, 0);
}

}  // namespace
