// The signature grid's cells worked out by hand from the keypoints'
// signatures (cell edge = spread × 0.2 × sqrt(target / N), the factor not
// below 1; cells = trunc(range / edge) + 1), and the candidate search shell
// by shell around a query cell.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "libs/zentrava/SignatureGrid.h"

namespace {

using zentrava::LensKeypoint;
using zentrava::SignatureGrid;

void Add(SignatureGrid* grid, double sigH, double sigV, double sigD) {
  auto k = std::make_unique<LensKeypoint>();
  k->sigH = sigH;
  k->sigV = sigV;
  k->sigD = sigD;
  grid->Keypoints().push_back(std::move(k));
}

struct CellCase {
  const char* name;
  int target;
  int cells[3];
};

TEST(SignatureGrid, CellCountsFromTheSignaturesSpread) {
  // Four keypoints. sigH 0, 0, 0, 4: mean 1, spread sqrt(12 / 4) = 1.732.
  // sigV all 0: spread raised to 0.1, one cell. sigD 0, 0.5, 0.5, 2: mean
  // 0.75, spread sqrt(2.25 / 4) = 0.75.
  const CellCase cases[] = {
      // Factor sqrt(16 / 4) = 2: edges 0.693 and 0.3; 4 / 0.693 = 5.8, 2 / 0.3 = 6.7.
      {"target above the count", 16, {6, 1, 7}},
      // Factor sqrt(1 / 4) raised to 1: edges 0.346 and 0.15; 4 / 0.346 = 11.5, 2 / 0.15 = 13.3.
      {"target below the count", 1, {12, 1, 14}},
      // Factor sqrt(2000 / 4) = 22.4: edges 7.7 and 3.4, one cell each.
      {"sparse image, coarse cells", 2000, {1, 1, 1}},
  };
  for (const CellCase& c : cases) {
    SignatureGrid grid;
    Add(&grid, 0, 0, 0);
    Add(&grid, 0, 0, 0.5);
    Add(&grid, 0, 0, 0.5);
    Add(&grid, 4, 0, 2);
    grid.Build(c.target);
    for (int axis = 0; axis < 3; ++axis) EXPECT_EQ(grid.CellCount(axis), c.cells[axis]) << c.name << ", axis " << axis;
  }
}

struct GatherCase {
  const char* name;
  double query;  // on every axis
  size_t found;
};

TEST(SignatureGrid, ShellsZeroAndOneWholeThenStopAtTwenty) {
  // One keypoint in each cell of a 3 x 3 x 3 grid: signatures 0, 1, 2 on
  // every axis, spread sqrt(2 / 3) = 0.816, with target 27 × 25 a factor of
  // 5: cell edge 0.816, so the values fall into cells 0, 1 and 2.
  SignatureGrid grid;
  for (int h = 0; h < 3; ++h)
    for (int v = 0; v < 3; ++v)
      for (int d = 0; d < 3; ++d) Add(&grid, h, v, d);
  grid.Build(27 * 25);
  for (int axis = 0; axis < 3; ++axis) ASSERT_EQ(grid.CellCount(axis), 3);
  const GatherCase cases[] = {
      // Shell 0 holds 1, shell 1 the other 26: both taken whole.
      {"middle cell", 1, 27},
      // Shells 0 and 1 hold 1 + 7; shell 2 ends right after the cell that
      // brings the count to 20.
      {"corner cell", 0, 20},
      // Query cell 3 lies outside, not moved in: shell 1 reaches cell
      // (2, 2, 2) only, shell 2 seven more, shell 3 ends at 20.
      {"outside the grid", 2.5, 20},
  };
  std::vector<const LensKeypoint*> out;
  for (const GatherCase& c : cases) {
    out.assign(3, nullptr);
    grid.GatherCandidates(c.query, c.query, c.query, &out);
    EXPECT_EQ(out.size(), c.found) << c.name;
  }
}

}  // namespace
