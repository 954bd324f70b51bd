#include "stitch/core/GridSolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

namespace {

TEST(GridSolver, SizesFollowTheTopStep) {
  struct Case {
    int width, height;
    bool periodic;
    int top, stride, rows;
  } cases[] = {
      {100, 50, false, 8, 105, 57}, // halved three times
      {6, 40, false, 1, 10, 44},    // too narrow to coarsen
      {72, 36, true, 4, 72, 41},    // periodic: no border columns
      {10, 30, true, 1, 10, 34},
  };
  for (const Case& c : cases) {
    const GridSolver s(c.width, c.height, c.periodic, 0, 0.5, 0, 0);
    EXPECT_EQ(s.TopStep(), c.top) << c.width << "x" << c.height;
    EXPECT_EQ(s.Stride(), c.stride) << c.width << "x" << c.height;
    EXPECT_EQ(s.Rows(), c.rows) << c.width << "x" << c.height;
    EXPECT_EQ(s.CellIndex(0, 0), 2 * c.stride + (c.periodic ? 0 : 2));
  }
}

struct ModeCase {
  int mode;
  bool periodic;
};
const ModeCase kModes[] = {{0, false}, {0, true}, {1, false}, {1, true}};

TEST(GridSolver, SingleEntryGivesAConstantGrid) {
  for (const ModeCase& m : kModes) {
    GridSolver s(40, 20, m.periodic, m.mode, 0.1, 0.1, M_PI / 22);
    ASSERT_TRUE(s.SetEntry(13, 7, 2.5));
    ASSERT_TRUE(s.Solve(1, 1e-6)) << m.mode;
    for (int y = 0; y < 20; ++y)
      for (int x = 0; x < 40; ++x) ASSERT_NEAR(s.GetValue(x, y), 2.5, 1e-9) << m.mode << " " << m.periodic;
  }
}

TEST(GridSolver, FirstOfTwoEntriesAtOneCellWins) {
  for (const ModeCase& m : kModes) {
    GridSolver s(30, 16, m.periodic, m.mode, 0.5, 0.2, 0.15);
    s.SetEntry(4, 4, 1.0);
    s.SetEntry(4, 4, 9.0);
    s.SetEntry(25, 12, 3.0);
    ASSERT_TRUE(s.Solve(1, 1e-4));
    EXPECT_NEAR(s.GetValue(4, 4), 1.0, 1e-12) << m.mode << " " << m.periodic;
    EXPECT_NEAR(s.GetValue(25, 12), 3.0, 1e-12);
  }
}

// Pins a planar field on `ring` rings of cells around the data border and at
// a few interior cells, and checks that every data cell solves to the plane.
// Entries on the first data rows sit on the border rows of the coarse levels,
// where the thin-plate boundary rule amplifies them: mode-1 callers bound the
// values, and so does this test.
void ExpectPlaneReproduced(int mode, int ring, double tolerance) {
  const int w = 33, h = 21;
  auto plane = [](int x, int y) { return 0.75 + 0.125 * x - 0.0625 * y; };
  GridSolver s(w, h, false, mode, 0.1, 0.3, 0.12);
  s.SetValueBounds(-10, 10);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (x < ring || y < ring || x >= w - ring || y >= h - ring || (x % 11 == 5 && y % 7 == 3))
        s.SetEntry(x, y, plane(x, y));
  ASSERT_TRUE(s.SolveDamped(1, 1e-10));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ASSERT_NEAR(s.GetValue(x, y), plane(x, y), tolerance) << mode << " " << x << "," << y;
}

TEST(GridSolver, ReproducesAPlanarField) {
  ExpectPlaneReproduced(0, 1, 1e-7); // Laplace: a boundary ring is enough
  ExpectPlaneReproduced(1, 2, 1e-7); // thin plate: it needs two rings
}

TEST(GridSolver, MinimumStepTwoInterpolatesTheFinestLevel) {
  GridSolver s(21, 13, false, 0, 0.5, 0, 0);
  s.SetEntry(0, 0, 0.0);
  s.SetEntry(20, 12, 8.0);
  s.SetEntry(9, 5, 5.0); // odd padded row: not on the step-2 level
  ASSERT_TRUE(s.Solve(2, 1e-8));
  // Cells on odd padded columns are the mean of their row neighbours.
  for (int y = 0; y < 13; y += 2)
    for (int x = 1; x < 20; x += 2)
      EXPECT_NEAR(s.GetValue(x, y), 0.5 * (s.GetValue(x - 1, y) + s.GetValue(x + 1, y)), 1e-12) << x << "," << y;
  // The pinned cell at an odd position takes an interpolated value.
  EXPECT_NEAR(s.GetValue(9, 5), 0.5 * (s.GetValue(9, 4) + s.GetValue(9, 6)), 1e-12);
  EXPECT_NE(s.GetValue(9, 5), 5.0);
}

TEST(GridSolver, DampedSolveRaisesTheMembraneWeightUntilItConverges) {
  // A negative tolerance is never met: every attempt with a weight below 1
  // fails after 3000 sweeps, the one at weight 1 is accepted.
  GridSolver s(9, 7, false, 1, 0.1, 0.5, 0.2);
  s.SetEntry(1, 1, 1.0);
  s.SetEntry(7, 5, -1.0);
  s.SetEntry(3, 4, 0.5);
  EXPECT_FALSE(s.Solve(1, -1.0));
  EXPECT_EQ(s.LastFailure(), GridSolver::Failure::kNotConverged);
  EXPECT_TRUE(s.SolveDamped(1, -1.0));
  EXPECT_GE(s.MembraneWeight(), 0.99999999999999);
  for (double v : s.Values()) ASSERT_TRUE(std::isfinite(v));
}

TEST(GridSolver, PeriodicGridIsContinuousAcrossTheSeam) {
  const int w = 48, h = 16;
  for (int mode : {0, 1}) {
    GridSolver s(w, h, true, mode, 0.1, 0.4, 0.15);
    // A smooth periodic field known on a sparse set of columns, none of them
    // next to the seam.
    for (int x = 3; x < w - 3; x += 6)
      for (int y = 1; y < h; y += 5) s.SetEntry(x, y, std::cos(2 * M_PI * x / w));
    ASSERT_TRUE(s.SolveDamped(1, 1e-9)) << mode;
    for (int y = 0; y < h; ++y) {
      double largestStep = 0;
      for (int x = 1; x < w; ++x) largestStep = std::max(largestStep, std::fabs(s.GetValue(x, y) - s.GetValue(x - 1, y)));
      const double seamStep = std::fabs(s.GetValue(0, y) - s.GetValue(w - 1, y));
      EXPECT_LE(seamStep, largestStep + 1e-9) << mode << " row " << y;
      // The field rises from the entries at column 39 (0.38) to those at
      // column 3 (0.92) through the seam, so it grows across it.
      EXPECT_LT(s.GetValue(w - 2, y), s.GetValue(w - 1, y)) << mode << " row " << y;
      EXPECT_LT(s.GetValue(w - 1, y), s.GetValue(0, y)) << mode << " row " << y;
      EXPECT_LT(s.GetValue(0, y), s.GetValue(1, y)) << mode << " row " << y;
    }
  }
}

TEST(GridSolver, SphereGridWithPoleRowsStaysWithinItsBounds) {
  // The scene-distance use: periodic, latitude weighted, rows from pole to
  // pole, entries everywhere including the rows next to the poles.
  const int w = 64, h = 32;
  GridSolver s(w, h, true, 1, 0.1, 0.5 * M_PI / h, M_PI / h);
  s.SetValueBounds(-1, 2);
  for (int i = 0; i < 150; ++i) {
    const int x = (i * 37) % w, y = (i * 11) % h;
    s.SetEntry(x, y, 0.3 + 0.2 * std::cos(2 * M_PI * x / w));
  }
  EXPECT_TRUE(s.SolveDamped(2, 1e-4));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      ASSERT_GE(s.GetValue(x, y), 0.05) << x << "," << y;
      ASSERT_LE(s.GetValue(x, y), 0.55) << x << "," << y;
    }
}

