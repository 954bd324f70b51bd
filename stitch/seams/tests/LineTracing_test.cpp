#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <set>
#include <vector>

#include "stitch/core/TrigTables.h"
#include "stitch/engine/PanoCellGrid.h"
#include "stitch/seams/LineDetector.h"
#include "stitch/seams/tests/TurnGrid.h"

namespace {

constexpr double kLineTracingPi = 3.14159265358979323846;

// A detector whose edge marks are drawn by hand; columns wrap on a turn of W.
struct TraceRig {
  LineDetector detector;
  int W, height;

  TraceRig(int W, int height, bool noVertical = false, PanoCellGrid* grid = nullptr)
      : detector(grid, noVertical), W(W), height(height) {
    detector.Allocate(W + 8, height, W, height);
  }
  // Marks an edge at column u (any integer: brought into the plane's turn).
  void Edge(int u, int y) {
    int x = ((u - 4) % W + W) % W + 4;
    detector.Plane(8)[static_cast<size_t>(y) * (W + 8) + x] = 3;
  }
  // An 8-connected straight pixel line from (x0, y0) to (x1, y1).
  void Segment(int x0, int y0, int x1, int y1) {
    const int n = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
    for (int i = 0; i <= n; ++i)
      Edge(x0 + static_cast<int>(std::lround((x1 - x0) * static_cast<double>(i) / n)),
           y0 + static_cast<int>(std::lround((y1 - y0) * static_cast<double>(i) / n)));
  }
  uint16_t Id(int u, int y) const {
    const int x = ((u - 4) % W + W) % W + 4;
    return const_cast<LineDetector&>(detector).PlaneU16(2)[static_cast<size_t>(y) * (W + 8) + x];
  }
  void Run() { detector.FitLines(15, 20, 4, 4); }
};

TEST(FitPixelLine, ResidualAndMajorAxis) {
  // Two rows one above and one below row 100 joined by a pixel at each end:
  // the best line is row 100 and the largest residual exactly 1.
  std::vector<PixelPosition> patch;
  for (int x = 50; x <= 56; ++x) patch.push_back({static_cast<int16_t>(x), 99});
  for (int x = 50; x <= 56; ++x) patch.push_back({static_cast<int16_t>(x), 101});
  patch.push_back({49, 100});
  patch.push_back({57, 100});
  PixelLineFit fit = FitPixelLine(patch, 512, true);
  EXPECT_TRUE(fit.xMajor);
  EXPECT_EQ(fit.deviation, 1.0);
  EXPECT_NEAR(fit.a * 53 + fit.b * 100 + fit.c, 0.0, 1e-12);

  // A column across the seam is unwrapped relative to the first point.
  std::vector<PixelPosition> seam;
  for (int y = 10; y < 20; ++y) seam.push_back({static_cast<int16_t>(y % 2 ? 515 : 4), static_cast<int16_t>(y)});
  fit = FitPixelLine(seam, 512, true);
  EXPECT_FALSE(fit.xMajor);
  EXPECT_LT(fit.deviation, 0.7);  // 255 columns without the unwrapping
}

TEST(FitGreatCirclePlane, MeridianNormalAndAxisChoice) {
  std::vector<LinePoint> points;
  const TrigTables& t = *TrigTables::Instance();
  for (int i = 0; i < 30; ++i) {
    LinePoint p;
    SphereToVector(t, 0.7, 0.5 + 0.03 * i, p.direction);
    points.push_back(p);
  }
  double n[3];
  FitGreatCirclePlane(points, 0, 29, 20, 3, n);
  EXPECT_NEAR(n[0], -std::sin(0.7), 1e-6);
  EXPECT_NEAR(n[1], std::cos(0.7), 1e-6);  // the largest component made positive
  EXPECT_NEAR(n[2], 0.0, 1e-6);
  // The horizon: z has no extent.
  std::vector<LinePoint> horizon;
  for (int i = 0; i < 10; ++i) {
    LinePoint p;
    SphereToVector(t, 0.1 * i, kLineTracingPi / 2, p.direction);
    horizon.push_back(p);
  }
  EXPECT_EQ(ChooseFitAxis(horizon, 0, 9, 20), 2);
  FitGreatCirclePlane(horizon, 0, 9, 20, 3, n);
  EXPECT_NEAR(n[2], 1.0, 1e-6);
}

TEST(FitLines, SmallOrRaggedPatchesOpenNoLine) {
  const struct {
    const char* name;
    int extraPixels;  // a 14-pixel patch, or the residual-1.0 patch
    bool ragged;
  } cases[] = {{"14 pixels", 14, false}, {"residual exactly 1.0", 0, true}};
  for (const auto& c : cases) {
    TraceRig rig(2048, 300);
    if (c.ragged) {
      for (int x = 50; x <= 56; ++x) rig.Edge(x, 99), rig.Edge(x, 101);
      rig.Edge(49, 100);
      rig.Edge(57, 100);
    } else {
      for (int x = 50; x < 50 + c.extraPixels; ++x) rig.Edge(x, 100);
    }
    // A long line elsewhere: it must be line 0.
    rig.Segment(300, 200, 500, 200);
    rig.Run();
    EXPECT_EQ(rig.Id(53, 100 + (c.ragged ? 1 : 0)), LineDetector::kNoLine) << c.name;
    EXPECT_EQ(rig.Id(400, 200), 0) << c.name << ": no line id consumed";
    EXPECT_EQ(rig.detector.edgeChains.size(), 1u) << c.name;
  }
}

TEST(FitLines, HorizontalRowBecomesOneChainSampledAtEveryCellColumn) {
  const int W = 1024;
  PanoCellGrid grid;
  const int nx = 128;
  BuildTurnGrid(grid, nx);
  for (int r = 0; r < grid.rows; ++r)
    for (int c = 0; c < grid.columns; ++c) grid.At(c, r).inverseDistance = static_cast<float>(0.01 * c + 0.001 * r);

  TraceRig rig(W, 400, true, &grid);
  const int y = 300, x0 = 100, x1 = 299;
  rig.Segment(x0, y, x1, y);
  rig.Run();
  ASSERT_EQ(rig.detector.edgeChains.size(), 1u);
  EXPECT_TRUE(rig.detector.lines.empty());
  const EdgeChain& chain = *rig.detector.edgeChains[0];
  auto g = [&](int x) { return (x * 2 * kLineTracingPi / W - kLineTracingPi - grid.originLon) / grid.cellSize; };
  std::vector<int> expected;
  for (int x = x0; x < x1; ++x)
    if (static_cast<int>(g(x + 1)) > static_cast<int>(g(x))) expected.push_back(static_cast<int>(g(x + 1)));
  ASSERT_EQ(chain.samples.size(), expected.size());
  ASSERT_GE(expected.size(), 24u);
  const double rowCells = (y * 2 * kLineTracingPi / W - grid.originPolar) / grid.cellSize;
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(chain.samples[i].column, expected[i] * 64) << i;
    EXPECT_EQ(chain.samples[i].row, static_cast<int>(rowCells * 64 + 0.5)) << i;
    const int r = static_cast<int>(rowCells);
    const double want = (0.01 * expected[i] + 0.001 * r) + 0.001 * (rowCells - r);
    EXPECT_NEAR(chain.samples[i].sample, want, 1e-5) << i;
  }
}

