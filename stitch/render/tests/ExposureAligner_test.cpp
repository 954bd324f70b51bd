#include "stitch/render/ExposureAligner.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "stitch/core/LensModel.h"
#include "tests/support/AlignerPlanes.h"

// Sets the model of an aligner directly.
class ExposureAlignerTestPeer {
public:
  static void SetModel(ExposureAligner& a, double left, double right, double horizontal) {
    for (int i = 0; i < ExposureAligner::kMaxBands; ++i) {
      a.blocks_[0][i] = left;
      a.blocks_[1][i] = right;
      a.blocks_[2][i] = horizontal;
    }
  }
  static void SetPredictions(ExposureAligner& a, int left, int right, int horizontal) {
    for (AlignBand& band : a.bands_) {
      band.prediction[0] = left;
      band.prediction[1] = right;
      band.prediction[2] = horizontal;
    }
  }
};

namespace {

using testsupport::AlignerPlanes;
using testsupport::Motion;
using testsupport::ProceduralTexture;

constexpr int W = AlignerPlanes::kWidth, H = AlignerPlanes::kHeight, N = AlignerPlanes::kPixels;

// The complete shift of an exported alignment at frame pixel (x, y): the band
// model interpolated between bands plus the node grid, bilinear between nodes.
void ShiftAt(const uint8_t* record, double x, double y, double* dx, double* dy) {
  double blocks[3][40], nodes[35][2];
  std::memcpy(blocks, record, sizeof(blocks));
  std::memcpy(nodes, record + sizeof(blocks), sizeof(nodes));
  const double b = std::min(std::max((y - 12) / 30 - 14.5 / 30, 1e-9), 39 - 1e-9);
  const int h = static_cast<int>(b);
  const double f = b - h;
  auto band = [&](int k) { return blocks[k][h] * (1 - f) + blocks[k][h + 1] * f; };
  const double rx = (x - 216) / 200, ry = (y - 212) / 200;
  const int o = std::min(std::max(static_cast<int>(std::floor(rx)), 0), 5);
  const int r = std::min(std::max(static_cast<int>(std::floor(ry)), 0), 3);
  const double fx = std::min(std::max(rx - o, 0.0), 1.0), fy = std::min(std::max(ry - r, 0.0), 1.0);
  auto grid = [&](int c) {
    const int n = r * 7 + o;
    return (1 - fx) * (1 - fy) * nodes[n][c] + fx * (1 - fy) * nodes[n + 1][c] + (1 - fx) * fy * nodes[n + 7][c] +
           fx * fy * nodes[n + 8][c];
  };
  *dx = band(2) - 12 + grid(0);
  *dy = band(0) + (x - 16) * (band(1) - band(0)) / 1600 - 12 + grid(1);
}

// Residual of the smooth field along the node columns (frame x 216 + 200 i).
double NodeProfile(double x, const double values[7]) {
  const double u = std::min(std::max((x - 216) / 200, 0.0), 6.0);
  const int i = std::min(static_cast<int>(u), 5);
  return values[i] + (values[i + 1] - values[i]) * (u - i);
}

struct MotionCase {
  const char* name;
  Motion motion;
};

const double kResidualX[7] = {0, 0, 2, 2, 2, 0, 0};
const double kResidualY[7] = {0, 0, -1, -1, -1, 0, 0};

std::vector<MotionCase> MotionCases() {
  return {
      {"Identical", [](double, double, double* dx, double* dy) { *dx = 0, *dy = 0; }},
      {"HorizontalMinus3", [](double, double, double* dx, double* dy) { *dx = -3, *dy = 0; }},
      {"VerticalPlus2", [](double, double, double* dx, double* dy) { *dx = 0, *dy = 2; }},
      {"RollingShutter",
       [](double x, double, double* dx, double* dy) { *dx = 1, *dy = 4.0 * (x - 16) / 1600; }},
      {"ResidualOnBandShift",
       [](double x, double, double* dx, double* dy) {
         *dx = -2 + NodeProfile(x, kResidualX);
         *dy = 1 + NodeProfile(x, kResidualY);
       }},
  };
}

class ExposureAlignerRecovery : public ::testing::TestWithParam<int> {};

TEST_P(ExposureAlignerRecovery, RecoversMotionAndWarpsOntoReference) {
  const MotionCase mc = MotionCases()[GetParam()];
  SCOPED_TRACE(mc.name);
  AlignerPlanes planes;
  planes.Render(ProceduralTexture(7), mc.motion);
  ExposureAligner aligner(16, 12, W, H);
  planes.Bind(aligner);
  aligner.Align(0);

  std::vector<uint8_t> record(ExposureAligner::AlignmentSize());
  aligner.ExportAlignment(record.data());
  double worst = 0;
  for (int y = 40; y < H - 40; y += 8)
    for (int x = 40; x < W - 40; x += 8) {
      double tx, ty, ax, ay;
      mc.motion(x, y, &tx, &ty);
      ShiftAt(record.data(), x, y, &ax, &ay);
      worst = std::max({worst, std::fabs(ax - tx), std::fabs(ay - ty)});
    }
  EXPECT_LE(worst, 0.25);

  // The warped exposure shows the reference.
  double diff = 0;
  int count = 0;
  for (int y = 40; y < H - 40; ++y)
    for (int x = 40; x < W - 40; ++x) {
      diff += std::abs(planes.workPlanes[N + y * W + x] - planes.referencePlanes[N + y * W + x]);
      ++count;
    }
  EXPECT_LT(diff / count, 8.0) << "mean difference of plane 1 (8 x level)";
}

INSTANTIATE_TEST_SUITE_P(Motions, ExposureAlignerRecovery, ::testing::Range(0, 5),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(MotionCases()[info.param].name);
                         });

}  // namespace