TEST(GridSolver, UnboundedDivergenceEndsAsAConstantFieldAndAFailure) {
  // Without bounds the same grid diverges at the pole rows; the solver
  // reports it and leaves the entries' mean instead of overflowed values.
  const int w = 64, h = 32;
  GridSolver s(w, h, true, 1, 0.1, 0.5 * M_PI / h, M_PI / h);
  double sum = 0;
  for (int i = 0; i < 150; ++i) {
    const int x = (i * 37) % w, y = (i * 11) % h;
    const double v = 0.3 + 0.2 * std::cos(2 * M_PI * x / w);
    s.SetEntry(x, y, v);
    sum += v;
  }
  EXPECT_FALSE(s.SolveDamped(2, 1e-4));
  EXPECT_EQ(s.LastFailure(), GridSolver::Failure::kNonFinite);
  for (double v : s.Values()) ASSERT_DOUBLE_EQ(v, sum / 150);
}

TEST(GridSolver, NoDataGivesAZeroFieldAndAFailure) {
  for (const ModeCase& m : kModes) {
    GridSolver s(12, 8, m.periodic, m.mode, 0.1, 0.1, 0.2);
    EXPECT_FALSE(s.Solve(1, 1e-4));
    EXPECT_EQ(s.LastFailure(), GridSolver::Failure::kNoEntries);
    EXPECT_FALSE(s.SolveDamped(1, 1e-4));
    for (double v : s.Values()) ASSERT_EQ(v, 0.0);
  }
}