TEST(FitLines, HorizontalExtentsDecideAcceptance) {
  const struct {
    int dx, dy;
    bool accepted;
  } cases[] = {{48, 0, false}, {49, 0, true}, {49, 32, true}, {49, 33, false}};
  for (const auto& c : cases) {
    TraceRig rig(2048, 700, true);
    rig.Segment(1000, 500, 1000 + c.dx, 500 + c.dy);
    rig.Run();
    EXPECT_EQ(rig.detector.edgeChains.size(), c.accepted ? 1u : 0u) << c.dx << " x " << c.dy;
  }
}

TEST(FitLines, VerticalLinesNeedLevellingAndMoreThan008Radians) {
  const struct {
    bool noVertical;
    int rows;  // pixel rows spanned (W = 4096: 0.08 rad is 52.15 rows)
    size_t lines;
  } cases[] = {{false, 200, 1}, {true, 200, 0}, {false, 52, 0}, {false, 53, 1}};
  for (const auto& c : cases) {
    TraceRig rig(4096, 400, c.noVertical);
    rig.Segment(2000, 100, 2000, 100 + c.rows);
    rig.Run();
    EXPECT_EQ(rig.detector.lines.size(), c.lines) << c.rows << (c.noVertical ? " horizontal only" : "");
    EXPECT_TRUE(rig.detector.edgeChains.empty());
    if (!rig.detector.lines.empty()) {
      const GreatCircleLine& line = *rig.detector.lines[0];
      EXPECT_TRUE(line.steep);
      EXPECT_NEAR(line.length, c.rows * 2 * kLineTracingPi / 4096, 1e-5);
      const double lon = 2 * kLineTracingPi * 2000 / 4096 - kLineTracingPi;
      EXPECT_NEAR(std::fabs(line.normal[0] * std::cos(lon) + line.normal[1] * std::sin(lon)), 0.0, 1e-6);
    }
  }
}