TEST(GridSolver, RefusesEntriesOutsideTheGridOrNotFinite) {
  GridSolver s(10, 6, false, 0, 0.5, 0, 0);
  EXPECT_FALSE(s.SetEntry(-1, 0, 1.0));
  EXPECT_FALSE(s.SetEntry(10, 0, 1.0));
  EXPECT_FALSE(s.SetEntry(0, 6, 1.0));
  EXPECT_FALSE(s.SetEntry(2, 2, std::nan("")));
  EXPECT_FALSE(s.SetEntry(2, 2, INFINITY));
  EXPECT_FALSE(s.Solve(1, 1e-4)); // nothing was stored
  EXPECT_TRUE(s.SetEntry(9, 5, -4.0));
  EXPECT_TRUE(s.Solve(1, 1e-6));
  EXPECT_NEAR(s.GetValue(0, 0), -4.0, 1e-9);
}

TEST(GridSolver, DegenerateGridsStayFinite) {
  // Grids of one row or one column and a pole row with zero weight.
  struct Case {
    int w, h;
    bool periodic;
    int mode;
  } cases[] = {{1, 1, false, 0}, {1, 1, true, 1}, {1, 9, false, 1}, {9, 1, true, 1}, {3, 2, false, 1}};
  for (const Case& c : cases) {
    GridSolver s(c.w, c.h, c.periodic, c.mode, 0.1, 0.0, 0.3);
    s.SetEntry(0, 0, 2.0);
    s.SetEntry(c.w - 1, c.h - 1, 4.0);
    s.SolveDamped(1, 1e-6);
    for (double v : s.Values()) ASSERT_TRUE(std::isfinite(v)) << c.w << "x" << c.h;
  }
}

} // namespace

// Access to the arrays of a solver, so that one sweep can be run on a grid
// filled by hand.
class GridSolverProbe {
public:
  static std::vector<double>& Values(GridSolver& g) { return g.values_; }
  static std::vector<uint8_t>& Fixed(GridSolver& g) { return g.fixed_; }
  static void ExtrapolateCorners(GridSolver& g, int columns, int rows) { g.ExtrapolateCorners(columns, rows, 1); }
};

namespace {

// Mode 1, not periodic: every point is pinned except the first and last rows
// and columns, so one sweep changes only the edges, each by its boundary rule
// on the values filled in by hand.
TEST(GridSolver, ThinPlateEdgeRulesAndCornerExtrapolationOnAHandFilledGrid) {
  const double firstAngle = 0.6, angleStep = 0.1;
  GridSolver g(9, 7, false, 1, 0.1, firstAngle, angleStep);
  const int C = g.Stride(), R = g.Rows();
  ASSERT_GE(C, 9);
  ASSERT_GE(R, 9);
  std::vector<double>& values = GridSolverProbe::Values(g);
  std::vector<uint8_t>& fixed = GridSolverProbe::Fixed(g);
  fixed.assign(values.size(), 1);
  for (int i = 0; i < R; ++i)
    for (int j = 0; j < C; ++j) {
      values[static_cast<size_t>(i) * C + j] = std::sin(1.7 * i + 0.3 * j * j) + 0.1 * i * j;
      if (i == 0 || i == R - 1 || j == 0 || j == C - 1) fixed[static_cast<size_t>(i) * C + j] = 0;
    }
  const std::vector<double> before = values;
  auto V = [&](int i, int j) { return before[static_cast<size_t>(i) * C + j]; };
  auto after = [&](int i, int j) { return values[static_cast<size_t>(i) * C + j]; };
  auto weight = [&](int i) {
    const double theta = std::min(std::max((i - 2) * angleStep + firstAngle, 1e-14), 3.141592653589783);
    return std::sin(theta) * std::sin(theta);
  };

  g.Relax(C, R, 1);

  // First and last rows: rows counted inward, 1, 3 and 4 steps in.
  for (const int edge : {0, R - 1}) {
    const int in = edge == 0 ? 1 : -1;
    const double s0 = weight(edge);
    auto f = [&](int k, int j) { return V(edge + in * k, j); };
    for (int j = 2; j <= C - 3; ++j) {
      const double expected = (f(1, j) - f(3, j)) * (2 / s0 + 2) +
                              (f(3, j - 1) + f(3, j + 1) - f(1, j + 1) - f(1, j - 1)) / s0 + f(4, j);
      EXPECT_NEAR(after(edge, j), expected, 1e-9 * (1 + std::fabs(expected))) << "row " << edge << " column " << j;
    }
  }
  // First and last columns, with the row weight of each row.
  for (const int edge : {0, C - 1}) {
    const int in = edge == 0 ? 1 : -1;
    auto f = [&](int k, int i) { return V(i, edge + in * k); };
    for (int i = 2; i <= R - 3; ++i) {
      const double s = weight(i);
      const double expected = (f(1, i) - f(3, i)) * (2 * s + 2) +
                              s * (f(3, i - 1) + f(3, i + 1) - f(1, i + 1) - f(1, i - 1)) + f(4, i);
      EXPECT_NEAR(after(i, edge), expected, 1e-9 * (1 + std::fabs(expected))) << "column " << edge << " row " << i;
    }
  }
  // Pinned points did not move.
  EXPECT_EQ(after(4, 4), V(4, 4));

  // Corners: planar extrapolation of the three cells next to each corner.
  const std::vector<double> edges = values;
  auto E = [&](int i, int j) { return edges[static_cast<size_t>(i) * C + j]; };
  GridSolverProbe::ExtrapolateCorners(g, C, R);
  for (const int corner : {0, 1, 2, 3}) {
    const int row0 = corner & 2 ? R - 1 : 0, col0 = corner & 1 ? C - 1 : 0;
    const int di = corner & 2 ? -1 : 1, dj = corner & 1 ? -1 : 1;
    auto at = [&](int r, int c) { return std::make_pair(row0 + di * r, col0 + dj * c); };
    auto old = [&](int r, int c) { return E(at(r, c).first, at(r, c).second); };
    auto now = [&](int r, int c) { return after(at(r, c).first, at(r, c).second); };
    const double v10 = old(2, 0) + old(1, 1) - old(2, 1);
    const double v01 = old(0, 2) + old(1, 1) - old(1, 2);
    EXPECT_NEAR(now(1, 0), v10, 1e-12) << "corner " << corner;
    EXPECT_NEAR(now(0, 1), v01, 1e-12) << "corner " << corner;
    EXPECT_NEAR(now(0, 0), v10 - old(1, 1) + v01, 1e-12) << "corner " << corner;
  }
}

// Mode 1: one sweep moves every free interior point to the thin-plate
// average of its neighbours, clamped, the points taken row by row and each
// seeing the points before it already moved, with the columns wrapping on a
// periodic grid; byte for byte, at steps 1 and 2, on grids filled by hand
// with some points pinned.
TEST(GridSolver, ThinPlateSweepMovesTheInteriorRowByRow) {
  struct Case {
    int width, height;
    bool periodic;
    int step;
  } cases[] = {{24, 20, true, 1}, {24, 20, true, 2}, {17, 15, false, 1}, {17, 15, false, 2}, {5, 9, true, 1}};
  const double firstAngle = 0.3, angleStep = 0.15, membrane = 0.1, lower = -0.8, upper = 0.9;
  std::mt19937 random(11);
  std::uniform_real_distribution<double> value(-1, 1);
  for (const Case& c : cases) {
    GridSolver g(c.width, c.height, c.periodic, 1, membrane, firstAngle, angleStep);
    g.SetValueBounds(lower, upper);
    const int C = g.Stride(), R = g.Rows(), b = c.step;
    std::vector<double>& values = GridSolverProbe::Values(g);
    std::vector<uint8_t>& fixed = GridSolverProbe::Fixed(g);
    for (size_t i = 0; i < values.size(); ++i) {
      values[i] = value(random);
      fixed[i] = value(random) > 0.4;
    }
    std::vector<double> expected = values;
    const int columns = (C - 1) / b + 1, rows = (R - 1) / b + 1;
    auto at = [&](int i, int j) -> double& {
      if (c.periodic) j = (j + columns) % columns;
      return expected[static_cast<size_t>(i) * b * C + static_cast<size_t>(j) * b];
    };
    const double t = 1.0 - membrane;
    const int firstInner = c.periodic ? 0 : 2, lastInner = c.periodic ? columns - 1 : columns - 3;
    for (int i = 2; i <= rows - 3; ++i) {
      const double theta = std::min(std::max((i * b - 2) * angleStep + firstAngle, 1e-14), 3.141592653589783);
      const double sine = std::sin(theta);
      const double s = sine * sine, q = sine * sine * sine * sine;
      const double factor = 4 * (s + 1) * t + membrane;
      const double denominator = 2 * (s + 1) * membrane + (6 * q + 6 + 8 * s) * t;
      for (int j = firstInner; j <= lastInner; ++j) {
        if (fixed[static_cast<size_t>(i) * b * C + static_cast<size_t>(j) * b]) continue;
        const double near = s * (at(i - 1, j) + at(i + 1, j)) + (at(i, j - 1) + at(i, j + 1));
        const double diagonal = at(i - 1, j - 1) + at(i - 1, j + 1) + at(i + 1, j - 1) + at(i + 1, j + 1);
        const double far = q * (at(i - 2, j) + at(i + 2, j)) + (at(i, j - 2) + at(i, j + 2));
        at(i, j) = std::min(std::max((near * factor - t * (2 * s * diagonal + far)) / denominator, lower), upper);
      }
    }
    g.Relax(C, R, b);
    for (int i = 2; i <= rows - 3; ++i)
      for (int j = firstInner; j <= lastInner; ++j) {
        const double now = values[static_cast<size_t>(i) * b * C + static_cast<size_t>(j) * b];
        ASSERT_EQ(0, std::memcmp(&now, &at(i, j), sizeof(double)))
            << c.width << " x " << c.height << " step " << b << " at " << i << ", " << j;
      }
  }
}

// A solve in mode 1 on a grid that is not periodic ends with the corner cells
// extrapolated from the points next to them.
TEST(GridSolver, ThinPlateSolveEndsWithPlanarCorners) {
  GridSolver g(11, 9, false, 1, 0.5, 0.6, 0.1);
  for (int y = 0; y < 9; y += 3)
    for (int x = 0; x < 11; x += 2) g.SetEntry(x, y, std::sin(0.7 * x) + 0.2 * y * y);
  g.SolveDamped(1, 1e-6);
  const int C = g.Stride(), R = g.Rows();
  const std::vector<double>& v = g.Values();
  for (const int corner : {0, 1, 2, 3}) {
    const int row0 = corner & 2 ? R - 1 : 0, col0 = corner & 1 ? C - 1 : 0;
    const int di = corner & 2 ? -1 : 1, dj = corner & 1 ? -1 : 1;
    auto at = [&](int r, int c) { return v[static_cast<size_t>(row0 + di * r) * C + col0 + dj * c]; };
    EXPECT_NEAR(at(1, 0), at(2, 0) + at(1, 1) - at(2, 1), 1e-9) << corner;
    EXPECT_NEAR(at(0, 1), at(0, 2) + at(1, 1) - at(1, 2), 1e-9) << corner;
    EXPECT_NEAR(at(0, 0), at(1, 0) - at(1, 1) + at(0, 1), 1e-9) << corner;
  }
}

}  // namespace