// A line along the equator that bends: the extension takes a pixel when it
// lies within two pixel widths of arc of the great circle fitted to the last
// 60 points. While the bend is taken in, that circle lags behind the new
// direction; near the equator it is close to the least-squares line through
// those 60 pixels, and the lag of the next pixel peaks at about 10 x the
// bend's slope (worked out here over every number of points past the bend).
// A gentle bend stays under two pixels and is followed to its end; a bend of
// slope 0.3 lags by about three and ends the line at the bend.
TEST(FitLines, ABendIsFollowedWhileItStaysWithinTwoPixelsOfTheFittedCircle) {
  auto largestLag = [](double slope) {
    double largest = 0;
    for (int k = 0; k <= 60; ++k) {  // pixels of the 60 past the bend
      double sx = 0, sy = 0, sxx = 0, sxy = 0;
      for (int x = 0; x < 60; ++x) {
        const double y = x < 60 - k ? 0 : slope * (x - (60 - k));
        sx += x, sy += y, sxx += x * x, sxy += x * y;
      }
      const double b = (60 * sxy - sx * sy) / (60 * sxx - sx * sx), a = (sy - b * sx) / 60;
      largest = std::max(largest, slope * (k + 1) - (a + b * 60));
    }
    return largest;
  };
  const struct {
    double slope;
    bool followed;
  } cases[] = {{0.1, true}, {0.3, false}};
  const int W = 1024, y0 = W / 4, n = 150;
  for (const auto& c : cases) {
    ASSERT_EQ(largestLag(c.slope) < 2, c.followed) << c.slope << ": lag " << largestLag(c.slope);
    TraceRig rig(W, 400, true);
    rig.Segment(100, y0, 299, y0);
    rig.Segment(300, y0, 300 + n, y0 + static_cast<int>(std::lround(n * c.slope)));
    rig.Run();
    int taken = 0;
    for (int i = 1; i <= n; ++i) taken += rig.Id(300 + i, y0 + static_cast<int>(std::lround(i * c.slope))) == 0;
    EXPECT_EQ(taken, c.followed ? n : 0) << "slope " << c.slope;
  }
}

TEST(FitLines, LineAcrossTheColumnSeamIsTracedWhole) {
  const int W = 512;
  TraceRig rig(W, 300, true);
  // From 40 columns before the seam to 60 after it.
  rig.Segment(W - 40, 150, W + 60, 150);
  rig.Run();
  ASSERT_EQ(rig.detector.edgeChains.size(), 1u);
  std::set<uint16_t> ids;
  for (int u = W - 40; u <= W + 60; ++u) ids.insert(rig.Id(u, 150));
  EXPECT_EQ(ids.size(), 1u);
  EXPECT_EQ(*ids.begin(), 0);
}

TEST(FitLines, PixelsOfARejectedLineKeepTheirId) {
  // A short straight run opens line 0 but is dropped (extent below 49);
  // its pixels keep id 0 and cannot seed again.
  TraceRig rig(2048, 300, true);
  rig.Segment(500, 100, 530, 100);
  rig.Run();
  EXPECT_TRUE(rig.detector.edgeChains.empty());
  for (int x = 500; x <= 530; ++x) EXPECT_EQ(rig.Id(x, 100), 0) << x;
}

}  // namespace