// Laplace sweeps four rows at once give the values of sweeps row by row, byte
// for byte, on plain and periodic grids of odd and even sizes.
TEST(GridSolver, RowsSweptSideBySideGiveTheRowByRowValues) {
  struct Case {
    int width, height;
    bool periodic;
    int minimumStep;
    double tolerance;
  } cases[] = {{61, 45, false, 1, 1e-6}, {48, 30, true, 2, 1e-5}, {7, 5, false, 1, 0.1}, {33, 2, true, 1, 1e-6}};
  std::mt19937 random(7);
  for (const Case& c : cases) {
    std::vector<double> values[2];
    std::uniform_int_distribution<int> x(0, c.width - 1), y(0, c.height - 1);
    std::uniform_real_distribution<double> value(-50, 50);
    std::vector<std::array<double, 3>> entries(c.width * c.height / 8 + 1);
    for (auto& e : entries) e = {double(x(random)), double(y(random)), value(random)};
    for (int rows = 0; rows < 2; ++rows) {
      GridSolver solver(c.width, c.height, c.periodic, 0, 0.0, 1.5707963267949, 0.0);
      solver.UseRowSweeps(rows == 1);
      for (const auto& e : entries) solver.SetEntry(int(e[0]), int(e[1]), e[2]);
      EXPECT_TRUE(solver.Solve(c.minimumStep, c.tolerance));
      values[rows] = solver.Values();
    }
    ASSERT_EQ(values[0].size(), values[1].size());
    EXPECT_EQ(0, std::memcmp(values[0].data(), values[1].data(), values[0].size() * sizeof(double)))
        << c.width << " x " << c.height;
  }
}
